"""Market data messages decoded into tick and book records."""
from kelvora.backend.solace.depth import DepthSTKv1
from kelvora.backend.solace.tick import TickFOPv1, TickSTKv1

STOCK_TICK = dict(
    code="2330", date="2026/12/17", time="09:15:02.481230", open="591.00", avg_price="592.37",
    close="593.00", high="595.00", low="590.00", amount="593000", amount_sum="8712345000",
    volume=1, vol_sum=14702, tick_type=1, diff_type=2, diff_price="2.00", diff_rate=34,
    trade_bid_vol_sum=7012, trade_ask_vol_sum=7690, trade_bid_cnt=2051, trade_ask_cnt=2213,
    closing_oddlot_shares=0, closing_oddlot_close="0.00", closing_oddlot_amount="0",
    closing_oddlot_bid_price="0.00", closing_oddlot_ask_price="0.00", fixed_trade_volume=0,
    fixed_trade_amount="0", suspend=0, simtrade=0)

FUTURES_TICK = dict(
    code="TXFL6", date="2026/12/17", time="09:15:02.500000", open="17650",
    target_kind_price="17661.32", trade_bid_vol_sum=412, trade_ask_vol_sum=398,
    avg_price="17655.41", close="17662", high="17690", low="17630", amount="17662",
    amount_sum="3178000", volume=3, vol_sum=18210, tick_type=2, diff_type=2, diff_price="12",
    diff_rate="0.07", simtrade=0)

ODD_LOT_TICK = dict(
    code="2330", date="2026/12/17", time="10:02:11.000000", close="592.50", tick_type=1,
    diff_price="1.50", diff_rate="0.25", diff_type=2, volume=37, vol_sum=8120, amount="21922.5",
    amount_sum="4808100", avg_price="592.13", open="591.00", high="594.00", low="590.50",
    trade_bid_vol_sum=4011, trade_ask_vol_sum=4109, trade_bid_cnt=301, trade_ask_cnt=288,
    suspend=0, simtrade=0)

STOCK_BOOK = dict(
    code="2330", date="2026/12/17", time="09:15:02.481230",
    bid_price=["593.00", "592.00", "591.00", "590.00", "589.00"],
    bid_volume=[120, 310, 402, 215, 98], diff_bid_vol=[0, 5, -3, 0, 1],
    ask_price=["594.00", "595.00", "596.00", "597.00", "598.00"],
    ask_volume=[88, 250, 301, 190, 77], diff_ask_vol=[2, 0, 0, -4, 0], suspend=0, simtrade=0)


def show(title, record):
    print(f"{title}:\n  {record!r}\n  raw: {record.to_dict(raw=True)}")


def run(broker, client):
    show("stock tick", TickSTKv1.from_content(**STOCK_TICK))
    show("futures tick", TickFOPv1.from_content(**FUTURES_TICK))
    show("odd-lot tick", TickSTKv1.from_content_odd(**ODD_LOT_TICK))
    show("five-level book", DepthSTKv1.from_content(**STOCK_BOOK))
