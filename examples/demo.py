"""End-to-end run of the native core against a loopback broker.

Each section lives in its own file beside this one and exposes
run(broker, client); sections run in the order listed here.
"""
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support.broker import Broker  # noqa: E402
from kelvora.account import StockAccount  # noqa: E402
from kelvora.client import HttpClient  # noqa: E402

SECTIONS = [
    "demo_error",
    "demo_order",
    "demo_signed_order",
    "demo_market",
    "demo_account_contract",
]


def main():
    with Broker() as broker:
        client = HttpClient(broker.url, default_stock_account=StockAccount("9A95", "0012345"))
        print(f"loopback broker at {broker.url}")
        for name in SECTIONS:
            here = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".py")
            if not os.path.exists(here):
                continue
            print(f"\n== {name[len('demo_'):].replace('_', ' ')} ==")
            try:
                importlib.import_module(name).run(broker, client)
            except ModuleNotFoundError as e:
                if e.name is None or e.name.split(".")[0] == "kelvora":
                    raise
                # A package built for another interpreter (xxhash, cryptography).
                print(f"skipped: this section needs the package {e.name!r}, which Python "
                      f"{sys.version_info[0]}.{sys.version_info[1]} does not have here; "
                      f"install it for this interpreter to run the section")
            broker.clear()
        client.close()
    print("\ndemo finished")


if __name__ == "__main__":
    main()
