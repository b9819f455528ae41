#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints the instruction counts of the regions vok_callgrind dumped.

Usage: callgrind_report.py OUT_PREFIX REPO_ROOT

For each dump OUT_PREFIX.N: the region's name, every instruction it executed
less those of an empty region (the region's own cost), and the instructions
executed in the driver's own sources (Universal/, Library/, Platform/) alone.
"""
import glob
import re
import subprocess
import sys

DRIVER_DIRS = ("Universal/", "Library/", "Platform/")


def region_of(path):
    name, total = None, None
    with open(path) as f:
        for line in f:
            if line.startswith("desc: Trigger: Client Request: "):
                name = line[len("desc: Trigger: Client Request: "):].strip()
            elif line.startswith("summary:"):
                total = int(line.split()[1])
    return name, total


def driver_instructions(path, root):
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", path],
                         check=True, capture_output=True, text=True).stdout
    count = 0
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.+?):", line)
        if not m:
            continue
        source = m.group(2)
        if source.startswith(root):
            source = source[len(root):].lstrip("/")
        if source.startswith(DRIVER_DIRS):
            count += int(m.group(1).replace(",", ""))
    return count


def main():
    prefix, root = sys.argv[1], sys.argv[2].rstrip("/")
    dumps = sorted(glob.glob(prefix + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    regions = {}
    for path in dumps:
        name, total = region_of(path)
        if name:
            regions[name] = (total, driver_instructions(path, root))
    overhead = regions.get("empty", (0, 0))[0]
    print(f"{'region':<28} {'instructions':>12} {'in driver code':>15}")
    for name, (total, driver) in regions.items():
        if name == "empty":
            continue
        # The image's code has no source lines: all of a region is counted there.
        shown = "(image)" if name.endswith("/image") else str(driver)
        print(f"{name:<28} {total - overhead:>12} {shown:>15}")
    print(f"(the cost of a region itself, {overhead} instructions, is subtracted from the first column)")

    def ratio(a, b):
        if a in regions and b in regions and regions[b][0] - overhead > 0:
            value = (regions[a][0] - overhead) / (regions[b][0] - overhead)
            print(f"ratio {a} / {b}: {value:.2f}")

    for form in ("host", "image"):
        ratio(f"handler/{form}", "handler/conforming_floor")
        ratio(f"handler/{form}", "handler/floor")
        ratio(f"walk-sample/{form}", "walk-sample/byte_loop")


if __name__ == "__main__":
    main()
