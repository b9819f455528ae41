// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The driver's two cores, called directly with no platform at all: the table
// walk (one valid table, then a table of mutations, each changing one thing
// and expecting one result) and the record fill. Full loads of the same rules
// are in CollectorTest and ProtocolTest.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace vok::test {
namespace {

using sim::SmbiosTableBuilder;
using sim::Type4;

// What the walk leaves for one record.
struct Expected {
  CPU_STATE_RECORD record{};
  std::optional<std::string> name;
};

// The valid table: a BIOS structure, two processors, a type-197 structure
// naming the second, End-of-Table, then a type-197 structure naming the first
// that only a walk past End-of-Table (SMBIOS 2.x) reaches.
class ValidTable {
 public:
  ValidTable() {
    Type4 a;
    a.handle = 0x0400;
    a.family = 0xB3;
    a.signature = 0x00050657;
    a.external_clock = 100;
    a.current_speed = 2600;
    Type4 b;
    b.handle = 0x0401;
    b.family = 0xFE;
    b.family2 = 0x0118;
    b.signature = 0x000306F2;
    b.external_clock = 133;
    b.current_speed = 2400;
    SmbiosTableBuilder t;
    t.Structure(0, 0x0000, {1, 2, 3}, {"BIOS"});
    cpu_a = t.Size();
    t.Processor(a);
    cpu_b = t.Size();
    t.Processor(b);
    oem = t.Size();
    t.Type197(0xC500, 0x0401, 0x55, 0x09);
    end = t.Size();
    t.EndOfTable();
    after_end = t.Size();
    t.Type197(0xC501, 0x0400, 0x66, 0x07);
    bytes = t.Bytes();
    size = bytes.size();
  }

  // The records of the valid table when walked as SMBIOS 3.0.
  static std::vector<Expected> Records() {
    return {{{0x0400, 0, 2600, 7, 4, 100, 1, nullptr}, "Intel(R) Xeon(R) processor"},
            {{0x0401, 0x55, 2400, 2, 4, 133, 9, nullptr}, "ARM"}};
  }

  std::vector<uint8_t> bytes;
  size_t size = 0;  // the bytes the view covers
  size_t cpu_a = 0, cpu_b = 0, oem = 0, end = 0, after_end = 0;
};

// Walks `size` bytes that lie in a buffer of their own, so that AddressSanitizer
// sees a read past the view.
std::vector<Expected> Walk(const std::vector<uint8_t> &bytes, size_t size, bool measured) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), bytes.data(), size);
  SMBIOS_TABLE_VIEW view = {copy.get(), size};
  CPU_STATE_RECORD records[2];
  const UINT8 *names[2];
  std::memset(records, 0xCC, sizeof(records));  // the walk must zero what it does not fill
  std::memset(names, 0xCC, sizeof(names));
  WalkSmbiosStructureTable(&view, measured ? TRUE : FALSE, records, names, 2);
  std::vector<Expected> found(2);
  for (int i = 0; i < 2; i++) {
    found[i].record = records[i];
    if (names[i] != nullptr) {
      CHAR8 name[VOK_CPU_FAMILY_NAME_MAX_LENGTH + 1];
      DecodeCpuFamilyName(names[i], name);
      found[i].name = name;
    }
  }
  return found;
}

void ExpectRecords(const std::vector<Expected> &actual, const std::vector<Expected> &expected) {
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(testing::Message() << "record " << i);
    const CPU_STATE_RECORD &a = actual[i].record;
    const CPU_STATE_RECORD &e = expected[i].record;
    EXPECT_EQ(a.Handle, e.Handle);
    EXPECT_EQ(a.Type197Byte8, e.Type197Byte8);
    EXPECT_EQ(a.CurrentSpeed, e.CurrentSpeed);
    EXPECT_EQ(a.Stepping, e.Stepping);
    EXPECT_EQ(a.FixedValue, e.FixedValue);
    EXPECT_EQ(a.ExternalClock, e.ExternalClock);
    EXPECT_EQ(a.ProcessorNumber, e.ProcessorNumber);
    EXPECT_EQ(a.FamilyName, nullptr);  // the walk never copies a name
    EXPECT_EQ(actual[i].name, expected[i].name);
  }
}

TEST(CollectorCoreTest, ValidTable) {
  ValidTable table;
  ExpectRecords(Walk(table.bytes, table.size, true), ValidTable::Records());
}

