// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The driver under a real SMM core: each scenario boots QEMU (q35 with SMM,
// TCG) with Debian's firmware, the driver and the probe drivers, and compares
// what the probes saw with a run of the simulated platform on the very SMBIOS
// bytes that the firmware published, and checks what the run reads from
// outside the guest. Skips only when QEMU cannot start a machine with SMM
// here (and a test that needs the shared samples when they are missing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "Tests/Support/SharedSamples.h"
#include "Probes/ProbeProtocol.h"
#include "QemuTestSupport.h"
#include "Runner/FirmwareRun.h"

extern "C" {
#include <Guid/SmBios.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::qemu {
namespace {

using test::Cpu;
using test::Structure;

constexpr uint64_t kInvalidParameter = 0x8000000000000002ULL;
constexpr uint64_t kNotFound = 0x800000000000000EULL;

// --- The simulated run, shaped like a firmware result ------------------------

struct SimStatusCode {
  EFI_SMM_STATUS_CODE_PROTOCOL protocol{};  // first, so that This leads back here
  std::vector<DebugMessage> messages;

  static EFI_STATUS EFIAPI Report(CONST EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type,
                                  EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                  EFI_STATUS_CODE_DATA *Data) {
    auto *self = reinterpret_cast<SimStatusCode *>(const_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(This));
    DebugMessage m;
    m.type = Type;
    m.value = Value;
    m.instance = Instance;
    if (CallerId != nullptr)
      m.caller.assign(reinterpret_cast<const uint8_t *>(CallerId),
                      reinterpret_cast<const uint8_t *>(CallerId) + 16);
    if (Data != nullptr) {
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(Data);
      m.data.assign(bytes, bytes + Data->HeaderSize + Data->Size);
      DecodeDebugMessage(m);
      for (int slot : StringSlots(m.format)) {
        if (slot < 12 && m.slots[slot] != 0) m.strings[slot] = reinterpret_cast<const char *>(m.slots[slot]);
      }
    }
    self->messages.push_back(m);
    return EFI_SUCCESS;
  }
  SimStatusCode() { protocol.ReportStatusCode = Report; }
};

struct ProbeCallCase {
  const char *name;
  uint8_t number;
  bool null_buffer;
  bool null_size;
};
// The post-probe's calls, in its order.
const ProbeCallCase kCalls[] = {{"processor1", 1, false, false}, {"processor2", 2, false, false},
                                {"number0", 0, false, false},    {"number3", 3, false, false},
                                {"null-size", 1, false, true},   {"null-buffer", 1, true, false}};

struct SimTables {
  std::vector<SmbiosDump> dumps;  // placed as the firmware published them
  bool hide3 = false;
  bool hide2 = false;
};

// The job on the simulated platform with the driver form of that name ("host"
// or "image": the same PE32+ file that the firmware loads).
FirmwareResult SimulatedRun(const FirmwareJob &job, const SimTables &tables,
                            const std::string &form = "host") {
  FirmwareResult out;
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(form, &error);
  if (driver == nullptr) {
    out.error = error;
    return out;
  }
  sim::SimPlatform platform;
  for (const SmbiosDump &d : tables.dumps) {
    if (d.version == 3 && !tables.hide3) {
      uint32_t maximum = static_cast<uint32_t>(d.entry[0x0C] | d.entry[0x0D] << 8 | d.entry[0x0E] << 16 |
                                               static_cast<uint32_t>(d.entry[0x0F]) << 24);
      platform.PlaceSmbios3(d.table, maximum);
    }
    if (d.version == 2 && !tables.hide2) platform.PlaceSmbios2(d.table);
  }
  uint8_t data_byte = job.debug_selector.value_or(0xFF);
  std::memset(platform.Cmos().bytes, data_byte, sizeof platform.Cmos().bytes);
  platform.Cmos().index = job.index_readback;
  sim::DataExtractProtocol data_extract;
  data_extract.capacity = job.capacity;
  if (job.data_extract) data_extract.InstallOn(platform);
  SimStatusCode status_code;
  if (job.status_code) platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, &status_code.protocol);

  sim::CallResult load = platform.Load(*driver);
  out.ran = load.returned;
  out.driver_dispatched = true;
  if (load.returned) out.load_status = load.status;
  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  out.protocol_found = protocol != nullptr;
  for (const ProbeCallCase &probe_call : kCalls) {
    if (protocol == nullptr) break;
    // The SMI caller's records start with the probes' pattern, the
    // post-probe's and smm-run's zero-filled.
    std::vector<uint8_t> record(256, 0);
    if (job.calls == CallPath::kSmi && !job.zero_record) {
      for (size_t i = 0; i < record.size(); i++) record[i] = VOK_PROBE_PATTERN(i);
    }
    record[1] = probe_call.number;
    size_t first_message = status_code.messages.size();
    std::vector<uint8_t> before = record;
    UINT16 size = 0;
    size_t first_add = data_extract.calls.size();
    sim::CallResult call = platform.Guarded([&] {
      return protocol->GetCpuSnmpVariableData(protocol, probe_call.null_buffer ? nullptr : record.data(),
                                              probe_call.null_size ? nullptr : &size);
    });
    ProtocolCall c;
    c.name = probe_call.name;
    c.number = probe_call.number;
    c.status = call.returned ? call.status : ~0ULL;
    c.size = size;
    for (size_t i = 0; i < record.size(); i++) c.changed += record[i] != before[i];
    c.buffer = reinterpret_cast<uint64_t>(record.data());
    c.size_pointer = reinterpret_cast<uint64_t>(&size);
    c.record = record;
    c.messages = static_cast<uint32_t>(status_code.messages.size() - first_message);
    for (size_t i = first_add; i < data_extract.calls.size(); i++) {
      const sim::AddStringCall &a = data_extract.calls[i];
      AddStringCall r;
      r.this_is_instance = a.self == data_extract.Interface();
      r.arg2 = a.arg2;
      r.arg3 = a.arg3;
      r.code = a.code;
      r.size_pointer = reinterpret_cast<uint64_t>(a.size);
      if (a.size != nullptr) r.size_on_entry = a.size_on_entry;
      if (a.string != nullptr) r.string = a.text;
      r.buffer = reinterpret_cast<uint64_t>(a.buffer);
      r.status = a.status;
      c.adds.push_back(r);
    }
    out.calls.push_back(c);
  }
  out.messages = status_code.messages;
  for (const sim::PortAccess &a : platform.Cmos().trace) {
    if (a.write && a.port == sim::CmosDevice::kIndexPort) out.index_writes.push_back(a.value);
  }
  return out;
}

// --- Comparing --------------------------------------------------------------------

// The requests the SMI caller sent in the phases before the named one.
uint32_t RequestsBefore(const FirmwareResult &fw, const std::string &phase) {
  uint32_t sent = 0;
  for (const SmiPhase &p : fw.phases) {
    if (p.name == phase) break;
    sent += p.sent;
  }
  return sent;
}

void ExpectSameCalls(const FirmwareResult &fw, const FirmwareResult &sim, bool compare_records = true) {
  ASSERT_EQ(fw.calls.size(), sim.calls.size());
  for (size_t i = 0; i < fw.calls.size(); i++) {
    const ProtocolCall &f = fw.calls[i];
    const ProtocolCall &s = sim.calls[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.name, s.name);
    if (fw.path == CallPath::kSmi) {
      EXPECT_TRUE(f.locked) << "answered before SMM was locked";
      EXPECT_EQ(f.sequence, i + 1 + RequestsBefore(fw, "locked")) << "each request is an SMI of its own";
      EXPECT_EQ(f.messages, s.messages);
    }
    EXPECT_EQ(f.status, s.status);
    EXPECT_EQ(f.size, s.size);
    EXPECT_EQ(f.changed, s.changed);
    if (compare_records) EXPECT_EQ(f.record, s.record);
    ASSERT_EQ(f.adds.size(), s.adds.size());
    for (size_t k = 0; k < f.adds.size(); k++) {
      const AddStringCall &fa = f.adds[k];
      const AddStringCall &sa = s.adds[k];
      EXPECT_EQ(fa.this_is_instance, sa.this_is_instance);
      EXPECT_EQ(fa.arg2, sa.arg2);
      EXPECT_EQ(fa.arg3, sa.arg3);
      EXPECT_EQ(fa.code, sa.code);
      EXPECT_EQ(fa.size_on_entry, sa.size_on_entry);
      EXPECT_EQ(fa.string, sa.string);
      EXPECT_EQ(fa.status, sa.status);
      // The record and the size are the caller's own.
      EXPECT_EQ(fa.buffer == f.buffer, sa.buffer == s.buffer);
      EXPECT_EQ(fa.size_pointer == f.size_pointer, sa.size_pointer == s.size_pointer);
    }
  }
}

void ExpectSameOutcome(const FirmwareResult &fw, const FirmwareResult &sim, const FirmwareJob &job) {
  ASSERT_TRUE(fw.ran) << fw.error << "\n" << fw.log;
  ASSERT_TRUE(sim.ran);
  EXPECT_TRUE(fw.driver_dispatched);
  EXPECT_EQ(fw.load_status, sim.load_status);
  EXPECT_EQ(fw.protocol_found, sim.protocol_found);
  ExpectSameCalls(fw, sim);
  ASSERT_EQ(fw.messages.size(), sim.messages.size());
  for (size_t i = 0; i < fw.messages.size(); i++) {
    EXPECT_EQ(fw.messages[i].type, sim.messages[i].type);
    EXPECT_EQ(fw.messages[i].value, sim.messages[i].value);
    EXPECT_EQ(fw.messages[i].instance, sim.messages[i].instance);
    EXPECT_EQ(fw.messages[i].caller, sim.messages[i].caller);
    EXPECT_EQ(fw.messages[i].level, sim.messages[i].level);
    EXPECT_EQ(fw.messages[i].format, sim.messages[i].format);
    EXPECT_EQ(RenderMessage(fw.messages[i]), RenderMessage(sim.messages[i]));
  }
  EXPECT_EQ(fw.index_writes, sim.index_writes);
  if (fw.path == CallPath::kSmi && fw.protocol_found) {
    EXPECT_TRUE(fw.end_of_dxe_seen);
    EXPECT_TRUE(fw.locked_before_first_request);
    // The repeated calls, alternating between processors 1 and 2, gave the
    // first answers, messages included.
    ASSERT_TRUE(fw.repeat.reported);
    ASSERT_GE(sim.calls.size(), 2u);
    EXPECT_EQ(fw.repeat.calls, job.repeats);
    // What the guest counted against what QEMU counted: one SMI per request
    // in each phase, and the handler's last number is the number of requests.
    uint32_t sent = 0;
    for (const SmiPhase &phase : fw.phases) {
      SCOPED_TRACE(phase.name);
      EXPECT_EQ(phase.qemu_smis, phase.sent);
      sent += phase.sent;
    }
    ASSERT_FALSE(fw.phases.empty());
    EXPECT_EQ(fw.phases.back().last_seq, sent);
    // QEMU's count of the locked phase against the job, not against the
    // caller's own count: the six first calls and the job's repeats.
    for (const SmiPhase &phase : fw.phases) {
      if (phase.name == "locked") EXPECT_EQ(phase.qemu_smis, 6 + job.repeats);
    }
    // The chipset's lock, read by the caller: SMRAM closed, D_LCK set, TSEG
    // enabled, and its first bytes read from outside SMM are not SMM's; the
    // exact register values a locked q35 gives, and the caller's writes from
    // outside SMM (D_OPEN, TSEG moved) changed neither register.
    EXPECT_EQ(fw.chipset.smram, 0x1Au);
    EXPECT_EQ(fw.chipset.esmramc & 0x39u, 0x39u);
    EXPECT_TRUE(fw.chipset.lock_tested);
    EXPECT_EQ(fw.chipset.smram_after, fw.chipset.smram);
    EXPECT_EQ(fw.chipset.esmramc_after, fw.chipset.esmramc);
    EXPECT_EQ(fw.chipset.outside_open, std::vector<uint8_t>(16, 0xFF));
    EXPECT_EQ(fw.chipset.outside_moved, std::vector<uint8_t>(16, 0xFF));
    EXPECT_TRUE(fw.chipset.reported);
    EXPECT_TRUE(fw.chipset.locked);
    EXPECT_FALSE(fw.chipset.open);
    EXPECT_TRUE(fw.chipset.tseg_enabled);
    EXPECT_EQ(fw.chipset.outside, std::vector<uint8_t>(16, 0xFF));
    EXPECT_EQ(fw.chipset.inside.size(), 16u);
    EXPECT_NE(fw.chipset.inside, fw.chipset.outside);
    // One request came before ready-to-lock.
    EXPECT_EQ(fw.before_lock_locked, false);
    // After ExitBootServices and after SetVirtualAddressMap the same answers.
    std::vector<std::string> phases;
    for (const SmiPhase &phase : fw.phases) phases.push_back(phase.name);
    EXPECT_EQ(phases, (std::vector<std::string>{"before-lock", "locked", "after-exit-boot-services",
                                                "after-virtual-address-map"}));
    ASSERT_EQ(fw.runtime.size(), 2u);
    for (const FirmwareResult::RuntimeCalls &c : fw.runtime) {
      SCOPED_TRACE(c.phase);
      EXPECT_EQ(c.calls, 2u);
      EXPECT_EQ(c.mismatches, 0u);
      EXPECT_EQ(c.outside, 0u);
    }
    EXPECT_EQ(fw.repeat.mismatches, 0u);
    EXPECT_EQ(fw.repeat.unlocked, 0u);
    // Half of them on records filled with the inverse of the pattern, and no
    // byte changed outside the driver's part in any of them.
    EXPECT_EQ(fw.repeat.inverse, fw.repeat.calls / 2);
    EXPECT_EQ(fw.repeat.outside_calls, 0u)
        << "first: call " << fw.repeat.first_outside << ", byte " << fw.repeat.outside_byte;
    for (const ProtocolCall &c : fw.calls) EXPECT_EQ(c.outside, 0u) << c.name;
    EXPECT_EQ(fw.repeat.messages, fw.repeat.calls / 2 * (sim.calls[0].messages + sim.calls[1].messages));
  }
}

class FirmwareTest : public test::QemuTest {
 protected:
  // Boots the job, runs the simulated platform on what the firmware
  // published, and checks that both saw the same.
  FirmwareResult RunBoth(const FirmwareJob &job, const FirmwareSetup &setup = DefaultSetup()) {
    FirmwareResult fw = RunFirmware(setup, job);
    EXPECT_TRUE(fw.ran) << fw.error << "\n" << fw.log;
    EXPECT_FALSE(fw.smbios.empty()) << "the firmware published no SMBIOS entry point";
    // Every exception vector was hooked before the driver was loaded.
    EXPECT_EQ(fw.exception_vectors_hooked, 19u);
    size_t hooked = fw.log.find("VOK hooked what=exceptions"), loaded = fw.log.find("VOK image ");
    EXPECT_NE(hooked, std::string::npos);
    EXPECT_NE(loaded, std::string::npos);
    EXPECT_LT(hooked, loaded);
    for (const std::string &form : sim::AvailableDriverForms()) {
      SCOPED_TRACE("simulated platform with the " + form + " form of the driver");
      FirmwareResult sim = SimulatedRun(job, {fw.smbios, job.hide_smbios3, job.hide_smbios2}, form);
      EXPECT_TRUE(sim.error.empty()) << sim.error;
      ExpectSameOutcome(fw, sim, job);
    }
    if (fw.path == CallPath::kSmi && !job.zero_record) {
      // Every byte outside 35..58 and the strings after them still holds the
      // pattern the record started with.
      for (const ProtocolCall &c : fw.calls) {
        for (size_t i = 0; i < c.record.size(); i++) {
          bool written = c.status == 0 && i >= 35 && i < c.size;
          if (i != 1 && !written) EXPECT_EQ(c.record[i], VOK_PROBE_PATTERN(i)) << c.name << " byte " << i;
        }
      }
    }
    RecordProperty("boot_seconds", std::to_string(fw.boot_seconds));
    return fw;
  }
};

uint32_t Value(const std::vector<uint8_t> &record, size_t at) {
  return record[at] | record[at + 1] << 8 | record[at + 2] << 16 |
         static_cast<uint32_t>(record[at + 3]) << 24;
}

TEST_F(FirmwareTest, TwoSocketsWithType197BeforeAndAfterItsType4) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.structures = {
      Structure(
          [](auto &b) { b.Type197(0x0C51, 0x0401, 0x77, 9); }),  // before the Type 4 it names: no effect
      Structure([](auto &b) { b.Processor(Cpu(0x0400, 2600, 0x00050654)); }),
      Structure([](auto &b) { b.Type197(0x0C50, 0x0400, 0x5A, 7); }),  // after its Type 4
      Structure([](auto &b) { b.Processor(Cpu(0x0401, 2200, 0x00050657)); }),
  };
  FirmwareResult fw = RunBoth(job);
  ASSERT_EQ(fw.calls.size(), 6u);
  const std::vector<uint8_t> &p1 = fw.calls[0].record;
  const std::vector<uint8_t> &p2 = fw.calls[1].record;
  EXPECT_EQ(fw.load_status, 0u);
  EXPECT_EQ(Value(p1, 35), 0x5Au);  // byte 8 of the type 197 after it
  EXPECT_EQ(Value(p1, 39), 2600u);
  EXPECT_EQ(Value(p1, 43), 4u);  // stepping
  EXPECT_EQ(Value(p1, 55), 7u);  // byte 9 of that type 197
  EXPECT_EQ(Value(p2, 35), 0u);  // the one before it did nothing
  EXPECT_EQ(Value(p2, 39), 2200u);
  EXPECT_EQ(Value(p2, 55), 2u);
}

