"""A server error answer, raised and caught as ServerError."""
from kelvora.backend.error import ServerError


def run(broker, client):
    broker.answer("/stock/order/query", {"success": "false", "code": 401,
                                         "result": {"msg": "token expired"}})
    answer = client.session.post(client.s_query_order_uri, json={"token": "stale"}).json()
    try:
        if answer["success"].lower() != "true":
            raise ServerError(answer["code"], answer["result"]["msg"])
    except ServerError as err:
        print(f"caught ServerError: {err} (code={err.code!r}, message={err.message!r})")
