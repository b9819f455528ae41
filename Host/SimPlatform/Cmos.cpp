// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The CMOS device behind ports 0x72 and 0x73, and the platform's port I/O.
#include <algorithm>

#include "SimPlatform.h"

namespace vok::sim {

// Models an index and data register pair: a byte written to the index port selects the cell that
// later data-port accesses use, and it stays selected until the next index write. The platform's
// port I/O sends those two ports here, where each access is logged in order.
uint8_t CmosDevice::Read(uint16_t port) {
  uint8_t value = port == kIndexPort ? index : bytes[index];
  trace.push_back({false, port, value});
  return value;
}

void CmosDevice::Write(uint16_t port, uint8_t value) {
  trace.push_back({true, port, value});
  if (port == kIndexPort) {
    index = value;
  } else {
    bytes[index] = value;
  }
}

// Counts from the log, so index reads and writes are left out.
size_t CmosDevice::DataReads() const {
  return static_cast<size_t>(std::count_if(
      trace.begin(), trace.end(), [](const PortAccess &a) { return !a.write && a.port == kDataPort; }));
}

uint8_t SimPlatform::PortRead(uint16_t port) {
  if (port == CmosDevice::kIndexPort || port == CmosDevice::kDataPort) {
    return cmos_.Read(port);
  }
  // A read that no device answers gives all ones.
  other_ports_.push_back({false, port, 0xFF});
  return 0xFF;
}

void SimPlatform::PortWrite(uint16_t port, uint8_t value) {
  if (port == CmosDevice::kIndexPort || port == CmosDevice::kDataPort) {
    cmos_.Write(port, value);
    return;
  }
  other_ports_.push_back({true, port, value});
}

}  // namespace vok::sim
