"""Host futures and options account queries: margin, open positions and
settled profit and loss.

Each posts one request to the broker through the client's session and returns
the parsed answer."""


def _account_body(account, client):
    return {"token": client._token, "broker_id": account.broker_id,
            "account_id": account.account_id}


def _query_margin(currency, margin_type, account, client):
    body = _account_body(account, client)
    body.update(currency=currency, margin_type=margin_type)
    return client.session.post(client.f_margin_uri, json=body).json()


def _query_open_position(product_type, query_type, account, client):
    body = _account_body(account, client)
    body.update(product_type=product_type, query_type=query_type)
    return client.session.post(client.f_open_position_uri, json=body).json()


def _query_settle_profitloss(product_type, summary, start_date, end_date, currency,
                             account, client):
    body = _account_body(account, client)
    body.update(product_type=product_type, summary=summary, start_date=start_date,
                end_date=end_date, currency=currency)
    return client.session.post(client.f_settle_pnl_uri, json=body).json()
