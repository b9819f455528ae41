// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The SMBIOS collector: the choice of entry point, the measuring of a 3.0
// table, the walk, the records, the type-197 amendment and the family names.
// Every table is placed so that the first byte past it faults, so a read
// outside the table fails the test.
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "DriverTest.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "Tests/Support/SharedSamples.h"

namespace vok::test {
namespace {

using sim::SmbiosTableBuilder;
using sim::Type4;

Type4 Cpu(uint16_t handle, uint16_t speed = 2400) {
  Type4 cpu;
  cpu.handle = handle;
  cpu.current_speed = speed;
  cpu.external_clock = 100;
  cpu.signature = 0x000306F2;
  return cpu;
}

class CollectorTest : public DriverTest {
 protected:
  void Load3(const SmbiosTableBuilder &table, std::optional<uint32_t> max_size = std::nullopt) {
    platform_.PlaceSmbios3(table.Bytes(), max_size);
    LoadAndExpect(EFI_SUCCESS);
  }
  void Load2(const SmbiosTableBuilder &table, std::optional<uint16_t> length = std::nullopt) {
    platform_.PlaceSmbios2(table.Bytes(), length);
    LoadAndExpect(EFI_SUCCESS);
  }
  void LoadAndExpect(EFI_STATUS status) {
    sim::CallResult result = Load();
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, status) << sim::StatusName(result.status);
    ASSERT_TRUE(platform_.Traps().empty());
  }
  const CPU_STATE_RECORD &Rec(int index) { return Records()[index]; }
  std::optional<std::string> Name(int index) {
    const CHAR8 *name = Rec(index).FamilyName;
    if (name == nullptr) return std::nullopt;
    return std::string(name);
  }
  void ExpectEmpty(int index) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&Rec(index));
    for (size_t i = 0; i < sizeof(CPU_STATE_RECORD); i++) {
      ASSERT_EQ(bytes[i], 0) << "record " << index << " byte " << i;
    }
  }
  void ExpectFilledFrom(int index, const Type4 &cpu, uint32_t number) {
    const CPU_STATE_RECORD &r = Rec(index);
    EXPECT_EQ(r.Handle, cpu.handle);
    EXPECT_EQ(r.CurrentSpeed, cpu.current_speed);
    EXPECT_EQ(r.ExternalClock, cpu.external_clock);
    EXPECT_EQ(r.Stepping, cpu.signature & 0xF);
    EXPECT_EQ(r.FixedValue, 4u);
    EXPECT_EQ(r.ProcessorNumber, number);
  }
};

TEST_P(CollectorTest, OneProcessorFillsTheFirstRecordOnly) {
  Type4 cpu = Cpu(0x0400, 2600);
  cpu.external_clock = 133;
  cpu.signature = 0x00050657;  // stepping 7; no higher bit may reach it
  Load3(SmbiosTableBuilder().Structure(0, 0, {1, 2, 3}, {"BIOS"}).Processor(cpu).EndOfTable());
  ExpectFilledFrom(0, cpu, 1);
  EXPECT_EQ(Rec(0).Stepping, 7u);
  EXPECT_EQ(Rec(0).Type197Byte8, 0u);
  EXPECT_EQ(Name(0), "Intel(R) Xeon(R) processor");
  ExpectEmpty(1);
}

TEST_P(CollectorTest, EmptySocketStillFillsItsRecord) {
  Type4 empty = Cpu(0x0401, 0);
  empty.status = 0x00;
  empty.signature = 0;
  Load3(SmbiosTableBuilder().Processor(Cpu(0x0400)).Processor(empty).EndOfTable());
  ExpectFilledFrom(0, Cpu(0x0400), 1);
  ExpectFilledFrom(1, empty, 2);
  EXPECT_EQ(Rec(1).CurrentSpeed, 0u);
}

TEST_P(CollectorTest, ThirdProcessorIsPassedOverAndLaterType197StillAmends) {
  Load3(SmbiosTableBuilder()
            .Processor(Cpu(0x0400))
            .Processor(Cpu(0x0401))
            .Processor(Cpu(0x0402))
            .Type197(0xC500, 0x0401, 0x55, 0x09)
            .EndOfTable());
  ExpectFilledFrom(0, Cpu(0x0400), 1);
  EXPECT_EQ(Rec(1).Handle, 0x0401);
  EXPECT_EQ(Rec(1).ProcessorNumber, 9u);
  EXPECT_EQ(Rec(1).Type197Byte8, 0x55u);
  // Only two name copies were made.
  EXPECT_EQ(platform_.LivePoolBlocks().size(), 4u);
}

