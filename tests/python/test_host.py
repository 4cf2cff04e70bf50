"""The loopback broker and the host client: what the module suites rely on."""
import json


def test_post_is_recorded_with_its_raw_body(broker, client):
    broker.answer("/stock/order/place", {"success": "true", "result": {"msg": "ok"}})
    resp = client.session.post(client.s_order_uri, json={"b": 1, "a": [1, "x"]})
    assert resp.json() == {"success": "true", "result": {"msg": "ok"}}
    req = broker.last()
    assert (req.method, req.path) == ("POST", "/stock/order/place")
    assert req.body == json.dumps({"b": 1, "a": [1, "x"]}).encode()


def test_get_and_handler_answers(broker, client):
    broker.answer("/contract/stock", handler=lambda req: (200, {"method": req.method}))
    assert client.session.get(client.s_list_code_uri).json() == {"method": "GET"}
    assert broker.last().body == b""