TEST_F(FirmwareTest, HiddenSmbiosFailsTheLoadAndPublishesNoProtocol) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.hide_smbios3 = true;
  job.hide_smbios2 = true;
  FirmwareResult fw = RunBoth(job);
  EXPECT_EQ(fw.load_status, kNotFound);
  EXPECT_FALSE(fw.protocol_found);
  EXPECT_TRUE(fw.calls.empty());
}

TEST_F(FirmwareTest, DataExtractReceivesItsSevenArguments) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.entry_point_bits = 64;
  FirmwareResult fw = RunBoth(job);
  ASSERT_GE(fw.calls.size(), 2u);
  for (int i = 0; i < 2; i++) {
    const ProtocolCall &c = fw.calls[i];
    ASSERT_EQ(c.adds.size(), 2u);
    EXPECT_TRUE(c.adds[0].this_is_instance);
    EXPECT_EQ(c.adds[0].arg2, 5u);
    EXPECT_EQ(c.adds[0].arg3, 3u);
    EXPECT_EQ(c.adds[0].code, 18u);
    EXPECT_EQ(c.adds[1].code, 19u);
    EXPECT_EQ(c.adds[0].size_on_entry, 59);
    EXPECT_EQ(c.adds[1].string, "");
    EXPECT_EQ(c.adds[0].buffer, c.buffer);
    EXPECT_EQ(c.adds[0].size_pointer, c.size_pointer);
  }
  // QEMU's own processor structures: family "Other".
  EXPECT_EQ(fw.calls[0].adds[0].string, "Other");
}

