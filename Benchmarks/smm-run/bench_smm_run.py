#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smm-run against dmidecode, whole processes, measured side by side.

  single  For every real dump: ROUNDS paired runs of `smm-run --smbios F`
          and of `dmidecode --from-dump F -t 4` (and of the full decode,
          `dmidecode --from-dump F`), each pair back to back in alternating
          order; the figure is the median of the per-pair time ratios.
  batch   At least 10 000 table variants made from the real dumps (speeds,
          socket counts, type-197 structures left out, cut tables), then
          `smm-run --batch FOLDER` against a shell loop of
          `dmidecode --from-dump` over the same files, in the same run.
  samples The real dumps alone, each named REPEAT times in a list: `smm-run
          --batch @LIST` on every processor, the same with `--jobs 1` (one
          input after another in one process), and one `smm-run --smbios F
          --json` process after another, in the same run (no dmidecode).

Each process is started with posix_spawn, its output to /dev/null, and timed
by the wall clock from spawn to exit.
"""
import argparse
import os
import random
import statistics
import struct
import subprocess
import tempfile
import time


def spawn_time(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    os.close(devnull)
    return elapsed


def paired(a, b, rounds):
    """Median of a/b over rounds pairs, and each side's median time (ms)."""
    ratios, ta, tb = [], [], []
    for _ in range(5):  # warm the page cache and the CPU
        spawn_time(a)
        spawn_time(b)
    for i in range(rounds):
        if i % 2:
            y, x = spawn_time(b), spawn_time(a)
        else:
            x, y = spawn_time(a), spawn_time(b)
        ratios.append(x / y)
        ta.append(x)
        tb.append(y)
    return statistics.median(ratios), statistics.median(ta) / 1e6, statistics.median(tb) / 1e6


# --- Variants of the real tables ------------------------------------------------


def read_dump(path):
    data = bytearray(open(path, "rb").read())
    if data.startswith(b"_SM3_"):
        return "3", data[:0x20], data[0x20:]
    return "2", data[:0x20], data[0x20:]


def split(table):
    """Whole structures up to a structure that cannot be sized, and the rest."""
    out, p = [], 0
    while p + 4 <= len(table):
        length = table[p + 1]
        q = p + length
        while length >= 4 and q + 1 < len(table) and not (table[q] == 0 and table[q + 1] == 0):
            q += 1
        if length < 4 or q + 1 >= len(table):
            break
        out.append(bytearray(table[p:q + 2]))
        p = q + 2
        if out[-1][0] == 127:
            break
    return out, table[p:]


def checksum(data, start, end, at):
    data[at] = 0
    data[at] = (-sum(data[start:end])) & 0xFF


def join(kind, entry, structures, rest):
    table = b"".join(structures) + rest
    entry = bytearray(entry)
    if kind == "3":
        struct.pack_into("<I", entry, 0x0C, len(table))
        checksum(entry, 0, entry[6], 5)
    else:
        struct.pack_into("<H", entry, 0x16, min(len(table), 0xFFFF))
        struct.pack_into("<H", entry, 0x1C, len(structures))
        checksum(entry, 0x10, 0x1F, 0x15)
        checksum(entry, 0, entry[5], 4)
    return bytes(entry) + table


def variants(samples, count, seed=1):
    rng = random.Random(seed)
    parsed = [read_dump(p) for p in samples]
    made = 0
    while made < count:
        kind, entry, table = parsed[made % len(parsed)]
        structures, rest = split(table)
        how = rng.randrange(4)
        cpus = [i for i, s in enumerate(structures) if s[0] == 4]
        if how == 0:  # other speeds
            for i in cpus:
                if len(structures[i]) > 0x18 and structures[i][1] > 0x17:
                    struct.pack_into("<H", structures[i], 0x16, rng.randrange(0, 5000))
                    struct.pack_into("<H", structures[i], 0x12, rng.choice([0, 100, 133, 8000, 10400]))
        elif how == 1 and cpus:  # another socket count: fewer, or copies with new handles
            want = rng.randrange(0, 9)
            keep = [s for i, s in enumerate(structures) if i not in cpus[want:]]
            at = max(i for i, s in enumerate(keep) if s[0] != 127) if keep else 0
            for n in range(len(cpus), want):
                copy = bytearray(structures[cpus[0]])
                struct.pack_into("<H", copy, 2, 0x7000 + n)
                keep.insert(at, copy)
            structures = keep
        elif how == 2:  # no type-197 structures
            structures = [s for s in structures if s[0] != 197]
        data = join(kind, entry, structures, rest)
        if how == 3:  # a cut table: an unreadable input, or a 3.0 table cut after its end
            data = data[:rng.randrange(0x18, len(data))]
        yield data
        made += 1


def wall(argv, stdin=None):
    start = time.perf_counter()
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin)
    return time.perf_counter() - start, run


