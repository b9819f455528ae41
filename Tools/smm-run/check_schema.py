#!/usr/bin/env python3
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
import subprocess
import sys
import tempfile

import jsonschema


def run(tool, arguments):
    result = subprocess.run([tool] + arguments, capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout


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
        for name, document in (("an unknown key", extra), ("a missing value", missing)):
            if validator.is_valid(document):
                failures.append("the schema accepts a document with " + name)

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    print("%d documents checked against %s, %d failures" % (checked, os.path.basename(args.schema), len(failures)))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