TEST_F(FirmwareTest, SelectorOneWithoutDataExtractOrSmbiosReportsBothMessages) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.index_readback = 0x2B;
  job.data_extract = false;
  job.hide_smbios3 = true;
  job.hide_smbios2 = true;
  FirmwareResult fw = RunBoth(job);
  ASSERT_EQ(fw.messages.size(), 2u) << fw.log;
  EXPECT_EQ(RenderMessage(fw.messages[0]).rfind("VokRekMsgLibSmmConstructor: ", 0), 0u)
      << RenderMessage(fw.messages[0]);
  EXPECT_EQ(RenderMessage(fw.messages[1]),
            "FillSnmpVariableData: Get System Configuration table returns Not Found");
  for (const DebugMessage &m : fw.messages) {
    EXPECT_EQ(m.type, 3u);  // EFI_DEBUG_CODE
    EXPECT_EQ(m.value, 0x03050000u);
    EXPECT_EQ(m.level, 0x80000000u);
  }
  // The selector is read once, at index 0xC0, and the index is put back.
  EXPECT_EQ(fw.index_writes, (std::vector<uint8_t>{0xC0, 0x2B}));
}

// On both paths: from SMIs after SMM is locked, and from the post-probe's entry.
class CallPathTest : public FirmwareTest, public ::testing::WithParamInterface<CallPath> {};

