"""Parser tables of the market record layer, through a test module built on
it whose table is chosen when it is imported (each in an interpreter of its own)."""
import os
import subprocess
import sys

import pytest

PARSE = """
import datetime, _records_probe
rec = _records_probe.Rec.from_content("2330", "2026/12/17", "09:15:02", *sys.argv[1:])
assert rec.to_dict() == {"code": "2330", "datetime": datetime.datetime(2026, 12, 17, 9, 15, 2),
                         "extra": 7}, rec.to_dict()
"""


def run(table, *args):
    return subprocess.run([sys.executable, "-c", "import sys\n" + PARSE, *args],
                          env=dict(os.environ, RECORDS_PROBE_TABLE=table),
                          capture_output=True, text=True)


def test_a_valid_table_parses():
    done = run("valid")
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("table, args, error", [
    ("two_dates", ["2026/12/18"], "from_content: more than one date or time field"),
    ("two_times", ["10:00:00"], "from_content: more than one date or time field"),
    ("time_slot", [],
     "from_content: a time or dropped field fills no slot, any other field one"),
])
def test_tables_the_calls_cannot_follow_are_refused_when_the_class_is_built(table, args, error):
    done = run(table, *args)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1] == "SystemError: " + error


@pytest.mark.parametrize("table", [
    "unknown_slot", "field_twice", "unknown_constant", "constant_twice", "constant_on_field",
    "slot_left",
])
def test_tables_that_do_not_fill_each_slot_once_are_refused(table):
    done = run(table)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1] == \
        "SystemError: from_content: fields do not cover the slots"


@pytest.mark.parametrize("table", ["no_time", "no_date"])
def test_tables_without_a_date_and_a_time_field_are_refused(table):
    done = run(table)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1] == \
        "SystemError: from_content: no date or no time field"


NAMESPACE_CHANGED = """
import gc, sys
name = sys.argv[1]
def drop(phase, info):
    # once the module's imports are bound, every collection removes its __name__
    for o in gc.get_objects():
        if type(o) is dict and o.get("__name__") == name and "datetime_parser" in o:
            del o["__name__"]
gc.callbacks.append(drop)
gc.set_threshold(1)
m = __import__(name, fromlist=["_"])
gc.callbacks.remove(drop)
gc.set_threshold(700)
print(sorted({c.__module__ for c in vars(m).values() if isinstance(c, type) and
              issubclass(c, (m.TickBase if hasattr(m, "TickBase") else m.DepthBase))}))
"""


@pytest.mark.parametrize("module", ["kelvora.backend.solace.tick", "kelvora.backend.solace.depth"])
def test_record_classes_are_made_while_collections_change_the_namespace(module):
    # the classes are made after the imports, when collections run code that
    # can reach the module's namespace
    done = subprocess.run([sys.executable, "-c", NAMESPACE_CHANGED, module],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == repr([module])