def batch_samples(tool, samples, repeat):
    """The real dumps through --batch against one input after another."""
    with tempfile.TemporaryDirectory() as folder:
        names = os.path.join(folder, "inputs.txt")
        inputs = [path for _ in range(repeat) for path in samples]
        with open(names, "w") as f:
            f.write("".join(path + "\n" for path in inputs))
        t_batch, batch = wall([tool, "--batch", "@" + names])
        t_one, one = wall([tool, "--batch", "--jobs", "1", "@" + names])
        loop = 'while read -r f; do "$1" --smbios "$f" --json >/dev/null 2>&1; done < "$2"'
        t_loop, _ = wall(["bash", "-c", loop, "loop", tool, names])
    n = len(inputs)
    lines = batch.stdout.count(b"\n")
    if lines != n or one.stdout != batch.stdout:
        raise SystemExit("the batch runs disagree: %d lines for %d inputs" % (lines, n))
    print("## The %d real dumps, each %d times (%d inputs), %d processors" % (len(samples), repeat, n, os.cpu_count()))
    print()
    print("| Run | Time (s) | Inputs per second | smm-run --batch's ratio |")
    print("|---|---|---|---|")
    print("| smm-run --batch @LIST, one process per processor | %.2f | %.0f | 1 |" % (t_batch, n / t_batch))
    print("| smm-run --batch --jobs 1 @LIST, one input after another | %.2f | %.0f | %.1f x |"
          % (t_one, n / t_one, t_one / t_batch))
    print("| shell loop, one smm-run --smbios F --json after another | %.2f | %.0f | %.1f x |"
          % (t_loop, n / t_loop, t_loop / t_batch))
    print()
    print("Batch summary: " + batch.stderr.decode().strip().replace("\n", "; "))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--rounds", type=int, default=201)
    parser.add_argument("--variants", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=100)
    parser.add_argument("--only", choices=["single", "batch", "samples"])
    args = parser.parse_args()
    samples = sorted(os.path.join(args.samples, n) for n in os.listdir(args.samples) if n.endswith(".bin"))

    if args.only == "samples":
        batch_samples(args.tool, samples, args.repeat)
        return

    if args.only in (None, "single"):
        print("## smm-run --smbios F against dmidecode --from-dump F, median of %d paired runs" % args.rounds)
        print()
        print("| Sample | smm-run (ms) | dmidecode -t 4 (ms) | ratio | dmidecode full (ms) | ratio |")
        print("|---|---|---|---|---|---|")
        worst4 = worst_full = 0
        for path in samples:
            tool = [args.tool, "--smbios", path]
            r4, ts, t4 = paired(tool, ["dmidecode", "--from-dump", path, "-t", "4"], args.rounds)
            rf, _, tf = paired(tool, ["dmidecode", "--from-dump", path], args.rounds)
            worst4, worst_full = max(worst4, r4), max(worst_full, rf)
            print("| %s | %.2f | %.2f | %.2f | %.2f | %.2f |" % (os.path.basename(path), ts, t4, r4, tf, rf))
        print()
        print("Largest ratio (smm-run time / dmidecode time): %.2f against -t 4, %.2f against the full decode"
              % (worst4, worst_full))
        print()

    if args.only in (None, "batch"):
        with tempfile.TemporaryDirectory() as folder:
            for n, data in enumerate(variants(samples, args.variants)):
                with open(os.path.join(folder, "v%05d.bin" % n), "wb") as f:
                    f.write(data)
            files = len(os.listdir(folder))
            start = time.perf_counter()
            batch = subprocess.run([args.tool, "--batch", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            t_batch = time.perf_counter() - start
            lines = batch.stdout.count(b"\n")
            loop = 'for f in "$1"/*; do dmidecode --from-dump "$f" >/dev/null 2>&1; done'
            start = time.perf_counter()
            subprocess.run(["bash", "-c", loop, "loop", folder])
            t_loop = time.perf_counter() - start
            loop4 = 'for f in "$1"/*; do dmidecode --from-dump "$f" -t 4 >/dev/null 2>&1; done'
            start = time.perf_counter()
            subprocess.run(["bash", "-c", loop4, "loop", folder])
            t_loop4 = time.perf_counter() - start
            print("## smm-run --batch against a shell loop of dmidecode --from-dump, %d variants, %d processors"
                  % (files, os.cpu_count()))
            print()
            print("| Run | Time (s) | Dumps per second | smm-run --batch's ratio |")
            print("|---|---|---|---|")
            print("| smm-run --batch (%d JSON lines) | %.2f | %.0f | 1 |" % (lines, t_batch, files / t_batch))
            print("| shell loop, dmidecode --from-dump | %.2f | %.0f | %.1f x |"
                  % (t_loop, files / t_loop, t_loop / t_batch))
            print("| shell loop, dmidecode --from-dump -t 4 | %.2f | %.0f | %.1f x |"
                  % (t_loop4, files / t_loop4, t_loop4 / t_batch))
            print()
            print("Batch summary: " + batch.stderr.decode().strip().replace("\n", "; "))


if __name__ == "__main__":
    main()
