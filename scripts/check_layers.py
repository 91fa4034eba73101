#!/usr/bin/env python3
"""Checks the include lines of the sources against the rules of scripts/layers.txt.

Prints "<file>:<line>: includes <header>: <rule>" for every include that crosses a rule and
exits 1 when there is one. Usage: check_layers.py [repository root] [rules file]
"""
import os
import re
import sys

ROOTS = ("common", "gpu", "core", "video_core", "shader_recompiler", "runtime", "launcher")
SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".cpp", ".c", ".S", ".mm")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_rules(path):
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) < 2:
                sys.exit(f"{path}:{number}: a rule needs <files> and <of>")
            rules.append({"files": words[0], "of": words[1], "allowed": words[2:],
                          "text": " ".join(words), "line": number})
    return rules


def under(path, prefix):
    return path.startswith(prefix) if prefix.endswith(("/", ".")) else path == prefix


def project_header(header):
    return header.split("/", 1)[0] in ROOTS and "/" in header


def rules_for(path, rules):
    """The rule that holds for the file, one per <of>: the longest matching <files>."""
    chosen = {}
    for rule in rules:
        if under(path, rule["files"]):
            held = chosen.get(rule["of"])
            if held is None or len(rule["files"]) > len(held["files"]):
                chosen[rule["of"]] = rule
    return list(chosen.values())


def check_file(path, text, rules, rules_path):
    breaches = []
    applying = rules_for(path, rules)
    if not applying:
        return breaches
    for number, line in enumerate(text.splitlines(), 1):
        match = INCLUDE.match(line)
        if not match or not project_header(match.group(1)):
            continue
        header = match.group(1)
        for rule in applying:
            if rule["of"] != "*" and not under(header, rule["of"]):
                continue
            if any(under(header, allowed) for allowed in rule["allowed"]):
                continue
            breaches.append(f"{path}:{number}: includes {header}: rule "
                            f"{rules_path}:{rule['line']} ({rule['text']})")
    return breaches


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    rules_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "scripts", "layers.txt")
    rules = read_rules(rules_path)
    shown_rules = os.path.relpath(rules_path, root)
    breaches = []
    for top in ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    breaches += check_file(path, f.read(), rules, shown_rules)
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} include(s) cross the rules of {shown_rules}")
        return 1
    print(f"includes follow the {len(rules)} rules of {shown_rules}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
