#!/usr/bin/env python3
"""The VELMORA_ switch registry (common/switches.h) against the README and the sources.

  switches.py check [root]   fails when the README's list of switches is not the registry's, or
                             when a source names a VELMORA_ switch the registry does not hold
  switches.py write [root]   writes the registry's list into the README
"""
import os
import re
import sys

ENTRY = re.compile(r'\{\s*"(VELMORA_[A-Z0-9_]+)",\s*"([^"]*)",\s*"([^"]*)",\s*((?:"[^"]*"\s*)+)\}')
PIECE = re.compile(r'"([^"]*)"')
LITERAL = re.compile(r'"(VELMORA_[A-Z0-9_]+)')
BEGIN = "<!-- switches: written by tools/switches.py from common/switches.h -->"
END = "<!-- end of switches -->"
SOURCE_ROOTS = ("common", "gpu", "core", "video_core", "shader_recompiler", "runtime", "launcher")


def registry(header_text):
    entries = []
    for name, rule, fallback, meaning in ENTRY.findall(header_text):
        entries.append((name, rule, fallback, "".join(PIECE.findall(meaning))))
    return entries


def table(entries):
    lines = ["| switch | read as | while unset | what it does |", "|---|---|---|---|"]
    for name, rule, fallback, meaning in entries:
        lines.append(f"| `{name}` | {rule} | {fallback} | {meaning} |")
    return "\n".join(lines)


def readme_section(readme_text):
    """The text between the markers, or None without them."""
    if BEGIN not in readme_text or END not in readme_text:
        return None
    return readme_text.split(BEGIN, 1)[1].split(END, 1)[0].strip("\n")


def compare(entries, readme_text):
    """The disagreements between the registry and the README's list, as messages."""
    section = readme_section(readme_text)
    if section is None:
        return [f"README.md: no list of switches between {BEGIN!r} and {END!r}"]
    wanted = table(entries).split("\n")
    shown = section.split("\n")
    problems = []
    for line in wanted:
        if line not in shown:
            problems.append(f"README.md lacks or differs from the registry: {line}")
    for line in shown:
        if line not in wanted:
            problems.append(f"README.md has what the registry does not: {line}")
    if not problems and shown != wanted:
        problems.append("README.md lists the switches in another order than the registry")
    return problems


def unregistered(root, names):
    problems = []
    for top in SOURCE_ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp", ".c", ".mm", ".inc")):
                    continue
                path = os.path.join(folder, file)
                shown = os.path.relpath(path, root)
                if shown == os.path.join("common", "switches.h"):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        for name in LITERAL.findall(line):
                            if name not in names:
                                problems.append(f"{shown}:{number}: {name} is not in "
                                                "common/switches.h")
    return problems


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("check", "write"):
        sys.exit(__doc__)
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..")
    with open(os.path.join(root, "common", "switches.h"), encoding="utf-8") as f:
        entries = registry(f.read())
    readme_path = os.path.join(root, "README.md")
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    if sys.argv[1] == "write":
        if readme_section(readme) is None:
            sys.exit(f"README.md: no markers {BEGIN!r} and {END!r}")
        head, rest = readme.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        with open(readme_path, "w", encoding="utf-8") as f:
            f.write(f"{head}{BEGIN}\n{table(entries)}\n{END}{tail}")
        return 0
    problems = compare(entries, readme) + unregistered(root, {e[0] for e in entries})
    for problem in problems:
        print(problem)
    if problems:
        print("the switch list disagrees with common/switches.h; "
              "tools/switches.py write puts the registry's list into the README")
        return 1
    print(f"README.md lists the {len(entries)} switches of common/switches.h")
    return 0


if __name__ == "__main__":
    sys.exit(main())
