// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Start-up: the constructor phase, its preconditions, the module entry and the
// load status the platform sees.
#include <algorithm>

#include "DriverTest.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

// Each test arranges the simulated platform first, then loads the driver, and only then reads the
// driver's globals and the platform's record of pool blocks, frees and protocols; a change made
// after the load could not affect it. Tests that loop over cases build their own platform and use
// LoadFresh, so nothing left by one case reaches the next.
class StartupTest : public DriverTest {
 protected:
  // Looks only for the GUID; the handle and the installed interface are checked separately in the
  // first test.
  bool ProtocolInstalled() {
    return platform_.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;
  }

  // Matches the start address exactly, so a pointer into the middle of a block gives null. Freed
  // blocks stay in this list with their flag set, which is why callers check `freed` themselves.
  const sim::PoolBlock *BlockAt(const void *address) {
    for (const auto &block : platform_.PoolBlocks()) {
      if (block.address == address) return &block;
    }
    return nullptr;
  }
};

TEST_P(StartupTest, LoadsOnTheSampleServerAndKeepsOnlyWhatItNeeds) {
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  sim::CallResult result = Load();
  // An assertion, because the checks below read state that a load which stopped halfway may not
  // have set.
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(platform_.Traps().empty());

  EXPECT_EQ(Global<EFI_SYSTEM_TABLE *>("gST"), platform_.SystemTable());
  EXPECT_EQ(Global<EFI_BOOT_SERVICES *>("gBS"), platform_.BootServices());
  EXPECT_EQ(Global<EFI_RUNTIME_SERVICES *>("gRT"), platform_.SystemTable()->RuntimeServices);
  EXPECT_EQ(Global<EFI_HANDLE>("gImageHandle"), platform_.ImageHandle());
  EXPECT_EQ(Global<EFI_SMM_SYSTEM_TABLE2 *>("gSmst"), platform_.Smst());
  EXPECT_EQ(Global<UINTN>("mSmramDescriptorCount"), 1u);
  EXPECT_EQ(Global<UINT8>("mCpuStateRecordCount"), 2u);

  // The protocol is installed once, on a new handle, with the driver's instance.
  ASSERT_EQ(platform_.SmmProtocols().size(), 1u);
  EXPECT_EQ(platform_.SmmProtocols()[0].guid, gEfiVokCpuStateInfoSmmProtocolGuid);
  EXPECT_NE(platform_.SmmProtocols()[0].handle, nullptr);
  EXPECT_EQ(platform_.SmmProtocols()[0].interface, driver_->Symbol("mCpuStateInfoProtocol"));

  // Held after the load: the descriptor list, the 80-byte table, one name copy
  // per named family; nothing was freed.
  std::vector<sim::PoolBlock> live = platform_.LivePoolBlocks();
  // One descriptor list, one table and two family names make 4. The assertion also guards the
  // indexing below, which relies on the blocks being in the order they were allocated.
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[0].address, Global<EFI_SMRAM_DESCRIPTOR *>("mSmramDescriptors"));
  EXPECT_EQ(live[0].size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(live[1].address, Records());
  EXPECT_EQ(live[1].size, 80u);
  EXPECT_EQ(live[2].address, Records()[0].FamilyName);
  EXPECT_EQ(live[3].address, Records()[1].FamilyName);
  for (const auto &block : live) EXPECT_EQ(block.type, EfiRuntimeServicesData);
  EXPECT_TRUE(platform_.Frees().empty());
}

struct SmramMapCase {
  const char *name;
  // Size in bytes that the platform reports for the map, set apart from the number of descriptors
  // it really holds.
  size_t reported_size;
  UINTN expected_count;
};

