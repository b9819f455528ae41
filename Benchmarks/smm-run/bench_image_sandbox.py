#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smm-run --image in its sandbox against a build without it, side by side.

  single  ROUNDS paired runs of `smm-run --image IMAGE` (the bundled sample)
          with each tool, each pair back to back in alternating order; the
          figure is the median of the per-pair time ratios.
  batch   The real dumps named REPEAT times in a list (several thousand
          inputs): `smm-run --batch --image IMAGE @LIST` with each tool on
          every processor, BATCH_ROUNDS pairs in alternating order; the
          figure is the median ratio of the throughputs.

Each process is started with posix_spawn, its output to /dev/null, and timed
by the wall clock from spawn to exit.
"""
import argparse
import os
import statistics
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


def paired(a, b, rounds, warm=5):
    """Median of a/b over `rounds` pairs, and each side's median time (ms)."""
    ratios, ta, tb = [], [], []
    for _ in range(warm):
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, help="the sandboxed smm-run")
    parser.add_argument("--before", required=True, help="smm-run built from the commit before the sandbox")
    parser.add_argument("--image", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--rounds", type=int, default=201)
    parser.add_argument("--repeat", type=int, default=334)
    parser.add_argument("--batch-rounds", type=int, default=11)
    args = parser.parse_args()

    dumps = sorted(os.path.join(args.samples, n) for n in os.listdir(args.samples) if n.endswith(".bin"))
    ratio, now, before = paired([args.tool, "--image", args.image], [args.before, "--image", args.image],
                                args.rounds)
    print("| Run | Before (ms) | Sandboxed (ms) | Ratio |")
    print("|---|---|---|---|")
    print(f"| one `smm-run --image F`, median of {args.rounds} pairs | {before:.2f} | {now:.2f} | "
          f"{ratio:.2f} x the wall time |")
    with tempfile.NamedTemporaryFile("w", suffix=".list") as listing:
        for _ in range(args.repeat):
            listing.write("\n".join(dumps) + "\n")
        listing.flush()
        inputs = len(dumps) * args.repeat
        argv = ["--batch", "--image", args.image, "@" + listing.name]
        ratio, now, before = paired([args.tool] + argv, [args.before] + argv, args.batch_rounds, warm=2)
        print(f"| `--batch --image @LIST`, {inputs} inputs, median of {args.batch_rounds} pairs | "
              f"{before:.1f} ({inputs / before * 1000:.0f} inputs/s) | {now:.1f} ({inputs / now * 1000:.0f} "
              f"inputs/s) | {1 / ratio:.2f} x the throughput |")


if __name__ == "__main__":
    main()
