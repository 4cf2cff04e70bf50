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


# Run in an interpreter of its own, since the class stays changed: makes a
# record, deletes `member` from the record class and binds in its place an
# object of the same size made afterwards, preferably one that took over the
# memory of the deleted one (made again and again, all kept, until one does).
# Then each way this layer reads or builds records is run next to the plain
# Python it stands for; prints [(what, plain outcome, outcome)].
_REPLACED_MEMBER = r'''
import ast
import importlib
import sys

module, name, member, message = sys.argv[1:4] + [ast.literal_eval(sys.argv[4])]
cls = getattr(importlib.import_module("kelvora.backend.solace." + module), name)
parse = cls.from_content
rec = parse(**message)
keys = rec.keys()
values = [getattr(rec, k) for k in keys]
address = id(cls.__dict__[member])
delattr(cls, member)
if member == "__init__":
    sink = []
    make = lambda: sink.append  # a builtin method: the size of a method descriptor
else:
    make = lambda: type("Foreign", (), {"__slots__": (member,)}).__dict__[member]
made = [make()]
while id(made[-1]) != address and len(made) < 1000:
    made.append(make())
setattr(cls, member, made[-1])


def plain_init():
    obj = cls.__new__(cls)
    for k, v in zip(keys, values):
        setattr(obj, k, v)
    return obj


def plain_dict():
    return {k: getattr(rec, k) for k in keys}


def outcome(f):
    try:
        return ("value", type(f()).__name__)
    except Exception as e:
        return (type(e).__name__, str(e))


if member == "__init__":
    cases = [("from_content", lambda: cls(*values), lambda: parse(**message))]
else:
    cases = [
        ("from_content", plain_init, lambda: parse(**message)),
        ("__init__", plain_init, lambda: cls(*values)),
        ("item", lambda: getattr(rec, member), lambda: rec[member]),
        ("to_dict", plain_dict, rec.to_dict),
        ("to_dict(raw=True)", plain_dict, lambda: rec.to_dict(raw=True)),
    ]
print(repr([(what, outcome(plain), outcome(ours)) for what, plain, ours in cases]))
'''


def replaced_member_outcomes(module, name, member, message):
    """Outcomes of record operations after `member` of record class `name` of
    the market module `module` is replaced (see above), each as
    (what, plain Python outcome, outcome); message: from_content's arguments."""
    import ast
    import os
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", _REPLACED_MEMBER, module, name, member,
                          repr(message)],
                         env=os.environ, capture_output=True, text=True, check=True)
    return ast.literal_eval(run.stdout)


def assert_replaced_member_acts_as_python(module, name, member, message):
    """Every record operation after `member` is replaced fails as plain Python does:
    with the TypeError of the foreign object, never through a stale fast path."""
    for what, plain, ours in replaced_member_outcomes(module, name, member, message):
        assert plain[0] == "TypeError", what
        assert ours == plain, what
