"""The goals the project holds for the benchmark figures, and their verdicts.

Each benchmark prints a figure that has a goal through `judged`, which gives the
figure, its goal and the verdict in one text and keeps the verdict for the summary
that bench/run.py prints last. Figures without a goal say so.
"""
import operator

# name: (comparison, bound, unit)
#
# The market parsers: the floor is the work that neither rendering can skip (making
# the Decimal objects and the timestamp), so python/native is python/floor divided by
# native/floor (about); with the plain rendering at 1.2 to 1.5 times the floor on these
# inputs, native would have to run at half the floor for 3x. The goals are native at or
# below the floor, and python/native at 1.8 or more on the stream and on each parser
# (and on each record's raw dict form).
GOALS = {
    "python/native": (">=", 1.8, "x"),
    "native/floor": ("<=", 1.0, "x"),
    "get_sign/openssl": (">=", 0.9, "x"),
    "pooled sign() us": ("<=", 1.0, " us"),
}
_COMPARE = {">=": operator.ge, "<=": operator.le}

verdicts = []  # (what, met)


def judged(name, value, what, digits=2):
    """`value` of the figure `name` with its goal and verdict, e.g.
    "1.94x (goal >= 1.8x: met)"; `what` names it in the summary."""
    op, bound, unit = GOALS[name]
    met = _COMPARE[op](value, bound)
    verdicts.append((what, met))
    return f"{value:.{digits}f}{unit} (goal {op} {bound:g}{unit}: {'met' if met else 'missed'})"


def unjudged(value, digits=2, unit="x"):
    return f"{value:.{digits}f}{unit} (no goal)"


def summary():
    """One line: how many goals were met, and which were missed."""
    missed = [what for what, met in verdicts if not met]
    line = f"goals met: {len(verdicts) - len(missed)} of {len(verdicts)}"
    if missed:
        line += "; missed: " + "; ".join(missed)
    return line
