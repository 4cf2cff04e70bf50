"""Host stock account queries: funds, unrealised and realised profit and loss.

Each posts one request to the broker through the client's session and returns
the parsed answer."""


def _account_body(account, client):
    return {"token": client._token, "broker_id": account.broker_id,
            "account_id": account.account_id}


def _query_funds_profitloss(account, client, tax):
    body = _account_body(account, client)
    body["tax"] = tax
    return client.session.post(client.s_funds_uri, json=body).json()


def _query_unreal_profitloss(account, client, code, stock_type, currency, action):
    body = _account_body(account, client)
    body.update(code=code, stock_type=stock_type, currency=currency, action=action)
    return client.session.post(client.s_unreal_pnl_uri, json=body).json()


def _query_real_profitloss(account, client, code, stock_type, start_date, end_date,
                           currency, action):
    body = _account_body(account, client)
    body.update(code=code, stock_type=stock_type, start_date=start_date,
                end_date=end_date, currency=currency, action=action)
    return client.session.post(client.s_real_pnl_uri, json=body).json()
