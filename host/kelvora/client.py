"""Host HTTP client: a requests session and the broker's endpoint addresses."""
import requests

ENDPOINTS = {
    "s_order_uri": "/stock/order/place",
    "s_order_cancel_uri": "/stock/order/cancel",
    "s_order_chqty_uri": "/stock/order/chqty",
    "s_query_order_uri": "/stock/order/query",
    "s_list_code_uri": "/contract/stock",
    "f_list_code_uri": "/contract/futopt",
    "index_list_code_uri": "/contract/index",
    # account queries
    "s_funds_uri": "/account/stock/funds",
    "s_unreal_pnl_uri": "/account/stock/unreal_pnl",
    "s_real_pnl_uri": "/account/stock/real_pnl",
    "f_margin_uri": "/account/futopt/margin",
    "f_open_position_uri": "/account/futopt/open_position",
    "f_settle_pnl_uri": "/account/futopt/settle_pnl",
}


class HttpClient:
    """What the native modules read of the host's client: the session, the
    session token, the user's identifiers and the endpoint addresses."""

    def __init__(self, base_url, token="token-0", person_id="A123456789",
                 public_ip="127.0.0.1", default_stock_account=None):
        self.session = requests.Session()
        self._token = token
        self.person_id = person_id
        self._public_ip = public_ip
        self.default_stock_account = default_stock_account
        base = base_url.rstrip("/")
        for name, path in ENDPOINTS.items():
            setattr(self, name, base + path)

    def close(self):
        self.session.close()
