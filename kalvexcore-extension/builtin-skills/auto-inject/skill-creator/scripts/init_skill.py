#!/usr/bin/env python3
"""Creates a skill skeleton: <path>/<name>/SKILL.md with frontmatter."""
import argparse, pathlib, re, sys

def main():
    p = argparse.ArgumentParser()
    p.add_argument("name")
    p.add_argument("--path", default=".")
    a = p.parse_args()
    if not re.fullmatch(r"[a-z0-9][a-z0-9-]*", a.name):
        sys.exit("name: lower-case letters, digits and hyphens")
    d = pathlib.Path(a.path) / a.name
    d.mkdir(parents=True, exist_ok=False)
    (d / "SKILL.md").write_text(f"---\nname: {a.name}\ndescription: TODO say when to use this skill\n---\n\n# {a.name}\n")
    print(d)

if __name__ == "__main__":
    main()
