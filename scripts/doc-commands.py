#!/usr/bin/env python3
"""Runs the shell blocks of a documentation page that are marked runnable.

A block opened with ```sh runnable is run by bash (errexit, pipefail) in a fresh
temporary folder shared by the page's blocks in order, with the folder of the
tallyra program first on PATH, so the commands a page shows are the commands
that work. The page fails on the first block that exits non-zero, printing
the block and its output.

usage: doc-commands.py --tallyra PATH [--timeout SEC] PAGE.md
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```sh runnable\s*$")


def blocks(text):
    out, cur, line_no = [], None, 0
    for n, line in enumerate(text.splitlines(), 1):
        if cur is None:
            if FENCE.match(line):
                cur, line_no = [], n
        elif line.startswith("```"):
            out.append((line_no, "\n".join(cur) + "\n"))
            cur = None
        else:
            cur.append(line)
    if cur is not None:
        sys.exit("unclosed runnable block at line %d" % line_no)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tallyra", required=True)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("page")
    a = ap.parse_args()
    with open(a.page, encoding="utf-8") as f:
        found = blocks(f.read())
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(a.tallyra)) + os.pathsep + env.get("PATH", "")
    env.pop("TLX_LOG", None)
    with tempfile.TemporaryDirectory(prefix="tlx-doc-") as work:
        for line_no, script in found:
            try:
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=work,
                                   env=env, capture_output=True, text=True, timeout=a.timeout)
            except subprocess.TimeoutExpired:
                print("%s:%d: block did not finish in %d s:\n%s" % (a.page, line_no, a.timeout,
                                                                   script))
                return 1
            if r.returncode != 0:
                print("%s:%d: block exited with %d:\n%s\n--- stdout\n%s--- stderr\n%s" %
                      (a.page, line_no, r.returncode, script, r.stdout, r.stderr))
                return 1
    print("%s: %d runnable blocks ran" % (a.page, len(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
