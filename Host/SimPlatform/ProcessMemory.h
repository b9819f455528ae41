// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Reads of this process's memory that never fault, for pointers the driver
// hands over (a debug record, a format's string and GUID arguments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vok::sim {

// Reads up to `size` bytes at `address` of this process without faulting;
// stops at the first unreadable byte.
std::vector<uint8_t> ReadMemory(uintptr_t address, size_t size);
// Reads a NUL-terminated ASCII string of at most max_length characters at
// `address`; nullopt when the memory cannot be read before a NUL or the bound.
std::optional<std::string> ReadAsciiString(uintptr_t address, size_t max_length = 1024);

}  // namespace vok::sim
