// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The debug-message formatter of the simulated status-code listener.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vok::sim {

// The twelve argument slots of a debug record.
using DebugSlots = std::array<uint64_t, 12>;

// Applies a debug format to the slots as a status-code listener does. It walks
// the format as the driver packs it: ' ', '+', '-', '.' and digits are flags,
// width and precision ('0' pads, '-' justifies left); 'l'/'L' makes d, u, x and
// X 64-bit; '*' takes a slot as width (or precision after '.'). Conversions:
// %d %u %x %X, %p, %c, %a (ASCII string), %s/%S (UCS-2 string), %g (GUID),
// %t (EFI_TIME), %r (status name, e.g. "Not Found"), %%. Any other character
// after '%' takes no slot and is shown as itself. Pointers are read from this
// process's memory without ever faulting; an unreadable one shows as
// "<bad pointer 0x...>".
std::string FormatDebugMessage(std::string_view format, const DebugSlots &slots);

}  // namespace vok::sim
