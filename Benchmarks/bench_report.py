#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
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
    floors = ("floor", "conforming_floor")
    c = t.get("handler/conforming_floor")
    if c:
        print(f"  conforming floor {fmt_ns(c):>10}")
    for form in sorted((n.split("/")[1] for n in t if n.startswith("handler/") and n.split("/")[1] not in floors),
                       key=lambda f: (f != "host", f)):
        d, f = t.get(f"handler/{form}"), t.get("handler/floor")
        if d and c:
            print(f"  {form:<8} {fmt_ns(d):>10}   conforming floor {fmt_ns(c):>9}   ratio {d / c:.2f}  (goal <= 1.15)")
        if d and f:
            print(f"  {form:<8} {fmt_ns(d):>10}   naive floor {fmt_ns(f):>14}   ratio {d / f:.2f}")

    near, far = t.get("context/call_near"), t.get("context/call_far")
    if near and far:
        print(f"  context: a call of a function that returns at once: {fmt_ns(near)} beside the caller, "
              f"{fmt_ns(far)} below 4 GiB (where the image is loaded)")

    forms = sorted({n.split("/")[-1] for n in t if n.startswith("walk/")} - {"byte_loop", "memchr"},
                   key=lambda f: (f != "host", f))
    tables = sorted({n.split("/")[1] for n in t if n.startswith("walk/")})
    # The bundled sample, the real samples, then the synthetic tables by size.
    def size_of(x):
        for form in forms:
            if f"walk/{x}/{form}" in counters:
                return counters[f"walk/{x}/{form}"]["bytes"]
        return counters.get(f"walk/{x}/byte_loop", {}).get("bytes", 0)
    tables.sort(key=lambda x: (0, 0, x) if x == "sample" else
                (2, size_of(x), x) if x.startswith("synthetic-") else (1, 0, x))

    print("\n== SMBIOS collector: the walk alone against its floors (ratio = walk time / floor time)")
    header = f"  {'table':<46} {'bytes':>8}"
    for form in forms:
        header += f" {form + ' walk':>11} {'B/ns':>5}"
    header += f" {'byte loop':>10} {'B/ns':>5} {'memchr':>9} {'B/ns':>6}"
    for form in forms:
        header += f" {form + '/loop':>10}"
    header += f" {forms[0] + '/memchr' if forms else '':>12} {'start-up':>10}"
    print(header)
    for table in tables:
        size = size_of(table)
        bpn = lambda ns: f"{size / ns:.2f}" if ns else "n/a"
        loop, mem = t.get(f"walk/{table}/byte_loop"), t.get(f"walk/{table}/memchr")
        line = f"  {table:<46} {int(size):>8}"
        for form in forms:
            walk = t.get(f"walk/{table}/{form}")
            line += f" {fmt_ns(walk):>11} {bpn(walk):>5}"
        line += f" {fmt_ns(loop):>10} {bpn(loop):>5} {fmt_ns(mem):>9} {bpn(mem):>6}"
        for form in forms:
            walk = t.get(f"walk/{table}/{form}")
            line += f" {walk / loop if walk and loop else float('nan'):>10.2f}"
        first = t.get(f"walk/{table}/{forms[0]}") if forms else None
        line += f" {first / mem if first and mem else float('nan'):>12.0f} {fmt_ns(t.get(f'startup/{table}')):>10}"
        print(line)
    print("  (start-up: a whole load of the host-linked driver on the lean services, image entry to load status)")

    synthetic = [x for x in ("synthetic-4KiB", "synthetic-64KiB", "synthetic-1MiB") if x in tables]
    if len(synthetic) == 3:
        print("\n== Growth with the table size (synthetic tables): ns per byte, and the exponent k of "
              "time ~ size^k from 4 KiB to 1 MiB (1 is linear)")
        for kind in forms + ["byte_loop", "memchr"]:
            if not all(t.get(f"walk/{x}/{kind}") for x in synthetic):
                continue
            per = [t[f"walk/{x}/{kind}"] / size_of(x) for x in synthetic]
            k = math.log(t[f"walk/{synthetic[2]}/{kind}"] / t[f"walk/{synthetic[0]}/{kind}"]) / \
                math.log(size_of(synthetic[2]) / size_of(synthetic[0]))
            print(f"  {kind:<10} " + "  ".join(f"{x[len('synthetic-'):]}: {p:.3f}" for x, p in zip(synthetic, per))
                  + f"   k = {k:.3f}")

    print("\n== Debug messages (CMOS selector 1: DEBUG_ERROR only)")
    floor = t.get("debug/floor/disabled")
    print(f"  {'floor: one test of a level':<42} {fmt_ns(floor):>10}")
    for form in sorted({n.split("/")[1] for n in t if n.startswith("debug/")} - {"floor"},
                       key=lambda f: (f != "host", f)):
        for kind, label in (("disabled", "DEBUG_INFO, DebugPrint's own test"),
                            ("disabled_caller_test", "DEBUG_INFO, the caller's test first"),
                            ("reported", "DEBUG_ERROR, packed and reported")):
            value = t.get(f"debug/{form}/{kind}")
            ratio = f"   {value / floor:.2f} x floor" if value and floor and kind != "reported" else ""
            print(f"  {form + ': ' + label:<42} {fmt_ns(value):>10}{ratio}")


if __name__ == "__main__":
    main()
