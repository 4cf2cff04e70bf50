"""The product catalogue and account queries against the loopback broker."""
from kelvora.backend.http.account import AccountMargin, AccountUnRealProfitLoss
from kelvora.backend.http.contract import fetch_available_product


def futopt_entry(product, month, code, **more):
    return dict(code=code, ename=product, csname=f"{product} {month}", category=product,
                deliverymonth=month, prod_kind="I", ostock="#001",
                basic="200" if product == "TXF" else "50", **more)


def futopt_answer(request):
    kind = request.json()["code"]
    if kind == "F":
        content = {"TXF": [futopt_entry("TXF", "202701", "TXFA7"),
                           futopt_entry("TXF", "202702", "TXFB7")]}
    else:
        content = {"TXO": [futopt_entry("TXO", "202701", "TXO18000A7", poc="C", eprice="18000.0"),
                           futopt_entry("TXO", "202701", "TXO18050M7", poc="P", eprice="18050.5")]}
    return 200, {"success": "true", "result": {"content": content}}


def run(broker, client):
    broker.answer("/contract/stock", {"success": "true", "result": [
        {"exchange": "TSE", "code": "2330", "name": " 台積電 ", "industry": "24"},
        {"exchange": "OTC", "code": "6488", "name": "環球晶", "industry": "24"},
        {"exchange": "TSE", "code": "2317", "name": "鴻海", "industry": "31"},
    ]})
    broker.answer("/contract/futopt", handler=futopt_answer)
    broker.answer("/contract/index", {"success": "True", "result": {"001": "加權指數",
                                                                   "101": "櫃買指數"}})
    for product in ("S", "F", "O", "I"):
        groups = fetch_available_product(client, product)
        sizes = ", ".join(f"{name}: {len(records)}" for name, records in groups.items())
        first = next(iter(groups.values()))[0]
        print(f"catalogue {product}: {sizes}; first {first['symbol']} ({first['name']!r}, "
              f"{first['security_type']})")
    print(f"catalogue X: {fetch_available_product(client, 'X')} (not supported, logged)")

    account = client.default_stock_account
    broker.answer("/account/futopt/margin", {"success": "true", "result": {
        "msg": "", "body": {"equity": 1250000, "initial_margin": 184000}}})
    margin = AccountMargin("NTD", "1", account, client)
    print(f"{margin!r}: status={margin._status} data={margin.data()}")

    broker.answer("/account/stock/unreal_pnl", {"success": "true", "result": {
        "msg": "ok", "unreal_sums": {"unreal_sum": [
            {"stock": "2330", "qty": 2000, "pnl": 31000,
             "unreal_details": {"lot1": {"qty": 1000, "price": 590},
                                "lot2": [{"qty": 500, "price": 600}, {"qty": 500, "price": 605}]}},
            {"stock": "2317", "qty": 0},
        ]}}})
    pnl = AccountUnRealProfitLoss("A", "NTD", " ", account, client)
    data = pnl.data()
    print(f"{type(pnl).__name__}: msg={pnl._msg!r} summary={data['summary']} "
          f"detail lots={len(data['detail'])}")
