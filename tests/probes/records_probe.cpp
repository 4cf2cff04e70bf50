// Test-only module built on the market record layer with parser tables chosen
// by the environment variable RECORDS_PROBE_TABLE when it is imported: "valid"
// (or unset) and tables that the layer must refuse when it builds the class.

#include "records.h"

#include <cstdlib>
#include <cstring>

using records::Conv;
using records::kCode;
using records::kDate;
using records::kTime;

namespace {

// Rec has the slots code, datetime, extra; Other has code, datetime.
records::Parser valid("from_content", 0, {kCode, kDate, kTime}, {{"extra", 7}});
// date2 is a second date conversion beside kDate. It fills extra itself, so the constant is left
// out and no slot is filled twice.
records::Parser two_dates("from_content", 0,
                          {kCode, kDate, kTime, {"date2", true, "extra", Conv::kDate}}, {});
// time2 names no slot, so extra still takes the constant 7 and the second time conversion is the
// only oddity.
records::Parser two_times("from_content", 0,
                          {kCode, kDate, kTime, {"time2", true, nullptr, Conv::kTime}},
                          {{"extra", 7}});
// The time field here names a slot of its own, extra, where the other tables use kTime.
records::Parser time_slot("from_content", 0, {kCode, kDate, {"time", true, "extra", Conv::kTime}},
                          {});
// Tables whose fields and constants do not fill each slot exactly once.
records::Parser unknown_slot("from_content", 0,
                             {kCode, kDate, kTime, {"x", false, "nope", Conv::kKeep}},
                             {{"extra", 7}});
// code2 is aimed at code, which kCode already fills.
records::Parser field_twice("from_content", 0,
                            {kCode, kDate, kTime, {"code2", true, "code", Conv::kKeep}},
                            {{"extra", 7}});
// extra is filled as in the valid table; only the constant nope matches no slot of Rec.
records::Parser unknown_constant("from_content", 0, {kCode, kDate, kTime},
                                 {{"extra", 7}, {"nope", 1}});
records::Parser constant_twice("from_content", 0, {kCode, kDate, kTime},
                               {{"extra", 7}, {"extra", 8}});
// extra gets both the field x and the constant 7.
records::Parser constant_on_field("from_content", 0,
                                  {kCode, kDate, kTime, {"x", false, "extra", Conv::kKeep}},
                                  {{"extra", 7}});
// Nothing fills extra: it has neither a field nor a constant.
records::Parser slot_left("from_content", 0, {kCode, kDate, kTime}, {});
// Tables that fill every slot but make no timestamp.
records::Parser no_time("from_content", 0, {kCode, kDate}, {{"extra", 7}});
// stamp fills datetime unconverted, so that the lack of a date field is not also an unfilled slot.
records::Parser no_date("from_content", 0,
                        {kCode, kTime, {"stamp", false, "datetime", Conv::kKeep}}, {{"extra", 7}});
// Serves the class Other whichever table is chosen for Rec. Other has no extra slot, hence no
// constants.
records::Parser other("from_content", 1, {kCode, kDate, kTime}, {});

PyModuleDef module_def = PYEXT_MODULE_DEF("_records_probe");

// Handed to create_module as a callback. The chain stops at the first import that fails and
// returns false.
bool imports(PyObject* dict) {
  return pyext::import_module(dict, "datetime", "dt") &&
         pyext::import_from(dict, "decimal", {"Decimal"}) &&
         pyext::import_from(dict, "kelvora.backend.solace.utils", {"datetime_parser"});
}

}  // namespace

PYEXT_MODINIT PyInit__records_probe() {
  const char* table = std::getenv("RECORDS_PROBE_TABLE");
  const struct {
    const char* name;
    records::ParserEntry entry;
  } tables[] = {
      {"valid", RECORDS_PARSER(valid)},
      {"two_dates", RECORDS_PARSER(two_dates)},
      {"two_times", RECORDS_PARSER(two_times)},
      {"time_slot", RECORDS_PARSER(time_slot)},
      {"unknown_slot", RECORDS_PARSER(unknown_slot)},
      {"field_twice", RECORDS_PARSER(field_twice)},
      {"unknown_constant", RECORDS_PARSER(unknown_constant)},
      {"constant_twice", RECORDS_PARSER(constant_twice)},
      {"constant_on_field", RECORDS_PARSER(constant_on_field)},
      {"slot_left", RECORDS_PARSER(slot_left)},
      {"no_time", RECORDS_PARSER(no_time)},
      {"no_date", RECORDS_PARSER(no_date)},
  };
  const records::ParserEntry* chosen = nullptr;
  // An unset variable selects "valid". One that is set but empty matches no name and leaves chosen
  // null.
  for (const auto& t : tables)
    if (std::strcmp(t.name, table ? table : "valid") == 0) chosen = &t.entry;
  // A mistyped name fails the import with ValueError and does not fall back to the valid table.
  if (!chosen) {
    PyErr_SetString(PyExc_ValueError, "unknown RECORDS_PROBE_TABLE");
    return nullptr;
  }
  // Only Rec's parser varies between runs. chosen points into the local array tables, which lives
  // until this call has returned.
  return records::create_module(&module_def, records::Kind::kTick, imports, "ProbeBase",
                                {"Rec", {"code", "datetime", "extra"}, nullptr, {*chosen}},
                                {"Other", {"code", "datetime"}, nullptr, {RECORDS_PARSER(other)}});
}
