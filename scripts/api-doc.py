#!/usr/bin/env python3
"""Writes the API reference (docs/api.md) from include/tallyra.h.

The header is the one place the interface is described: its opening comment
becomes the introduction, the status-code defines with their trailing
comments the status table, and every "---- Title ----" section a chapter in
which each comment is followed by the declarations it describes.

  api-doc.py [HEADER] [OUT]     write OUT (default docs/api.md)
  api-doc.py --check [HEADER] [OUT]
                                fail when OUT differs from what HEADER gives
                                or when an exported function has no comment
"""
import difflib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = re.compile(r"^/\* ---- (.+?) -+ \*/$")
STATUS = re.compile(r"^#define (TLX_(?:OK|ERR_\w+)) +\(?(-?\d+)\)? +/\* (.+) \*/$")
EXPORT = re.compile(r"\bTLX_API\b[^(]*?\b(\w+)\s*\(")
# Lines that only frame the header for the compiler.
FRAME = re.compile(
    r"^(#ifndef TALLYRA_H|#define TALLYRA_H|#include |#ifdef __cplusplus|#endif|"
    r'extern "C"|} /\* extern|#if defined\(TLX_BUILDING_LIBRARY\)|#define TLX_API|#else|'
    r"#pragma pack)"
)


def comment_text(lines):
    """The text of a /* ... */ comment, its decoration removed."""
    out = []
    for line in lines:
        line = line.strip()
        if line.startswith("/*"):
            line = line[2:]
        if line.endswith("*/"):
            line = line[:-2]
        line = line.strip()
        if line.startswith("* ") or line == "*":
            line = line[2:]
        out.append(line.rstrip())
    while out and not out[0]:
        out.pop(0)
    while out and not out[-1]:
        out.pop()
    return out


def paragraphs(text_lines):
    """Comment lines as Markdown: paragraphs joined, indented lines kept."""
    out, para = [], []
    for line in text_lines:
        if not line:
            if para:
                out.append(" ".join(para))
                para = []
            out.append("")
        elif line.startswith("|"):
            # A Markdown table row stays a line of its own.
            if para:
                out.append(" ".join(para))
                para = []
                out.append("")
            out.append(line)
        elif line.startswith("  "):
            if para:
                out.append(" ".join(para))
                para = []
            if out and out[-1] and not out[-1].startswith("    "):
                out.append("")
            out.append("    " + line.strip())
        else:
            if out and (out[-1].startswith("    ") or out[-1].startswith("|")):
                out.append("")
            para.append(line)
    if para:
        out.append(" ".join(para))
    return out


def blocks(lines):
    """Blank-line separated groups of (comment lines, code lines)."""
    comment, code, in_comment = [], [], False
    for line in lines + [""]:
        stripped = line.strip()
        if in_comment:
            comment.append(line)
            in_comment = "*/" not in line
            continue
        if not stripped:
            if comment or code:
                yield comment, code
            comment, code = [], []
            continue
        if stripped.startswith("/*") and not code:
            comment.append(line)
            in_comment = "*/" not in line
            continue
        if stripped.startswith("/*") and code:
            # A comment after code starts the next item.
            yield comment, code
            comment, code = [line], []
            in_comment = "*/" not in line
            continue
        if FRAME.match(stripped):
            continue
        code.append(line)
    return


def generate(header_text):
    lines = header_text.splitlines()
    # The opening comment.
    end = next(i for i, l in enumerate(lines) if "*/" in l)
    intro = comment_text(lines[: end + 1])
    title = intro[0].split(" - ", 1)
    body = lines[end + 1 :]
    stop = next(i for i, l in enumerate(body) if SECTION.match(l) and "Layout checks" in l)
    body = body[:stop]

    out = ["# " + (title[1][0].upper() + title[1][1:] if len(title) > 1 else intro[0]).rstrip(".")]
    out += ["", "Generated from `include/tallyra.h` by `scripts/api-doc.py`; do not edit by hand.", ""]
    rest = intro[1:]
    while rest and not rest[0]:
        rest.pop(0)
    out += paragraphs(rest)

    statuses = [STATUS.match(l.strip()) for l in body]
    statuses = [m for m in statuses if m]
    out += ["", "## Status codes", "", "`tlx_status_text(code)` gives the text of each code.", ""]
    out += ["| code | name | meaning |", "|---:|---|---|"]
    for m in statuses:
        out.append("| %s | `%s` | %s |" % (m.group(2), m.group(1), m.group(3)))

    sections, current = [], ("Basic types", [])
    for line in body:
        m = SECTION.match(line.strip())
        if m:
            sections.append(current)
            current = (m.group(1), [])
        elif not STATUS.match(line.strip()):
            current[1].append(line)
    sections.append(current)

    chapters, index, undocumented = [], [], []
    for name, sec_lines in sections:
        items = [(c, k) for c, k in blocks(sec_lines) if c or k]
        if not items:
            continue
        anchor = re.sub(r"[^a-z0-9 -]", "", name.lower()).replace(" ", "-")
        chapters += ["", "## " + name]
        for comment, code in items:
            text = comment_text(comment)
            if text and not code and text[0].startswith("Status codes"):
                continue
            chapters.append("")
            if text:
                chapters += paragraphs(text)
                chapters.append("")
            if code:
                chapters += ["```c"] + [c.rstrip() for c in code] + ["```"]
                for fn in EXPORT.findall("\n".join(code)):
                    index.append((fn, name, anchor))
                    if not text:
                        undocumented.append(fn)
    out += ["", "## Exported functions", ""]
    out += ["| function | section |", "|---|---|"]
    for fn, name, anchor in sorted(index):
        out.append("| `%s` | [%s](#%s) |" % (fn, name, anchor))
    out += chapters
    return "\n".join(out).rstrip() + "\n", undocumented


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    header = args[0] if args else os.path.join(ROOT, "include", "tallyra.h")
    target = args[1] if len(args) > 1 else os.path.join(ROOT, "docs", "api.md")
    with open(header, encoding="utf-8") as f:
        text, undocumented = generate(f.read())
    if undocumented:
        print("api-doc: exported functions without a comment: " + ", ".join(undocumented),
              file=sys.stderr)
        return 1
    if not check:
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    try:
        with open(target, encoding="utf-8") as f:
            current = f.read()
    except OSError:
        current = ""
    if current != text:
        sys.stderr.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                   target, "generated"))
        print("api-doc: %s is stale; run scripts/api-doc.py" % target, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