TEST_P(CollectorTest, Type197Rules) {
  struct Case {
    const char *name;
    SmbiosTableBuilder table;
    uint32_t number[2];
    uint32_t byte8[2];
    uint16_t handle[2];
  };
  const Case cases[] = {
      {"after its Type 4",
       SmbiosTableBuilder()
           .Processor(Cpu(0x10))
           .Processor(Cpu(0x11))
           .Type197(0xC5, 0x11, 0xAB, 0x07)
           .EndOfTable(),
       {1, 7},
       {0, 0xAB},
       {0x10, 0x11}},
      {"before its Type 4",
       SmbiosTableBuilder()
           .Type197(0xC5, 0x10, 0xAB, 0x07)
           .Processor(Cpu(0x10))
           .Processor(Cpu(0x11))
           .EndOfTable(),
       {1, 2},
       {0, 0},
       {0x10, 0x11}},
      {"unknown handle",
       SmbiosTableBuilder()
           .Processor(Cpu(0x10))
           .Processor(Cpu(0x11))
           .Type197(0xC5, 0x99, 0xAB, 0x07)
           .EndOfTable(),
       {1, 2},
       {0, 0},
       {0x10, 0x11}},
      {"the later of two wins",
       SmbiosTableBuilder()
           .Processor(Cpu(0x10))
           .Type197(0xC5, 0x10, 0x01, 0x05)
           .Type197(0xC6, 0x10, 0x02, 0x06)
           .EndOfTable(),
       {6, 0},
       {0x02, 0},
       {0x10, 0}},
      {"two processors with one handle are both amended",
       SmbiosTableBuilder()
           .Processor(Cpu(0x10))
           .Processor(Cpu(0x10))
           .Type197(0xC5, 0x10, 0x33, 0x44)
           .EndOfTable(),
       {0x44, 0x44},
       {0x33, 0x33},
       {0x10, 0x10}},
      // Handle 0 matches every record still empty; a later Type 4 restores the
      // position but keeps byte 8.
      {"handle 0 while records are empty",
       SmbiosTableBuilder().Type197(0xC5, 0x0000, 0x77, 0x66).Processor(Cpu(0x10)).EndOfTable(),
       {1, 0x66},
       {0x77, 0x77},
       {0x10, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform platform;
    platform.PlaceSmbios3(c.table.Bytes());
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned && result.status == EFI_SUCCESS) << result.stop;
    const auto *records = RecordsOf(*driver);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(records[i].ProcessorNumber, c.number[i]) << "record " << i;
      EXPECT_EQ(records[i].Type197Byte8, c.byte8[i]) << "record " << i;
      EXPECT_EQ(records[i].Handle, c.handle[i]) << "record " << i;
    }
  }
}

TEST_P(CollectorTest, FamilyNames) {
  struct Case {
    uint8_t family;
    uint16_t family2;
    uint8_t length;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {0xB3, 0x00B3, 0x30, "Intel(R) Xeon(R) processor"},
      {0x01, 0x0001, 0x30, "Other"},
      {0x0C, 0x0000, 0x23, "Pentium(R) Pro processor"},
      {0x90, 0x0000, 0x2A, "PA-RISC Family"},
      {0x96, 0x0000, 0x2A, "PA-RISC 7100"},
      {0xFB, 0x0000, 0x2A, "i960"},
      {0x16, 0x0000, 0x2A, ""},  // a code without a name: an empty copy, not null
      {0x00, 0x0118, 0x2A, std::nullopt},
      {0xFC, 0x0118, 0x2A, std::nullopt},
      {0xFD, 0x0118, 0x2A, std::nullopt},
      {0xFF, 0x0118, 0x2A, std::nullopt},
      {0xFE, 0x0118, 0x2A, "ARM"},
      {0xFE, 0x01F4, 0x2A, "Video Processor"},
      {0xFE, 0x00B3, 0x2A, std::nullopt},  // codes below 0x100 are not in the second table
      {0xFE, 0x0118, 0x28, std::nullopt},  // too short to hold ProcessorFamily2
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "family 0x" << std::hex << int(c.family) << " family2 0x" << c.family2
                                    << " length 0x" << int(c.length));
    sim::SimPlatform platform;
    Type4 cpu = Cpu(0x0400);
    cpu.family = c.family;
    cpu.family2 = c.family2;
    cpu.length = c.length;
    platform.PlaceSmbios3(SmbiosTableBuilder().Processor(cpu).EndOfTable().Bytes());
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned && result.status == EFI_SUCCESS) << result.stop;
    const auto *records = RecordsOf(*driver);
    const CHAR8 *name = records[0].FamilyName;
    ASSERT_EQ(name != nullptr, c.name.has_value());
    if (name != nullptr) {
      EXPECT_EQ(std::string(name), *c.name);
      // The record owns a copy in SMM pool, never a pointer into the image.
      EXPECT_TRUE(platform.InSmram(name, c.name->size() + 1));
    }
  }
}

