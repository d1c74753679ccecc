"""The operator's commands as docs/operations.md gives them. A test takes a
block of shell commands from the page itself and runs it in a guest, so that
what it proves is what the page says, and a change to the page is a change
to the test."""

import os
import re

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
OPERATIONS = os.path.join(SOURCE, "docs", "operations.md")

_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)


def shell_blocks(path=OPERATIONS):
    """Every ```sh block of the page, in order, as text."""
    with open(path, encoding="utf-8") as f:
        return _BLOCK.findall(f.read())


def shell_block(containing, path=OPERATIONS):
    """The one ```sh block of the page that contains `containing`."""
    found = [block for block in shell_blocks(path) if containing in block]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} shell blocks of {path} contain {containing!r}")
    return found[0]


def command_line(containing, path=OPERATIONS):
    """The one line of the page's shell blocks that contains `containing`,
    with its comment (from an unquoted " #" on) left off."""
    lines = [line for block in shell_blocks(path) for line in block.splitlines()
             if containing in line]
    if len(lines) != 1:
        raise AssertionError(f"{len(lines)} lines of {path}'s shell blocks contain "
                             f"{containing!r}: {lines}")
    return _without_comment(lines[0])


def _without_comment(line):
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i].rstrip()
    return line.rstrip()


def substituted(text, replacements):
    """`text` with each key of `replacements` (the page's example names and
    addresses, which it tells the operator to replace) replaced by its
    value; every key must be there."""
    for old, new in replacements.items():
        if old not in text:
            raise AssertionError(f"{old!r} is not in {text!r}")
        text = text.replace(old, new)
    return text


def run_in(box, text, **kwargs):
    """Runs the shell commands `text` in the guest `box` as one script that
    stops at the first command that fails."""
    return box.run("/bin/sh", "-e", "-c", text, **kwargs)
