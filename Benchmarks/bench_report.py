#!/usr/bin/env python3
"""Prints the headline figures of a vok_bench JSON file: ratios to the floors
first, absolute times and bytes per nanosecond as context.

Usage: bench_report.py BENCH.json

With repetitions the median of each benchmark is used (real time).
"""
import json
import math
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    times, counters = {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            times.setdefault(b["run_name"], None)
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        if b.get("run_type") == "iteration" and name in times and times[name] is not None:
            continue  # keep the median when aggregates are present
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        if b.get("run_type") == "aggregate" or name not in times or times[name] is None:
            times[name] = ns
            counters[name] = b
    return data.get("context", {}), times, counters


def fmt_ns(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.2f} ns"


def main():
    context, t, counters = load(sys.argv[1])

    print("== Handler: GetCpuSnmpVariableData through the protocol (AddString does nothing)")
    for form in sorted(n.split("/")[1] for n in t if n.startswith("handler/") and n != "handler/floor"):
        d, f = t.get(f"handler/{form}"), t.get("handler/floor")
        if d and f:
            print(f"  {form:<8} {fmt_ns(d):>10}   floor {fmt_ns(f):>9}   ratio {d / f:.2f}  (goal <= 1.5)")

    tables = []
    for name in t:
        if name.startswith("walk/") and name.endswith("/driver"):
            tables.append(name[len("walk/"):-len("/driver")])
    # The bundled sample, the real samples, then the synthetic tables by size.
    tables.sort(key=lambda x: (0, 0, x) if x == "sample" else
                (2, counters.get(f"walk/{x}/driver", {}).get("bytes", 0), x) if x.startswith("synthetic-") else
                (1, 0, x))
    print("\n== SMBIOS collector: walk alone against its floors, start-up as context")
    print(f"  {'table':<46} {'bytes':>8} {'walk':>10} {'B/ns':>6} {'byte loop':>10} {'B/ns':>6} "
          f"{'memchr':>9} {'B/ns':>6} {'walk/loop':>9} {'walk/memchr':>11} {'start-up':>10}")
    for table in tables:
        walk, loop, mem = (t.get(f"walk/{table}/{k}") for k in ("driver", "byte_loop", "memchr"))
        start = t.get(f"startup/{table}")
        size = counters[f"walk/{table}/driver"]["bytes"] if f"walk/{table}/driver" in counters else 0
        bpn = lambda ns: f"{size / ns:.2f}" if ns else "n/a"
        r1 = f"{walk / loop:.2f}" if walk and loop else "n/a"
        r2 = f"{walk / mem:.0f}" if walk and mem else "n/a"
        print(f"  {table:<46} {int(size):>8} {fmt_ns(walk):>10} {bpn(walk):>6} {fmt_ns(loop):>10} {bpn(loop):>6} "
              f"{fmt_ns(mem):>9} {bpn(mem):>6} {r1:>9} {r2:>11} {fmt_ns(start):>10}")

    synthetic = [x for x in ("synthetic-4KiB", "synthetic-64KiB", "synthetic-1MiB") if x in tables]
    if len(synthetic) == 3:
        print("\n== Growth with the table size (synthetic tables): ns per byte, and the exponent k of "
              "time ~ size^k from 4 KiB to 1 MiB (1 is linear)")
        sizes = {x: counters[f"walk/{x}/driver"]["bytes"] for x in synthetic}
        for kind in ("driver", "byte_loop", "memchr"):
            per = [t[f"walk/{x}/{kind}"] / sizes[x] for x in synthetic]
            k = math.log(t[f"walk/{synthetic[2]}/{kind}"] / t[f"walk/{synthetic[0]}/{kind}"]) / \
                math.log(sizes[synthetic[2]] / sizes[synthetic[0]])
            print(f"  {kind:<10} " + "  ".join(f"{x[len('synthetic-'):]}: {p:.3f}" for x, p in zip(synthetic, per))
                  + f"   k = {k:.3f}")

    print("\n== Debug messages")
    for name, label in (("debug/disabled/in_debugprint", "disabled, DebugPrint's own test"),
                        ("debug/disabled/caller_test", "disabled, caller's test first"),
                        ("debug/disabled/floor", "floor: one test of a level"),
                        ("debug/reported", "packed and reported")):
        if name in t:
            print(f"  {label:<34} {fmt_ns(t[name]):>10}")
    if t.get("debug/disabled/floor"):
        for name in ("debug/disabled/in_debugprint", "debug/disabled/caller_test"):
            if t.get(name):
                print(f"  ratio {name.split('/')[-1]} / floor: {t[name] / t['debug/disabled/floor']:.2f}")


if __name__ == "__main__":
    main()