TEST_P(CallPathTest, BadArgumentsGiveInvalidParameterAndChangeNothing) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.calls = GetParam();
  FirmwareResult fw = RunBoth(job);
  EXPECT_EQ(fw.path, GetParam());
  ASSERT_EQ(fw.calls.size(), 6u);
  for (size_t i = 2; i < 6; i++) {
    SCOPED_TRACE(fw.calls[i].name);
    EXPECT_EQ(fw.calls[i].status, kInvalidParameter);
    EXPECT_EQ(fw.calls[i].changed, 0u);
    EXPECT_EQ(fw.calls[i].size, 0u);
    EXPECT_TRUE(fw.calls[i].adds.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CallPathTest, ::testing::Values(CallPath::kSmi, CallPath::kEntry),
                         [](const auto &info) { return info.param == CallPath::kSmi ? "smi" : "entry"; });

// The negative control: an SMI handler that reads outside SMRAM must end the
// run with the fault report, named as a failure with the fault address. The
// firmware leaves the SMBIOS table (runtime memory) mapped in SMM, so the
// probe first takes the table's page out of SMM's page tables; boot-services
// memory the firmware's own protection has taken out at ready-to-lock.
struct NegativeControlCase {
  const char *name;
  bool unmap_smbios;
  bool caller_data;
};

class NegativeControlTest : public FirmwareTest, public ::testing::WithParamInterface<NegativeControlCase> {};

TEST_P(NegativeControlTest, AReadOutsideSmramEndsTheRunWithTheFault) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.touch_smbios = true;
  job.unmap_smbios = GetParam().unmap_smbios;
  job.touch_caller_data = GetParam().caller_data;
  FirmwareResult fw = RunFirmware(DefaultSetup(), job);
  EXPECT_FALSE(fw.ran);
  ASSERT_TRUE(fw.fault.has_value()) << fw.error << "\n" << fw.log;
  ASSERT_TRUE(fw.touched_address.has_value());
  EXPECT_EQ(fw.fault->vector, 14u);
  EXPECT_EQ(fw.fault->address, *fw.touched_address);
  char address[32];
  std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(*fw.touched_address));
  EXPECT_NE(fw.error.find(std::string("a fault in SMM: vector 14 at address ") + address), std::string::npos)
      << fw.error;
  EXPECT_TRUE(fw.calls.empty()) << "the fault came before the first call returned";
  // The run ends at the report (half a second after it, for the firmware's
  // own report of the fault to be heard too), not at the time limit.
  EXPECT_LT(fw.timeline.end - fw.timeline.last_report, 2.0);

  // What SMM's page tables held at that first SMI, after ready-to-lock: the
  // firmware's restriction took boot-services memory out and maps its own
  // SMRAM images code read-only and data non-executable; the SMBIOS table and
  // the communication buffer (runtime memory) stay mapped.
  EXPECT_EQ(fw.paging["caller-code"], "absent");
  EXPECT_EQ(fw.paging["caller-data"], "absent");
  // ... which were mapped at the caller's request before ready-to-lock: the
  // fault on the caller's data shows a change the lock made, not a state.
  EXPECT_EQ(fw.before_lock_locked, false);
  EXPECT_NE(fw.paging_before["caller-data"], "");
  EXPECT_NE(fw.paging_before["caller-data"], "absent");
  EXPECT_NE(fw.paging_before["caller-code"], "absent");
  EXPECT_EQ(fw.paging["handler-code"].substr(0, 3), "rox");
  EXPECT_EQ(fw.paging["handler-data"].substr(0, 3), "rw-");
  EXPECT_NE(fw.paging["smbios"], "absent");
  EXPECT_NE(fw.paging["comm"], "absent");
}