TEST_P(StartupTest, SmramDescriptorCountIsTheWholeNumberOfEntriesInTheMap) {
  // A descriptor is four 64-bit fields, 32 bytes. So 96 / 32 gives 3, 100 / 32 gives 3 with 4
  // bytes left over, and 48 / 32 gives 1 with 16 left over.
  const SmramMapCase cases[] = {
      {"three", 96, 3}, {"remainder discarded", 100, 3}, {"one", 32, 1}, {"one and a half", 48, 1}};
  for (const auto &c : cases) {
    sim::SimPlatform platform;
    EFI_SMRAM_DESCRIPTOR arena = platform.smram_map[0];
    // Four descriptors are 128 bytes, more than any case reports, so the expected count can only
    // follow from the reported size and not from the length of this vector.
    platform.smram_map = {arena,
                          {0x7F000000, 0x7F000000, 0x10000, 0},
                          {0x7F100000, 0x7F100000, 0x10000, 0},
                          {0x7F200000, 0x7F200000, 0x10000, 0}};
    platform.smram_map_size = c.reported_size;
    platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    auto [driver, result] = LoadFresh(platform);
    ASSERT_TRUE(result.returned) << c.name << ": " << result.stop;
    EXPECT_EQ(result.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(*static_cast<UINTN *>(driver->Symbol("mSmramDescriptorCount")), c.expected_count) << c.name;
    // The list is exactly as large as the size first reported.
    EXPECT_EQ(platform.PoolBlocks()[0].size, c.reported_size) << c.name;
  }
}

TEST_P(StartupTest, TableAllocationFailureFailsTheLoadWithoutWalking) {
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  platform_.FailAllocation(2);  // 1: the descriptor list, 2: the processor table
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  // The global must stay null, so that nothing takes the failed table for a usable one.
  EXPECT_EQ(Records(), nullptr);
  // No name copies: the collector did not run.
  EXPECT_EQ(platform_.AllocationCalls(), 2u);
  EXPECT_FALSE(ProtocolInstalled());
  // The descriptor list, and nothing else, went back to SMM pool.
  ASSERT_EQ(platform_.Frees().size(), 1u);
  EXPECT_EQ(platform_.Frees()[0].service, sim::FreeService::kSmmFreePool);
  // The block list still holds the freed block, so index 0 remains the first allocation, the
  // descriptor list.
  EXPECT_EQ(platform_.Frees()[0].address, platform_.PoolBlocks()[0].address);
  EXPECT_TRUE(platform_.LivePoolBlocks().empty());
}

TEST_P(StartupTest, NoSmbiosFailsTheLoadAndKeepsTheZeroFilledTable) {
  // No SMBIOS table is placed before this load; that alone makes it fail.
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_FALSE(ProtocolInstalled());

  // One free for two allocations: the descriptor list is released and the processor table is kept,
  // although the load fails.
  ASSERT_EQ(platform_.Frees().size(), 1u);
  EXPECT_EQ(platform_.Frees()[0].service, sim::FreeService::kSmmFreePool);
  EXPECT_EQ(platform_.Frees()[0].address, platform_.PoolBlocks()[0].address);

  const CPU_STATE_RECORD *records = Records();
  ASSERT_NE(records, nullptr);
  const sim::PoolBlock *table = BlockAt(records);
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(table->freed);
  const auto *bytes = reinterpret_cast<const uint8_t *>(records);
  // 80 bytes is the whole table, as the first test establishes. A record filled in before the
  // failure would show up here as a nonzero byte.
  EXPECT_TRUE(std::all_of(bytes, bytes + 80, [](uint8_t b) { return b == 0; }));
}

TEST_P(StartupTest, FreePoolHandsBuffersOutsideSmramToBootServices) {
  // An SMRAM map that does not cover the pool: the release of the descriptor
  // list on a failed load goes to boot-services pool.
  platform_.smram_map = {{0x7F000000, 0x7F000000, 0x10000, 0}};
  // With no SMBIOS table placed, the load fails and so reaches the release under test.
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  ASSERT_EQ(platform_.Frees().size(), 1u);
  // The map covers only 0x7F000000 to 0x7F00FFFF and the list lies outside it. The two failure
  // tests above keep the default map, and there the same release goes to SMM pool.
  EXPECT_EQ(platform_.Frees()[0].service, sim::FreeService::kBootFreePool);
}

TEST_P(StartupTest, FailedInstallationStillLoads) {
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  platform_.FailInstall(EFI_OUT_OF_RESOURCES);
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  // The load status does not show the failed installation; only the absent protocol does.
  EXPECT_EQ(result.status, EFI_SUCCESS);
  // One call means that the installation is not tried again.
  EXPECT_EQ(platform_.SmmInstallCalls().size(), 1u);
  EXPECT_FALSE(ProtocolInstalled());
  // Since the load counts as successful, the descriptor list and the table stay allocated.
  EXPECT_TRUE(platform_.Frees().empty());
}

struct FatalCase {
  const char *name;
  // Applied after the SMBIOS table is placed and before the load, so the broken precondition is
  // the only thing wrong with the platform.
  std::function<void(sim::SimPlatform &)> breakPlatform;
};

TEST_P(StartupTest, UnmetPlatformPreconditionsStopStartUpForGood) {
  // Each case breaks one precondition. The 16-byte map is less than one 32-byte descriptor, so it
  // holds 0 whole entries and counts as empty.
  const FatalCase cases[] = {
      {"no runtime services", [](sim::SimPlatform &p) { p.SystemTable()->RuntimeServices = nullptr; }},
      {"no image handle", [](sim::SimPlatform &p) { p.SetImageHandle(nullptr); }},
      {"no boot services", [](sim::SimPlatform &p) { p.SystemTable()->BootServices = nullptr; }},
      {"no SMM Base2", [](sim::SimPlatform &p) { p.RemoveBootProtocol(gEfiSmmBase2ProtocolGuid); }},
      // Found, but a null interface: nothing may be called through it.
      {"SMM Base2 found null",
       [](sim::SimPlatform &p) {
         // The working instance goes first, so that the lookup can find only the null one.
         p.RemoveBootProtocol(gEfiSmmBase2ProtocolGuid);
         p.InstallBootProtocol(gEfiSmmBase2ProtocolGuid, nullptr);
       }},
      {"no SMST", [](sim::SimPlatform &p) { p.SetSmstLocation(nullptr); }},
      {"no SMM Access2", [](sim::SimPlatform &p) { p.RemoveBootProtocol(gEfiSmmAccess2ProtocolGuid); }},
      {"SMM Access2 found null",
       [](sim::SimPlatform &p) {
         p.RemoveBootProtocol(gEfiSmmAccess2ProtocolGuid);
         p.InstallBootProtocol(gEfiSmmAccess2ProtocolGuid, nullptr);
       }},
      {"empty SMRAM map", [](sim::SimPlatform &p) { p.smram_map_size = 0; }},
      {"SMRAM map shorter than one descriptor", [](sim::SimPlatform &p) { p.smram_map_size = 16; }},
      {"no pool for the descriptor list", [](sim::SimPlatform &p) { p.FailAllocation(1); }},
  };
  for (const auto &c : cases) {
    sim::SimPlatform platform;
    platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    c.breakPlatform(platform);
    auto [driver, result] = LoadFresh(platform);
    // Unlike the failed loads above, these give no status to the caller: start-up ends in the dead
    // loop.
    EXPECT_FALSE(result.returned) << c.name;
    EXPECT_EQ(result.stop, "CpuDeadLoop") << c.name;
    // No trap may be recorded: the driver has to notice the missing piece itself and stop, not run
    // into a fault by using it.
    EXPECT_TRUE(platform.Traps().empty()) << c.name;
    EXPECT_TRUE(platform.SmmProtocols().empty()) << c.name;
  }
}

}  // namespace
// The tests are parameterized, so they run only through this instantiation, once for each driver
// form.
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(StartupTest);
}  // namespace vok::test
