#!/usr/bin/env python3
"""Writes the tallyra(1) manual page from the program's own help texts.

  man-page.py TALLYRA_PROGRAM OUT

The page is `tallyra --help` followed by `tallyra COMMAND --help` for every
command the top-level help lists, so it says what the program says and
nothing else; the build runs this whenever the program changes.
"""
import datetime
import os
import re
import subprocess
import sys


def help_of(program, *args):
    return subprocess.run([program, *args, "--help"], capture_output=True, text=True,
                          check=True).stdout


def roff(text):
    """Plain text lines as roff, kept as they are laid out."""
    out = []
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e")
        # A plain "-" may print as a typographic hyphen: options need the minus.
        line = line.replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return out


def main(argv):
    program, target = argv
    top = help_of(program)
    commands = []
    in_list = False
    for line in top.splitlines():
        if line.startswith("commands:"):
            in_list = True
        elif in_list and not line.strip():
            break
        elif in_list:
            commands.append(line.split()[0])
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[1]
    # SOURCE_DATE_EPOCH, when set, keeps the page the same from build to build.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.utcfromtimestamp(int(epoch)) if epoch else datetime.datetime.utcnow()
    lines = ['.TH TALLYRA 1 "%s" "tallyra %s" "User Commands"' % (when.strftime("%Y-%m-%d"), version),
             ".SH NAME", "tallyra \\- the Tallyra retail-analytics engine's host program",
             ".SH SYNOPSIS", ".nf"]
    lines += roff(top) + [".fi"]
    for name in commands:
        lines += [".SH COMMAND %s" % name.upper(), ".nf"]
        lines += roff(help_of(program, name)) + [".fi"]
    lines += [".SH FILES", ".TP", "DIR/tallyra.log",
              "The engine log, rotated to tallyra.log.1 ... tallyra.log.N by --log-size and "
              "--log-keep.", ".TP", "DIR/retail.ini", "The installation's settings.",
              ".SH SEE ALSO", "The documentation installed with the library (docs/, README.md)."]
    text = "\n".join(lines) + "\n"
    if not os.path.exists(target) or open(target).read() != text:
        with open(target, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
