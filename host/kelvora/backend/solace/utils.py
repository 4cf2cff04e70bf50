"""Host helpers of the market data feed: the message timestamp parser."""
import datetime as _dt


def datetime_parser(date, time):
    """Timestamp of a market data message.

    `date` is "YYYY/MM/DD" (or "YYYY-MM-DD"), `time` is "HH:MM:SS" with an
    optional fraction of three or six digits ("09:00:01.123456").
    """
    return _dt.datetime.fromisoformat(date.replace("/", "-") + " " + time)
