// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// How the driver takes what the platform hands it: a data-extract lookup that
// fails, configuration-table entries whose GUID is almost the SMBIOS one, the
// pool a buffer goes back to, and the processor family 2 names.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "DriverTest.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Guid/SmBios.h>
#include <Protocol/VokCpuStateInfoSmm.h>
#include <Protocol/VokDataExtractSmm.h>
}

namespace vok::test {
namespace {

using sim::SmbiosTableBuilder;
using sim::Type4;

class PlatformServicesTest : public DriverTest {};

// --- A failed data-extract lookup ----------------------------------------------

// The platform's SmmLocateProtocol, and what the failing lookup of the
// data-extract protocol writes before it fails.
EFI_SMM_LOCATE_PROTOCOL g_locate = nullptr;
void *g_written_by_failed_lookup = nullptr;

EFI_STATUS EFIAPI LocateFailingAfterWriting(EFI_GUID *guid, void *registration, void **interface) {
  if (*guid == gEfiVokDataExtractSmmProtocolGuid) {
    *interface = g_written_by_failed_lookup;
    return EFI_NOT_FOUND;
  }
  return g_locate(guid, registration, interface);
}

// A lookup that fails leaves the driver without the protocol, even when it
// wrote a pointer (here to a working protocol) before failing: the driver
// keeps null and never calls what it was handed.
TEST_P(PlatformServicesTest, FailedDataExtractLookupLeavesThePointerNullWhateverItWrote) {
  sim::DataExtractProtocol extract;
  g_written_by_failed_lookup = extract.Interface();
  g_locate = platform_.Smst()->SmmLocateProtocol;
  platform_.Smst()->SmmLocateProtocol = LocateFailingAfterWriting;
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  sim::CallResult result = Load();
  platform_.Smst()->SmmLocateProtocol = g_locate;
  ASSERT_TRUE(result.returned) << result.stop;
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(Global<EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *>("mVokDataExtract"), nullptr);

  void *interface = nullptr;
  ASSERT_EQ(platform_.Smst()->SmmLocateProtocol(&gEfiVokCpuStateInfoSmmProtocolGuid, nullptr, &interface),
            EFI_SUCCESS);
  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(interface);
  UINT8 record[256] = {0, 1};  // byte 1: processor 1
  UINT16 size = 0;
  sim::CallResult call =
      platform_.Guarded([&] { return protocol->GetCpuSnmpVariableData(protocol, record, &size); });
  ASSERT_TRUE(call.returned) << call.stop;
  EXPECT_EQ(call.status, EFI_SUCCESS);
  EXPECT_EQ(size, 59) << "strings were added";
  EXPECT_TRUE(extract.calls.empty());
}

// --- The configuration-table lookup ------------------------------------------------

// Each entry point under a GUID that differs from its own in one byte, at
// every position: none is taken, so the load finds no SMBIOS.
TEST_P(PlatformServicesTest, ConfigurationTableLookupMatchesAllSixteenGuidBytes) {
  struct Kind {
    const char *name;
    const EFI_GUID *guid;
    void (*place)(sim::SimPlatform &);
  } kinds[] = {
      {"3.0", &gEfiSmbios3TableGuid,
       [](sim::SimPlatform &p) { p.PlaceSmbios3(sim::SampleTwoSocketServerTable()); }},
      {"2.x", &gEfiSmbiosTableGuid,
       [](sim::SimPlatform &p) { p.PlaceSmbios2(sim::SampleTwoSocketServerTable()); }},
  };
  for (const Kind &kind : kinds) {
    for (size_t position = 0; position < sizeof(EFI_GUID); position++) {
      SCOPED_TRACE(testing::Message() << kind.name << " entry point, byte " << position << " differs");
      sim::SimPlatform platform;
      kind.place(platform);
      void *entry_point = nullptr;
      const EFI_SYSTEM_TABLE *system = platform.SystemTable();
      for (UINTN i = 0; i < system->NumberOfTableEntries; i++) {
        if (system->ConfigurationTable[i].VendorGuid == *kind.guid) {
          entry_point = system->ConfigurationTable[i].VendorTable;
        }
      }
      ASSERT_NE(entry_point, nullptr);
      EFI_GUID near = *kind.guid;
      reinterpret_cast<uint8_t *>(&near)[position] ^= 0x01;
      platform.RemoveConfigurationEntries(*kind.guid);
      platform.AddConfigurationEntry(near, entry_point);
      auto [driver, result] = LoadFresh(platform);
      ASSERT_TRUE(result.returned) << result.stop;
      EXPECT_EQ(result.status, EFI_NOT_FOUND) << sim::StatusName(result.status);
      EXPECT_TRUE(platform.SmmProtocols().empty());
    }
  }
}

// --- FreePool routes by address -----------------------------------------------------

// The one buffer the driver frees is the SMRAM range list, when a load fails
// (here: no SMBIOS). It is the first pool block of a fresh platform, at the
// same offset in the SMRAM arena each time; the SMRAM map of each case is
// placed around it. Only a buffer inside a reported range is SMM pool.
TEST_P(PlatformServicesTest, FreePoolSendsABufferOutsideEverySmramRangeToBootServices) {
  constexpr size_t kRanges = 2;  // so that the list is 64 bytes in every case
  size_t offset = 0;             // of the range list in the arena
  {
    sim::SimPlatform platform;
    EFI_SMRAM_DESCRIPTOR arena = platform.smram_map[0];
    platform.smram_map = {arena, arena};
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_FALSE(platform.PoolBlocks().empty());
    offset = reinterpret_cast<uintptr_t>(platform.PoolBlocks()[0].address) - platform.SmramArena().first;
  }
  struct Case {
    const char *name;
    // The two ranges, as offsets from the list and sizes.
    int64_t start[kRanges];
    uint64_t size[kRanges];
    sim::FreeService service;
  } cases[] = {
      {"the map does not cover the pool",
       {-0x40000000, -0x20000000},
       {0x10000, 0x10000},
       sim::FreeService::kBootFreePool},
      {"just past the end of the last range",
       {-0x20000000, -0x1000},
       {0x10000, 0x1000},
       sim::FreeService::kBootFreePool},
      {"the last byte of the last range",
       {-0x20000000, -0x1000},
       {0x10000, 0x1001},
       sim::FreeService::kSmmFreePool},
      {"the first byte of the last range", {-0x20000000, 0}, {0x10000, 0x40}, sim::FreeService::kSmmFreePool},
      {"the first range", {0, -0x20000000}, {0x40, 0x10000}, sim::FreeService::kSmmFreePool},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform platform;
    uint64_t list = platform.SmramArena().first + offset;
    platform.smram_map.clear();
    for (size_t i = 0; i < kRanges; i++) {
      uint64_t start = list + c.start[i];
      platform.smram_map.push_back({start, start, c.size[i], 0x1A});
    }
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned) << result.stop;
    EXPECT_EQ(result.status, EFI_NOT_FOUND);
    ASSERT_EQ(platform.PoolBlocks().size(), 2u);  // the range list and the processor table
    ASSERT_EQ(reinterpret_cast<uintptr_t>(platform.PoolBlocks()[0].address), list);
    ASSERT_EQ(platform.Frees().size(), 1u);
    EXPECT_EQ(platform.Frees()[0].address, platform.PoolBlocks()[0].address);
    EXPECT_EQ(platform.Frees()[0].service, c.service);
  }
}

// --- Processor family 2 names ---------------------------------------------------------

// Written here from the names the driver must give, not from its own table:
// every Processor Family 2 code with a name and the codes just beside each.
TEST_P(PlatformServicesTest, ProcessorFamily2NamesAndTheirNeighbours) {
  struct Case {
    uint16_t family2;
    std::optional<std::string> name;
  } cases[] = {
      {0x0103, std::nullopt},      {0x0104, "SH-3"},       {0x0105, "SH-4"},       {0x0106, std::nullopt},
      {0x0117, std::nullopt},      {0x0118, "ARM"},        {0x0119, "StrongARM"},  {0x011A, std::nullopt},
      {0x012B, std::nullopt},      {0x012C, "6x86"},       {0x012D, "MediaGX"},    {0x012E, "MII"},
      {0x012F, std::nullopt},      {0x013F, std::nullopt}, {0x0140, "WinChip"},    {0x0141, std::nullopt},
      {0x015D, std::nullopt},      {0x015E, "DSP"},        {0x015F, std::nullopt}, {0x01F3, std::nullopt},
      {0x01F4, "Video Processor"}, {0x01F5, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "family2 0x" << std::hex << c.family2);
    sim::SimPlatform platform;
    Type4 cpu;
    cpu.family = 0xFE;  // the name comes from ProcessorFamily2
    cpu.family2 = c.family2;
    platform.PlaceSmbios3(SmbiosTableBuilder().Processor(cpu).EndOfTable().Bytes());
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, EFI_SUCCESS);
    const CHAR8 *name = RecordsOf(*driver)[0].FamilyName;
    ASSERT_EQ(name != nullptr, c.name.has_value()) << (name != nullptr ? name : "(null)");
    if (name != nullptr) EXPECT_EQ(std::string(name), *c.name);
  }
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(PlatformServicesTest);
}  // namespace vok::test
