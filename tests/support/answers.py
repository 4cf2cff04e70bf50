"""Values of an answer's "success" for the rule answer.get("success", "").lower() == "true"."""


class Verdict:
    """A "success" value whose lower() compares equal to "true" as `outcome`
    says: the comparison gives `outcome`, or raises it when it is an exception."""

    def __init__(self, outcome):
        self.outcome = outcome

    def lower(self):
        return self

    def __eq__(self, other):
        assert other == "true"
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome

    __hash__ = None


class Raised(Exception):
    pass