INSTANTIATE_TEST_SUITE_P(Reads, NegativeControlTest,
                         ::testing::Values(NegativeControlCase{"smbios_table_unmapped_by_the_probe", true,
                                                               false},
                                           NegativeControlCase{"boot_services_data", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two processors: every SMI brings both into SMM (the handler runs on one,
// and has the other make the same call through SmmStartupThisAp), and both
// give the answers of the simulated platform. Slower under TCG, so it has
// a time limit of its own (here and in CTest).
TEST_F(FirmwareTest, TwoProcessorsInSmmGiveTheSameAnswers) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.processors = 2;
  FirmwareSetup setup = DefaultSetup();
  setup.timeout_seconds = 400;
  FirmwareResult fw = RunBoth(job, setup);
  ASSERT_EQ(fw.calls.size(), 6u);
  for (const ProtocolCall &c : fw.calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ap_answers, 1u) << "the second processor was not in SMM for this SMI";
    EXPECT_EQ(c.ap_mismatches, 0u);
  }
  EXPECT_EQ(fw.repeat.ap_answers, fw.repeat.calls);
  EXPECT_EQ(fw.repeat.ap_mismatches, 0u);
  RecordProperty("two_processor_seconds", std::to_string(fw.boot_seconds));
}

// QEMU's own count of SMIs: a run without repeated calls and a run with a
// thousand differ by a thousand SMIs in the caller's phase, and by as many
// over the whole boot.
TEST_F(FirmwareTest, QemuCountsOneSmiPerRequest) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.repeats = 0;
  FirmwareResult none = RunFirmware(DefaultSetup(), job);
  job.repeats = 1000;
  FirmwareResult thousand = RunFirmware(DefaultSetup(), job);
  ASSERT_TRUE(none.ran) << none.error;
  ASSERT_TRUE(thousand.ran) << thousand.error;
  auto locked = [](const FirmwareResult &r) -> const SmiPhase * {
    for (const SmiPhase &p : r.phases) {
      if (p.name == "locked") return &p;
    }
    return nullptr;
  };
  ASSERT_NE(locked(none), nullptr);
  ASSERT_NE(locked(thousand), nullptr);
  EXPECT_EQ(locked(none)->qemu_smis, 6u);
  EXPECT_EQ(locked(thousand)->qemu_smis, 1006u);
  EXPECT_EQ(thousand.qemu_smis - none.qemu_smis, 1000u);
  EXPECT_EQ(thousand.phases.back().last_seq - none.phases.back().last_seq, 1000u);
}

// A fault in an SMM image ends the run at once, named with its vector and
// the image and offset of the faulting instruction.
TEST_F(FirmwareTest, AFaultInAnSmiHandlerIsNamedWithItsImage) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.fault_in_handler = true;
  FirmwareResult fw = RunFirmware(DefaultSetup(), job);
  EXPECT_FALSE(fw.ran);
  ASSERT_TRUE(fw.fault.has_value()) << fw.error << "\n" << fw.log;
  EXPECT_EQ(fw.fault->vector, 6u);  // invalid opcode
  const SmmImage *image = ImageAt(fw, fw.fault->rip);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->name, "VokPreProbeSmm");
  char where[64];
  std::snprintf(where, sizeof where, " in VokPreProbeSmm at +0x%llx",
                static_cast<unsigned long long>(fw.fault->rip - image->base));
  EXPECT_NE(fw.error.find("a fault in SMM: vector 6 at address "), std::string::npos) << fw.error;
  EXPECT_NE(fw.error.find(where), std::string::npos) << fw.error;
  EXPECT_TRUE(fw.calls.empty());
  EXPECT_LT(fw.timeline.end - fw.timeline.last_report, 2.0);
  EXPECT_LT(fw.timeline.end, DefaultSetup().timeout_seconds / 2.0) << "the run waited for its time limit";
}