TEST_P(CollectorTest, NameCopyThatCannotBeAllocatedLeavesTheNameNull) {
  platform_.FailAllocation(3);  // 1: descriptor list, 2: table, 3: the first name copy
  Load3(SmbiosTableBuilder().Processor(Cpu(0x0400)).Processor(Cpu(0x0401)).EndOfTable());
  ExpectFilledFrom(0, Cpu(0x0400), 1);
  EXPECT_EQ(Name(0), std::nullopt);
  ExpectFilledFrom(1, Cpu(0x0401), 2);
  EXPECT_EQ(Name(1), "Intel(R) Xeon(R) processor");
}

TEST_P(CollectorTest, BothEntryPointsUseTheSmbios3Table) {
  platform_.PlaceSmbios2(SmbiosTableBuilder().Processor(Cpu(0x0222)).EndOfTable().Bytes());
  platform_.PlaceSmbios3(SmbiosTableBuilder().Processor(Cpu(0x0333)).EndOfTable().Bytes());
  LoadAndExpect(EFI_SUCCESS);
  EXPECT_EQ(Rec(0).Handle, 0x0333);
  ExpectEmpty(1);
}

TEST_P(CollectorTest, Smbios3EntryWithNullPointerFallsBackToSmbios2) {
  platform_.AddConfigurationEntry(gEfiSmbios3TableGuid, nullptr);
  platform_.PlaceSmbios2(SmbiosTableBuilder().Processor(Cpu(0x0222)).EndOfTable().Bytes());
  LoadAndExpect(EFI_SUCCESS);
  EXPECT_EQ(Rec(0).Handle, 0x0222);
}

TEST_P(CollectorTest, NoUsableEntryPointFailsWithoutTouchingTheRecords) {
  struct Case {
    const char *name;
    std::function<void(sim::SimPlatform &)> setup;
  };
  const Case cases[] = {
      {"neither GUID", [](sim::SimPlatform &) {}},
      // A null 2.x pointer gives no table to read: the load fails as if it were missing.
      {"null 2.x pointer",
       [](sim::SimPlatform &p) { p.AddConfigurationEntry(gEfiSmbiosTableGuid, nullptr); }},
      {"null 3.0 and 2.x pointers",
       [](sim::SimPlatform &p) {
         p.AddConfigurationEntry(gEfiSmbios3TableGuid, nullptr);
         p.AddConfigurationEntry(gEfiSmbiosTableGuid, nullptr);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform platform;
    c.setup(platform);
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned) << result.stop;
    EXPECT_EQ(result.status, EFI_NOT_FOUND);
    const auto *bytes = *static_cast<uint8_t **>(driver->Symbol("mCpuStateRecords"));
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < 80; i++) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid), nullptr);
  }
}

TEST_P(CollectorTest, Smbios3MeasuringEndsAtTheFirstEndOfTable) {
  // A Type 4 after the End-of-Table, inside TableMaximumSize, is not examined.
  Load3(SmbiosTableBuilder().Processor(Cpu(0x0400)).EndOfTable().Processor(Cpu(0x0401)));
  EXPECT_EQ(Rec(0).Handle, 0x0400);
  ExpectEmpty(1);
}

TEST_P(CollectorTest, Smbios3MaximumSizeOfZeroWalksNothing) {
  Load3(SmbiosTableBuilder().Processor(Cpu(0x0400)).EndOfTable(), 0);
  ExpectEmpty(0);
  ExpectEmpty(1);
}

TEST_P(CollectorTest, Smbios3TableWithoutEndOfTableIsWalkedToItsMaximumSize) {
  Load3(SmbiosTableBuilder().Processor(Cpu(0x0400)).Processor(Cpu(0x0401)));
  EXPECT_EQ(Rec(0).Handle, 0x0400);
  EXPECT_EQ(Rec(1).Handle, 0x0401);
}

