"""A logger for the modules that log, which fails on purpose."""


class LoggerDown(Exception):
    """What FailingLog raises: its arguments are the level and the call that failed."""


class FailingLog:
    """Keeps every value it is given, as (level, value), and raises LoggerDown at
    the nth call of one level ("debug" or "error")."""

    def __init__(self, level, nth=1):
        self.level = level
        self.nth = nth
        self.calls = []

    def _log(self, level, value):
        self.calls.append((level, value))
        if level == self.level and [lvl for lvl, _ in self.calls].count(level) == self.nth:
            raise LoggerDown(level, self.nth)

    def debug(self, value):
        self._log("debug", value)

    def error(self, value):
        self._log("error", value)
