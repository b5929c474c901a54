"""The pass/fail report of an integration test's Python harness.

    report = Report("attack")
    report.step(text)               one line of what was checked or measured
    report.check(condition, text)   when false, a FAILED line, counted, and the test goes
                                    on; returns whether it held
    report.require(condition, text) when false, raises Failed(text): for a step that the
                                    later ones need
    report.figure(text)             a figure, printed again with the summary
    sys.exit(report.end())          the summary line, and the exit status: 0 when nothing
                                    failed, else 1; report.end(error) for a Failed that
                                    ended the test

FAILED lines go to standard error, the rest to standard output.
"""
import sys
import time


class Failed(Exception):
    """A check that the test's later steps need failed: the test ends."""


class Report:
    def __init__(self, name):
        self.name = name
        self.failures = []
        self.figures = []
        self.started = time.monotonic()

    def step(self, text):
        print(f"{self.name}: {text}", flush=True)

    def check(self, condition, text):
        if not condition:
            self.failures.append(text)
            print(f"{self.name}: FAILED: {text}", file=sys.stderr, flush=True)
        return bool(condition)

    def require(self, condition, text):
        if not condition:
            raise Failed(text)

    def figure(self, text):
        self.figures.append(text)

    def end(self, error=None):
        if error is not None:
            self.failures.append(str(error))
            print(f"{self.name}: FAILED: {error}", file=sys.stderr, flush=True)
        for figure in self.figures:
            print(f"{self.name}: {figure}", flush=True)
        seconds = time.monotonic() - self.started
        if self.failures:
            print(f"{self.name}: FAILED ({len(self.failures)} of its checks) in {seconds:.0f} s",
                  file=sys.stderr, flush=True)
            return 1
        print(f"{self.name}: passed in {seconds:.0f} s", flush=True)
        return 0
