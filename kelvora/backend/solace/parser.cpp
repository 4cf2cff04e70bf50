// The parsers: class methods that bind the fields of one message, convert
// them as their table says and build a record from the values.
#include "record_parts.h"

#include <cassert>
#include <cstring>
#include <utility>

using pyext::Ref;

namespace records {

using namespace parts;

namespace {

constexpr char kUncovered[] = "fields do not cover the slots";

// The value of a field that converts to decimals (kDecimal, kHundredths,
// kDecimalList).
PyObject* decimal_value(Conv conv, PyObject* decimal, PyObject* arg) {
  if (conv == Conv::kDecimalList) return decimal_list(decimal, arg);
  Ref d = Ref::steal(make_decimal(decimal, arg));
  if (!d || conv == Conv::kDecimal) return d.release();
  Ref scale = Ref::steal(make_decimal(decimal, g_state.names.hundredth));
  if (!scale) return nullptr;
  return PyNumber_Multiply(d.get(), scale.get());
}

}  // namespace

Parser::Parser(const char* method, int index, std::vector<Field> fields,
               std::vector<Constant> constants)
    : method_(method),
      index_(index),
      fields_(std::move(fields)),
      constants_(std::move(constants)) {}

PyMethodDef* Parser::method_def(PyCFunction entry) {
  def_ = {method_, entry, METH_FASTCALL | METH_KEYWORDS | METH_CLASS, nullptr};
  return &def_;
}

bool Parser::refuse(const char* why) const {
  PyErr_Format(PyExc_SystemError, "%s: %s", method_, why);
  return false;
}

bool Parser::claim(const char* slot, Source src, std::vector<bool>& filled) {
  const std::vector<const char*>& names = g_state.layouts[index_].names_c;
  for (size_t s = 0; s < names.size(); ++s) {
    if (std::strcmp(names[s], slot) != 0) continue;
    if (filled[s]) return false;
    by_slot_[s] = src;
    filled[s] = true;
    return true;
  }
  return false;
}

// A call makes one timestamp, from the one date and the one time field, and
// hands it to the date field's slot; every other field that makes a value
// fills a slot of its own.
bool Parser::place_fields(std::vector<bool>& filled) {
  for (size_t f = 0; f < fields_.size(); ++f) {
    const Conv conv = fields_[f].conv;
    if (conv == Conv::kDate || conv == Conv::kTime) {
      int& at = conv == Conv::kDate ? date_ : time_;
      // Parser calls move the one stamp into the date field's slot.
      if (at >= 0) return refuse("more than one date or time field");
      at = static_cast<int>(f);
    }
    const bool makes_value = conv != Conv::kTime && conv != Conv::kDrop;
    if (makes_value != (fields_[f].slot != nullptr))
      return refuse("a time or dropped field fills no slot, any other field one");
    if (makes_value && !claim(fields_[f].slot, Source{static_cast<int>(f), 0}, filled))
      return refuse(kUncovered);
  }
  return true;
}

bool Parser::prepare() {
  const Layout& L = g_state.layouts[index_];
  // What an earlier attempt to load made is made again.
  date_ = time_ = -1;
  std::vector<const char*> params{"cls"};
  for (const Field& f : fields_) params.push_back(f.name);
  assert(static_cast<Py_ssize_t>(params.size()) <= kMaxParams);
  const int count = static_cast<int>(params.size());
  sig_ = std::make_unique<pyext::DynamicSignature>(method_, std::move(params), count);
  by_slot_.assign(L.names_c.size(), Source{-1, 0});
  std::vector<bool> filled(L.names_c.size(), false);
  if (!place_fields(filled)) return false;
  for (const Constant& c : constants_)
    if (!claim(c.slot, Source{-1, c.value}, filled)) return refuse(kUncovered);
  for (bool b : filled)
    if (!b) return refuse(kUncovered);
  if (date_ < 0 || time_ < 0) return refuse("no date or no time field");
  return true;
}

PyObject* Parser::operator()(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) const {
  PyObject* a[kMaxParams];
  if (!sig_->bind(cls, args, nargs, kwnames, a)) return nullptr;
  PyObject* const* field = a + 1;
  const size_t nfields = fields_.size();
  for (size_t f = 0; f < nfields; ++f)
    if (fields_[f].text && !pyext::check_str_or_none(field[f], fields_[f].name)) return nullptr;

  Ref parser = g_state.py.global(g_state.names.datetime_parser);
  if (!parser) return nullptr;
  Ref stamp = g_state.py.call(parser.get(), {field[date_], field[time_]});
  if (!stamp) return nullptr;
  Ref decimal = g_state.py.global(g_state.names.Decimal);
  if (!decimal) return nullptr;

  Ref values[kMaxSlots];
  for (size_t s = 0; s < by_slot_.size(); ++s) {
    const Source src = by_slot_[s];
    if (src.field < 0) {
      values[s] = Ref::steal(PyLong_FromLong(src.constant));
    } else if (fields_[src.field].conv == Conv::kKeep) {
      values[s] = Ref::borrow(field[src.field]);
    } else if (fields_[src.field].conv == Conv::kDate) {
      // Moved, not shared: a parser has exactly one date field, which
      // prepare() checks when the module loads, so no other slot asks for
      // the stamp after it.
      assert(stamp);
      values[s] = std::move(stamp);
    } else {
      // kTime and kDrop fill no slot (prepare() checks).
      values[s] =
          Ref::steal(decimal_value(fields_[src.field].conv, decimal.get(), field[src.field]));
    }
    if (!values[s]) return nullptr;
  }
  return build(g_state.layouts[index_], cls, values);
}

}  // namespace records