TEST(CollectorCoreTest, NameIsTheNameTablesOwnString) {
  ValidTable table;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[table.size]);
  std::memcpy(copy.get(), table.bytes.data(), table.size);
  SMBIOS_TABLE_VIEW view = {copy.get(), table.size};
  CPU_STATE_RECORD records[2];
  const UINT8 *names[2];
  WalkSmbiosStructureTable(&view, TRUE, records, names, 2);
  EXPECT_EQ(names[0], &mCpuFamilyNames.Text[mCpuFamilyNames.Offset[0xB3]]);
  EXPECT_EQ(names[1], &mCpuFamilyNames.Text[mCpuFamily2Names[2].Name]);  // 0x0118, "ARM"
}

TEST(CollectorCoreTest, Mutations) {
  const Expected kEmpty{};
  struct Mutation {
    const char *name;
    bool measured;
    std::function<void(ValidTable &)> mangle;
    std::function<void(std::vector<Expected> &)> expect;
  };
  const auto none = [](ValidTable &) {};
  const auto same = [](std::vector<Expected> &) {};
  const auto amended_by_the_last = [](std::vector<Expected> &r) {
    r[0].record.Type197Byte8 = 0x66;
    r[0].record.ProcessorNumber = 7;
  };
  const auto both_empty = [&](std::vector<Expected> &r) { r = {kEmpty, kEmpty}; };
  const auto second_not_amended = [](std::vector<Expected> &r) {
    r[1].record.Type197Byte8 = 0;
    r[1].record.ProcessorNumber = 2;
  };
  const Mutation mutations[] = {
      {"valid, 3.0", true, none, same},
      // The walk of a 2.x table covers all of TableLength, past End-of-Table.
      {"valid, 2.x", false, none, amended_by_the_last},
      {"End-of-Table becomes type 126 (3.0)", true, [](ValidTable &t) { t.bytes[t.end] = 126; },
       amended_by_the_last},
      {"view of 0 bytes", true, [](ValidTable &t) { t.size = 0; }, both_empty},
      {"view of 0 bytes, 2.x", false, [](ValidTable &t) { t.size = 0; }, both_empty},
      {"view ends inside the first header", true, [](ValidTable &t) { t.size = 3; }, both_empty},
      {"first Length past the view", true, [](ValidTable &t) { t.bytes[1] = 0xFF; }, both_empty},
      {"view ends after the second processor", true, [](ValidTable &t) { t.size = t.oem; },
       second_not_amended},
      {"view ends one byte short of it", false, [](ValidTable &t) { t.size = t.oem - 1; },
       [&](std::vector<Expected> &r) { r[1] = kEmpty; }},
      {"last closing NUL past the view, 2.x", false, [](ValidTable &t) { t.size--; }, same},
      {"first processor becomes type 5", true, [](ValidTable &t) { t.bytes[t.cpu_a] = 5; },
       [&](std::vector<Expected> &r) {
         r[0] = r[1];
         r[0].record.ProcessorNumber = 9;  // still amended: its handle is the one named
         r[1] = kEmpty;
       }},
      {"type 197 names an unknown handle", true, [](ValidTable &t) { t.bytes[t.oem + 4] = 0x99; },
       second_not_amended},
      {"type 197 becomes type 198", true, [](ValidTable &t) { t.bytes[t.oem] = 198; }, second_not_amended},
      // Handle 0 names every record that is still empty, here none.
      {"type 197 names handle 0", true, [](ValidTable &t) { t.bytes[t.oem + 4] = t.bytes[t.oem + 5] = 0; },
       second_not_amended},
      {"second processor's handle becomes 0x0400", true, [](ValidTable &t) { t.bytes[t.cpu_b + 2] = 0x00; },
       [](std::vector<Expected> &r) {
         r[1].record.Handle = 0x0400;  // the handle named is no record's any more
         r[1].record.Type197Byte8 = 0;
         r[1].record.ProcessorNumber = 2;
       }},
      {"two processors of one handle, both amended", true,
       [](ValidTable &t) {
         t.bytes[t.cpu_b + 2] = 0x00;
         t.bytes[t.oem + 4] = 0x00;
       },
       [](std::vector<Expected> &r) {
         r[1].record.Handle = 0x0400;
         r[0].record.Type197Byte8 = 0x55;
         r[0].record.ProcessorNumber = 9;
       }},
      {"family 0: no name", true, [](ValidTable &t) { t.bytes[t.cpu_a + 6] = 0x00; },
       [](std::vector<Expected> &r) { r[0].name = std::nullopt; }},
      {"family 0x16: the empty name", true, [](ValidTable &t) { t.bytes[t.cpu_a + 6] = 0x16; },
       [](std::vector<Expected> &r) { r[0].name = ""; }},
      {"family 0xFB: the last name", true, [](ValidTable &t) { t.bytes[t.cpu_a + 6] = 0xFB; },
       [](std::vector<Expected> &r) { r[0].name = "i960"; }},
      {"family 0xFC: no name", true, [](ValidTable &t) { t.bytes[t.cpu_a + 6] = 0xFC; },
       [](std::vector<Expected> &r) { r[0].name = std::nullopt; }},
      {"family 0xFF: no name", true, [](ValidTable &t) { t.bytes[t.cpu_a + 6] = 0xFF; },
       [](std::vector<Expected> &r) { r[0].name = std::nullopt; }},
      {"family 2 below 0x100: no name", true, [](ValidTable &t) { t.bytes[t.cpu_b + 0x29] = 0x00; },
       [](std::vector<Expected> &r) { r[1].name = std::nullopt; }},
      {"family 2 0x01F4", true,
       [](ValidTable &t) {
         t.bytes[t.cpu_b + 0x28] = 0xF4;
         t.bytes[t.cpu_b + 0x29] = 0x01;
       },
       [](std::vector<Expected> &r) { r[1].name = "Video Processor"; }},
      {"high bits of ProcessorId", true, [](ValidTable &t) { t.bytes[t.cpu_a + 8] = 0xFA; },
       [](std::vector<Expected> &r) { r[0].record.Stepping = 0xA; }},
      {"external clock and speed", true,
       [](ValidTable &t) {
         t.bytes[t.cpu_a + 0x13] = 0x12;
         t.bytes[t.cpu_a + 0x17] = 0x34;
       },
       [](std::vector<Expected> &r) {
         r[0].record.ExternalClock = 0x1200 | 100;
         r[0].record.CurrentSpeed = 0x3400 | (2600 & 0xFF);
       }},
  };
  for (const auto &m : mutations) {
    SCOPED_TRACE(m.name);
    ValidTable table;
    m.mangle(table);
    std::vector<Expected> expected = ValidTable::Records();
    m.expect(expected);
    ExpectRecords(Walk(table.bytes, table.size, m.measured), expected);
  }
}

