"""A stock order's life against the loopback broker: place it, read its status
from the answer, list the account's orders, reduce the quantity and cancel it.

The signature sent with the place, change and cancel requests is a placeholder
text here; demo_signed_order.py sends a real one.
"""
import json

import kelvora.backend.http.stock.order as order_backend
from kelvora.contracts import Exchange, Stock
from kelvora.order import Order, Trade
from kelvora.orderprops import Action, StockOrderCond, StockOrderType, StockPriceType

CA_PLACEHOLDER = "placeholder-signature (not a real signature; see demo_signed_order)"


def _sent(broker, path):
    return json.loads(broker.last(path).body)


def run(broker, client):
    account = client.default_stock_account
    contract = Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330", name="台積電")
    order = Order(action=Action.Buy, price=580.0, quantity=3, price_type=StockPriceType.LMT,
                  order_type=StockOrderType.Common, order_cond=StockOrderCond.Cash,
                  account=account)
    print(f"ca_content is a placeholder: {CA_PLACEHOLDER!r}")

    # place
    broker.answer("/stock/order/place", {"success": "true", "result": {
        "stock_id": "2330", "ord_seq": "000321", "ord_no": "Y0001",
        "ord_date": "20260105", "ord_time": "09:30:00", "msg": "accepted"}})
    answer = order_backend.place_stock_order(contract, order, CA_PLACEHOLDER, client)
    body = _sent(broker, "/stock/order/place")
    print("place body keys:", list(body))
    print("place body codes:", {k: body[k] for k in ("market_id", "ord_bs", "ord_type",
                                                     "ord_cond", "price_type", "web_id")})

    # status from the answer
    order, status, ok = order_backend.stock_resp2order_status(answer, order)
    print(f"placed: ok={ok} seqno={order.seqno} ordno={order.ordno} "
          f"status={status.status.value} at {status.order_datetime} id={status.id}")
    trade = Trade(contract=contract, order=order, status=status)

    # the account's orders
    row = {"accttype": "S", "stock_id": " 2330 ", "market_id": "S", "name_zh": "台積電",
           "ord_bs": "B", "ord_type1": "0", "ord_type2": "0", "price_type": " ",
           "price": "580.00", "qty": 3000, "ord_no": "Y0001", "sord_seq": "000321",
           "view_seq": "20260105000321", "ord_time": "093000", "code": "00",
           "errmsg": " ", "match_qty": "1000", "cancel_qty": 0}
    broker.answer("/stock/order/query", {"success": "true", "result": [row]})
    orders = order_backend.query_stock_order(client)
    print(f"query: {len(orders)} order(s); same id as the place answer: {status.id in orders}")
    trade = order_backend.stock_resp2trade(orders[status.id], trade)
    print(f"  deal {trade.status.deal_quantity} of {trade.order.quantity} lots, "
          f"code {trade.status.status_code!r}")

    # reduce the quantity by one lot
    broker.answer("/stock/order/chqty", {"success": "true", "result": {"msg": "qty changed"}})
    answer = order_backend.update_stock_order_qty(trade, CA_PLACEHOLDER, client, 1)
    body = _sent(broker, "/stock/order/chqty")
    print(f"change: {answer['result']['msg']}; ord_qty={body['ord_qty']} "
          f"ord_seq={body['ord_seq']} is_preorder={body['is_preorder']}")

    # cancel
    broker.answer("/stock/order/cancel", {"success": "true", "result": {"msg": "cancelled"}})
    answer = order_backend.cancel_stock_order(trade, CA_PLACEHOLDER, client)
    body = _sent(broker, "/stock/order/cancel")
    print(f"cancel: {answer['result']['msg']}; {len(body)} members, ord_no={body['ord_no']}")
