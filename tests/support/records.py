"""Helpers of the market record suites (ticks, depth)."""


def record_datetime_parser(monkeypatch, module):
    """Replaces module.datetime_parser by one that records its calls and
    returns ("stamp", args); returns the list of (args, kwargs) calls."""
    calls = []

    def parser(*args, **kwargs):
        calls.append((args, kwargs))
        return ("stamp", args)

    monkeypatch.setattr(module, "datetime_parser", parser)
    return calls