TEST(CollectorCoreTest, WalkFillsNoMoreRecordsThanItIsGiven) {
  ValidTable table;
  SMBIOS_TABLE_VIEW view = {table.bytes.data(), table.size};
  // One record, with a guard after it that the walk must leave alone.
  CPU_STATE_RECORD records[2];
  const UINT8 *names[2];
  std::memset(records, 0xCC, sizeof(records));
  std::memset(names, 0xCC, sizeof(names));
  WalkSmbiosStructureTable(&view, TRUE, records, names, 1);
  EXPECT_EQ(records[0].Handle, 0x0400);
  EXPECT_EQ(records[0].ProcessorNumber, 1u);
  const auto *guard = reinterpret_cast<const uint8_t *>(&records[1]);
  for (size_t i = 0; i < sizeof(records[1]); i++) ASSERT_EQ(guard[i], 0xCC) << i;
  EXPECT_EQ(std::memcmp(&names[1], std::vector<uint8_t>(sizeof(names[1]), 0xCC).data(), sizeof(names[1])), 0);
}

TEST(CollectorCoreTest, RecordFillWritesTheSixValuesAndNothingElse) {
  const CPU_STATE_RECORD record = {0x0400, 0x11223344, 0x55667788, 0x99AABBCC,
                                   4,      0xDDEEFF00, 0x01020304, nullptr};
  // Exactly 59 bytes on the heap: a write past byte 58 is a fault under AddressSanitizer.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[59]);
  std::memset(buffer.get(), 0xA5, 59);
  WriteCpuStateValues(&record, buffer.get());
  for (size_t i = 0; i < 35; i++) ASSERT_EQ(buffer[i], 0xA5) << i;
  const uint32_t six[] = {record.Type197Byte8, record.CurrentSpeed,  record.Stepping,
                          record.FixedValue,   record.ExternalClock, record.ProcessorNumber};
  for (size_t v = 0; v < 6; v++) {
    for (size_t b = 0; b < 4; b++) {
      EXPECT_EQ(buffer[35 + 4 * v + b], static_cast<uint8_t>(six[v] >> (8 * b)))
          << "value " << v << " byte " << b;
    }
  }
}

}  // namespace
}  // namespace vok::test
