#!/usr/bin/env python3
"""The host's market calendar, printed by the command harness, against the exchange's published
calendar 2004-2030, day by day."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "calendar"))
import calendar_fixture  # noqa: E402


def main():
    harness, fixture = sys.argv[1], sys.argv[2]
    expected = calendar_fixture.expected_by_rule(fixture)
    first, last = min(expected), max(expected)
    output = subprocess.run([harness, "calendar", first.isoformat(), last.isoformat()], check=True,
                            capture_output=True, text=True, timeout=30).stdout.splitlines()
    wanted = ["%s %s" % (day.isoformat(), expected[day]) for day in sorted(expected)]
    failures = [(got, want) for got, want in zip(output, wanted) if got != want]
    if len(output) != len(wanted):
        failures.append(("%d lines" % len(output), "%d lines" % len(wanted)))
    for got, want in failures[:20]:
        print("printed %-14s expected %s" % (got, want))
    # Refusals: dates that are no dates, and a missing argument.
    for arguments in (["calendar", "2026-02-30", "2026-03-01"], ["calendar", "2026-01-01"]):
        refused = subprocess.run([harness] + arguments, capture_output=True, text=True, timeout=30)
        if refused.returncode != 2 or refused.stdout:
            failures.append(("exit %d" % refused.returncode, "exit 2 for %r" % arguments))
    if not failures:
        print("the host's calendar agrees with the exchange's on all %d days" % len(wanted))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