// A handler that loops in SMM ends the run seconds after the probes' log
// stops, named from outside the guest: QEMU's monitor gives the processor's
// RIP, the probes' image list and the linker map the image and function, and
// QEMU's APM trace the request that did not come back.
TEST_F(FirmwareTest, AHangInSmmIsNamedWithinSeconds) {
  FirmwareJob job;
  job.debug_selector = 1;
  job.hang_in_handler = true;
  FirmwareResult fw = RunFirmware(DefaultSetup(), job);
  EXPECT_FALSE(fw.ran);
  ASSERT_TRUE(fw.stalled.has_value()) << fw.error << "\n" << fw.log;
  EXPECT_TRUE(fw.stalled->in_smm) << fw.error;
  EXPECT_FALSE(fw.stalled->at_deadline) << fw.error;
  EXPECT_EQ(fw.stalled->phase, "locked");
  EXPECT_EQ(fw.stalled->request, uint32_t{VOK_PROBE_HANG_AT_CALL});
  EXPECT_NE(fw.error.find("hung in SMM: processor 0 at rip 0x"), std::string::npos) << fw.error;
  EXPECT_NE(fw.error.find(" in VokPreProbeSmm at +0x"), std::string::npos) << fw.error;
  EXPECT_NE(fw.error.find("(HangForControl+0x"), std::string::npos) << fw.error;
  EXPECT_NE(fw.error.find("request 300 of the caller's locked phase"), std::string::npos) << fw.error;
  EXPECT_LT(fw.stalled->quiet_seconds, 10.0) << fw.error;
  EXPECT_LT(fw.timeline.end, DefaultSetup().timeout_seconds / 2.0) << "the run waited for its time limit";
}

