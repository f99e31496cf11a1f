#!/usr/bin/env python3
"""The pages' examples, run: every `$ vesmora ...` line in a fenced block of
README.md and docs/*.md is run on the default simulated board, the examples
of one page in order on one fresh state, and what it prints is compared with
the lines the page shows under it.

The page's conventions, which this script reads:

- A comment after the command, `# exit N`, gives its exit code (else 0);
  `nothing on standard output` in it is checked too. A comment with `real
  hardware` in it marks an example that needs a board: it is skipped.
- The lines shown are standard error's, then standard output's, as a
  terminal shows them for these commands.
- A line that is only `…` stands for any number of lines; `…` within a line
  for any text. Blanks at the end of a line do not count.
- `/home/me` is the user's home, where the default state lives.

  doc_examples.py --tool build/default/tools/vesmora [--emulator 'qemu-arm -L ...']
                  [--source-dir .] [PAGE...]
  doc_examples.py ... --check-the-check   passes only if the run fails once
                                          one example's shown output is changed
"""

import argparse
import difflib
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

HOME_ON_PAGE = "/home/me"
ELLIPSIS = "\u2026"


class Example:
    def __init__(self, page, line, command, comment, shown):
        self.page = page
        self.line = line  # of the command on the page, from 1
        self.command = command  # the words after `$ vesmora`
        self.comment = comment
        self.shown = shown  # the lines under it
        match = re.search(r"\bexit (\d+)", comment)
        self.exit = int(match.group(1)) if match else 0
        self.no_stdout = "nothing on standard output" in comment
        self.needs_hardware = "real hardware" in comment

    def where(self):
        return f"{self.page}:{self.line}: $ vesmora {' '.join(self.command)}"


def examples_of(path, text):
    """The examples of one page, in order."""
    found = []
    lines = text.split("\n")
    in_block = False
    indent = ""
    current = None
    for number, raw in enumerate(lines, 1):
        stripped = raw.strip()
        if stripped.startswith("```"):
            if not in_block:
                in_block = True
                indent = raw[: len(raw) - len(raw.lstrip())]
            else:
                in_block = False
                current = None
            continue
        if not in_block:
            continue
        body = raw[len(indent):] if raw.startswith(indent) else raw.lstrip()
        if body.startswith("$ "):
            current = None
            if body.startswith("$ vesmora ") or body == "$ vesmora":
                command, _, comment = _split_comment(body[len("$ vesmora"):])
                current = Example(path, number, shlex.split(command), comment, [])
                found.append(current)
            continue
        if current is not None:
            current.shown.append(body)
    return found


def _split_comment(rest):
    """`  cmd args   # comment` -> (command, separator, comment)."""
    match = re.search(r"\s#(\s|$)", rest)
    if match is None:
        return rest, "", ""
    return rest[: match.start()], "#", rest[match.end():].strip()


def line_matches(pattern, actual):
    """Trailing blanks aside, which no terminal shows (i2cdetect's grid has them)."""
    parts = [re.escape(p) for p in pattern.rstrip().split(ELLIPSIS)]
    return re.fullmatch(".*".join(parts), actual.rstrip()) is not None


def output_matches(shown, actual):
    """Whether the actual lines fit the shown ones (`…` lines: any lines)."""
    # Drop the trailing empty line of a block.
    while shown and shown[-1] == "":
        shown = shown[:-1]
    memo = {}

    def fits(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if i == len(shown):
            result = j == len(actual)
        elif shown[i] == ELLIPSIS:
            result = any(fits(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            result = j < len(actual) and line_matches(shown[i], actual[j]) and fits(i + 1, j + 1)
        memo[key] = result
        return result

    return fits(0, 0), shown


def run_page(tool, page, examples):
    """Runs one page's examples on a fresh state; returns the failures."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="vesmora-doc-") as home:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VESMORA_", "LC_", "XDG_")) and k != "LANG"}
        env.update(HOME=home, LC_ALL="C.UTF-8")
        for example in examples:
            if example.needs_hardware:
                print(f"skipped (real hardware): {example.where()}")
                continue
            done = subprocess.run(tool + example.command, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, errors="replace", timeout=300)
            text = (done.stderr + done.stdout).replace(home, HOME_ON_PAGE)
            actual = text.split("\n")
            if actual and actual[-1] == "":
                actual.pop()
            fits, shown = output_matches(example.shown, actual)
            problems = []
            if done.returncode != example.exit:
                problems.append(f"exit {done.returncode}, the page says {example.exit}")
            if example.no_stdout and done.stdout:
                problems.append("printed on standard output, which the page says it does not")
            if not fits:
                diff = difflib.unified_diff(shown, actual, "the page", "the tool", lineterm="")
                problems.append("output differs from the page:\n" + "\n".join(diff))
            if problems:
                failures.append(example.where() + "\n  " + "\n  ".join(problems))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", default="", help="words to run the tool through (a cross build)")
    parser.add_argument("--source-dir", default=".")
    parser.add_argument("--check-the-check", action="store_true")
    parser.add_argument("pages", nargs="*")
    args = parser.parse_args()
    pages = args.pages or [os.path.join(args.source_dir, "README.md")] + sorted(
        glob.glob(os.path.join(args.source_dir, "docs", "*.md")))
    tool = shlex.split(args.emulator) + [args.tool]

    by_page = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            examples = examples_of(os.path.relpath(page, args.source_dir), f.read())
        if examples:
            by_page.append((page, examples))
    count = sum(len(e) for _, e in by_page)
    if count == 0:
        print("no `$ vesmora` example found in " + ", ".join(pages))
        return 1

    if args.check_the_check:
        # The first example that shows a line: one character of it changed.
        changed = next(e for _, examples in by_page for e in examples
                       if not e.needs_hardware and any(l not in ("", ELLIPSIS) for l in e.shown))
        k = next(k for k, l in enumerate(changed.shown) if l not in ("", ELLIPSIS))
        line = changed.shown[k]
        changed.shown[k] = line[:-1] + ("0" if line[-1] != "0" else "1")
        print(f"changed the page's line {changed.shown[k]!r} (was {line!r}) of {changed.where()}")
        failures = [f for page, examples in by_page for f in run_page(tool, page, examples)]
        if len(failures) == 1 and failures[0].startswith(changed.where()):
            print("the examples test fails, naming that example:\n" + failures[0])
            return 0
        print("the examples test did not fail on the changed example alone:")
        print("\n".join(failures) or "(no failure)")
        return 1

    failures = []
    for page, examples in by_page:
        failures += run_page(tool, page, examples)
    skipped = sum(1 for _, examples in by_page for e in examples if e.needs_hardware)
    for failure in failures:
        print("FAILED " + failure)
    print(f"doc examples: {count - skipped - len(failures)} passed, {len(failures)} failed, "
          f"{skipped} skipped (real hardware), from {', '.join(p for p, _ in by_page)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
