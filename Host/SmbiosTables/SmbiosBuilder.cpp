// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "SmbiosBuilder.h"

#include <cstring>

namespace vok::sim {
namespace {

// Builds SMBIOS structure tables and their entry points byte by byte, with multi-byte values
// stored low byte first whatever the host's byte order. The builder appends each structure to
// bytes_ and returns itself, so structures stand in call order and calls can be chained. Nothing
// checks handles or adds the end marker, so the caller keeps references consistent and calls
// EndOfTable last. The entry-point functions work apart from the builder: they fill a fixed-size
// buffer and compute checksums once the other fields are set.
void Put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Stores 0x00050654 as 54 06 05 00. All four bytes must already exist in the vector, since it is
// not grown here.
void Put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sets one byte so that the range from begin up to, but not including, end sums to 0 modulo 256.
// That byte is cleared first so its old value does not count, and it must lie inside the range. If
// the others sum to 0xF3, it becomes 0x0D.
void Checksum(std::vector<uint8_t> &bytes, size_t sum_offset, size_t begin, size_t end) {
  uint8_t sum = 0;
  bytes[sum_offset] = 0;
  for (size_t i = begin; i < end; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes[sum_offset] = static_cast<uint8_t>(-sum);
}

}  // namespace

SmbiosTableBuilder &SmbiosTableBuilder::Structure(uint8_t type, uint16_t handle,
                                                  const std::vector<uint8_t> &formatted,
                                                  const std::vector<std::string> &strings) {
  bytes_.push_back(type);
  // The Length byte counts the 4-byte header too, so formatted may hold at most 251 bytes.
  bytes_.push_back(static_cast<uint8_t>(4 + formatted.size()));
  bytes_.push_back(static_cast<uint8_t>(handle));
  bytes_.push_back(static_cast<uint8_t>(handle >> 8));
  bytes_.insert(bytes_.end(), formatted.begin(), formatted.end());
  // Each string brings its own NUL and one more closes the set, so "AB" is stored as 41 42 00 00.
  // An empty string between others would look like the end of the set.
  for (const auto &text : strings) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
  }
  if (strings.empty()) bytes_.push_back(0);
  bytes_.push_back(0);
  return *this;
}

std::vector<uint8_t> Type4FormattedArea(const Type4 &f) {
  // The buffer has at least 0x2A bytes so that the fixed writes below, the last at 0x28 and 0x29,
  // stay inside it for short structures. The resize at the end cuts it to the wanted length: 0x20
  // drops the later fields, while 0x30 leaves 0x2A to 0x2F zero.
  std::vector<uint8_t> area(f.length < 0x2A ? 0x2A : f.length, 0);
  area[0] = 4;
  area[1] = f.length;
  Put16(area, 2, f.handle);
  // String fields hold a number counted from 1 in the string set; 0 says that there is no such
  // string.
  area[0x04] = f.strings.size() >= 1 ? 1 : 0;  // socket designation
  area[0x05] = 3;                              // central processor
  area[0x06] = f.family;
  area[0x07] = f.strings.size() >= 2 ? 2 : 0;  // manufacturer
  Put32(area, 0x08, f.signature);
  Put32(area, 0x0C, 0xBFEBFBFF);               // feature flags
  area[0x10] = f.strings.size() >= 3 ? 3 : 0;  // version
  area[0x11] = 0x8C;                           // voltage
  Put16(area, 0x12, f.external_clock);
  Put16(area, 0x14, f.max_speed);
  Put16(area, 0x16, f.current_speed);
  area[0x18] = f.status;
  area[0x19] = 0x2B;  // upgrade
  // Handles of the L1, L2 and L3 cache structures, the same for every processor built here.
  Put16(area, 0x1A, 0x0700);
  Put16(area, 0x1C, 0x0701);
  Put16(area, 0x1E, 0x0702);
  area[0x23] = 8;   // core count
  area[0x24] = 8;   // cores enabled
  area[0x25] = 16;  // thread count
  Put16(area, 0x26, 0x00FC);
  Put16(area, 0x28, f.family2);
  area.resize(f.length);
  return area;
}

// Does not go through Structure because the area already contains the header. The strings must be
// closed in the same way as there.
SmbiosTableBuilder &SmbiosTableBuilder::Processor(const Type4 &fields) {
  std::vector<uint8_t> area = Type4FormattedArea(fields);
  bytes_.insert(bytes_.end(), area.begin(), area.end());
  for (const auto &text : fields.strings) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
  }
  if (fields.strings.empty()) bytes_.push_back(0);
  bytes_.push_back(0);
  return *this;
}

SmbiosTableBuilder &SmbiosTableBuilder::Type197(uint16_t handle, uint16_t processor_handle, uint8_t byte8,
                                                uint8_t byte9) {
  // Bytes 4 and 5 name the processor; 6 and 7 are a revision; 8 and 9 the OEM values.
  std::vector<uint8_t> formatted = {static_cast<uint8_t>(processor_handle),
                                    static_cast<uint8_t>(processor_handle >> 8),
                                    0x01,
                                    0x00,
                                    byte8,
                                    byte9,
                                    0x00,
                                    0x00};
  // Structure puts 4 header bytes in front, so byte8 at index 4 lands at offset 8, and the Length
  // comes out as 12.
  return Structure(197, handle, formatted);
}

SmbiosTableBuilder &SmbiosTableBuilder::EndOfTable(uint16_t handle) {
  return Structure(127, handle, {});
}

