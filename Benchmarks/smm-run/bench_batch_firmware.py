#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smm-run --batch --firmware against the same inputs run one after another.

    bench_batch_firmware.py --tool SMM_RUN --samples DIR [--jobs N]

In one run, on every real sample: a shell-style loop of `smm-run --firmware
--json --smbios F` (one process and one QEMU after another), `--batch
--firmware --jobs 1`, and `--batch --firmware` with its default number of runs
at a time (bounded by processors and memory), or --jobs N. Prints the wall
time and inputs per second of each, the batch's speed-up, the peak resident
memory of one QEMU seen while the parallel batch ran, and checks that the
batch gives the same JSON as the single runs.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time


def qemu_peak_rss(stop, peak):
    """Samples the resident memory of every QEMU until stop is set."""
    while not stop.is_set():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/comm") as comm:
                    if not comm.read().startswith("qemu-system"):
                        continue
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                pass
        time.sleep(0.1)


def timed(argv, **kwargs):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    return time.monotonic() - start, done


def comparable(document):
    document = dict(document)
    document.pop("input", None)
    document.pop("notes", None)  # they hold the boot's times
    return document


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--jobs", type=int, default=0)
    args = parser.parse_args()
    samples = sorted(os.path.join(args.samples, name) for name in os.listdir(args.samples)
                     if name.endswith(".bin"))
    if not samples:
        sys.exit(f"no .bin samples in {args.samples}")
    print(f"{len(samples)} samples, {os.cpu_count()} processors, load average "
          f"{os.getloadavg()[0]:.1f} at the start")

    loop_start = time.monotonic()
    singles = {}
    for sample in samples:
        _, done = timed([args.tool, "--firmware", "--json", "--smbios", sample])
        singles[sample] = json.loads(done.stdout) if done.stdout.strip() else None
    loop_seconds = time.monotonic() - loop_start

    one_seconds, one = timed([args.tool, "--batch", "--firmware", "--jobs", "1"] + samples)

    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=qemu_peak_rss, args=(stop, peak))
    sampler.start()
    parallel_argv = [args.tool, "--batch", "--firmware"] + (["--jobs", str(args.jobs)] if args.jobs else [])
    parallel_seconds, parallel = timed(parallel_argv + samples)
    stop.set()
    sampler.join()

    lines = [json.loads(line) for line in parallel.stdout.splitlines()]
    same = 0
    for line in lines:
        single = singles.get(line["input"])
        if single is not None and "error" not in line and comparable(line) == comparable(single):
            same += 1
    booted = sum(1 for line in lines if "error" not in line)
    rows = [("loop of smm-run --firmware --json", loop_seconds),
            ("smm-run --batch --firmware --jobs 1", one_seconds),
            ("smm-run --batch --firmware" + (f" --jobs {args.jobs}" if args.jobs else ""), parallel_seconds)]
    print("| Run | Time (s) | Inputs per second | ratio to the loop |")
    print("|---|---|---|---|")
    for name, seconds in rows:
        print(f"| {name} | {seconds:.1f} | {len(samples) / seconds:.2f} | {loop_seconds / seconds:.2f} x |")
    print(f"booted: {booted} of {len(samples)} inputs (the others refused before a boot); "
          f"batch lines equal to the single runs' documents: {same} of {booted}")
    print(f"peak resident memory of one QEMU: {peak[0] / 1024:.0f} MiB")
    print("batch summary:\n" + parallel.stderr.strip())
    return 0 if same == booted and one.returncode == parallel.returncode else 1


if __name__ == "__main__":
    sys.exit(main())
