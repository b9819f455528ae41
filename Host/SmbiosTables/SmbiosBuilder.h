// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// A small builder of SMBIOS structure tables for tests and the bundled sample:
// each structure states its type, handle, formatted bytes after the header and
// strings; raw bytes serve for malformed tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok::sim {

struct Type4 {
  uint16_t handle = 0x0400;
  uint8_t family = 0xB3;
  uint16_t family2 = 0x00B3;
  uint32_t signature = 0x000306F2;  // the first 32 bits of ProcessorId
  uint16_t external_clock = 100;
  uint16_t current_speed = 2400;
  uint16_t max_speed = 4000;
  uint8_t status = 0x41;
  uint8_t length = 0x30;  // 0x20 for SMBIOS 2.0 to 2.4, 0x2A for 2.6, 0x30 for 3.0
  std::vector<std::string> strings = {"CPU1", "Intel", "Xeon"};
};

class SmbiosTableBuilder {
 public:
  // Any structure: header, then `formatted` (the bytes after the 4-byte
  // header), then the strings; no strings gives the two closing NULs.
  SmbiosTableBuilder &Structure(uint8_t type, uint16_t handle, const std::vector<uint8_t> &formatted,
                                const std::vector<std::string> &strings = {});
  SmbiosTableBuilder &Processor(const Type4 &fields);
  // The OEM processor structure: the handle of a Type 4 at 0x04, bytes 8 and 9.
  SmbiosTableBuilder &Type197(uint16_t handle, uint16_t processor_handle, uint8_t byte8, uint8_t byte9);
  SmbiosTableBuilder &EndOfTable(uint16_t handle = 0xFEFF);
  SmbiosTableBuilder &Raw(const std::vector<uint8_t> &bytes);

  const std::vector<uint8_t> &Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The formatted area of a Type 4 structure, header included, `length` bytes.
std::vector<uint8_t> Type4FormattedArea(const Type4 &fields);

// The bundled sample platform: a two-socket server with type-197 structures
// naming both sockets, the usual other structures and an End-of-Table.
std::vector<uint8_t> SampleTwoSocketServerTable();

// Entry points as a `dmidecode --dump-bin` file holds them (table at 0x20).
std::vector<uint8_t> Smbios3EntryPoint(uint64_t table_address, uint32_t maximum_size);
std::vector<uint8_t> Smbios2EntryPoint(uint32_t table_address, uint16_t table_length, uint16_t structures);

}  // namespace vok::sim
