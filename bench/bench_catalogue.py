"""Catalogue converters: the native module against plain Python doing the same.

A generated catalogue of about 2,000 stocks, 20,000 futures and 100,000 options
entries (and the index list) goes through both in one run, parsed from JSON as
the answers would be; the ratios of the best times are printed.
"""
import json
import random
import time

from goals import unjudged
from kelvora.backend.http import contract

# ---------------------------------------------------------------------------
# Plain Python rendering of the converters


def py_stock_dict_convert(contracts):
    contracts_dict = {}
    for con in contracts:
        exchange = con["exchange"]
        record = {
            "symbol": "{exchange}{code}".format(**con),
            "security_type": "STK",
            "currency": "TWD",
            "exchange": exchange,
            "code": con["code"],
            "name": con["name"].strip(" "),
            "category": con["industry"],
        }
        contracts_dict.setdefault(exchange, []).append(record)
    return contracts_dict


def py_future_dict_convert(contracts):
    contracts_dict = {}
    for product, con_dicts in contracts.items():
        for con in con_dicts:
            record = {
                "symbol": "{ename}{deliverymonth}".format(**con),
                "security_type": "FUT",
                "currency": "TWD",
                "exchange": "TAIFEX",
                "code": con["code"],
                "name": con["csname"],
                "category": con["category"],
                "delivery_month": con["deliverymonth"],
                "strike_price": 0,
                "option_right": "",
                "underlying_kind": con["prod_kind"],
                "underlying_code": con["ostock"],
                "unit": float(con["basic"]),
                "multiplier": 0,
            }
            contracts_dict.setdefault(product, []).append(record)
    return contracts_dict


def _short_strike(eprice):
    return eprice.rstrip("0").rstrip(".") if eprice.endswith(".0") else eprice


def py_option_dict_convert(contracts):
    contracts_dict = {}
    for product, con_dicts in contracts.items():
        for con in con_dicts:
            fields = dict(con, eprice=_short_strike(con["eprice"]))
            record = {
                "symbol": "{category}{deliverymonth}{poc}{eprice}".format(**fields),
                "security_type": "OPT",
                "currency": "TWD",
                "exchange": "TAIFEX",
                "code": con["code"],
                "name": con["csname"],
                "category": con["category"],
                "delivery_month": con["deliverymonth"],
                "strike_price": con["eprice"],
                "option_right": con["poc"],
                "underlying_kind": con["prod_kind"],
                "underlying_code": con["ostock"],
                "unit": float(con["basic"]),
                "multiplier": 0,
            }
            contracts_dict.setdefault(product, []).append(record)
    return contracts_dict


def py_tw_index_dict_convert(index_dict):
    code2exchange = {"0": "TSE", "1": "OTC"}
    tw_index_dict = {"TSE": [], "OTC": []}
    for code, name in index_dict.items():
        exchange = code2exchange.get(code[0], "")
        tw_index_dict[exchange].append({
            "symbol": exchange + code,
            "security_type": "IND",
            "currency": "TWD",
            "exchange": exchange,
            "code": code,
            "name": name,
        })
    return tw_index_dict


# ---------------------------------------------------------------------------
# A generated catalogue, shaped like the broker's answers

def catalogue(seed=7):
    rnd = random.Random(seed)
    stocks = [{
        "exchange": rnd.choice(["TSE", "OTC"]),
        "code": str(1100 + i),
        "name": f" 公司{i:04d} " if i % 5 == 0 else f"公司{i:04d}",
        "industry": f"{rnd.randrange(1, 32):02d}",
        "reference": f"{rnd.uniform(10, 900):.2f}",
        "limit_up": f"{rnd.uniform(10, 900):.2f}",
        "limit_down": f"{rnd.uniform(10, 900):.2f}",
        "day_trade": rnd.choice(["Yes", "No", "OnlyBuy"]),
        "update_date": "2026/12/17",
    } for i in range(2000)]

    months = [f"2027{m:02d}" for m in range(1, 13)]

    def futopt_entry(product, i, option, kind, ostock, basic):
        entry = {
            "code": f"{product}{i:06d}",
            "ename": product,
            "csname": f"{product}期{i % 12 + 1}月",
            "category": product,
            "deliverymonth": months[i % 12],
            "prod_kind": kind,
            "ostock": ostock,
            "basic": basic,
            "limit_up": f"{rnd.uniform(10, 900):.2f}",
            "limit_down": f"{rnd.uniform(10, 900):.2f}",
            "reference": f"{rnd.uniform(10, 900):.2f}",
            "update_date": "2026/12/17",
        }
        if option:
            entry["poc"] = "C" if i % 2 else "P"
            entry["eprice"] = rnd.choice([f"{100 * (i % 300)}.0", f"{i % 900}.5", f"{i % 90}"])
        return entry

    def product_fields():
        # underlying kind, underlying code and unit are the product's own
        return (rnd.choice(["I", "S", "C"]), f"{rnd.randrange(1000, 9999)}",
                rnd.choice(["2000", "200", "50", "10000.0"]))

    futures = {}
    for p in range(200):
        product, fields = f"F{p:03d}", product_fields()
        futures[product] = [futopt_entry(product, i, False, *fields) for i in range(100)]
    options = {}
    for p in range(100):
        product, fields = f"O{p:03d}", product_fields()
        options[product] = [futopt_entry(product, i, True, *fields) for i in range(1000)]
    indices = {f"{rnd.choice('01')}{i:03d}": f"指數{i}" for i in range(300)}
    # Through JSON, as the session's json() hands them over.
    return tuple(json.loads(json.dumps(x)) for x in (stocks, futures, options, indices))


def timed(fn, arg):
    t0 = time.perf_counter()
    result = fn(arg)
    elapsed = time.perf_counter() - t0
    del result  # freeing the records is not part of the conversion
    return elapsed


def best_of(py_fn, native_fn, arg, rounds):
    """Best times of both, measured in alternation so that both see the same
    machine load."""
    py_times, native_times = [], []
    for _ in range(rounds):
        py_times.append(timed(py_fn, arg))
        native_times.append(timed(native_fn, arg))
    return min(py_times), min(native_times)


def main():
    stocks, futures, options, indices = catalogue()
    cases = [
        ("stock_dict_convert", stocks, py_stock_dict_convert, len(stocks)),
        ("future_dict_convert", futures, py_future_dict_convert,
         sum(map(len, futures.values()))),
        ("option_dict_convert", options, py_option_dict_convert,
         sum(map(len, options.values()))),
        ("tw_index_dict_convert", indices, py_tw_index_dict_convert, len(indices)),
    ]
    print(f"{'converter':24} {'entries':>8} {'python ms':>10} {'native ms':>10}  python/native")
    total_py = total_native = 0.0
    for name, payload, py_fn, entries in cases:
        native_fn = getattr(contract, name)
        assert native_fn(payload) == py_fn(payload), name
        rounds = 9 if entries > 10000 else 30
        t_py, t_native = best_of(py_fn, native_fn, payload, rounds)
        total_py += t_py
        total_native += t_native
        print(f"{name:24} {entries:8d} {t_py * 1e3:10.2f} {t_native * 1e3:10.2f}  "
              f"{unjudged(t_py / t_native, 1):>14}")
    print(f"{'whole catalogue':24} {'':8} {total_py * 1e3:10.2f} {total_native * 1e3:10.2f}  "
          f"{unjudged(total_py / total_native, 1):>14}")


if __name__ == "__main__":
    main()
