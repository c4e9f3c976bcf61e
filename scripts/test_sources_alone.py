#!/usr/bin/env python3
"""Checks that every test source that a build compiles in a batch also compiles on its own.

A build with KESTROVA_TEST_PROGRAM_BATCH above 1 compiles each test program's sources several to a
translation unit (cmake/Kestrova.cmake): a source there sees the headers, declarations and
using-directives of the sources before it, so one that lacks an include of its own still compiles in
its batch and fails where it is compiled alone, as a developer's build compiles it. Each such source
(every one but the first of its batch, which sees nothing before it) is checked with the batch's own
compile command, for syntax and meaning only (no code is generated): a missing declaration is an
error there as in a full compile.

    test_sources_alone.py [-j N] <build folder>

Ends with 1 and the compiler's messages when a source does not compile on its own, 0 otherwise.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

_BATCH_FILE = re.compile(r"/Unity/unity_[0-9]+_[a-z]+\.[a-z]+$")
_MEMBER = re.compile(r'^#include "([^"]+)"$', re.MULTILINE)
# Options that name the object or the dependency files: no object is written here.
_OUTPUT_OPTIONS = {"-o", "-MF", "-MT", "-MQ"}


def alone_commands(build):
    """(source, folder, command) for every batched source but each batch's first."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        entries = json.load(file)
    checks = []
    for entry in entries:
        batch = entry["file"]
        if not _BATCH_FILE.search(batch):
            continue
        with open(batch, encoding="utf-8") as file:
            members = _MEMBER.findall(file.read())
        arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        base = []
        skip = False
        for argument in arguments:
            if skip:
                skip = False
            elif argument in _OUTPUT_OPTIONS:
                skip = True
            elif argument not in ("-c", "-MD", "-MMD") and argument != batch:
                base.append(argument)
        for source in members[1:]:
            checks.append((source, entry["directory"], base + ["-fsyntax-only", source]))
    return checks


def check(source, folder, command):
    result = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, check=False)
    return source, result.returncode, result.stdout


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1, help="compilers at once")
    parser.add_argument("build", help="the build folder (its compile_commands.json)")
    options = parser.parse_args(argv)
    checks = alone_commands(options.build)
    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max(1, options.j)) as pool:
        for source, status, output in pool.map(lambda item: check(*item), checks):
            if status != 0:
                failed.append(source)
                print(f"== {source} does not compile on its own:\n{output}", flush=True)
    print(f"{len(checks) - len(failed)} of {len(checks)} batched test sources compile on their own "
          f"({time.monotonic() - started:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
