#!/usr/bin/env python3
"""How a Python test program of this project ends, so that ctest tells a skip from a pass.

Every Python test program's ctest test has SKIP_RETURN_CODE 77 (cmake/Kestrova.cmake). A program ends
with 0 when its cases ran and passed, 1 when one failed or none ran at all, and SKIPPED (77) when none
failed but one or more were skipped: a skipped case checked nothing, so ctest shows the whole test as
skipped instead of passed, and the skips' reasons stand in its output. A class that another ctest test
runs, in a setting of its own, is marked with `elsewhere`: its skips here are not counted.

A unittest program ends through `main`, the same call as `unittest.main`; a program with a main of its
own returns SKIPPED where it skips. Run as a program, this file is `python3 -m unittest` with the same
ending: `ctest_outcome.py [-v] <names…>`, the names (modules, classes, cases) looked up from the
working folder.
"""
import os
import sys
import unittest

SKIPPED = 77


def elsewhere(runs_here, reason):
    """A class decorator for cases that another ctest test runs: skipped here unless `runs_here`, and
    such a skip does not make this program's test a skipped one."""
    def mark(case_class):
        if runs_here:
            return case_class
        case_class = unittest.skip(reason)(case_class)
        case_class.kestrova_runs_elsewhere = True
        return case_class
    return mark


def exit_status(result):
    """0, 1 or SKIPPED for a finished unittest result, with a line that says why when it is not 0."""
    counted = [(test, reason) for test, reason in result.skipped
               if not getattr(test, "kestrova_runs_elsewhere", False)]
    ran = result.testsRun - len(result.skipped)
    if not result.wasSuccessful():
        return 1
    if ran == 0 and not counted:
        print("no test ran: reported as a failure")
        return 1
    if counted:
        print("%d passed, 0 failed, %d skipped: reported as skipped" % (ran, len(counted)))
        for test, reason in counted:
            print("  skipped %s: %s" % (test.id(), reason))
        return SKIPPED
    return 0


def main(module="__main__", argv=None, verbosity=2, **options):
    """`unittest.main` that ends the process with `exit_status` of its result."""
    program = unittest.main(module=module, argv=argv, verbosity=verbosity, exit=False, **options)
    sys.stdout.flush()
    sys.exit(exit_status(program.result))


if __name__ == "__main__":
    sys.path.insert(0, os.getcwd())
    main(module=None, argv=["ctest_outcome.py"] + sys.argv[1:])
