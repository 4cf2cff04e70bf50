"""A signed order from end to end: a throwaway certificate, a PyQELMSign built on
it, a signature of the order, the place request carrying it, and a broker that
checks the signature with `openssl cms -verify` before it answers.
"""
import base64
import json
import os
import re
import subprocess
import tempfile
import binascii
from urllib.parse import quote, unquote

import kelvora.backend.http.stock.order as order_backend
from kelvora.QELM.ca import CaError, PyQELMSign
from kelvora.contracts import Exchange, Stock
from kelvora.order import Order
from kelvora.orderprops import Action, StockOrderCond, StockOrderType, StockPriceType
from support import testpki


def _checking_broker(folder, cas):
    """A place handler that verifies the request's ca_content before it answers."""
    def handler(request):
        body = json.loads(request.body)
        try:
            der = base64.b64decode(unquote(body["ca_content"]), validate=True)
        except (binascii.Error, ValueError):
            return 200, {"success": "false", "result": {"msg": "signature rejected: not Base64"}}
        sig, content = os.path.join(folder, "sig.der"), os.path.join(folder, "content.bin")
        with open(sig, "wb") as f:
            f.write(der)
        r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig,
                            "-CAfile", cas, "-out", content], capture_output=True, text=True)
        signed = open(content, "rb").read() if r.returncode == 0 else b""
        for f in (sig, content):
            if os.path.exists(f):
                os.unlink(f)
        if r.returncode != 0:
            found = re.search(r"routines:\w+:([^:]+):", r.stderr)
            reason = found.group(1) if found else "openssl cms -verify failed"
            return 200, {"success": "false", "result": {"msg": "signature rejected: " + reason}}
        return 200, {"success": "true", "result": {
            "stock_id": body["stock_id"], "ord_seq": "000777", "ord_no": "S0001",
            "ord_date": "20260105", "ord_time": "09:31:00",
            "msg": "signature verified; signed text %r" % signed.decode("big5")}}
    return handler


def run(broker, client):
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="kelvora-demo-") as td:
        m = testpki.generate(os.path.join(td, "pki"))
        cas = os.path.join(td, "cas.pem")
        with open(cas, "wb") as f:
            for name in ("root", "inter"):
                f.write(open(testpki.path(m, m["certs"][name]["pem"]), "rb").read())
        p12 = testpki.path(m, m["p12"]["ee_valid_aes"]["path"])
        print("throwaway certificate:", m["certs"]["ee_valid"]["subject"])

        os.chdir(td)  # the temporary properties file and the library's log folder
        try:
            signer = PyQELMSign(p12, m["password"], client.person_id, client._public_ip)
            print("activated:", signer.is_activate())
            try:
                PyQELMSign(p12, "not the password", client.person_id, client._public_ip)
            except CaError as e:
                print("a wrong password is refused:", e)

            broker.answer("/stock/order/place", handler=_checking_broker(td, cas))
            contract = Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330", name="台積電")
            order = Order(action=Action.Buy, price=580.0, quantity=1,
                          price_type=StockPriceType.LMT, order_type=StockOrderType.Common,
                          order_cond=StockOrderCond.Cash, account=client.default_stock_account)

            ca_content = signer.sign("2330 B 1@580")
            print("ca_content (percent-encoded PKCS#7): %s... (%d characters)"
                  % (ca_content[:40], len(ca_content)))
            answer = order_backend.place_stock_order(contract, order, ca_content, client)
            order, status, ok = order_backend.stock_resp2order_status(answer, order)
            print("broker:", answer["result"]["msg"])
            print(f"placed: ok={ok} ordno={order.ordno} seqno={order.seqno} "
                  f"status={status.status.value}")

            # One character of the signature changed (in its Base64 text, so that the
            # percent-encoding stays whole): the broker turns the order away.
            b64 = unquote(ca_content)
            i = len(b64) - 60
            tampered = quote(b64[:i] + ("A" if b64[i] != "A" else "B") + b64[i + 1:], safe="")
            answer = order_backend.place_stock_order(contract, order, tampered, client)
            print("tampered signature:", answer["success"], "-", answer["result"]["msg"])
        finally:
            os.chdir(cwd)
    print("temporary files removed:", not os.path.exists(td))
