// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The allocation-failure sweep: every SMM pool allocation of a load is made to
// fail in turn, k = 1, 2, ... until a load no longer reaches the k-th one. A
// reference load without failures tells what each allocation is for; each
// failing load must end as that allocation's role says, without a crash, and
// keep nothing beyond what the driver keeps by design (the descriptor list on
// a successful load, the processor table, the name copies).
#include <set>

#include "DriverTest.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

using sim::SmbiosTableBuilder;
using sim::Type4;

constexpr uint8_t kDebugSelectorIndex = 0xC0;

enum class Role { kDescriptorList, kProcessorTable, kNameCopy, kTemporary, kUnknown };

const char *RoleName(Role role) {
  switch (role) {
    case Role::kDescriptorList:
      return "descriptor list";
    case Role::kProcessorTable:
      return "processor table";
    case Role::kNameCopy:
      return "name copy";
    case Role::kTemporary:
      return "temporary data";
    case Role::kUnknown:
      break;
  }
  return "unknown";
}

std::ostream &operator<<(std::ostream &out, Role role) {
  return out << RoleName(role);
}

struct RecordValues {
  CPU_STATE_RECORD fields{};  // FamilyName cleared: compared through `name`
  std::optional<std::string> name;
  bool operator==(const RecordValues &other) const {
    return std::memcmp(&fields, &other.fields, sizeof(fields)) == 0 && name == other.name;
  }
};

// What one load left behind, by allocation sequence number (1 for the first call).
struct LoadOutcome {
  sim::CallResult result;
  uint64_t allocation_calls = 0;
  std::map<uint64_t, Role> roles;  // every block that was handed out
  std::set<uint64_t> live;
  std::set<uint64_t> freed;
  std::vector<RecordValues> records;  // empty when no table was allocated
  std::vector<std::string> traps;
  std::vector<std::string> problems;  // frees the platform did not expect
  bool protocol_installed = false;
  size_t messages = 0;  // debug messages the status-code protocol received
};

struct SweepPlatform {
  const char *name;
  bool debug_messages;
  bool data_extract;
  bool smbios;
  bool status_code = false;               // the SMM status-code protocol is there
  std::vector<Role> expected_roles = {};  // empty: not checked
};

class AllocationSweepTest : public DriverTest {
 protected:
  static std::vector<uint8_t> TwoNamedProcessors() {
    Type4 cpu1;
    cpu1.handle = 0x0400;
    cpu1.family = 0xB3;
    Type4 cpu2 = cpu1;
    cpu2.handle = 0x0401;
    cpu2.family = 0xFE;
    cpu2.family2 = 0x0118;
    return SmbiosTableBuilder()
        .Processor(cpu1)
        .Processor(cpu2)
        .Type197(0xC500, 0x0401, 7, 9)
        .EndOfTable()
        .Bytes();
  }

  LoadOutcome LoadFailing(const SweepPlatform &setup, uint64_t k) {
    sim::SimPlatform platform;
    sim::DataExtractProtocol extract;
    sim::StatusCodeProtocol status_code(
        platform, setup.status_code ? sim::StatusCodeProtocol::kInstalled : sim::StatusCodeProtocol::kAbsent);
    if (setup.smbios) platform.PlaceSmbios3(TwoNamedProcessors());
    if (setup.data_extract) extract.InstallOn(platform);
    platform.Cmos().bytes[kDebugSelectorIndex] = setup.debug_messages ? 1 : 0;
    if (k != 0) platform.FailAllocation(k);

    LoadOutcome outcome;
    outcome.result = platform.Load(*driver_);
    outcome.allocation_calls = platform.AllocationCalls();
    outcome.traps = platform.Traps();
    outcome.protocol_installed = platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;
    outcome.messages = status_code.DebugMessages().size();

    const void *descriptors = Global<EFI_SMRAM_DESCRIPTOR *>("mSmramDescriptors");
    const CPU_STATE_RECORD *records = outcome.result.returned ? Records() : nullptr;
    for (const auto &block : platform.PoolBlocks()) {
      Role role = Role::kUnknown;
      if (block.freed) {
        // The descriptor list of a failed load, or data that lived only during the load.
        role = block.sequence == 1 ? Role::kDescriptorList : Role::kTemporary;
      } else if (block.address == descriptors) {
        role = Role::kDescriptorList;
      } else if (records != nullptr && block.address == records) {
        role = Role::kProcessorTable;
      } else if (records != nullptr &&
                 (block.address == records[0].FamilyName || block.address == records[1].FamilyName)) {
        role = Role::kNameCopy;
      }
      outcome.roles[block.sequence] = role;
      (block.freed ? outcome.freed : outcome.live).insert(block.sequence);
    }
    for (const auto &free : platform.Frees()) {
      if (free.service != sim::FreeService::kSmmFreePool || !free.known_block) {
        outcome.problems.push_back("a free of a buffer that is not a live SMM pool block");
      }
    }
    if (records != nullptr) {
      for (int i = 0; i < 2; i++) {
        RecordValues values;
        values.fields = records[i];
        values.fields.FamilyName = nullptr;
        if (records[i].FamilyName != nullptr) values.name = records[i].FamilyName;
        outcome.records.push_back(values);
      }
    }
    return outcome;
  }

