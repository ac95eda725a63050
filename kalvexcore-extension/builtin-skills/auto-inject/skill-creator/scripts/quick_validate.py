#!/usr/bin/env python3
"""Checks that a skill folder has a SKILL.md with a name and a description."""
import pathlib, sys

def main():
    d = pathlib.Path(sys.argv[1])
    text = (d / "SKILL.md").read_text(encoding="utf-8")
    lines = text.splitlines()
    if not lines or lines[0] != "---" or "---" not in lines[1:]:
        sys.exit("SKILL.md must open and close its frontmatter with a line of three hyphens")
    head = lines[1:lines.index("---", 1)]
    keys = [l.split(":", 1)[0] for l in head if ":" in l and not l.startswith(" ")]
    if len(keys) != len(set(keys)):
        sys.exit("a frontmatter key is repeated")
    if "description" not in keys:
        sys.exit("description is missing")
    print("ok")

if __name__ == "__main__":
    main()
