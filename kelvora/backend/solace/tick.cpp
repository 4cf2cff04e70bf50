// kelvora.backend.solace.tick: records of trade tick messages.

#include "records.h"

using records::Conv;

namespace {

// Position of each record class in the create_module call below: 0 is TickSTKv1, 1 is TickFOPv1. A
// parser names its class by this number, and slots.cpp picks a layout by 0 and 1 too, so swapping
// the two classes without swapping the numbers would match the field tables against the wrong
// slots.
enum : int { kSTK = 0, kFOP = 1 };

// Becomes the docstring of TickSTKv1.__init__. The indentation inside the literals is part of the
// text Python shows. The attributes stand in the order of the slot list in PyInit_tick, which is
// also the parameter order, so change both together.
const char kStkDoc[] =
    "Tick Stock v1\n"
    "\n"
    "        Attributes:\n"
    "            code (str): code\n"
    "            datetime (datetime.datetime): datetime\n"
    "            open (Decimal): open\n"
    "            avg_price (Decimal): average price\n"
    "            close (Decimal): deal price\n"
    "            high (Decimal): high since market open\n"
    "            low (Decimal): low since market open\n"
    "            amount (Decimal): amount (NTD)\n"
    "            total_amount (Decimal): total amount (NTD)\n"
    "            volume (int): volume (K shares)\n"
    "                if intraday_odd: (share)\n"
    "            total_volume (int): total volume (K shares)\n"
    "                if intraday_odd: (share)\n"
    "            tick_type (int): tick type (內外盤別)\n"
    "                {1: buy deal, 2: sell deal, 0: can't judge}\n"
    "            chg_type (int): (漲跌註記)\n"
    "                {1: limit up, 2: up, 3: unchanged, 4: down, 5: limit down}\n"
    "            price_chg (Decimal): price change\n"
    "            pct_chg (Decimal): percentage change (%)\n"
    "            bid_side_total_vol(int): total bid deal volume (K shares, 買盤成交總量)\n"
    "                if intraday_odd: (share)\n"
    "            ask_side_total_vol (int): total ask deal volume (K shares, 賣盤成交總量)\n"
    "                if intraday_odd: (share)\n"
    "            bid_side_total_cnt (int): total number of buy deal (買盤成交筆數)\n"
    "            ask_side_total_cnt (int): total number of sell deal (賣盤成交筆數)\n"
    "            closing_oddlot_shares (int): (share, 盤後零股成交股數)\n"
    "            fixed_trade_vol (int): fixed trade volume (K shares, 定盤成交量)\n"
    "                if intraday_odd: 0\n"
    "            suspend (bool): suspend (暫停交易)\n"
    "            simtrade (bool): simulated trade (試撮)\n"
    "            intraday_odd (bool): intraday odd (盤中零股)\n"
    "        ";

// The same for TickFOPv1. Volumes count lots here, not thousands of shares, and attributes such as
// suspend and intraday_odd are absent because this class has no slots for them.
const char kFopDoc[] =
    "Tick Futures v1\n"
    "\n"
    "        Attributes:\n"
    "            code (str): code\n"
    "            datetime (datetime.datetime): datetime\n"
    "            open (Decimal): open\n"
    "            underlying_price (Decimal): underlying price (標的物價格)\n"
    "            bid_side_total_vol(int): total buy deal volume (lot, 買盤成交總量)\n"
    "            ask_side_total_vol(int): total sell deal volume (lot, 賣盤成交總量)\n"
    "            avg_price (Decimal): average price\n"
    "            close (Decimal): deal price\n"
    "            high (Decimal): high since market open\n"
    "            low (Decimal): low since market open\n"
    "            amount (Decimal): amount (= deal price)\n"
    "            total_amount (Decimal): total amount (= sum of deal price)\n"
    "            volume (int): volume (lot)\n"
    "            total_volume (int): total volume (lot)\n"
    "            tick_type (int): tick type (內外盤別)\n"
    "                {1: buy deal, 2: sell deal, 0: can't judge}\n"
    "            chg_type (int): (漲跌註記)\n"
    "                {1: limit up, 2: up, 3: unchanged, 4: down, 5: limit down}\n"
    "            price_chg (Decimal): price change\n"
    "            pct_chg (Decimal): percentage change (%)\n"
    "            simtrade (int): simulated trade (試撮)\n"
    "        ";

using records::kCode;
using records::kDate;
using records::kSimtrade;
using records::kSuspend;
using records::kTime;

// The fields that more than one kind of tick message carries.
constexpr records::Field kOpen{"open", true, "open", Conv::kDecimal};
// Prices and amounts arrive as text and go through Decimal, which keeps their digits exactly:
// "12.10" becomes Decimal("12.10"), trailing zero included, where a float would keep neither the
// exact value nor the zero.
constexpr records::Field kAvgPrice{"avg_price", true, "avg_price", Conv::kDecimal};
// An entry says nothing about its position; that comes from its place in a parser's list. So this
// one entry serves as the sixth argument of stk_content, the fourth of stk_content_odd and the
// ninth of fop_content.
constexpr records::Field kClose{"close", true, "close", Conv::kDecimal};
constexpr records::Field kHigh{"high", true, "high", Conv::kDecimal};
constexpr records::Field kLow{"low", true, "low", Conv::kDecimal};
constexpr records::Field kAmount{"amount", true, "amount", Conv::kDecimal};
// Message name and slot name differ: the argument amount_sum fills total_amount. The slot name
// must match the class's slot list exactly, because Parser::claim refuses a slot that the class
// does not have.
constexpr records::Field kAmountSum{"amount_sum", true, "total_amount", Conv::kDecimal};
// Marked as not text, so the str-or-None check does not apply, and the argument object itself
// lands in the slot without being converted to int.
constexpr records::Field kVolume{"volume", false, "volume", Conv::kKeep};
constexpr records::Field kVolSum{"vol_sum", false, "total_volume", Conv::kKeep};
constexpr records::Field kTickType{"tick_type", false, "tick_type", Conv::kKeep};
// The code is stored as sent, under the slot name chg_type; the docstrings above list what 1 to 5
// mean.
constexpr records::Field kDiffType{"diff_type", false, "chg_type", Conv::kKeep};
constexpr records::Field kDiffPrice{"diff_price", true, "price_chg", Conv::kDecimal};
// Text that is already in percent: "1.25" becomes Decimal("1.25"). stk_content must not use this
// entry, since its diff_rate is a number in hundredths: there 125 becomes Decimal(125) *
// Decimal("0.01"), which is the same Decimal("1.25").
constexpr records::Field kDiffRate{"diff_rate", true, "pct_chg", Conv::kDecimal};  // in percent
constexpr records::Field kBidVolSum{"trade_bid_vol_sum", false, "bid_side_total_vol", Conv::kKeep};
constexpr records::Field kAskVolSum{"trade_ask_vol_sum", false, "ask_side_total_vol", Conv::kKeep};
// The two deal counts belong to stock ticks alone. TickFOPv1 has no slot for them, so listing them
// in fop_content would make the parser's slot lookup fail.
constexpr records::Field kBidCnt{"trade_bid_cnt", false, "bid_side_total_cnt", Conv::kKeep};
constexpr records::Field kAskCnt{"trade_ask_cnt", false, "ask_side_total_cnt", Conv::kKeep};

// Stock ticks of whole lots. diff_rate comes in hundredths of a percent.
records::Parser stk_content("from_content", kSTK,
                            {
                                kCode,
                                kDate,
                                kTime,
                                kOpen,
                                kAvgPrice,
                                kClose,
                                kHigh,
                                kLow,
                                kAmount,
                                kAmountSum,
                                kVolume,
                                kVolSum,
                                kTickType,
                                kDiffType,
                                kDiffPrice,
                                {"diff_rate", false, "pct_chg", Conv::kHundredths},
                                kBidVolSum,
                                kAskVolSum,
                                kBidCnt,
                                kAskCnt,
                                {"closing_oddlot_shares", false, "closing_oddlot_shares",
                                 Conv::kKeep},
                                {"closing_oddlot_close", true, nullptr, Conv::kDrop},
                                {"closing_oddlot_amount", true, nullptr, Conv::kDrop},
                                {"closing_oddlot_bid_price", true, nullptr, Conv::kDrop},
                                {"closing_oddlot_ask_price", true, nullptr, Conv::kDrop},
                                {"fixed_trade_volume", false, "fixed_trade_vol", Conv::kKeep},
                                {"fixed_trade_amount", true, nullptr, Conv::kDrop},
                                kSuspend,
                                kSimtrade,
                            },
                            {{"intraday_odd", 0}});

// Intraday odd-lot stock ticks: other field order, diff_rate already in percent.
records::Parser stk_content_odd(
    "from_content_odd", kSTK,
    {
        kCode,      kDate,      kTime,   kClose,     kTickType, kDiffPrice, kDiffRate, kDiffType,
        kVolume,    kVolSum,    kAmount, kAmountSum, kAvgPrice, kOpen,      kHigh,     kLow,
        kBidVolSum, kAskVolSum, kBidCnt, kAskCnt,    kSuspend,  kSimtrade,
    },
    {{"closing_oddlot_shares", 0}, {"fixed_trade_vol", 0}, {"intraday_odd", 1}});

// Futures ticks. The list order is the order of the message arguments, so moving an entry changes
// how callers' positional arguments are read. The 20 fields fill all 19 slots, because date and
// time together make the one datetime slot; that leaves nothing for constants to fill. The method
// shares its name with the stock parser without a clash, as each is attached to its own class.
records::Parser fop_content("from_content", kFOP,
                            {
                                kCode,
                                kDate,
                                kTime,
                                kOpen,
                                {"target_kind_price", true, "underlying_price", Conv::kDecimal},
                                kBidVolSum,
                                kAskVolSum,
                                kAvgPrice,
                                kClose,
                                kHigh,
                                kLow,
                                kAmount,
                                kAmountSum,
                                kVolume,
                                kVolSum,
                                kTickType,
                                kDiffType,
                                kDiffPrice,
                                kDiffRate,
                                kSimtrade,
                            },
                            {});

// Must have static storage, since the interpreter keeps using the definition after PyInit_tick
// returns. The dotted name is the full import path of the module.
PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.solace.tick");

// Runs before the record classes are made and puts the imported names into the module's dict. The
// chain stops at the first import that fails and returns false, so later names are then not bound.
bool imports(PyObject* dict) {
  // The datetime module is bound as dt. Decimal and datetime_parser are the two callables that the
  // field conversions above rely on.
  return pyext::import_module(dict, "typing", "typing") &&
         pyext::import_module(dict, "datetime", "dt") &&
         pyext::import_from(dict, "decimal", {"Decimal"}) &&
         pyext::import_from(dict, "utils", {"datetime_parser"}, 1);
}

}  // namespace

