#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's export table and status-code table, held to talvorn.h.

The header is where each export's statuses are written: the @return
paragraph of its doc comment lists them, each ';'-separated clause starting
with its code ("@return 0; 3 the handle is null; 9 no started service.").
This script reads those codes and compares them with the "Status codes"
column of the README's export table (between the markers
<!-- exports:begin --> and <!-- exports:end -->), and the codes of the
header's "Status codes" group with the rows of the README's code table
(between <!-- statuses:begin --> and <!-- statuses:end -->).

    readme-statuses.py [--header H] [--readme R]          check; exit 1 on a difference
    readme-statuses.py [--header H] [--readme R] --write  rewrite the README's column

Python 3 standard library only.
"""

import argparse
import os
import re
import sys

WINSOCK_ERROR = "a Windows Sockets error"
THE_ERROR = "the error itself"
WINSOCK_BASE = 10000
# The tags that open a paragraph of their own (@p and @c stay inside one).
BLOCK_TAG = re.compile(r"@(param|return|since|note|par|see|code|pre|post|warning|deprecated)\b")


def doc_comments(text):
    """Yields (comment body, code after it up to the next ';' or '{')."""
    for m in re.finditer(r"/\*\*(.*?)\*/", text, re.S):
        tail = text[m.end():]
        end = re.search(r"[;{]", tail)
        yield m.group(1), tail[: end.start() if end else len(tail)]


def comment_lines(body):
    return [re.sub(r"^\s*\*? ?", "", line) for line in body.splitlines()]


def return_paragraph(body):
    """The text of the @return tag, up to the next tag or the comment's end."""
    lines = comment_lines(body)
    out, inside = [], False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("@return"):
            inside = True
            out.append(stripped[len("@return"):])
        elif inside and (BLOCK_TAG.match(stripped) or stripped == ""):
            break
        elif inside:
            out.append(stripped)
    return " ".join(out).strip() if inside else None


def top_level_clauses(text):
    """Splits at the ';' that stand outside parentheses."""
    clauses, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth = max(0, depth - 1)
        elif ch == ";" and depth == 0:
            clauses.append(text[start:i])
            start = i + 1
    clauses.append(text[start:])
    return [c.strip() for c in clauses if c.strip()]


def statuses_of(paragraph):
    """The README's cell for an @return paragraph: its codes in ascending
    order, the Windows Sockets errors (10000 and up, or named so) as one."""
    codes, winsock = set(), False
    clauses = top_level_clauses(paragraph)
    # A function whose value is no status ("@return The error; 0 when ...").
    if not re.match(r"\d+\b", clauses[0]):
        return THE_ERROR
    for clause in clauses:
        m = re.match(r"(\d+)\b", clause)
        if m:
            code = int(m.group(1))
            if code >= WINSOCK_BASE:
                winsock = True
            else:
                codes.add(code)
        if re.search(r"\bWindows Sockets error\b", clause) and re.match(
            r"(\d+|another)\b", clause
        ):
            winsock = True
    cell = [str(c) for c in sorted(codes)]
    if winsock:
        cell.append(WINSOCK_ERROR)
    return ", ".join(cell)


def header_exports(text):
    """{export name: status cell} for every exported function."""
    exports = {}
    for body, code in doc_comments(text):
        m = re.search(r"TALVORN_EXPORT\s+int\s+TALVORN_CALL\s+(IOCP_\w+)\s*\(", code)
        if not m:
            continue
        paragraph = return_paragraph(body)
        if paragraph is None:
            raise SystemExit(f"talvorn.h: {m.group(1)} has no @return")
        exports[m.group(1)] = statuses_of(paragraph)
    return exports


def header_status_codes(text):
    """The codes of the status macros: each one's comment opens with 'N:'."""
    codes = set()
    for body, code in doc_comments(text):
        m = re.match(r"\s*(\d+):", " ".join(comment_lines(body)))
        d = re.match(r"\s*#define\s+(TALVORN_\w+)\s+(\d+)\b", code)
        if m and d and m.group(1) == d.group(2):
            codes.add(int(d.group(2)))
    return codes


def between(text, name):
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    b, e = text.find(begin), text.find(end)
    if b < 0 or e < b:
        raise SystemExit(f"README: markers {begin} ... {end} not found")
    return b + len(begin), e


def table_rows(block):
    """(line index, cells) of the body rows of the Markdown table in block."""
    rows = []
    for i, line in enumerate(block.split("\n")):
        if not line.startswith("|") or re.match(r"\|\s*-", line):
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        rows.append((i, cells))
    return rows[1:]  # the first is the heading


def plain(cell):
    return cell.strip("`").strip()


def check_exports(readme, exports, write):
    start, end = between(readme, "exports")
    lines = readme[start:end].split("\n")
    problems, seen = [], set()
    for i, cells in table_rows(readme[start:end]):
        name = plain(cells[0])
        seen.add(name)
        if name not in exports:
            problems.append(f"README lists {name}, which talvorn.h does not export")
            continue
        if cells[-1] != exports[name]:
            problems.append(
                f"{name}: README says '{cells[-1]}', talvorn.h's @return says '{exports[name]}'"
            )
            if write:
                head = lines[i].rstrip()
                assert head.endswith("|")
                cut = head[:-1].rstrip().rfind("|")
                lines[i] = head[: cut + 1] + f" {exports[name]} |"
    for name in sorted(set(exports) - seen):
        problems.append(f"{name} is exported by talvorn.h but missing from the README's table")
    return problems, readme[:start] + "\n".join(lines) + readme[end:]


def check_codes(readme, codes):
    start, end = between(readme, "statuses")
    listed = set()
    for _, cells in table_rows(readme[start:end]):
        if re.fullmatch(r"\d+", cells[0]) and int(cells[0]) < WINSOCK_BASE:
            listed.add(int(cells[0]))
    problems = []
    for code in sorted(codes - listed):
        problems.append(f"status {code} of talvorn.h is missing from the README's code table")
    for code in sorted(listed - codes):
        problems.append(f"status {code} of the README's code table is no status of talvorn.h")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--header", default=os.path.join(root, "include", "talvorn.h"))
    parser.add_argument("--readme", default=os.path.join(root, "README.md"))
    parser.add_argument("--write", action="store_true", help="rewrite the README's status column")
    args = parser.parse_args()
    with open(args.header, encoding="utf-8") as f:
        header = f.read()
    with open(args.readme, encoding="utf-8") as f:
        readme = f.read()
    exports = header_exports(header)
    problems, fixed = check_exports(readme, exports, args.write)
    problems += check_codes(readme, header_status_codes(header))
    if args.write and fixed != readme:
        with open(args.readme, "w", encoding="utf-8") as f:
            f.write(fixed)
        print(f"rewrote the status column of {args.readme}")
    for p in problems:
        print(p, file=sys.stderr)
    sys.stderr.flush()
    print(
        f"{len(exports)} exports and their statuses compared: "
        + ("README and talvorn.h agree" if not problems else f"{len(problems)} difference(s)")
    )
    return 1 if problems and not args.write else 0


if __name__ == "__main__":
    sys.exit(main())
