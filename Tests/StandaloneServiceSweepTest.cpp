// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The service sweep of the Standalone MM driver, in both its forms: every MM
// service that its load, its SMBIOS hand-off and its handler call is made to
// fail in turn, once with each error status that the UEFI and PI
// specifications allow that service to return (its pointer output poisoned),
// and some succeed and lie (a null interface or buffer, a null handle); the
// MM core's two registrations fail the same way; and every HOB the driver
// looks up is left out or lies (a count or a size that does not fit, a width
// of 0 or past 48 bits). A reference run without faults lists the calls;
// each faulted run must end as the table of expected outcomes below says,
// with no trap (a poisoned output used), no fault and no block kept beyond
// what that outcome keeps. The traditional driver's sweep is
// ServiceSweepTest.cpp; docs/platform-call-failures.md has both tables.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "DriverTest.h"
#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/ServiceFaults.h"
#include "Host/SimPlatform/SimMmCore.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Guid/MmCommBuffer.h>
#include <Guid/VokSmbiosHandOff.h>
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

using sim::FaultOutput;
using sim::Service;

// As for the traditional driver (ServiceSweepTest.cpp): the MM services
// table's members follow the UEFI boot services of the same names;
// MmiHandlerRegister and MmRegisterProtocolNotify are PI 1.8 volume 4's.
std::vector<EFI_STATUS> AllowedErrors(Service service) {
  switch (service) {
    case Service::kSmmLocateProtocol:
      return {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
    case Service::kSmmAllocatePool:
    case Service::kSmmInstallProtocolInterface:
      return {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
    case Service::kSmmFreePool:
      return {EFI_INVALID_PARAMETER};
    case Service::kReportStatusCode:
      return {EFI_DEVICE_ERROR};
    case Service::kAddString:
      return {EFI_BUFFER_TOO_SMALL, EFI_BAD_BUFFER_SIZE, EFI_INVALID_PARAMETER};
    default:
      return {};
  }
}
const std::vector<EFI_STATUS> kRegistrationErrors = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};

enum class Role { kProcessorTable, kTableCopy, kNameCopy, kMessageData, kUnknown };

const char *RoleName(Role role) {
  switch (role) {
    case Role::kProcessorTable:
      return "processor table";
    case Role::kTableCopy:
      return "table copy";
    case Role::kNameCopy:
      return "name copy";
    case Role::kMessageData:
      return "message data";
    case Role::kUnknown:
      break;
  }
  return "unknown";
}

struct Snapshot {
  sim::CallResult load;
  bool delivered = false;  // the hand-off reached a handler
  sim::CommunicateResult hand_off;
  std::vector<sim::ServiceCall> calls;
  std::map<const void *, Role> roles;
  std::multiset<Role> live;
  std::multiset<Role> freed;
  std::vector<CPU_STATE_RECORD> records;  // FamilyName cleared
  std::vector<std::optional<std::string>> names;
  bool protocol_installed = false;
  std::vector<std::string> messages;
  std::vector<std::string> traps;
  bool handled = false;
  sim::CallResult handler;
  UINT16 size = 0;
  std::vector<std::pair<uint8_t, std::string>> strings;
};

struct SweepPlatform {
  const char *name;
  bool smbios;
  bool data_extract;
  sim::MessageDelivery delivery;
};

// A hand-off that is collected (no debug message is due), and one without a
// table or data-extract protocol (the library's message, the hand-off of the
// header alone), each on a core that hands messages over in place and one
// that copies them.
const SweepPlatform kPlatforms[] = {
    {"collects, in place", true, true, sim::MessageDelivery::kInPlace},
    {"collects, copied", true, true, sim::MessageDelivery::kCopied},
    {"no table or data extract, in place", false, false, sim::MessageDelivery::kInPlace},
    {"no table or data extract, copied", false, false, sim::MessageDelivery::kCopied},
};

enum class Outcome {
  kUnchanged,      // everything as without the fault
  kLoadFails,      // the load fails with the fault's status (the processor
                   // table's: Out of Resources); no handler, nothing answered
  kCopyFails,      // the hand-off is answered Out of Resources; nothing collected
  kProtocolError,  // the hand-off is answered Protocol Error: collected, no protocol
  kNameMissing,    // one record has no family name
  kMessageLost,    // one debug message does not reach the listener
  kNoDataExtract,  // no string is ever added; a failed lookup is logged
  kStringMissing,  // the handler succeeds without this call's string
  kBlockKept,      // the refused free leaves its block allocated
  kUnanswered,     // the hand-off fails the buffer checks: not answered, nothing collected
};

const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUnchanged:
      return "unchanged";
    case Outcome::kLoadFails:
      return "load fails";
    case Outcome::kCopyFails:
      return "hand-off: Out of Resources";
    case Outcome::kProtocolError:
      return "hand-off: Protocol Error";
    case Outcome::kNameMissing:
      return "name missing";
    case Outcome::kMessageLost:
      return "message lost";
    case Outcome::kNoDataExtract:
      return "strings not added";
    case Outcome::kStringMissing:
      return "string not added";
    case Outcome::kBlockKept:
      return "block kept";
    case Outcome::kUnanswered:
      return "hand-off not answered";
  }
  return "?";
}

