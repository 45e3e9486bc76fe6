#!/usr/bin/env python3
"""The engine's include direction: a folder may include headers of its own folder and of the folders
below it, never of one above.

  include_layers.py <source root> <folder>...   (the engine folders under clas/, bottom first)

Prints one line per upward include, "clas/<low>/x.cpp includes clas/<high>/y.h", and exits 1 when
there is any; an include of clas/<name>/ that names no engine folder is reported too.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"clas/([^/"]+)/([^"]+)"', re.M)


def upward_includes(root, folders):
    rank = {f: i for i, f in enumerate(folders)}
    found = []
    for folder in folders:
        d = os.path.join(root, "clas", folder)
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                other, header = m.group(1), m.group(2)
                if other not in rank:
                    found.append(f"clas/{folder}/{name} includes clas/{other}/{header}, which is in no engine folder")
                elif rank[other] > rank[folder]:
                    found.append(f"clas/{folder}/{name} includes clas/{other}/{header}")
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = upward_includes(argv[1], argv[2:])
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"{len(found)} includes against the direction {' < '.join(argv[2:])}; see clas/README.md",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