// The interpreter finds this function by name: PyInit_ followed by the last part of the module
// path, here tick. Renaming the module means renaming this function as well.
PYEXT_MODINIT PyInit_tick() {
  // Slot order is the parameter order of __init__, so a new slot in the middle shifts the
  // positional arguments of existing callers. code has to stay first, because record_init checks
  // its first argument as str or None. Each parser must account for every slot: for the 24 of
  // TickSTKv1, stk_content has 29 fields, less five dropped and time, plus one constant;
  // stk_content_odd has 22, less time, plus three constants. The argument arrays in slots.cpp hold
  // kMaxSlots values, so that limit must cover the longer list.
  return records::create_module(
      &module_def, records::Kind::kTick, imports, "TickBase",
      {"TickSTKv1",
       {"code",
        "datetime",
        "open",
        "avg_price",
        "close",
        "high",
        "low",
        "amount",
        "total_amount",
        "volume",
        "total_volume",
        "tick_type",
        "chg_type",
        "price_chg",
        "pct_chg",
        "bid_side_total_vol",
        "ask_side_total_vol",
        "bid_side_total_cnt",
        "ask_side_total_cnt",
        "closing_oddlot_shares",
        "fixed_trade_vol",
        "suspend",
        "simtrade",
        "intraday_odd"},
       kStkDoc,
       {RECORDS_PARSER(stk_content), RECORDS_PARSER(stk_content_odd)}},
      {"TickFOPv1",
       {"code", "datetime", "open", "underlying_price", "bid_side_total_vol", "ask_side_total_vol",
        "avg_price", "close", "high", "low", "amount", "total_amount", "volume", "total_volume",
        "tick_type", "chg_type", "price_chg", "pct_chg", "simtrade"},
       kFopDoc,
       {RECORDS_PARSER(fop_content)}});
}
