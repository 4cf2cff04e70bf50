"""Runs every benchmark of bench/ in turn; each prints ratios measured side by
side in one run on the same inputs, with the project's goal for each and the
verdict (met or missed), and a last line sums the verdicts up. Benchmarks are
not tests: a missed goal leaves the exit status 0."""
import os
import runpy
import sys

import goals

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    names = sys.argv[1:] or sorted(n[:-3] for n in os.listdir(HERE)
                                   if n.startswith("bench_") and n.endswith(".py"))
    for name in names:
        print(f"== {name} ==", flush=True)
        runpy.run_path(os.path.join(HERE, name + ".py"), run_name="__main__")
        print(flush=True)
    print(goals.summary(), flush=True)


if __name__ == "__main__":
    main()
