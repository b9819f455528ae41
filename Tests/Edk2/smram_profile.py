#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Decodes the SMM core's SMRAM profile record of the driver from the probes'
line "VOK smram-profile record=<hex>" (MEMORY_PROFILE_DRIVER_INFO, revision 3):

    smram_profile.py [--check] < vok-firmware-run's output

prints the image's SMRAM, the pool it holds now and at its peak, and that use
by memory type. With --check it fails unless the record is there, the image
size is a whole number of pages, and every byte of pool the driver holds is
EfiRuntimeServicesData (type 6), as all of its allocations are to be.
"""

import re
import struct
import sys

TYPES = 18  # EfiMaxMemoryType + 2 in the record's arrays
RUNTIME_SERVICES_DATA = 6


def main():
    check = "--check" in sys.argv[1:]
    text = sys.stdin.read()
    match = re.search(r"^VOK smram-profile record=([0-9A-F]+)\s*$", text, re.M)
    if not match:
        failure = re.search(r"^VOK smram-profile .*$", text, re.M)
        sys.exit("no SMRAM profile record of the driver: " + (failure.group(0) if failure else "no line"))
    record = bytes.fromhex(match.group(1))
    signature, length, revision = struct.unpack_from("<4sHH", record, 0)
    if signature != b"MPDI" or len(record) < 72 + 16 * TYPES:
        sys.exit(f"not a driver record: {signature!r}, {len(record)} bytes")
    image_base, image_size, entry = struct.unpack_from("<QQQ", record, 24)
    allocations, current, peak = struct.unpack_from("<IQQ", record, 52)
    current_by_type = struct.unpack_from(f"<{TYPES}Q", record, 72)
    peak_by_type = struct.unpack_from(f"<{TYPES}Q", record, 72 + 8 * TYPES)
    print(f"image: {image_size:#x} bytes ({image_size // 4096} pages) at {image_base:#x}, entry {entry:#x}")
    print(f"pool: {current} bytes now, {peak} at the peak, {allocations} allocation records")
    for index in range(TYPES):
        if current_by_type[index] or peak_by_type[index]:
            print(f"  memory type {index}: {current_by_type[index]} bytes now, {peak_by_type[index]} at the peak")
    if check:
        if image_size == 0 or image_size % 4096:
            sys.exit(f"the image's SMRAM is not a whole number of pages: {image_size:#x}")
        if current == 0 or current_by_type[RUNTIME_SERVICES_DATA] != current:
            sys.exit("the driver's pool is not all EfiRuntimeServicesData")


if __name__ == "__main__":
    main()
