#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware run's times against an earlier revision, measured in one run.

Each round runs `smm-run --firmware --json` of the earlier revision and of this
tree (SMI path, and --calls entry) in an order that alternates, and keeps the
wall time of each whole process; this tree's runs also note the QEMU check,
the firmware's boot, the probes' work and the time from the last probe's
report to the end, which are read from the JSON notes of the same run. Then
the firmware tests (ctest -L firmware) of both trees, one after the other.
Prints medians.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BASELINE = "177fd97"  # the last revision before the SMI path and the runner without waits


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build_baseline(revision, jobs):
    folder = os.path.join(ROOT, "build", "bench-firmware", revision)
    source = os.path.join(folder, "src")
    stamp = os.path.join(folder, "built")
    if os.path.exists(stamp):
        return source
    os.makedirs(source, exist_ok=True)
    archive = subprocess.run(["git", "-C", ROOT, "archive", revision], check=True, stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", source], input=archive.stdout)
    quiet = {"stdout": subprocess.DEVNULL}
    run(["cmake", "--preset", "firmware"], cwd=source, **quiet)
    run(["cmake", "--build", "--preset", "firmware", "-j", str(jobs)], cwd=source, **quiet)
    image = os.path.join(source, "build", "firmware", "VokCpuStateInfoSmm.efi")
    run(["cmake", "--preset", "host", "-DVOK_FIRMWARE_IMAGE=" + image], cwd=source, **quiet)
    run(["cmake", "--build", "--preset", "host", "-j", str(jobs)], cwd=source, **quiet)
    open(stamp, "w").close()
    return source


TIMES = re.compile(r"QEMU check ([0-9.]+) s, firmware image ready in ([0-9.]+) s, QEMU ([0-9.]+) s = "
                   r"firmware boot ([0-9.]+) s \+ probes' work ([0-9.]+) s \+ ([0-9.]+) s from")


def timed(tool, arguments):
    start = time.perf_counter()
    done = subprocess.run([tool, "--firmware", "--json"] + arguments, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{tool} --firmware {' '.join(arguments)} failed (exit {done.returncode})")
    split = None
    for note in json.loads(done.stdout).get("notes", []):
        match = TIMES.search(note)
        if match:
            split = [float(v) for v in match.groups()]
    return wall, split


OLD_TIMES = re.compile(r"build ([0-9.]+) s, boot ([0-9.]+) s")


def timed_old_runner(runner):
    """The earlier runner notes no split: its QEMU check is the whole process
    less the image build and QEMU's run that it prints."""
    start = time.perf_counter()
    done = subprocess.run([runner], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wall = time.perf_counter() - start
    match = OLD_TIMES.search(done.stdout)
    if done.returncode != 0 or not match:
        sys.exit(f"{runner} failed (exit {done.returncode})")
    build, boot = (float(v) for v in match.groups())
    return [wall - build - boot, build, boot]


def firmware_tests(build, jobs):
    start = time.perf_counter()
    done = subprocess.run(["ctest", "-L", "firmware", "-j", str(jobs)], cwd=build, stdout=subprocess.PIPE,
                          text=True)
    wall = time.perf_counter() - start
    total = re.search(r"firmware\s*=\s*([0-9.]+) sec\*proc \((\d+) tests\)", done.stdout)
    passed = "100% tests passed" in done.stdout
    return wall, float(total.group(1)) if total else float("nan"), int(total.group(2)) if total else 0, passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default=DEFAULT_BASELINE)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-tests", action="store_true")
    args = parser.parse_args()
    jobs = os.cpu_count() or 1
    base = build_baseline(args.baseline, jobs)
    tools = {
        "before": (os.path.join(base, "build", "host", "Tools", "smm-run", "smm-run"), []),
        "after (SMI path)": (os.path.join(ROOT, "build", "host", "Tools", "smm-run", "smm-run"), []),
        "after (--calls entry)": (os.path.join(ROOT, "build", "host", "Tools", "smm-run", "smm-run"),
                                  ["--calls", "entry"]),
    }
    walls = {name: [] for name in tools}
    splits = {name: [] for name in tools}
    names = list(tools)
    old_runner = os.path.join(base, "build", "host", "Qemu", "vok-firmware-run")
    old_splits = []
    for index in range(args.runs):
        order = names if index % 2 == 0 else list(reversed(names))
        for name in order:
            wall, split = timed(*tools[name])
            walls[name].append(wall)
            if split:
                splits[name].append(split)
        old_splits.append(timed_old_runner(old_runner))
    print(f"load average {os.getloadavg()[0]:.1f}; {args.runs} rounds; baseline {args.baseline}")
    before = statistics.median(walls["before"])
    for name in names:
        wall = statistics.median(walls[name])
        print(f"{name:24} smm-run --firmware wall {wall:6.3f} s (x{wall / before:.2f} of before)")
        if name == "before":
            check, build, boot = (statistics.median(column) for column in zip(*old_splits))
            print(f"{'':24} its vok-firmware-run: QEMU check {check:.3f} s (the process less the two below),"
                  f" image ready {build:.3f} s, QEMU {boot:.3f} s")
        if splits[name]:
            columns = [statistics.median(column) for column in zip(*splits[name])]
            print(f"{'':24} QEMU check {columns[0]:.3f} s, image ready {columns[1]:.3f} s, QEMU {columns[2]:.3f} s"
                  f" = firmware boot {columns[3]:.3f} s + probes' work {columns[4]:.3f} s"
                  f" + last report to end {columns[5]:.3f} s")
    if not args.no_tests:
        for name, build in (("before", os.path.join(base, "build", "host")),
                            ("after", os.path.join(ROOT, "build", "host"))):
            wall, total, count, passed = firmware_tests(build, jobs)
            print(f"firmware tests {name:7} ctest -L firmware -j{jobs}: {wall:6.1f} s wall, {total:7.1f} s summed"
                  f" over {count} tests{'' if passed else ' (NOT ALL PASSED)'}")


if __name__ == "__main__":
    main()
