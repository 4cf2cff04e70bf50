// kelvora.backend.solace.depth: records of bid/ask (order book) messages.

#include "records.h"

using records::Conv;

namespace {

enum : int { kSTK = 0, kFOP = 1 };

const char kStkDoc[] =
    "Depth Stock v1\n"
    "\n"
    "        Attributes:\n"
    "            code (str): code\n"
    "            datetime (datetime.datetime): datetime\n"
    "            bid_price (list of Decimal): bid price\n"
    "            bid_volume (list of int): bid volume (K shares)\n"
    "            diff_bid_vol (list of int): (K shares, 買價增減量)\n"
    "            ask_price (list of Decimal): ask price\n"
    "            ask_volume (list of int): ask volume\n"
    "            diff_ask_vol (list of int): (K shares, 賣價增減量)\n"
    "            suspend (bool): suspend (暫停交易)\n"
    "            simtrade (bool): simulated trade (試撮)\n"
    "        ";

const char kFopDoc[] =
    "Depth Futures v1\n"
    "\n"
    "        Attributes:\n"
    "            code (str): code\n"
    "            datetime (datetime.datetime): datetime\n"
    "            bid_total_vol (int): total buy deal volume (lot, 買盤成交總量)\n"
    "            ask_total_vol (int): total sell deal volume (lot, 賣盤成交總量)\n"
    "            bid_price (list of Decimal): bid price\n"
    "            bid_volume (list of int): bid volume (lot)\n"
    "            diff_bid_vol (list of int): (lot, 買價增減量)\n"
    "            ask_price (list of Decimal): ask price\n"
    "            ask_volume (list of int): ask volume (lot)\n"
    "            diff_ask_vol (list of int): (lot, 賣價增減量)\n"
    "            first_derived_bid_price (Decimal): first derived bid price (衍生一檔買價)\n"
    "            first_derived_ask_price (Decimal): first derived ask price (衍生一檔賣價)\n"
    "            first_derived_bid_vol (int): first derived bid volume (衍生一檔買量)\n"
    "            first_derived_ask_vol (int): first derived ask volume (衍生一檔賣量)\n"
    "            underlying_price (Decimal): underlying price (標的物價格)\n"
    "            simtrade (int): simulated trade (試撮)\n"
    "        ";

using records::kCode;
using records::kDate;
using records::kSimtrade;
using records::kSuspend;
using records::kTime;

// The book fields of every kind of depth message.
constexpr records::Field kBidPrice{"bid_price", false, "bid_price", Conv::kDecimalList};
constexpr records::Field kBidVolume{"bid_volume", false, "bid_volume", Conv::kKeep};
constexpr records::Field kDiffBidVol{"diff_bid_vol", false, "diff_bid_vol", Conv::kKeep};
constexpr records::Field kAskPrice{"ask_price", false, "ask_price", Conv::kDecimalList};
constexpr records::Field kAskVolume{"ask_volume", false, "ask_volume", Conv::kKeep};
constexpr records::Field kDiffAskVol{"diff_ask_vol", false, "diff_ask_vol", Conv::kKeep};

records::Parser stk_content("from_content", kSTK,
                            {
                                kCode,
                                kDate,
                                kTime,
                                kBidPrice,
                                kBidVolume,
                                kDiffBidVol,
                                kAskPrice,
                                kAskVolume,
                                kDiffAskVol,
                                kSuspend,
                                kSimtrade,
                            },
                            {{"intraday_odd", 0}});

// Intraday odd-lot books: both price lists first, then volumes, then changes.
records::Parser stk_content_odd("from_content_odd", kSTK,
                                {
                                    kCode,
                                    kDate,
                                    kTime,
                                    kBidPrice,
                                    kAskPrice,
                                    kBidVolume,
                                    kAskVolume,
                                    kDiffBidVol,
                                    kDiffAskVol,
                                    kSuspend,
                                    kSimtrade,
                                },
                                {{"intraday_odd", 1}});

records::Parser fop_content(
    "from_content", kFOP,
    {
        kCode,
        kDate,
        kTime,
        {"bid_vol_sum", false, "bid_total_vol", Conv::kKeep},
        {"ask_vol_sum", false, "ask_total_vol", Conv::kKeep},
        kBidPrice,
        kBidVolume,
        kDiffBidVol,
        kAskPrice,
        kAskVolume,
        kDiffAskVol,
        {"first_derived_bid_price", true, "first_derived_bid_price", Conv::kDecimal},
        {"first_derived_ask_price", true, "first_derived_ask_price", Conv::kDecimal},
        {"first_derived_bid_volume", false, "first_derived_bid_vol", Conv::kKeep},
        {"first_derived_ask_volume", false, "first_derived_ask_vol", Conv::kKeep},
        {"target_kind_price", true, "underlying_price", Conv::kDecimal},
        kSimtrade,
    },
    {});

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.solace.depth");

bool imports(PyObject* dict) {
  return pyext::import_module(dict, "datetime", "dt") &&
         pyext::import_from(dict, "typing", {"Dict", "List", "Any"}) &&
         pyext::import_from(dict, "decimal", {"Decimal"}) &&
         pyext::import_from(dict, "utils", {"datetime_parser"}, 1);
}

}  // namespace

PYEXT_MODINIT PyInit_depth() {
  return records::create_module(
      &module_def, records::Kind::kDepth, imports, "DepthBase",
      {"DepthSTKv1",
       {"code", "datetime", "bid_price", "bid_volume", "diff_bid_vol", "ask_price", "ask_volume",
        "diff_ask_vol", "suspend", "simtrade", "intraday_odd"},
       kStkDoc,
       {RECORDS_PARSER(stk_content), RECORDS_PARSER(stk_content_odd)}},
      {"DepthFOPv1",
       {"code", "datetime", "bid_total_vol", "ask_total_vol", "bid_price", "bid_volume",
        "diff_bid_vol", "ask_price", "ask_volume", "diff_ask_vol", "first_derived_bid_price",
        "first_derived_ask_price", "first_derived_bid_vol", "first_derived_ask_vol",
        "underlying_price", "simtrade"},
       kFopDoc,
       {RECORDS_PARSER(fop_content)}});
}