TEST_P(CollectorTest, Smbios3StructureRunningPastTheMaximumSizeEndsTheMeasuring) {
  SmbiosTableBuilder table = SmbiosTableBuilder().Processor(Cpu(0x0400)).Processor(Cpu(0x0401));
  // The second structure's last byte lies past the maximum size.
  Load3(table, static_cast<uint32_t>(table.Size() - 1));
  EXPECT_EQ(Rec(0).Handle, 0x0400);
  ExpectEmpty(1);
}

TEST_P(CollectorTest, Smbios2WalksExactlyTableLengthPastTheEndOfTable) {
  SmbiosTableBuilder table = SmbiosTableBuilder().Processor(Cpu(0x0400)).EndOfTable().Processor(Cpu(0x0401));
  Load2(table);
  EXPECT_EQ(Rec(0).Handle, 0x0400);
  EXPECT_EQ(Rec(1).Handle, 0x0401);
}

TEST_P(CollectorTest, Smbios2TableLengthBoundsTheWalk) {
  SmbiosTableBuilder first = SmbiosTableBuilder().Processor(Cpu(0x0400));
  SmbiosTableBuilder table = first;
  table.Processor(Cpu(0x0401));
  // Only the first structure's bytes exist; the walk must not read beyond.
  Load2(table, static_cast<uint16_t>(first.Size()));
  EXPECT_EQ(Rec(0).Handle, 0x0400);
  ExpectEmpty(1);
}

TEST_P(CollectorTest, StringSetsAreSteppedOverExactly) {
  Load2(SmbiosTableBuilder()
            // No strings: the next structure starts Length + 2 bytes on.
            .Structure(0x80, 0x8000, {0x01, 0x02})
            // An empty first string: a single NUL, then a string, then the closing NUL.
            .Raw({0x81, 0x04, 0x01, 0x80, 0x00, 'a', 'b', 0x00, 0x00})
            .Structure(0x82, 0x8002, {}, {"x", "yz", "Type 4 look-alike: \x04\x30"})
            .Processor(Cpu(0x0400))
            .EndOfTable());
  EXPECT_EQ(Rec(0).Handle, 0x0400);
}

TEST_P(CollectorTest, MalformedTablesEndTheWalkBeforeTheBrokenStructure) {
  SmbiosTableBuilder good = SmbiosTableBuilder().Processor(Cpu(0x0400));
  std::vector<uint8_t> second = SmbiosTableBuilder().Processor(Cpu(0x0401)).Bytes();
  struct Case {
    const char *name;
    std::vector<uint8_t> tail;
  };
  const Case cases[] = {
      {"header cut", {0x04, 0x30}},
      {"formatted area cut", std::vector<uint8_t>(second.begin(), second.begin() + 0x20)},
      {"string set without its closing NUL", std::vector<uint8_t>(second.begin(), second.end() - 1)},
      {"string without its NUL", std::vector<uint8_t>(second.begin(), second.begin() + 0x33)},
      {"formatted area only", std::vector<uint8_t>(second.begin(), second.begin() + 0x30)},
  };
  for (bool smbios3 : {true, false}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (smbios3 ? " (3.0)" : " (2.x)"));
      sim::SimPlatform platform;
      SmbiosTableBuilder table = good;
      table.Raw(c.tail);
      if (smbios3) {
        platform.PlaceSmbios3(table.Bytes());
      } else {
        platform.PlaceSmbios2(table.Bytes());
      }
      auto [driver, result] = LoadFresh(platform);
      ASSERT_TRUE(result.returned && result.status == EFI_SUCCESS) << result.stop;
      const auto *records = RecordsOf(*driver);
      EXPECT_EQ(records[0].Handle, 0x0400);
      EXPECT_EQ(records[1].Handle, 0);
      EXPECT_EQ(records[1].FixedValue, 0u);
    }
  }
}

TEST_P(CollectorTest, StructureLengthBelowTheHeaderIsTakenAsItComes) {
  // A Length of 0: the string set starts at the header itself. The walk goes
  // on past it and still finds the processor.
  Load2(SmbiosTableBuilder().Raw({0x99, 0x00, 0x00, 0x00, 0x00}).Processor(Cpu(0x0400)).EndOfTable());
  EXPECT_EQ(Rec(0).Handle, 0x0400);
}