  void Sweep(const SweepPlatform &setup) {
    SCOPED_TRACE(setup.name);
    const LoadOutcome reference = LoadFailing(setup, 0);
    ASSERT_TRUE(reference.result.returned) << reference.result.stop;
    ASSERT_TRUE(reference.traps.empty());
    ASSERT_TRUE(reference.problems.empty());
    for (const auto &[sequence, role] : reference.roles) {
      ASSERT_NE(role, Role::kUnknown) << "allocation " << sequence << " has no role the driver accounts for";
    }
    ASSERT_EQ(reference.roles.at(1), Role::kDescriptorList);
    if (setup.status_code) {
      size_t temporaries = 0;
      for (const auto &[sequence, role] : reference.roles) temporaries += role == Role::kTemporary ? 1 : 0;
      EXPECT_EQ(reference.messages, temporaries) << "a temporary block that was no message's data";
    }
    if (!setup.expected_roles.empty()) {
      std::vector<Role> roles;
      for (const auto &[sequence, role] : reference.roles) roles.push_back(role);
      EXPECT_EQ(roles, setup.expected_roles);
    }

    for (uint64_t k = 1;; k++) {
      SCOPED_TRACE("failing allocation " + std::to_string(k));
      const LoadOutcome outcome = LoadFailing(setup, k);
      EXPECT_TRUE(outcome.traps.empty());
      EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
      if (outcome.allocation_calls < k) {
        // The load never reached the k-th allocation: it is the reference load.
        EXPECT_EQ(outcome.result.status, reference.result.status);
        EXPECT_EQ(outcome.live, reference.live);
        EXPECT_EQ(outcome.records, reference.records);
        EXPECT_EQ(k, reference.allocation_calls + 1);
        break;
      }
      ASSERT_LE(k, reference.allocation_calls) << "the failing load allocated more than the reference load";
      Check(setup, reference, outcome, k);
    }
  }

  void Check(const SweepPlatform &setup, const LoadOutcome &reference, const LoadOutcome &outcome,
             uint64_t k) {
    Role role = reference.roles.at(k);
    SCOPED_TRACE(RoleName(role));
    std::set<uint64_t> temporary_before_k;
    for (const auto &[sequence, r] : reference.roles) {
      if (r == Role::kTemporary && sequence < k) temporary_before_k.insert(sequence);
    }
    switch (role) {
      case Role::kDescriptorList: {
        // No SMRAM map to free buffers by: fatal.
        EXPECT_FALSE(outcome.result.returned);
        EXPECT_EQ(outcome.result.stop, "CpuDeadLoop");
        EXPECT_EQ(outcome.allocation_calls, 1u);
        EXPECT_EQ(outcome.live, std::set<uint64_t>{});
        EXPECT_FALSE(outcome.protocol_installed);
        EXPECT_EQ(outcome.messages, 0u);
        break;
      }
      case Role::kProcessorTable: {
        ASSERT_TRUE(outcome.result.returned) << outcome.result.stop;
        EXPECT_EQ(outcome.result.status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(outcome.allocation_calls, k) << "the collector ran without a table";
        EXPECT_EQ(outcome.live, std::set<uint64_t>{}) << "a block is kept after the failed load";
        std::set<uint64_t> freed = temporary_before_k;
        freed.insert(1);
        EXPECT_EQ(outcome.freed, freed) << "the descriptor list, and only it, is released";
        EXPECT_FALSE(outcome.protocol_installed);
        // Each earlier temporary block was the data of one delivered message.
        EXPECT_EQ(outcome.messages, setup.status_code ? temporary_before_k.size() : 0u);
        break;
      }
      case Role::kNameCopy:
      case Role::kTemporary: {
        ASSERT_TRUE(outcome.result.returned) << outcome.result.stop;
        EXPECT_EQ(outcome.result.status, reference.result.status);
        EXPECT_EQ(outcome.protocol_installed, reference.protocol_installed);
        std::set<uint64_t> live = reference.live;
        live.erase(k);
        EXPECT_EQ(outcome.live, live);
        std::set<uint64_t> freed = reference.freed;
        freed.erase(k);
        EXPECT_EQ(outcome.freed, freed);
        // Without its status-code data a message is lost, and only it.
        size_t lost = role == Role::kTemporary && setup.status_code ? 1 : 0;
        EXPECT_EQ(outcome.messages, reference.messages - lost);
        // Only the name that could not be copied is missing.
        std::vector<RecordValues> records = reference.records;
        ASSERT_EQ(outcome.records.size(), records.size());
        if (role == Role::kNameCopy) {
          size_t missing = 0;
          for (size_t i = 0; i < records.size(); i++) {
            if (records[i].name.has_value() && !outcome.records[i].name.has_value()) {
              records[i].name.reset();
              missing++;
            }
          }
          EXPECT_EQ(missing, 1u);
        }
        EXPECT_EQ(outcome.records, records);
        break;
      }
      case Role::kUnknown:
        ADD_FAILURE() << "allocation with no role";
        break;
    }
  }
};

TEST_P(AllocationSweepTest, EveryAllocationOfAQuietLoadCanFail) {
  Sweep({"quiet, with data-extract",
         false,
         true,
         true,
         true,
         {Role::kDescriptorList, Role::kProcessorTable, Role::kNameCopy, Role::kNameCopy}});
}

// The message library's message (no data-extract protocol) adds the
// status-code data of its message to the allocations of the load.
// With the status-code protocol the messages are delivered and counted;
// without it each one ends unsupported after its data was allocated.
TEST_P(AllocationSweepTest, EveryAllocationOfALoadWithDebugMessagesCanFail) {
  Sweep({"debug messages, without data-extract", true, false, true, true});
  Sweep({"debug messages, without data-extract or status-code protocol", true, false, true, false});
}

// Without SMBIOS the load fails after the collector's message; the table stays.
TEST_P(AllocationSweepTest, EveryAllocationOfAFailingLoadCanFail) {
  Sweep({"debug messages, no SMBIOS", true, false, false, true});
  Sweep({"debug messages, no SMBIOS or status-code protocol", true, false, false, false});
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(AllocationSweepTest);
}  // namespace vok::test