// Real machines' tables: their structures passed one by one; the processor
// records must be the ones the simulated platform gives on the original table.
struct RealTableCase {
  const char *file;
  bool data_extract;
  uint8_t selector;  // 10: every level the driver has, so any message on the handler's path shows
};

class RealTableTest : public FirmwareTest, public ::testing::WithParamInterface<RealTableCase> {};

TEST_P(RealTableTest, SameRecordsAsTheSimulatedRunOnTheOriginalTable) {
  std::filesystem::path file = std::filesystem::path(VOK_SHARED_DIR) / "smbios-samples" / GetParam().file;
  VOK_NEED_SAMPLES(file);
  sim::SmbiosReadResult read = sim::ReadSmbiosPath(file.string());
  ASSERT_TRUE(read) << read.error;
  FirmwareJob job;
  job.debug_selector = GetParam().selector;
  job.data_extract = GetParam().data_extract;
  job.structures = SplitStructures(read.input->table);
  FirmwareResult fw = RunBoth(job);

  // The original table on the simulated platform gives the same processor data.
  SmbiosDump original;
  original.version = read.input->kind == sim::EntryPointKind::kSmbios3 ? 3 : 2;
  original.table = read.input->table;
  original.entry.assign(0x18, 0);
  for (int i = 0; i < 4; i++)
    original.entry[0x0C + i] = static_cast<uint8_t>(read.input->table_length >> (8 * i));
  if (original.version == 2) original.table.resize(read.input->table_length, 0);
  FirmwareResult sim = SimulatedRun(job, {{original}});
  EXPECT_EQ(fw.load_status, sim.load_status);
  ExpectSameCalls(fw, sim);
  if (!job.data_extract) {
    for (const ProtocolCall &c : fw.calls) EXPECT_TRUE(c.adds.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, RealTableTest,
    ::testing::Values(RealTableCase{"dell-poweredge-r730-2sock-smbios28.bin", true, 1},
                      RealTableCase{"dell-poweredge-r740xd-2sock-smbios30-ep32.bin", true, 1},
                      RealTableCase{"quanta-d51-2sock-smbios28-fam2-afaf.bin", true, 1},
                      RealTableCase{"dell-xps-9365-1sock-smbios30-ep64.bin", true, 1},
                      RealTableCase{"dell-poweredge-r777sd-2sock-smbios32-ep64.bin", false, 1},
                      RealTableCase{"gigabyte-x399-amd-1sock-smbios31-ep64.bin", true, 10}),
    [](const auto &info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find(".bin"));
      for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      if (!info.param.data_extract) name += "_without_data_extract";
      if (info.param.selector != 1) name += "_selector" + std::to_string(info.param.selector);
      return name;
    });

}  // namespace
}  // namespace vok::qemu
