#!/usr/bin/env python3
"""Packs a skill folder into <name>.zip (no links, folder at the archive root)."""
import pathlib, sys, zipfile

def main():
    d = pathlib.Path(sys.argv[1]).resolve()
    out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else d.name + ".zip")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for f in sorted(d.rglob("*")):
            if f.is_symlink():
                sys.exit(f"links cannot be packed: {f}")
            if f.is_file():
                z.write(f, pathlib.Path(d.name) / f.relative_to(d))
    print(out)

if __name__ == "__main__":
    main()