constexpr bool kEachError = true;
constexpr EFI_STATUS kOk = EFI_SUCCESS;

// A HOB list bent before the load.
using Bend = void (*)(sim::MmHobOptions &);

struct Expectation {
  const char *site;  // SiteName of the call; "MmiHandlerRegister", "MmRegisterProtocolNotify"; a HOB
  const char *fault;
  bool each_error;
  EFI_STATUS status;
  FaultOutput output;
  Bend bend;  // HOB rows: the HOB list instead of the usual
  Outcome outcome;
};

std::vector<uint8_t> CommBuffer(uint64_t pages, size_t size = sizeof(MM_COMM_BUFFER)) {
  MM_COMM_BUFFER buffer{};
  buffer.NumberOfPages = pages;
  std::vector<uint8_t> data(sizeof(buffer));
  std::memcpy(data.data(), &buffer, sizeof(buffer));
  data.resize(size);
  return data;
}

constexpr auto kPoison = FaultOutput::kPoisoned;
constexpr auto kNullOut = FaultOutput::kNull;
constexpr auto kAsUsual = FaultOutput::kAsUsual;
constexpr auto kUntouched = FaultOutput::kUntouched;

// clang-format off
const Expectation kExpectations[] = {
  // site, fault, each error, status, output, bend, outcome
  {"gSmst->SmmAllocatePool(processor table)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kLoadFails},
  {"gSmst->SmmAllocatePool(processor table)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, Outcome::kLoadFails},
  {"MmiHandlerRegister", "fails", kEachError, 0, kPoison, nullptr, Outcome::kLoadFails},
  {"MmiHandlerRegister", "fails, writing no handle", kEachError, 0, kUntouched, nullptr, Outcome::kLoadFails},
  {"MmiHandlerRegister", "succeeds with a null handle", false, kOk, kNullOut, nullptr, Outcome::kUnchanged},
  {"MmRegisterProtocolNotify", "fails", kEachError, 0, kPoison, nullptr, Outcome::kUnchanged},
  {"MmRegisterProtocolNotify", "succeeds with a null registration", false, kOk, kNullOut, nullptr, Outcome::kUnchanged},
  {"gSmst->SmmLocateProtocol(data extract)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kNoDataExtract},
  {"gSmst->SmmLocateProtocol(data extract)", "succeeds with a null interface", false, kOk, kNullOut, nullptr, Outcome::kNoDataExtract},
  {"gSmst->SmmLocateProtocol(data extract)", "fails, writing the interface", kEachError, 0, kAsUsual, nullptr, Outcome::kNoDataExtract},
  {"gSmst->SmmAllocatePool(message data)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kMessageLost},
  {"gSmst->SmmAllocatePool(message data)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, Outcome::kMessageLost},
  {"gSmst->SmmLocateProtocol(status code)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kMessageLost},
  {"gSmst->SmmLocateProtocol(status code)", "succeeds with a null interface", false, kOk, kNullOut, nullptr, Outcome::kMessageLost},
  {"gSmst->SmmLocateProtocol(status code)", "fails, writing the interface", kEachError, 0, kAsUsual, nullptr, Outcome::kMessageLost},
  {"StatusCode->ReportStatusCode", "fails", kEachError, 0, kPoison, nullptr, Outcome::kUnchanged},
  {"gSmst->SmmFreePool(message data)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kBlockKept},
  {"gSmst->SmmAllocatePool(table copy)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kCopyFails},
  {"gSmst->SmmAllocatePool(table copy)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, Outcome::kCopyFails},
  {"gSmst->SmmAllocatePool(name copy)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kNameMissing},
  {"gSmst->SmmAllocatePool(name copy)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, Outcome::kNameMissing},
  {"gSmst->SmmFreePool(table copy)", "fails", kEachError, 0, kPoison, nullptr, Outcome::kBlockKept},
  {"gSmst->SmmInstallProtocolInterface", "fails", kEachError, 0, kPoison, nullptr, Outcome::kProtocolError},
  {"DataExtract->AddString", "fails", kEachError, 0, kPoison, nullptr, Outcome::kStringMissing},
  // The HOB list, bent before the load: a HOB left out, or lying.
  {"HOB list", "has no MMRAM HOB", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.smram_hob = false; }, Outcome::kUnanswered},
  {"HOB list", "has an MMRAM HOB with a count of 0", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.smram_count = 0; }, Outcome::kUnanswered},
  {"HOB list", "has an MMRAM HOB with a count past its data", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.smram_count = 1000; }, Outcome::kUnchanged},
  {"HOB list", "has no CPU HOB", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.address_bits.reset(); }, Outcome::kUnanswered},
  {"HOB list", "has a CPU HOB of 0 address bits", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.address_bits = 0; }, Outcome::kUnanswered},
  {"HOB list", "has a CPU HOB of 255 address bits", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.address_bits = 255; }, Outcome::kUnchanged},
  {"HOB list", "has no resource HOB", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.resources.clear(); }, Outcome::kUnanswered},
  {"HOB list", "has a resource HOB that wraps", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.resources = {{2, ~uint64_t{0}}}; }, Outcome::kUnanswered},
  {"HOB list", "has a communication buffer HOB too short for its data", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.comm_buffer_data = CommBuffer(256, 12); }, Outcome::kUnanswered},
  {"HOB list", "has a communication buffer HOB of 0 pages", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.comm_buffer_data = CommBuffer(0); }, Outcome::kUnanswered},
  {"HOB list", "has a communication buffer HOB of 2^63 pages", false, kOk, kPoison,
   [](sim::MmHobOptions &h) { h.comm_buffer_data = CommBuffer(uint64_t{1} << 63); }, Outcome::kUnanswered},
};
// clang-format on

bool IsHobRow(const Expectation &row) {
  return row.bend != nullptr;
}
bool IsRegistrationRow(const Expectation &row) {
  return std::string(row.site) == "MmiHandlerRegister" || std::string(row.site) == "MmRegisterProtocolNotify";
}
// The HOB rows that only a copying core looks up, and those that only a core
// handing messages over in place does (a copying core's message is its own
// copy, which no buffer check sees).
bool CopiedOnly(const Expectation &row) {
  return std::string(row.fault).find("communication buffer") != std::string::npos;
}

std::string GuidLabel(const std::optional<EFI_GUID> &guid) {
  if (!guid) return "?";
  if (*guid == gEfiVokDataExtractSmmProtocolGuid) return "data extract";
  if (*guid == gEfiSmmStatusCodeProtocolGuid) return "status code";
  if (*guid == gEfiVokCpuStateInfoSmmProtocolGuid) return "CPU data";
  return sim::GuidToString(*guid);
}

Role RoleOf(const Snapshot &run, const void *address) {
  auto found = run.roles.find(address);
  return found != run.roles.end() ? found->second : Role::kUnknown;
}

std::string SiteName(const Snapshot &run, const sim::ServiceCall &call) {
  switch (call.service) {
    case Service::kSmmLocateProtocol:
      return std::string(sim::ServiceName(call.service)) + "(" + GuidLabel(call.guid) + ")";
    case Service::kSmmAllocatePool:
    case Service::kSmmFreePool:
      return std::string(sim::ServiceName(call.service)) + "(" + RoleName(RoleOf(run, call.address)) + ")";
    default:
      return sim::ServiceName(call.service);
  }
}

class StandaloneServiceSweepTest : public ::testing::TestWithParam<std::string> {
 protected:
  struct Faults {
    std::optional<sim::ServiceFault> service;
    std::optional<sim::SimMmCore::RegistrationFault> handler;
    std::optional<sim::SimMmCore::RegistrationFault> notify;
    Bend bend = nullptr;
  };

  // A load, the companion's hand-off, then the handler once for processor 1
  // when the protocol is there.
  Snapshot Run(const SweepPlatform &setup, const Faults &faults) {
    sim::SimPlatform platform;
    sim::DataExtractProtocol extract;
    sim::StatusCodeProtocol status_code(platform);
    if (setup.smbios) platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    if (setup.data_extract) extract.InstallOn(platform);
    platform.Cmos().bytes[0xC0] = 1;  // DEBUG_ERROR messages
    sim::MmHobOptions hobs;
    if (faults.bend != nullptr) faults.bend(hobs);
    sim::SimMmCore core(platform, setup.delivery, hobs);
    core.handler_register_fault = faults.handler;
    core.notify_register_fault = faults.notify;
    if (faults.service) platform.Faults().Add(*faults.service);

    Snapshot run;
    std::string error;
    std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(GetParam(), "standalone", &error);
    if (driver == nullptr) {
      ADD_FAILURE() << error;
      return run;
    }
    run.load = core.Load(*driver);
    size_t blocks_at_hand_off = platform.PoolBlocks().size();
    if (run.load.returned && run.load.status == EFI_SUCCESS) {
      run.hand_off = core.HandOff();
      run.delivered = run.hand_off.handlers != 0;
    }
    run.protocol_installed = platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;
    if (run.protocol_installed) {
      auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
          platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
      UINT8 record[256] = {0, 1};
      run.handled = true;
      run.handler =
          platform.Guarded([&] { return protocol->GetCpuSnmpVariableData(protocol, record, &run.size); });
      run.strings = sim::DecodeRecordStrings(record, run.size);
    }

    run.calls = platform.Faults().Calls();
    run.traps = platform.Traps();
    for (const sim::DebugMessage &message : status_code.DebugMessages()) run.messages.push_back(message.text);
    const CPU_STATE_RECORD *records = *static_cast<CPU_STATE_RECORD **>(driver->Symbol("mCpuStateRecords"));
    std::set<const void *> refused;
    for (const sim::ServiceCall &call : run.calls) {
      if (call.service == Service::kSmmFreePool && EFI_ERROR(call.status)) refused.insert(call.address);
    }
    const std::vector<sim::PoolBlock> &blocks = platform.PoolBlocks();
    for (size_t i = 0; i < blocks.size(); i++) {
      const sim::PoolBlock &block = blocks[i];
      // The copying core's own buffer, taken before the load.
      if (setup.delivery == sim::MessageDelivery::kCopied && i == 0) continue;
      Role role = Role::kUnknown;
      if (records != nullptr && block.address == records) {
        role = Role::kProcessorTable;
      } else if (records != nullptr &&
                 (block.address == records[0].FamilyName || block.address == records[1].FamilyName)) {
        role = Role::kNameCopy;
      } else if (block.freed || refused.count(block.address) != 0) {
        // The table's copy is the hand-off's first block, of the table's size.
        role = i == blocks_at_hand_off && block.size == sim::SampleTwoSocketServerTable().size()
                   ? Role::kTableCopy
                   : Role::kMessageData;
      }
      run.roles[block.address] = role;
      (block.freed ? run.freed : run.live).insert(role);
    }
    if (records != nullptr) {
      for (int i = 0; i < VOK_CPU_STATE_RECORD_COUNT; i++) {
        CPU_STATE_RECORD values = records[i];
        run.names.push_back(values.FamilyName != nullptr ? std::optional<std::string>(values.FamilyName)
                                                         : std::nullopt);
        values.FamilyName = nullptr;
        run.records.push_back(values);
      }
    }
    return run;
  }

  static bool SameRecords(const std::vector<CPU_STATE_RECORD> &a, const std::vector<CPU_STATE_RECORD> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      const CPU_STATE_RECORD &x = a[i];
      const CPU_STATE_RECORD &y = b[i];
      if (x.Handle != y.Handle || x.Type197Byte8 != y.Type197Byte8 || x.CurrentSpeed != y.CurrentSpeed ||
          x.Stepping != y.Stepping || x.FixedValue != y.FixedValue || x.ExternalClock != y.ExternalClock ||
          x.ProcessorNumber != y.ProcessorNumber) {
        return false;
      }
    }
    return true;
  }

  static void ExpectSame(const Snapshot &expected, const Snapshot &run) {
    ASSERT_TRUE(run.load.returned) << run.load.stop;
    EXPECT_EQ(sim::StatusName(run.load.status), sim::StatusName(expected.load.status));
    EXPECT_EQ(run.delivered, expected.delivered);
    if (run.delivered) ASSERT_TRUE(run.hand_off.call.returned) << run.hand_off.call.stop;
    EXPECT_EQ(run.hand_off.answered, expected.hand_off.answered);
    if (run.hand_off.answered && expected.hand_off.answered) {
      EXPECT_EQ(sim::StatusName(run.hand_off.status), sim::StatusName(expected.hand_off.status));
    }
    EXPECT_EQ(run.live, expected.live) << "blocks kept";
    EXPECT_EQ(run.freed, expected.freed) << "blocks given back";
    EXPECT_TRUE(SameRecords(run.records, expected.records));
    EXPECT_EQ(run.names, expected.names);
    EXPECT_EQ(run.protocol_installed, expected.protocol_installed);
    EXPECT_EQ(run.messages, expected.messages);
    EXPECT_EQ(run.handled, expected.handled);
    if (run.handled && expected.handled) {
      ASSERT_TRUE(run.handler.returned) << run.handler.stop;
      EXPECT_EQ(run.handler.status, EFI_SUCCESS);
      EXPECT_EQ(run.size, expected.size);
      EXPECT_EQ(run.strings, expected.strings);
    }
  }

  static size_t CallsBefore(const Snapshot &reference, size_t index, Service service) {
    return static_cast<size_t>(
        std::count_if(reference.calls.begin(), reference.calls.begin() + static_cast<std::ptrdiff_t>(index),
                      [&](const sim::ServiceCall &c) { return c.service == service; }));
  }

  static void Remove(std::multiset<Role> &roles, Role role) {
    auto found = roles.find(role);
    ASSERT_NE(found, roles.end()) << "no " << RoleName(role);
    roles.erase(found);
  }

  // Nothing collected: the records as the load left them, no protocol.
  static void NothingCollected(Snapshot &expected) {
    expected.protocol_installed = false;
    expected.handled = false;
    for (CPU_STATE_RECORD &record : expected.records) record = CPU_STATE_RECORD{};
    for (auto &name : expected.names) name.reset();
    std::multiset<Role> live;
    for (Role role : expected.live) {
      if (role != Role::kNameCopy) live.insert(role);
    }
    expected.live = live;
    expected.freed.erase(Role::kTableCopy);
  }

  static Snapshot Expected(const Snapshot &reference, Outcome outcome, std::optional<size_t> index,
                           EFI_STATUS status) {
    Snapshot expected = reference;
    switch (outcome) {
      case Outcome::kUnchanged:
        break;
      case Outcome::kLoadFails: {
        expected.load.status = index ? EFI_OUT_OF_RESOURCES : status;
        expected.delivered = false;
        expected.hand_off = {};
        NothingCollected(expected);
        if (index) {
          // The table is what failed: the messages before it, and their data.
          expected.records.clear();
          expected.names.clear();
          expected.live.clear();
          expected.messages.resize(CallsBefore(reference, *index, Service::kReportStatusCode));
          expected.freed.clear();
          for (size_t i = 0; i < CallsBefore(reference, *index, Service::kSmmFreePool); i++) {
            expected.freed.insert(Role::kMessageData);
          }
        }
        break;
      }
      case Outcome::kCopyFails:
        expected.hand_off.status = EFI_OUT_OF_RESOURCES;
        NothingCollected(expected);
        break;
      case Outcome::kProtocolError:
        expected.hand_off.status = EFI_PROTOCOL_ERROR;
        expected.protocol_installed = false;
        expected.handled = false;
        break;
      case Outcome::kUnanswered:
        expected.hand_off.answered = false;
        NothingCollected(expected);
        break;
      case Outcome::kNameMissing: {
        size_t copy = 0;
        for (size_t i = 0; i < *index; i++) {
          const sim::ServiceCall &c = reference.calls[i];
          if (c.service == Service::kSmmAllocatePool && RoleOf(reference, c.address) == Role::kNameCopy)
            copy++;
        }
        size_t named = 0;
        for (auto &name : expected.names) {
          if (name && named++ == copy) name.reset();
        }
        Remove(expected.live, Role::kNameCopy);
        if (copy == 0) {
          expected.strings[0].second.clear();
          expected.size = static_cast<UINT16>(59 + 2 + 2);
        }
        break;
      }
      case Outcome::kMessageLost: {
        size_t lost = CallsBefore(reference, *index, Service::kReportStatusCode);
        expected.messages.erase(expected.messages.begin() + static_cast<std::ptrdiff_t>(lost));
        if (reference.calls[*index].service == Service::kSmmAllocatePool)
          Remove(expected.freed, Role::kMessageData);
        break;
      }
      case Outcome::kNoDataExtract:
        expected.strings.clear();
        expected.size = 59;
        if (EFI_ERROR(status)) {
          expected.messages.insert(
              expected.messages.begin(),
              "VokRekMsgLibSmmConstructor: Failed to located gEfiVokDataExtractSmmProtocolGuid "
              "Status = " +
                  sim::StatusName(status) + "\n");
          expected.freed.insert(Role::kMessageData);
        }
        break;
      case Outcome::kStringMissing: {
        size_t which = CallsBefore(reference, *index, Service::kAddString);
        expected.size = static_cast<UINT16>(expected.size - 2 - expected.strings[which].second.size());
        expected.strings.erase(expected.strings.begin() + static_cast<std::ptrdiff_t>(which));
        break;
      }
      case Outcome::kBlockKept: {
        Role role = RoleOf(reference, reference.calls[*index].address);
        Remove(expected.freed, role);
        expected.live.insert(role);
        break;
      }
    }
    return expected;
  }

  static void Check(const Snapshot &reference, const Snapshot &run, const Expectation &row,
                    std::optional<size_t> index, EFI_STATUS status) {
    EXPECT_EQ(run.traps, std::vector<std::string>{})
        << "a poisoned output used, or a call the driver must not make";
    ExpectSame(Expected(reference, row.outcome, index, status), run);
  }

  std::string Describe(const Expectation &row, EFI_STATUS status) {
    std::string text = std::string(row.site) + " " + row.fault;
    if (row.each_error || EFI_ERROR(status)) text += " (" + sim::StatusName(status) + ")";
    return text + " -> " + OutcomeName(row.outcome);
  }

  std::set<const Expectation *> Sweep(const SweepPlatform &setup) {
    SCOPED_TRACE(setup.name);
    std::set<const Expectation *> ran;
    const Snapshot reference = Run(setup, {});
    EXPECT_TRUE(reference.load.returned) << reference.load.stop;
    EXPECT_TRUE(reference.traps.empty());
    EXPECT_TRUE(reference.hand_off.answered);
    EXPECT_EQ(reference.protocol_installed, setup.smbios);
    if (!reference.load.returned) return ran;

    for (size_t index = 0; index < reference.calls.size(); index++) {
      const sim::ServiceCall &call = reference.calls[index];
      if (call.service == Service::kSmmLocateProtocol && call.status == EFI_NOT_FOUND) continue;
      // A copying core's own buffer, taken before the load.
      if (setup.delivery == sim::MessageDelivery::kCopied && index == 0) continue;
      std::string site = SiteName(reference, call);
      SCOPED_TRACE("call " + std::to_string(index + 1) + ": " + site + " #" + std::to_string(call.ordinal));
      bool any = false;
      for (const Expectation &row : kExpectations) {
        if (site != row.site) continue;
        any = true;
        ran.insert(&row);
        std::vector<EFI_STATUS> statuses =
            row.each_error ? AllowedErrors(call.service) : std::vector{row.status};
        for (EFI_STATUS status : statuses) {
          SCOPED_TRACE(Describe(row, status));
          Faults faults;
          faults.service = sim::ServiceFault{call.service, call.ordinal, status, row.output, 0};
          Check(reference, Run(setup, faults), row, index, status);
        }
      }
      EXPECT_TRUE(any) << "no expected outcome for " << site;
    }
    for (const Expectation &row : kExpectations) {
      if (!IsRegistrationRow(row)) continue;
      ran.insert(&row);
      std::vector<EFI_STATUS> statuses = row.each_error ? kRegistrationErrors : std::vector{row.status};
      for (EFI_STATUS status : statuses) {
        SCOPED_TRACE(Describe(row, status));
        Faults faults;
        sim::SimMmCore::RegistrationFault fault{status, row.output};
        (std::string(row.site) == "MmiHandlerRegister" ? faults.handler : faults.notify) = fault;
        Check(reference, Run(setup, faults), row, std::nullopt, status);
      }
    }
    for (const Expectation &row : kExpectations) {
      if (!IsHobRow(row)) continue;
      bool copied = setup.delivery == sim::MessageDelivery::kCopied;
      if (CopiedOnly(row) != copied) continue;
      ran.insert(&row);
      SCOPED_TRACE(Describe(row, EFI_SUCCESS));
      Faults faults;
      faults.bend = row.bend;
      Check(reference, Run(setup, faults), row, std::nullopt, EFI_SUCCESS);
    }
    return ran;
  }
};

TEST_P(StandaloneServiceSweepTest, EveryMmServiceAndHobFailsOrLiesAndEndsAsTheTableSays) {
  std::set<const Expectation *> ran;
  for (const SweepPlatform &setup : kPlatforms) {
    std::set<const Expectation *> rows = Sweep(setup);
    ran.insert(rows.begin(), rows.end());
  }
  for (const Expectation &row : kExpectations) {
    EXPECT_EQ(ran.count(&row), 1u) << "no call reached the row " << row.site << " " << row.fault;
  }
}

std::vector<std::string> StandaloneForms() {
  std::vector<std::string> forms = {"host"};
  std::error_code error;
  if (std::filesystem::is_regular_file(sim::StandaloneFirmwareImage(), error)) forms.push_back("image");
  return forms;
}

INSTANTIATE_TEST_SUITE_P(Forms, StandaloneServiceSweepTest, ::testing::ValuesIn(StandaloneForms()), FormName);

}  // namespace
}  // namespace vok::test
