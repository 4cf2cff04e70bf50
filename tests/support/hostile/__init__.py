"""The hostile sweep: every function, method and constructor of the seven modules,
called with arguments whose Python hooks pull the ground from under the call.

    targets.py    the callables of the modules, and their parameters as the binder
                  reports them
    strikes.py    what a hook does when it fires (empties the dicts and lists made
                  during the call, churns the allocator), and when it fires; the
                  collections that strike
    values.py     the hostile copies of arguments and of the host's parts, whose
                  hooks fire
    arguments.py  valid-looking arguments, by parameter name
    sweep.py      the driver: the calls of one module's callables, round by round

Run as a program, in a child process of tests/python/test_hostile.py:
    python -m support.hostile MODULE ROUNDS BROKER_URL [TARGET]
It writes "call ..." before each call and "hook ..." before each strike to
standard output, unbuffered, so that the parent can name the call that crashed,
and "done N calls" at the end.

What the suites and the memory sweep (support.nomemory) use is named here; the
signer's password, which the argument makers read, is set as arguments.PASSWORD.
"""
from . import arguments
from .arguments import ARGUMENTS, GENERIC, ROW, Context
from .sweep import Sweep
from .targets import MODULES, Shape, Target, targets_of

__all__ = ["arguments", "ARGUMENTS", "GENERIC", "ROW", "Context", "Sweep", "MODULES", "Shape",
           "Target", "targets_of"]
