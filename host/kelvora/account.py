"""Host account model."""


class StockAccount:
    """A stock account of one broker."""

    def __init__(self, broker_id, account_id, person_id="", username=""):
        self.broker_id = broker_id
        self.account_id = account_id
        self.person_id = person_id
        self.username = username

    def dict(self):
        return {"broker_id": self.broker_id, "account_id": self.account_id,
                "person_id": self.person_id, "username": self.username}

    def __str__(self):
        return f"StockAccount(broker_id={self.broker_id!r}, account_id={self.account_id!r})"

    __repr__ = __str__
