// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The service sweep: every platform call that start-up and the handler make
// is made to fail in turn, once with each error status that the UEFI and PI
// specifications allow that service to return, and some are made to succeed
// and lie (a null interface, a map size that does not fit). A reference load
// without faults lists the calls; each faulted run must end as the table of
// expected outcomes below says: a stop for good with no further platform call,
// a load status, or a named degradation, and never a trap (a poisoned output
// used) or a block kept beyond what that outcome keeps.
//
// docs/platform-call-failures.md has the same table for readers.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "DriverTest.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/ServiceFaults.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

using sim::FaultOutput;
using sim::Service;
using sim::SmbiosTableBuilder;
using sim::Type4;

constexpr uint8_t kDebugSelectorIndex = 0xC0;
constexpr size_t kDescriptor = sizeof(EFI_SMRAM_DESCRIPTOR);

// The error statuses each service may return: UEFI 2.10 section 7.3
// (LocateProtocol, InstallProtocolInterface) and 7.2 (AllocatePool, FreePool),
// which the SMST's members follow; PI 1.8 volume 4 for GetSmstLocation,
// GetCapabilities and the SMM status-code protocol. AddString belongs to the
// platform's data-extract driver; its errors are the ones that driver gives.
std::vector<EFI_STATUS> AllowedErrors(Service service) {
  switch (service) {
    case Service::kBootLocateProtocol:
    case Service::kSmmLocateProtocol:
      return {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
    case Service::kGetSmstLocation:
      return {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
    case Service::kGetCapabilities:
      return {EFI_BUFFER_TOO_SMALL};
    case Service::kSmmAllocatePool:
    case Service::kSmmInstallProtocolInterface:
      return {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
    case Service::kBootFreePool:
    case Service::kSmmFreePool:
      return {EFI_INVALID_PARAMETER};
    case Service::kReportStatusCode:
      return {EFI_DEVICE_ERROR};
    case Service::kAddString:
      return {EFI_BUFFER_TOO_SMALL, EFI_BAD_BUFFER_SIZE, EFI_INVALID_PARAMETER};
  }
  return {};
}

// --- What a run left behind --------------------------------------------------

enum class Role { kDescriptorList, kProcessorTable, kNameCopy, kMessageData, kUnknown };

const char *RoleName(Role role) {
  switch (role) {
    case Role::kDescriptorList:
      return "descriptor list";
    case Role::kProcessorTable:
      return "processor table";
    case Role::kNameCopy:
      return "name copy";
    case Role::kMessageData:
      return "message data";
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
  // Field by field: the padding after Handle is whatever the copy left there.
  bool operator==(const RecordValues &other) const {
    const CPU_STATE_RECORD &a = fields;
    const CPU_STATE_RECORD &b = other.fields;
    return a.Handle == b.Handle && a.Type197Byte8 == b.Type197Byte8 && a.CurrentSpeed == b.CurrentSpeed &&
           a.Stepping == b.Stepping && a.FixedValue == b.FixedValue && a.ExternalClock == b.ExternalClock &&
           a.ProcessorNumber == b.ProcessorNumber && name == other.name;
  }
};

std::ostream &operator<<(std::ostream &out, const RecordValues &r) {
  return out << "{handle " << r.fields.Handle << ", speed " << r.fields.CurrentSpeed << ", name "
             << r.name.value_or("(null)") << "}";
}

struct Snapshot {
  sim::CallResult load;
  std::vector<sim::ServiceCall> calls;  // the load's and the handler's, in order
  std::map<const void *, Role> roles;   // every block handed out, by address
  std::multiset<Role> live;
  std::multiset<Role> freed;
  std::vector<RecordValues> records;  // empty without a table
  UINTN ranges = 0;                   // mSmramDescriptorCount
  bool protocol_installed = false;
  std::vector<std::string> messages;  // what the status-code listener received
  std::vector<std::string> traps;
  std::vector<std::string> problems;  // frees the platform did not expect
  // The handler, called once for processor 1 after a load that installed the protocol.
  bool handled = false;
  sim::CallResult handler;
  UINT16 size = 0;
  std::vector<std::pair<uint8_t, std::string>> strings;
  size_t add_string_calls = 0;
};

// --- The platforms and the table of expected outcomes --------------------------

struct SweepPlatform {
  const char *name;
  bool smbios;
  bool data_extract;
};

// A load that succeeds (no debug message is due), and one that fails for want
// of SMBIOS after two debug messages (the library's and the collector's).
const SweepPlatform kLoads = {"loads", true, true};
const SweepPlatform kFails = {"fails without SMBIOS or data-extract", false, false};

enum class Outcome {
  kStop,            // start-up stops for good at this call: no further platform call
  kUnchanged,       // everything as without the fault
  kOutOfResources,  // the load fails with EFI_OUT_OF_RESOURCES; the collector does not run
  kNoSmbios,        // the load fails with EFI_NOT_FOUND, as on a platform without SMBIOS
  kFewerRanges,     // loads, with the ranges the second GetCapabilities reported
  kMessageLost,     // one debug message does not reach the listener
  kNameMissing,     // one record has no family name
  kNoProtocol,      // loads without publishing its protocol
  kNoDataExtract,   // no string is ever added; a failed lookup is logged
  kStringMissing,   // the handler succeeds without this call's string
  kBlockKept,       // the refused free leaves its block allocated
};

const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kStop:
      return "stop for good";
    case Outcome::kUnchanged:
      return "unchanged";
    case Outcome::kOutOfResources:
      return "load fails: Out of Resources";
    case Outcome::kNoSmbios:
      return "load fails: Not Found";
    case Outcome::kFewerRanges:
      return "loads with fewer ranges";
    case Outcome::kMessageLost:
      return "message lost";
    case Outcome::kNameMissing:
      return "name missing";
    case Outcome::kNoProtocol:
      return "loads without its protocol";
    case Outcome::kNoDataExtract:
      return "strings not added";
    case Outcome::kStringMissing:
      return "string not added";
    case Outcome::kBlockKept:
      return "block kept";
  }
  return "?";
}

// Why the outcome is what it is.
constexpr const char *kRequired = "required";
constexpr const char *kSafe = "chosen: the safe outcome";

// How the call goes wrong: kEachError fails it with every status of
// AllowedErrors, otherwise it returns `status`.
constexpr bool kEachError = true;

struct Expectation {
  const char *site;   // SiteName of the call; "configuration table" for a table bent before the load
  const char *fault;  // what goes wrong, in words
  bool each_error;
  EFI_STATUS status;
  FaultOutput output;
  size_t (*size)(size_t real);         // FaultOutput::kSize: the size reported, from the real one
  void (*tables)(sim::SimPlatform &);  // configuration-table rows: the entries instead of the usual
  Outcome outcome;
  const char *why;
};

std::vector<uint8_t> TwoNamedProcessors() {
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

// A table that gives other records, to tell which of two entries was read.
std::vector<uint8_t> OtherProcessor() {
  Type4 cpu;
  cpu.handle = 0x0500;
  cpu.family = 0;
  cpu.current_speed = 1200;
  return SmbiosTableBuilder().Processor(cpu).EndOfTable().Bytes();
}

size_t Same(size_t real) {
  return real;
}
size_t Zero(size_t) {
  return 0;
}
size_t Half(size_t) {
  return kDescriptor / 2;
}
size_t OneMore(size_t real) {
  return real + kDescriptor;
}
size_t OneFewer(size_t real) {
  return real - kDescriptor;
}
size_t NotAMultipleAbove(size_t real) {
  return real + 8;
}
size_t NotAMultipleBelow(size_t real) {
  return real - 8;
}

constexpr EFI_STATUS kOk = EFI_SUCCESS;
constexpr auto kPoison = FaultOutput::kPoisoned;
constexpr auto kUntouched = FaultOutput::kUntouched;
constexpr auto kNullOut = FaultOutput::kNull;
constexpr auto kSized = FaultOutput::kSize;
constexpr auto kAsUsual = FaultOutput::kAsUsual;

// clang-format off
const Expectation kExpectations[] = {
  // site, fault, each error, status, output, size, tables, outcome, why
  {"gBS->LocateProtocol(SMM Base2)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kStop, kRequired},
  {"gBS->LocateProtocol(SMM Base2)", "succeeds with a null interface", false, kOk, kNullOut, nullptr, nullptr, Outcome::kStop, kRequired},
  {"gBS->LocateProtocol(SMM Base2)", "fails, writing the interface", kEachError, 0, kAsUsual, nullptr, nullptr, Outcome::kStop, kRequired},
  {"SmmBase2->GetSmstLocation", "fails, writing nothing", kEachError, 0, kUntouched, nullptr, nullptr, Outcome::kStop, kRequired},
  {"SmmBase2->GetSmstLocation", "succeeds with a null table", false, kOk, kNullOut, nullptr, nullptr, Outcome::kStop, kRequired},
  {"SmmBase2->GetSmstLocation", "fails, writing the table", kEachError, 0, kAsUsual, nullptr, nullptr, Outcome::kUnchanged, kRequired},
  {"gBS->LocateProtocol(SMM Access2)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kStop, kSafe},
  {"gBS->LocateProtocol(SMM Access2)", "succeeds with a null interface", false, kOk, kNullOut, nullptr, nullptr, Outcome::kStop, kSafe},
  {"gBS->LocateProtocol(SMM Access2)", "fails, writing the interface", kEachError, 0, kAsUsual, nullptr, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(size)", "fails without a size", kEachError, 0, kUntouched, nullptr, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(size)", "gives less than one descriptor", false, EFI_BUFFER_TOO_SMALL, kSized, Half, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(size)", "gives a size that is not a multiple of a descriptor", false, EFI_BUFFER_TOO_SMALL, kSized, NotAMultipleAbove, nullptr, Outcome::kUnchanged, kRequired},
  {"GetCapabilities(size)", "succeeds with a null map and the size", false, kOk, kSized, Same, nullptr, Outcome::kUnchanged, kSafe},
  {"GetCapabilities(size)", "succeeds with a null map and size 0", false, kOk, kSized, Zero, nullptr, Outcome::kStop, kSafe},
  {"gSmst->SmmAllocatePool(descriptor list)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kStop, kSafe},
  {"gSmst->SmmAllocatePool(descriptor list)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(map)", "fails, leaving the size", kEachError, 0, kUntouched, nullptr, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(map)", "fails with a larger size", kEachError, 0, kSized, OneMore, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(map)", "succeeds with a larger size than the first call", false, kOk, kSized, OneMore, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(map)", "succeeds with a smaller size than the first call", false, kOk, kSized, OneFewer, nullptr, Outcome::kFewerRanges, kRequired},
  {"GetCapabilities(map)", "succeeds with a size that is not a multiple of a descriptor", false, kOk, kSized, NotAMultipleBelow, nullptr, Outcome::kFewerRanges, kRequired},
  {"GetCapabilities(map)", "succeeds with less than one descriptor", false, kOk, kSized, Half, nullptr, Outcome::kStop, kSafe},
  {"GetCapabilities(map)", "succeeds with size 0", false, kOk, kSized, Zero, nullptr, Outcome::kStop, kSafe},
  {"gSmst->SmmLocateProtocol(data extract)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kNoDataExtract, kRequired},
  {"gSmst->SmmLocateProtocol(data extract)", "succeeds with a null interface", false, kOk, kNullOut, nullptr, nullptr, Outcome::kNoDataExtract, kRequired},
  {"gSmst->SmmLocateProtocol(data extract)", "fails, writing the interface", kEachError, 0, kAsUsual, nullptr, nullptr, Outcome::kNoDataExtract, kRequired},
  {"gSmst->SmmAllocatePool(message data)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kMessageLost, kRequired},
  {"gSmst->SmmAllocatePool(message data)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, nullptr, Outcome::kMessageLost, kRequired},
  {"gSmst->SmmLocateProtocol(status code)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kMessageLost, kRequired},
  {"gSmst->SmmLocateProtocol(status code)", "succeeds with a null interface", false, kOk, kNullOut, nullptr, nullptr, Outcome::kMessageLost, kRequired},
  {"gSmst->SmmLocateProtocol(status code)", "fails, writing the interface", kEachError, 0, kAsUsual, nullptr, nullptr, Outcome::kMessageLost, kRequired},
  {"StatusCode->ReportStatusCode", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kUnchanged, kRequired},
  {"gSmst->SmmFreePool(message data)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kBlockKept, kRequired},
  {"gSmst->SmmAllocatePool(processor table)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kOutOfResources, kRequired},
  {"gSmst->SmmAllocatePool(processor table)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, nullptr, Outcome::kOutOfResources, kRequired},
  {"gSmst->SmmAllocatePool(name copy)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kNameMissing, kRequired},
  {"gSmst->SmmAllocatePool(name copy)", "succeeds with a null buffer", false, kOk, kNullOut, nullptr, nullptr, Outcome::kNameMissing, kRequired},
  {"gSmst->SmmInstallProtocolInterface", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kNoProtocol, kRequired},
  {"gSmst->SmmFreePool(descriptor list)", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kBlockKept, kRequired},
  {"DataExtract->AddString", "fails", kEachError, 0, kPoison, nullptr, nullptr, Outcome::kStringMissing, kRequired},
  // The configuration-table lookup reads the system table; its only error is
  // a GUID it does not find, and it lies when the platform's entries do.
  {"configuration table", "holds neither SMBIOS GUID", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &) {}, Outcome::kNoSmbios, kRequired},
  {"configuration table", "holds an SMBIOS 3.0 entry with a null table pointer and no 2.x entry", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &p) { p.AddConfigurationEntry(gEfiSmbios3TableGuid, nullptr); }, Outcome::kNoSmbios, kRequired},
  {"configuration table", "holds an SMBIOS 3.0 entry with a null table pointer and a 2.x entry", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &p) { p.AddConfigurationEntry(gEfiSmbios3TableGuid, nullptr); p.PlaceSmbios2(TwoNamedProcessors()); },
   Outcome::kUnchanged, kRequired},
  {"configuration table", "holds only an SMBIOS 2.x entry with a null table pointer", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &p) { p.AddConfigurationEntry(gEfiSmbiosTableGuid, nullptr); }, Outcome::kNoSmbios, kSafe},
  {"configuration table", "holds the SMBIOS 3.0 GUID twice: the first entry is read", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &p) { p.PlaceSmbios3(TwoNamedProcessors()); p.PlaceSmbios3(OtherProcessor()); }, Outcome::kUnchanged, kRequired},
  {"configuration table", "holds the SMBIOS 3.0 GUID twice, the first with a null table pointer", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &p) { p.AddConfigurationEntry(gEfiSmbios3TableGuid, nullptr); p.PlaceSmbios3(TwoNamedProcessors()); },
   Outcome::kNoSmbios, kRequired},
  {"configuration table", "holds the SMBIOS 2.x GUID twice: the first entry is read", false, kOk, kPoison, nullptr,
   [](sim::SimPlatform &p) { p.PlaceSmbios2(TwoNamedProcessors()); p.PlaceSmbios2(OtherProcessor()); }, Outcome::kUnchanged, kRequired},
};
// clang-format on

std::string GuidLabel(const std::optional<EFI_GUID> &guid) {
  if (!guid) return "?";
  if (*guid == gEfiSmmBase2ProtocolGuid) return "SMM Base2";
  if (*guid == gEfiSmmAccess2ProtocolGuid) return "SMM Access2";
  if (*guid == gEfiVokDataExtractSmmProtocolGuid) return "data extract";
  if (*guid == gEfiSmmStatusCodeProtocolGuid) return "status code";
  if (*guid == gEfiVokCpuStateInfoSmmProtocolGuid) return "CPU data";
  return sim::GuidToString(*guid);
}

Role RoleOf(const Snapshot &run, const void *address) {
  auto found = run.roles.find(address);
  return found != run.roles.end() ? found->second : Role::kUnknown;
}

// The call site, as the table names it.
std::string SiteName(const Snapshot &run, const sim::ServiceCall &call) {
  switch (call.service) {
    case Service::kBootLocateProtocol:
    case Service::kSmmLocateProtocol:
      return std::string(sim::ServiceName(call.service)) + "(" + GuidLabel(call.guid) + ")";
    case Service::kGetCapabilities:
      return call.address == nullptr ? "GetCapabilities(size)" : "GetCapabilities(map)";
    case Service::kSmmAllocatePool:
    case Service::kSmmFreePool:
      return std::string(sim::ServiceName(call.service)) + "(" + RoleName(RoleOf(run, call.address)) + ")";
    default:
      return sim::ServiceName(call.service);
  }
}

std::string Describe(const Expectation &row, EFI_STATUS status) {
  std::string text = std::string(row.site) + " " + row.fault;
  if (row.each_error || EFI_ERROR(status)) text += " (" + sim::StatusName(status) + ")";
  return text + " -> " + OutcomeName(row.outcome) + " (" + row.why + ")";
}

class ServiceSweepTest : public DriverTest {
 protected:
  // One load on a platform of its own, then the handler once when the load
  // published the protocol.
  Snapshot Run(const SweepPlatform &setup, const std::optional<sim::ServiceFault> &fault,
               void (*tables)(sim::SimPlatform &) = nullptr) {
    sim::SimPlatform platform;
    // Two ranges, so that a second GetCapabilities can report fewer than the first.
    auto [base, size] = platform.SmramArena();
    platform.smram_map = {{base, base, size / 2, 0x1A}, {base + size / 2, base + size / 2, size / 2, 0x1A}};
    sim::DataExtractProtocol extract;
    sim::StatusCodeProtocol status_code(platform);
    if (tables != nullptr) {
      tables(platform);
    } else if (setup.smbios) {
      platform.PlaceSmbios3(TwoNamedProcessors());
    }
    if (setup.data_extract) extract.InstallOn(platform);
    platform.Cmos().bytes[kDebugSelectorIndex] = 1;  // DEBUG_ERROR messages
    if (fault) platform.Faults().Add(*fault);

    std::string error;
    std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(GetParam(), &error);
    Snapshot run;
    if (driver == nullptr) {
      ADD_FAILURE() << error;
      return run;
    }
    run.load = platform.Load(*driver);
    auto global = [&](const char *name) { return driver->Symbol(name); };
    const void *descriptors = *static_cast<EFI_SMRAM_DESCRIPTOR **>(global("mSmramDescriptors"));
    const CPU_STATE_RECORD *records = RecordsOf(*driver);
    run.ranges = *static_cast<UINTN *>(global("mSmramDescriptorCount"));
    run.protocol_installed = platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;

    if (run.load.returned && run.load.status == EFI_SUCCESS && run.protocol_installed) {
      platform.TrapNonSmmServices();
      auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
          platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
      UINT8 record[256] = {0, 1};  // byte 1: processor 1
      run.handled = true;
      run.handler =
          platform.Guarded([&] { return protocol->GetCpuSnmpVariableData(protocol, record, &run.size); });
      run.strings = sim::DecodeRecordStrings(record, run.size);
      run.add_string_calls = extract.calls.size();
    }

    run.calls = platform.Faults().Calls();
    run.traps = platform.Traps();
    for (const sim::DebugMessage &message : status_code.DebugMessages()) run.messages.push_back(message.text);
    std::set<const void *> refused;
    for (const sim::ServiceCall &call : run.calls) {
      if (call.service == Service::kSmmFreePool && EFI_ERROR(call.status)) refused.insert(call.address);
    }
    for (const sim::PoolBlock &block : platform.PoolBlocks()) {
      Role role = Role::kUnknown;
      if (block.freed || refused.count(block.address) != 0) {
        // Handed back, or offered back: the descriptor list of a failed load
        // (always the first block) or the data of a message.
        role = block.sequence == 1 ? Role::kDescriptorList : Role::kMessageData;
      } else if (block.address == descriptors) {
        role = Role::kDescriptorList;
      } else if (records != nullptr && block.address == records) {
        role = Role::kProcessorTable;
      } else if (records != nullptr &&
                 (block.address == records[0].FamilyName || block.address == records[1].FamilyName)) {
        role = Role::kNameCopy;
      }
      run.roles[block.address] = role;
      (block.freed ? run.freed : run.live).insert(role);
    }
    for (const sim::FreeRecord &free : platform.Frees()) {
      if (free.service != sim::FreeService::kSmmFreePool || !free.known_block) {
        run.problems.push_back("a free of a buffer that is not a live SMM pool block");
      }
    }
    if (records != nullptr) {
      for (int i = 0; i < VOK_CPU_STATE_RECORD_COUNT; i++) {
        RecordValues values;
        values.fields = records[i];
        values.fields.FamilyName = nullptr;
        if (records[i].FamilyName != nullptr) values.name = records[i].FamilyName;
        run.records.push_back(values);
      }
    }
    return run;
  }

  static void ExpectSame(const Snapshot &expected, const Snapshot &run) {
    ASSERT_TRUE(run.load.returned) << run.load.stop;
    EXPECT_EQ(sim::StatusName(run.load.status), sim::StatusName(expected.load.status));
    EXPECT_EQ(run.live, expected.live) << "blocks kept";
    EXPECT_EQ(run.freed, expected.freed) << "blocks given back";
    EXPECT_EQ(run.records, expected.records);
    EXPECT_EQ(run.ranges, expected.ranges);
    EXPECT_EQ(run.protocol_installed, expected.protocol_installed);
    EXPECT_EQ(run.messages, expected.messages);
    EXPECT_EQ(run.handled, expected.handled);
    if (run.handled && expected.handled) {
      ASSERT_TRUE(run.handler.returned) << run.handler.stop;
      EXPECT_EQ(run.handler.status, EFI_SUCCESS);
      EXPECT_EQ(run.size, expected.size);
      EXPECT_EQ(run.strings, expected.strings);
      EXPECT_EQ(run.add_string_calls, expected.add_string_calls);
    }
  }

  // How many calls of `service` the reference made before its call `index`.
  static size_t CallsBefore(const Snapshot &reference, size_t index, Service service) {
    return static_cast<size_t>(
        std::count_if(reference.calls.begin(), reference.calls.begin() + index,
                      [&](const sim::ServiceCall &c) { return c.service == service; }));
  }

  static void Remove(std::multiset<Role> &roles, Role role) {
    auto found = roles.find(role);
    ASSERT_NE(found, roles.end()) << "no " << role;
    roles.erase(found);
  }

  // The reference changed as the outcome says; index is the faulted call in
  // the reference (none for a bent configuration table).
  static Snapshot Expected(const Snapshot &reference, Outcome outcome, std::optional<size_t> index,
                           EFI_STATUS status) {
    Snapshot expected = reference;
    auto failed_load = [&](EFI_STATUS load_status) {
      expected.load.status = load_status;
      expected.ranges = 0;
      expected.protocol_installed = false;
      expected.handled = false;
      expected.live.clear();
      expected.freed = {Role::kDescriptorList};
    };
    switch (outcome) {
      case Outcome::kStop:
      case Outcome::kUnchanged:
        break;
      case Outcome::kOutOfResources: {
        failed_load(EFI_OUT_OF_RESOURCES);
        // The messages before the table was asked for, and their data.
        size_t before = CallsBefore(reference, *index, Service::kReportStatusCode);
        expected.messages.resize(before);
        for (size_t i = 0; i < CallsBefore(reference, *index, Service::kSmmFreePool); i++) {
          expected.freed.insert(Role::kMessageData);
        }
        expected.records.clear();
        break;
      }
      case Outcome::kNoSmbios:
        failed_load(EFI_NOT_FOUND);
        expected.live = {Role::kProcessorTable};
        expected.freed.insert(Role::kMessageData);
        expected.records.assign(VOK_CPU_STATE_RECORD_COUNT, RecordValues{});
        expected.messages.push_back("FillSnmpVariableData: Get System Configuration table returns Not Found");
        break;
      case Outcome::kFewerRanges:
        // One range fewer while loaded; a failed load gives the list back either way.
        if (reference.ranges != 0) expected.ranges = reference.ranges - 1;
        break;
      case Outcome::kMessageLost: {
        size_t lost = CallsBefore(reference, *index, Service::kReportStatusCode);
        expected.messages.erase(expected.messages.begin() + static_cast<ptrdiff_t>(lost));
        // Without its data the message was never built.
        if (reference.calls[*index].service == Service::kSmmAllocatePool) {
          Remove(expected.freed, Role::kMessageData);
        }
        break;
      }
      case Outcome::kNameMissing: {
        size_t copy = 0;
        for (size_t i = 0; i < *index; i++) {
          const sim::ServiceCall &c = reference.calls[i];
          if (c.service == Service::kSmmAllocatePool && RoleOf(reference, c.address) == Role::kNameCopy)
            copy++;
        }
        size_t named = 0;
        for (RecordValues &record : expected.records) {
          if (record.name && named++ == copy) record.name.reset();
        }
        Remove(expected.live, Role::kNameCopy);
        if (copy == 0) expected.strings[0].second.clear();  // the handler reads processor 1
        if (copy == 0) expected.size = static_cast<UINT16>(59 + 2 + 2);
        break;
      }
      case Outcome::kNoProtocol:
        expected.protocol_installed = false;
        expected.handled = false;
        break;
      case Outcome::kNoDataExtract:
        expected.strings.clear();
        expected.size = 59;
        expected.add_string_calls = 0;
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
        expected.strings.erase(expected.strings.begin() + static_cast<ptrdiff_t>(which));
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
        << "a call the driver must not make, or a poisoned output used";
    EXPECT_EQ(run.problems, std::vector<std::string>{});
    if (row.outcome == Outcome::kStop) {
      EXPECT_FALSE(run.load.returned) << "loaded with " << sim::StatusName(run.load.status);
      EXPECT_EQ(run.load.stop, "CpuDeadLoop");
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ(run.calls.size(), *index + 1)
          << "platform calls after the one that stopped start-up, first "
          << (run.calls.size() > *index + 1 ? sim::ServiceName(run.calls[*index + 1].service) : "none");
      for (Role role : run.live) EXPECT_EQ(role, Role::kDescriptorList) << "a block kept after the stop";
      EXPECT_FALSE(run.protocol_installed);
      EXPECT_TRUE(run.messages.empty());
      return;
    }
    ExpectSame(Expected(reference, row.outcome, index, status), run);
  }

  // Runs every row that applies to a call of the reference, and returns the rows that ran.
  std::set<const Expectation *> Sweep(const SweepPlatform &setup) {
    SCOPED_TRACE(setup.name);
    std::set<const Expectation *> ran;
    const Snapshot reference = Run(setup, std::nullopt);
    EXPECT_TRUE(reference.load.returned) << reference.load.stop;
    EXPECT_TRUE(reference.traps.empty());
    EXPECT_TRUE(reference.problems.empty());
    if (!reference.load.returned) return ran;
    // A failed load gives its ranges back.
    EXPECT_EQ(reference.ranges, reference.load.status == EFI_SUCCESS ? 2u : 0u);

    for (size_t index = 0; index < reference.calls.size(); index++) {
      const sim::ServiceCall &call = reference.calls[index];
      // A protocol this platform does not have: its lookup fails already, and
      // its failures are swept where it is present.
      if ((call.service == Service::kSmmLocateProtocol || call.service == Service::kBootLocateProtocol) &&
          call.status == EFI_NOT_FOUND) {
        continue;
      }
      std::string site = SiteName(reference, call);
      SCOPED_TRACE("call " + std::to_string(index + 1) + ": " + site + " #" + std::to_string(call.ordinal));
      size_t real = 2 * kDescriptor;
      bool any = false;
      for (const Expectation &row : kExpectations) {
        if (site != row.site) continue;
        any = true;
        ran.insert(&row);
        std::vector<EFI_STATUS> statuses =
            row.each_error ? AllowedErrors(call.service) : std::vector{row.status};
        for (EFI_STATUS status : statuses) {
          SCOPED_TRACE(Describe(row, status));
          sim::ServiceFault fault{call.service, call.ordinal, status, row.output,
                                  row.size != nullptr ? row.size(real) : 0};
          Check(reference, Run(setup, fault), row, index, status);
        }
      }
      EXPECT_TRUE(any) << "no expected outcome for " << site;
    }
    return ran;
  }
};

TEST_P(ServiceSweepTest, EveryPlatformCallFailsOrLiesAndEndsAsTheTableSays) {
  std::set<const Expectation *> ran = Sweep(kLoads);
  std::set<const Expectation *> ran_failing = Sweep(kFails);
  ran.insert(ran_failing.begin(), ran_failing.end());

  // The configuration table, bent before the load.
  const Snapshot reference = Run(kLoads, std::nullopt);
  for (const Expectation &row : kExpectations) {
    if (row.tables == nullptr) continue;
    SCOPED_TRACE(Describe(row, EFI_SUCCESS));
    ran.insert(&row);
    Check(reference, Run(kLoads, std::nullopt, row.tables), row, std::nullopt, EFI_SUCCESS);
  }

  for (const Expectation &row : kExpectations) {
    EXPECT_EQ(ran.count(&row), 1u) << "no call reached the row " << row.site << " " << row.fault;
  }
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(ServiceSweepTest);
}  // namespace vok::test
