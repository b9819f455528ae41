#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks the attacker's lines of a Standalone MM firmware run.

hand_off_attack.py PROBE-LOG APM-TRACE

Each "VOK attack name=N ... mark=M communicate=C answer=A" line of the probe
log must give the communication protocol's status, the message's
ReturnStatus and the count of SMIs that QEMU saw between the attacker's mark
M and its end mark (APM-TRACE, QEMU's apm_io_write trace), as the table
below expects; and every message must have been sent, in the phase and
order of the table, the first phase before MM's ready-to-lock.
"""

import re
import sys

SUCCESS = 0
INVALID_PARAMETER = 0x8000000000000002
ALREADY_STARTED = 0x8000000000000014
UNANSWERED = 0x5A5A5A5A5A5A5A5A  # ReturnStatus as the attacker left it
MARK_END = 0xEF

# Name, phase, the protocol's status, ReturnStatus, SMIs.
EXPECTED = [
    # A complete hand-off with a forged table after the companion's: refused.
    ("second-hand-off", "after-hand-off", SUCCESS, ALREADY_STARTED, 1),
    # MessageLength one past the fixed buffer, and a CommSize that disagrees
    # with MessageLength: MmCommunicationDxe refuses both without an SMI.
    ("past-the-buffer", "after-hand-off", INVALID_PARAMETER, UNANSWERED, 0),
    ("size-disagrees", "after-hand-off", INVALID_PARAMETER, UNANSWERED, 0),
    # The whole of the MM core's buffer: more than the driver takes from a
    # copying core (its pages less the longest communicate header), so left
    # unanswered; 32 bytes less is the longest message it answers.
    ("core-buffer-full", "after-hand-off", SUCCESS, UNANSWERED, 1),
    ("longest-taken", "after-hand-off", SUCCESS, ALREADY_STARTED, 1),
    # MessageLength 2^64-1: the core's sum wraps to 23 bytes and hands the
    # driver a size of 2^64-1, which it leaves unanswered.
    ("length-wraps", "after-hand-off", SUCCESS, UNANSWERED, 1),
    # A V3 header whose MessageSize wraps the protocol's check: the core
    # hands over BufferSize less its header, which is the message.
    ("v3-message-size-wraps", "after-hand-off", SUCCESS, ALREADY_STARTED, 1),
    # CommBufferPhysical in MMRAM: the platform's protocols use the virtual
    # buffer alone, so the message is the ordinary one and refused.
    ("comm2-physical-in-mmram", "after-hand-off", SUCCESS, ALREADY_STARTED, 1),
    # The buffer itself named in MMRAM: the protocol reads its header from
    # outside MMRAM's view, finds no size that agrees, and sends nothing.
    ("comm2-buffer-in-mmram", "after-hand-off", INVALID_PARAMETER, UNANSWERED, 0),
    ("comm3-physical-in-mmram", "after-hand-off", SUCCESS, ALREADY_STARTED, 1),
    # After MM's ready-to-lock: a forged table, the header alone, a wrap.
    ("hand-off-after-lock", "after-lock", SUCCESS, ALREADY_STARTED, 1),
    ("no-table-after-lock", "after-lock", SUCCESS, ALREADY_STARTED, 1),
    ("length-wraps-after-lock", "after-lock", SUCCESS, UNANSWERED, 1),
    # After ExitBootServices, in SetVirtualAddressMap.
    ("runtime-hand-off", "runtime", SUCCESS, ALREADY_STARTED, 1),
    ("runtime-length-wraps", "runtime", SUCCESS, UNANSWERED, 1),
]


def smis_by_mark(trace):
    """QEMU's writes to the APM control port (each an SMI) between each of
    the attacker's marks (0xC0 to 0xEE) and its end mark."""
    counts = {}
    mark = None
    for line in trace.splitlines():
        found = re.search(r"apm_io_write.*addr=(0x[0-9a-fA-F]+) val=(0x[0-9a-fA-F]+)", line)
        if not found:
            continue
        port, value = int(found.group(1), 16), int(found.group(2), 16)
        if port == 0 and mark is not None:
            counts[mark] += 1
        elif port == 1 and 0xC0 <= value <= MARK_END:
            mark = None if value == MARK_END else value
            if mark is not None:
                counts.setdefault(mark, 0)
    return counts


def describe(entry):
    """Phase, the protocol's status, ReturnStatus and SMIs of a message."""
    _, phase, communicate, answer, smis = entry
    return f"{phase}, communicate 0x{communicate:x}, answer 0x{answer:x}, {smis} SMI(s)"


def main():
    log = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
    counts = smis_by_mark(open(sys.argv[2], encoding="utf-8", errors="replace").read())
    seen = []
    failed = False
    locked_at = next((i for i, line in enumerate(log) if line.startswith("VOK locked")), None)
    for index, line in enumerate(log):
        if not line.startswith("VOK attack "):
            continue
        fields = dict(re.findall(r"(\S+)=(\S+)", line))
        mark = int(fields["mark"], 16)
        seen.append((fields["name"], fields["phase"], int(fields["communicate"], 16), int(fields["answer"], 16),
                     counts.get(mark)))
    loaded = next((line for line in log if line.startswith("VOK attack-loaded")), "")
    if not re.search(r" mmram=0x[1-9A-F]", loaded):
        print(f"the attacker found no MMRAM to name: {loaded!r}")
        failed = True
    for line in log:
        if line.startswith("VOK attack-error"):
            print(f"the attacker could not run: {line}")
            failed = True
    for got, want in zip(seen, EXPECTED):
        name = want[0]
        if got != want:
            print(f"{name}: {describe(got)}, expected {describe(want)}")
            failed = True
        else:
            print(f"{name}: {describe(got)}")
    if [s[0] for s in seen] != [e[0] for e in EXPECTED]:
        print(f"messages sent: {[s[0] for s in seen]}, expected {[e[0] for e in EXPECTED]}")
        failed = True
    # The phases where they belong: the first before MM's ready-to-lock (the
    # pre-probe's line), the second after it, the last after ExitBootServices.
    exited_at = next((i for i, line in enumerate(log) if line.startswith("VOK exit-boot-services")), None)
    at = {}
    for index, line in enumerate(log):
        phase = re.match(r"VOK attack name=\S+ phase=(\S+)", line)
        if phase:
            at.setdefault(phase.group(1), []).append(index)
    order = [
        ("after-hand-off", lambda i: locked_at is not None and i < locked_at, "before MM's ready-to-lock"),
        ("after-lock", lambda i: locked_at is not None and i > locked_at, "after MM's ready-to-lock"),
        ("runtime", lambda i: exited_at is not None and i > exited_at, "after ExitBootServices"),
    ]
    for phase, holds, where in order:
        if not at.get(phase) or not all(holds(i) for i in at[phase]):
            print(f"the {phase} messages (log lines {at.get(phase)}) did not all come {where}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