// Adds no header and no closing NULs; the bytes go in exactly as given.
SmbiosTableBuilder &SmbiosTableBuilder::Raw(const std::vector<uint8_t> &bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<uint8_t> SampleTwoSocketServerTable() {
  SmbiosTableBuilder table;
  // BIOS information.
  table.Structure(0, 0x0000, {1,    2,    0x00, 0xF0, 3,    0xFF, 0x80, 0x98, 0x8B, 0x3F,
                              0x01, 0x00, 0x00, 0x00, 0x03, 0x0D, 0x02, 0x0A, 0xFF, 0xFF},
                  {"Vok Systems", "2.14.1", "06/12/2026"});
  // System information.
  table.Structure(1, 0x0100, {1,    2,    3,    4,    0x4C, 0x4C, 0x45, 0x44, 0x00, 0x54, 0x10, 0x42,
                              0x80, 0x52, 0xB8, 0xC0, 0x4F, 0x51, 0x4A, 0x33, 0x06, 5,    6},
                  {"Vok Systems", "VokServer R2", "Not Specified", "7Q1J3X2", "SKU=0942", "Rack"});
  // Baseboard.
  table.Structure(2, 0x0200, {1, 2, 3, 4, 0x00, 0x09, 0x00, 0x00, 0x03, 0x0A, 0x00},
                  {"Vok Systems", "0H21J3", "A05", ".7Q1J3X2.CNIVC0026100B1."});
  // Chassis.
  table.Structure(3, 0x0300, {1, 0x17, 0, 2, 0x03, 0x03, 0x03, 0x03, 0, 0, 0, 0, 2, 1, 0, 0, 0},
                  {"Vok Systems", "7Q1J3X2"});
  // Cache structures the processors point at.
  for (uint16_t h : {0x0700, 0x0701, 0x0702, 0x0710, 0x0711, 0x0712}) {
    // Bit 4 of the handle selects the socket: 0x0702 gives socket 1 and 0x0712 gives socket 2.
    table.Structure(7, h,
                    {1, 0x80, 0x01, 0x00, 0x05, 0x00, 0x05, 0x20, 0x00, 0x20, 0x00, 0x00, 0x06, 0x03, 0x07},
                    {h & 0x10 ? "CPU.Socket.2" : "CPU.Socket.1"});
  }
  Type4 cpu1;
  cpu1.handle = 0x0400;
  cpu1.signature = 0x00050654;  // stepping 4
  cpu1.external_clock = 100;
  cpu1.current_speed = 2600;
  cpu1.strings = {"CPU1", "Vok Silicon", "Vok Xeon-class 6132 @ 2.60GHz"};
  Type4 cpu2 = cpu1;
  cpu2.handle = 0x0401;
  cpu2.strings = {"CPU2", "Vok Silicon", "Vok Xeon-class 6132 @ 2.60GHz"};
  table.Processor(cpu1);
  table.Processor(cpu2);
  // Memory devices.
  for (uint16_t h = 0x1100; h < 0x1104; h++) {
    // The label counts from 1: handle 0x1100 gives "A1" and 0x1103 gives "A4".
    table.Structure(
        17, h, {0x00, 0x10, 0xFE, 0xFF, 0x48, 0x00, 0x40, 0x00, 0x00, 0x40, 0x09, 0x00,
                1,    2,    0x1A, 0x80, 0x20, 0x6A, 0x0A, 3,    4,    5,    6},
        {"A" + std::to_string(h - 0x10FF), "Not Specified", "Vok Memory", "1A2B3C4D", "Asset", "P0"});
  }
  // The OEM processor structures: socket position and an OEM value for each.
  table.Type197(0xC500, 0x0400, 0x11, 0x01);
  // The second argument must equal the handle of a processor added above, here cpu2.
  table.Type197(0xC501, 0x0401, 0x12, 0x02);
  // System boot information.
  table.Structure(32, 0x2000, {0, 0, 0, 0, 0, 0, 0});
  table.EndOfTable(0x7F00);
  return table.Bytes();
}

std::vector<uint8_t> Smbios3EntryPoint(uint64_t table_address, uint32_t maximum_size) {
  std::vector<uint8_t> ep(24, 0);
  std::memcpy(ep.data(), "_SM3_", 5);
  ep[6] = 24;
  ep[7] = 3;
  ep[8] = 2;
  ep[0x0A] = 1;
  Put32(ep, 0x0C, maximum_size);
  for (int i = 0; i < 8; i++) ep[0x10 + i] = static_cast<uint8_t>(table_address >> (8 * i));
  // Comes last, because any byte changed afterwards would spoil the sum.
  Checksum(ep, 5, 0, 24);
  return ep;
}

std::vector<uint8_t> Smbios2EntryPoint(uint32_t table_address, uint16_t table_length, uint16_t structures) {
  std::vector<uint8_t> ep(31, 0);
  std::memcpy(ep.data(), "_SM_", 4);
  ep[5] = 0x1F;
  ep[6] = 2;
  ep[7] = 8;
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  // The 2.x length field has 16 bits, so this form describes at most 65535 table bytes.
  Put16(ep, 0x16, table_length);
  Put32(ep, 0x18, table_address);
  Put16(ep, 0x1C, structures);
  ep[0x1E] = 0x28;
  // The inner checksum at 0x15 lies within the range of the outer one, so it has to be settled
  // first; the other way round the outer sum would no longer be 0.
  Checksum(ep, 0x15, 0x10, 31);
  Checksum(ep, 4, 0, 31);
  return ep;
}

}  // namespace vok::sim