// A structure of Length 0 can end (its string set being the bytes of its own
// header) before its 4-byte header does. In a 3.0 table it is walked only when
// the measured length reaches the end of that header.
TEST_P(CollectorTest, Smbios3StructureShorterThanItsHeaderIsWalkedOnlyInsideTheMeasuredLength) {
  // Type 4, Length 0: the set "04 00 00" ends at byte 3, one byte short of the header.
  const std::vector<uint8_t> short_type4 = {0x04, 0x00, 0x00};
  std::vector<std::string> many(0xFFFF, "s");
  std::vector<uint8_t> many_strings = SmbiosTableBuilder().Structure(0x80, 0x0000, {}, many).Bytes();
  struct Case {
    const char *name;
    std::vector<uint8_t> tail;
    bool walked;
  };
  const Case cases[] = {
      // The measuring stops at byte 3: the next structure cannot be sized.
      {"measuring ends inside its header", {0x7F}, false},
      // An End-of-Table that starts at byte 3 takes the measuring past it.
      {"measuring goes on past its header", {0x7F, 0x04, 0x00, 0x00, 0x00, 0x00}, true},
      // The measuring sizes a set of 0xFFFF strings, which only ends the walk.
      {"followed by a structure of 0xFFFF strings", many_strings, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform platform;
    std::vector<uint8_t> table = short_type4;
    table.insert(table.end(), c.tail.begin(), c.tail.end());
    platform.PlaceSmbios3(table);
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned && result.status == EFI_SUCCESS) << result.stop;
    const auto *records = RecordsOf(*driver);
    EXPECT_EQ(records[0].FixedValue, c.walked ? 4u : 0u);
    EXPECT_EQ(records[0].ProcessorNumber, c.walked ? 1u : 0u);
    EXPECT_EQ(records[0].Handle, 0);  // no field lies within a Length of 0
    EXPECT_EQ(records[1].FixedValue, 0u);
  }
}

TEST_P(CollectorTest, WalkGivesUpOnAStringSetOf0xFFFFStrings) {
  for (size_t strings : {0xFFFEu, 0xFFFFu}) {
    SCOPED_TRACE(strings);
    sim::SimPlatform platform;
    std::vector<std::string> many(strings, "s");
    SmbiosTableBuilder table = SmbiosTableBuilder().Structure(0x80, 0x8000, {}, many).Processor(Cpu(0x0400));
    table.EndOfTable();
    platform.PlaceSmbios3(table.Bytes());
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned && result.status == EFI_SUCCESS) << result.stop;
    const auto *records = RecordsOf(*driver);
    EXPECT_EQ(records[0].Handle, strings == 0xFFFE ? 0x0400 : 0);
  }
}

// Every real table, read by the project's own SMBIOS reader and placed as
// smm-run places it, loads cleanly without a read outside the table, and the
// load leaves what the walk core finds in the same bytes, with each name
// copied.
TEST_P(CollectorTest, RealSamplesLoadAsTheWalkCoreReadsThem) {
  std::filesystem::path folder = std::filesystem::path(VOK_SHARED_DIR) / "smbios-samples";
  VOK_NEED_SAMPLES(folder);
  size_t samples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".bin") continue;
    SCOPED_TRACE(entry.path().filename().string());
    sim::SmbiosReadResult read = sim::ReadSmbiosPath(entry.path().string());
    ASSERT_TRUE(read) << read.error;
    const sim::SmbiosInput &input = *read.input;
    sim::SimPlatform platform;
    ASSERT_TRUE(sim::PlaceSmbiosInput(platform, input, true, true));
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, EFI_SUCCESS);
    ASSERT_TRUE(platform.Traps().empty());
    samples++;

    // The platform places table_length bytes, zero past what the input holds.
    std::vector<uint8_t> placed = input.table;
    placed.resize(input.table_length, 0);
    SMBIOS_TABLE_VIEW view = {placed.data(), placed.size()};
    CPU_STATE_RECORD found[2];
    const UINT8 *names[2];
    WalkSmbiosStructureTable(&view, input.kind == sim::EntryPointKind::kSmbios3, found, names, 2);
    const CPU_STATE_RECORD *records = RecordsOf(*driver);
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(testing::Message() << "record " << i);
      CPU_STATE_RECORD loaded = records[i];
      ASSERT_EQ(loaded.FamilyName != nullptr, names[i] != nullptr);
      if (names[i] != nullptr) {
        CHAR8 name[VOK_CPU_FAMILY_NAME_MAX_LENGTH + 1];
        DecodeCpuFamilyName(names[i], name);
        EXPECT_STREQ(loaded.FamilyName, name);
      }
      loaded.FamilyName = nullptr;
      EXPECT_EQ(std::memcmp(&loaded, &found[i], sizeof(loaded)), 0);
    }
  }
  EXPECT_GT(samples, 0u);
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(CollectorTest);
}  // namespace vok::test
