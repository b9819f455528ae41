#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Lists an EDK II tree's entries, or compares two such lists.

  tree-listing.py list TREE > LIST
      one line per file, folder and link under TREE (a git repository's own
      .git is left out, as git rewrites its index on a mere status): its
      path, kind, size and modification time in nanoseconds
  tree-listing.py compare BEFORE AFTER
      exit 0 when the two lists are the same; else each entry that appeared,
      went or changed, and exit 1

The tests take a list before a script runs and one after, so that any write
into the kit's tree shows, whether the tree is a git checkout or not.
"""

import os
import stat
import sys


def listing(tree):
    lines = []
    for folder, folders, files in os.walk(tree):
        folders[:] = sorted(name for name in folders if name != ".git")
        for name in sorted(folders + [name for name in files if name != ".git"]):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            kind = "l" if stat.S_ISLNK(info.st_mode) else "d" if stat.S_ISDIR(info.st_mode) else "f"
            # A folder's size depends on the file system; its time shows an
            # entry made and removed again.
            size = 0 if kind == "d" else info.st_size
            lines.append(f"{os.path.relpath(path, tree)}\t{kind}\t{size}\t{info.st_mtime_ns}")
    return lines


def read(path):
    entries = {}
    for line in open(path, encoding="utf-8", errors="surrogateescape").read().splitlines():
        name, rest = line.split("\t", 1)
        entries[name] = rest
    return entries


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "list":
        sys.stdout.write("".join(line + "\n" for line in listing(arguments[1])))
        return 0
    if len(arguments) == 3 and arguments[0] == "compare":
        before, after = read(arguments[1]), read(arguments[2])
        changes = []
        for name in sorted(set(before) | set(after)):
            if name not in before:
                changes.append(f"  new: {name}")
            elif name not in after:
                changes.append(f"  removed: {name}")
            elif before[name] != after[name]:
                changes.append(f"  changed: {name} ({before[name]} -> {after[name]})")
        if changes:
            print(f"the kit's tree changed: {len(changes)} entries", file=sys.stderr)
            print("\n".join(changes[:40]), file=sys.stderr)
            if len(changes) > 40:
                print(f"  ... and {len(changes) - 40} more", file=sys.stderr)
            return 1
        print(f"the kit's tree is as it was: {len(after)} entries, the same sizes and times")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
