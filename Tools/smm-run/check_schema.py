#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Validates smm-run's real JSON output against smm-run.schema.json.

Runs the tool on the bundled sample with a set of options, on every real
SMBIOS dump of the samples folder (when it is there), and once with --batch
over all of them and a file that is no dump, and checks each document and
each JSON line with python3-jsonschema (Draft 2020-12). A changed report that
the schema does not describe fails here.
"""
import argparse
import copy
import json
import os
import struct
import subprocess
import sys
import tempfile

import jsonschema


def run(tool, arguments):
    result = subprocess.run([tool] + arguments, capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout


def structure(kind, handle, formatted, strings=()):
    body = bytes([kind, 4 + len(formatted)]) + struct.pack("<H", handle) + bytes(formatted)
    tail = b"".join(t.encode() + b"\0" for t in strings) + b"\0"
    return body + (tail if strings else b"\0\0")


def processor(handle, length=0x30):
    formatted = bytearray(0x2C)
    formatted[0x04 - 4] = 1  # SocketDesignation: string 1
    formatted[0x06 - 4] = 0xB3
    struct.pack_into("<HHH", formatted, 0x12 - 4, 100, 4000, 2400)
    formatted[0x18 - 4] = 0x41
    return structure(4, handle, formatted[: length - 4], ["CPU%d" % (handle & 0xFF)])


def oem197(handle, processor_handle, byte8, byte9):
    return structure(197, handle, struct.pack("<HHBB", processor_handle, 0, byte8, byte9) + b"\0\0")


def dump3(table, major=3, minor=2, good_sum=True):
    entry = bytearray(b"_SM3_" + bytes(0x13))
    entry[6], entry[7], entry[8], entry[10] = 0x18, major, minor, 1
    struct.pack_into("<IQ", entry, 0x0C, len(table), 0x20)
    entry[5] = (-sum(entry)) & 0xFF if good_sum else ((-sum(entry)) + 1) & 0xFF
    return bytes(entry) + bytes(8) + table


def dump2(table, count):
    entry = bytearray(0x1F)
    entry[0:4], entry[5], entry[6], entry[7] = b"_SM_", 0x1F, 2, 8
    entry[0x10:0x15] = b"_DMI_"
    struct.pack_into("<HIH", entry, 0x16, len(table), 0x20, count)
    entry[0x15] = (-sum(entry[0x10:0x1F])) & 0xFF
    entry[4] = (-sum(entry)) & 0xFF
    return bytes(entry) + bytes(1) + table


END = structure(127, 0xFEFF, b"")
CRAFTED_CODES = {
    "status-absent.bin": ["status-absent"],
    "type197.bin": ["type197-ignored", "type197-ignored"],
    "checksum-version.bin": ["entry-point-checksum", "version"],
    "count.bin": ["structure-count"],
    "bad-socket.bin": ["socket-string-missing"],
}


def crafted_dumps():
    return {
        "status-absent.bin": dump3(processor(0x400) + processor(0x401, length=0x18) + END),
        "type197.bin": dump3(oem197(0xC4FF, 0x400, 1, 1) + processor(0x400) + oem197(0xC500, 0x400, 7, 9)
                             + processor(0x401) + oem197(0xC501, 0x999, 1, 1) + END),
        "checksum-version.bin": dump3(processor(0x400) + processor(0x401) + END, major=2, minor=8, good_sum=False),
        "count.bin": dump2(processor(0x400) + processor(0x401) + END, count=1),
        "bad-socket.bin": dump3(bytes([4]) + processor(0x400)[1:4] + bytes([5]) + processor(0x400)[5:]
                                + processor(0x401) + END),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--image", default="")
    args = parser.parse_args()

    with open(args.schema) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []
    checked = 0

    def check(what, document):
        nonlocal checked
        checked += 1
        for error in validator.iter_errors(document):
            failures.append("%s: %s at %s" % (what, error.message, "/".join(str(p) for p in error.path)))

    runs = [[], ["--without", "data-extract"], ["--without", "smbios3"], ["--fail-alloc", "1"],
            ["--fail-alloc", "1000"], ["--without", "status-code", "--debug-level", "9", "--cmos", "0xC7=0x80"]]
    if args.image and os.path.isfile(args.image):
        runs.append(["--image", args.image])
    samples = []
    if not os.path.isdir(args.samples) and os.environ.get("CI") == "true":
        failures.append("CI=true and no samples at %s" % args.samples)
    if os.path.isdir(args.samples):
        samples = sorted(os.path.join(args.samples, n) for n in os.listdir(args.samples) if n.endswith(".bin"))
    runs += [["--smbios", path] for path in samples]
    documents = []
    for arguments in runs:
        status, out = run(args.tool, arguments + ["--json"])
        what = "smm-run " + " ".join(arguments)
        if status not in (0, 1):
            failures.append("%s: exit %d" % (what, status))
            continue
        document = json.loads(out)
        documents.append(document)
        check(what, document)

    # Small tables that give the warnings the samples do not: a processor
    # structure without a Status byte, type-197 structures that the driver
    # ignores or takes, a wrong checksum and a 3.0 entry point of version 2.8.
    with tempfile.TemporaryDirectory() as folder:
        for name, data in crafted_dumps().items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            status, out = run(args.tool, ["--smbios", path, "--json"])
            if status not in (0, 1):
                failures.append("%s: exit %d" % (name, status))
                continue
            document = json.loads(out)
            codes = sorted(w["code"] for w in document["warnings"])
            if codes != CRAFTED_CODES[name]:
                failures.append("%s: warnings %s, not %s" % (name, codes, CRAFTED_CODES[name]))
            documents.append(document)
            check(name, document)

    with tempfile.TemporaryDirectory() as folder:
        bad = os.path.join(folder, "not-a-dump.txt")
        with open(bad, "w") as f:
            f.write("hello\n")
        status, out = run(args.tool, ["--batch"] + samples + [bad])
        lines = out.splitlines()
        if len(lines) != len(samples) + 1:
            failures.append("--batch: %d lines for %d inputs" % (len(lines), len(samples) + 1))
        for number, line in enumerate(lines, 1):
            check("--batch line %d" % number, json.loads(line))

    # The schema is strict: a key it does not know, or one missing, fails.
    if documents:
        extra = copy.deepcopy(documents[0])
        extra["surprise"] = 1
        missing = copy.deepcopy(documents[0])
        del missing["processors"][0]["values"]["FixedValue"]
        tests = [("an unknown key", extra), ("a missing value", missing)]
        for document in documents:
            for number, warning in enumerate(document["warnings"]):
                for fact in [key for key in warning if key not in ("code", "text")]:
                    without = copy.deepcopy(document)
                    del without["warnings"][number][fact]
                    tests.append(("a %s warning without its %s" % (warning["code"], fact), without))
        for name, document in tests:
            if validator.is_valid(document):
                failures.append("the schema accepts a document with " + name)

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    print("%d documents checked against %s, %d failures" % (checked, os.path.basename(args.schema), len(failures)))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
