// Record classes of the market data modules.
//
// Each market data module (ticks, depth) has one base class that gives its
// records key access, dict forms and a text form, and record classes with
// __slots__ built from message fields by table-driven parsers. This layer is
// compiled into each of those modules, so its state is per module.
//
// Records are plain Python classes, so anything may be overridden in a
// subclass or rebound on a class; the fast paths below (reading and writing
// slots at their offsets, building a record without a call through the class)
// are taken only while the class is checked to behave exactly as the plain
// path would. That check is cached per class under the class's version tag,
// which the interpreter renews on any change to the class or its bases.
#pragma once

#include "args.h"
#include "module.h"

#include <memory>
#include <vector>

namespace records {

enum class Kind {
  kTick,   // _transform_raw(v); text form "Tick(...)"
  kDepth,  // _transform_raw(k, v), price lists by key; text form "Depth(...)"
};

// How one message field becomes (part of) a slot value.
enum class Conv : unsigned char {
  kKeep,         // the argument itself
  kDecimal,      // Decimal(argument)
  kHundredths,   // Decimal(argument) * Decimal("0.01")
  kDecimalList,  // [Decimal(item) for item in argument]
  kDate,         // datetime_parser(date, time); the slot takes the result
  kTime,         // second argument of datetime_parser, no slot of its own
  kDrop,         // checked, then dropped
};

struct Field {
  const char* name;
  bool text;         // must be exactly str or None
  const char* slot;  // null for kTime and kDrop
  Conv conv;
};

// Fields of every kind of message: the code, the date and time that make the
// datetime slot, and the simulated-trade flag.
inline constexpr Field kCode{"code", true, "code", Conv::kKeep};
inline constexpr Field kDate{"date", true, "datetime", Conv::kDate};
inline constexpr Field kTime{"time", true, nullptr, Conv::kTime};
inline constexpr Field kSuspend{"suspend", false, "suspend", Conv::kKeep};
inline constexpr Field kSimtrade{"simtrade", false, "simtrade", Conv::kKeep};

struct Constant {
  const char* slot;
  long value;
};

// A class method that builds a record of class `index` (or of the subclass
// it is called on) from the fields of one message.
class Parser {
 public:
  Parser(const char* method, int index, std::vector<Field> fields, std::vector<Constant> constants);
  // Resolves slot names once the record class exists.
  bool prepare();
  PyObject* operator()(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) const;

 private:
  struct Source {
    int field;      // index into fields_ (parameter index - 1), or -1
    long constant;  // when field < 0
  };
  const char* method_;
  int index_;
  std::vector<Field> fields_;
  std::vector<Constant> constants_;
  std::unique_ptr<pyext::DynamicSignature> sig_;
  std::vector<Source> by_slot_;
  int date_ = -1, time_ = -1;
  PyMethodDef def_{};

  // Gives the slot named `slot` its source; false when there is no such slot
  // or another source has it already (`filled` tells).
  bool claim(const char* slot, Source src, std::vector<bool>& filled);
  // Gives each field that makes a value its slot, and finds the date and the time.
  bool place_fields(std::vector<bool>& filled);
  // SystemError "<method>: <why>"; false.
  bool refuse(const char* why) const;

 public:
  int index() const { return index_; }
  // The class method entry of this parser, run by `entry`.
  PyMethodDef* method_def(PyCFunction entry);
};

template <Parser& P>
PyObject* parse_entry(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return P(cls, args, nargs, kwnames);
}

// A parser with the function that runs it as a class method.
struct ParserEntry {
  Parser* parser;
  PyCFunction entry;
};
#define RECORDS_PARSER(p) \
  ::records::ParserEntry { &(p), PYEXT_FASTCALL(::records::parse_entry<p>) }

// A record class: `__slots__` (a list, in this order, also the order of the
// __init__ parameters), the docstring of __init__ and the class methods.
struct RecordClass {
  const char* name;
  std::vector<const char*> slots;
  const char* init_doc;
  std::vector<ParserEntry> parsers;
};

// The whole module: `imports` binds the module-level names it imports, then
// the base class and the two record classes are made, in this order.
PyObject* create_module(PyModuleDef* def, Kind kind, bool (*imports)(PyObject* dict),
                        const char* base_name, const RecordClass& first, const RecordClass& second);

}  // namespace records
