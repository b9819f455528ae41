// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run --firmware: the same job as the simulated run, on real firmware.
// The table's structures go to QEMU one per -smbios file=, the options become
// the probes' configuration, and what the probes saw becomes smm-run's
// report. Linked into the smm-run executable, it registers itself as the
// tool's firmware runner.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "FirmwareRun.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SmmRun.h"

namespace vok::qemu {
namespace {

uint32_t RecordValue(const std::vector<uint8_t> &record, size_t at) {
  return record[at] | record[at + 1] << 8 | record[at + 2] << 16 |
         static_cast<uint32_t>(record[at + 3]) << 24;
}

std::string Printf(const char *format, double a, double b) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The DXE companion's answer of the SMBIOS hand-off, as a DEBUG platform's
// console shows it: "VokSmbiosHandOffDxe: SMBIOS hand-off returns Success".
std::optional<EFI_STATUS> HandOffAnswer(const std::string &log) {
  const std::string mark = "VokSmbiosHandOffDxe: SMBIOS hand-off returns ";
  size_t at = log.find(mark);
  if (at == std::string::npos) return std::nullopt;
  size_t end = log.find_first_of("\r\n", at);
  std::string name =
      log.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
  constexpr EFI_STATUS kError = 0x8000000000000000ULL;
  for (EFI_STATUS status : {EFI_STATUS(0), kError | 2, kError | 3, kError | 4, kError | 9, kError | 14,
                            kError | 15, kError | 20, kError | 6}) {
    if (sim::StatusName(status) == name) return status;
  }
  return std::nullopt;
}

// The most sockets a firmware run gives QEMU: each is a processor that TCG emulates.
constexpr int kMaxSockets = 8;

tool::RunResult RunOnFirmware(const tool::Options &options) {
  tool::RunResult result;
  auto refuse = [&](const std::string &why) {
    result.error = "--firmware: " + why;
    return result;
  };

  sim::SmbiosReadResult read = tool::LoadSmbiosInput(options);
  if (!read) return refuse(read.error);
  sim::SmbiosInput input = std::move(*read.input);

  // What the firmware run cannot reproduce is refused rather than run differently.
  uint8_t selector = tool::kDefaultDebugSelector;
  for (auto [index, value] : options.cmos) {
    if (index != tool::kDebugSelectorIndex) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "CMOS 0x%02X cannot be set: QEMU's q35 has no CMOS on ports 0x72/0x73, and the run gives "
                    "every read of port 0x73 the byte of 0xC0",
                    index);
      return refuse(text);
    }
    selector = value;
  }
  if (selector == 9)
    return refuse("debug selector 9 takes its mask from CMOS 0xC4..0xC7, which the run cannot hold");
  if (options.fail_allocation != 0) return refuse("--fail-alloc needs the simulated platform's pool");

  // Standalone MM: the platform's driver gets the table from its DXE
  // companion at end of DXE; the probes cannot hide an entry point from the
  // companion, and the core dispatches long before an entry-point call could.
  bool standalone = options.mm == "standalone";
  if (standalone && options.calls.value_or("smi") != "smi")
    return refuse(
        "--mm standalone: the calls come from SMIs only (--calls smi); the MM core dispatches the "
        "driver in PEI, and its protocol is there only after the hand-off at end of DXE");
  if (standalone && (options.without_smbios3 || options.without_smbios2))
    return refuse(
        "--mm standalone: --without smbios3|smbios2 is not held on firmware: the table reaches the "
        "driver through its DXE companion, which the probes do not hide entry points from");
  if (standalone && options.image_path)
    return refuse("--mm standalone: --image is not used; the run takes the platform's own standalone driver");

  FirmwareJob job;
  std::optional<size_t> malformed_at;
  job.structures = SplitStructures(input.table, &malformed_at);
  if (malformed_at) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "the structure at table offset 0x%zX cannot be sized, so the table cannot be passed to QEMU "
        "structure by structure",
        *malformed_at);
    return refuse(text);
  }
  int sockets = 0;
  for (const auto &s : job.structures) sockets += s[0] == 4 ? 1 : 0;
  if (sockets == 0)
    return refuse("the table has no Type 4 structure, and QEMU would add processor structures of its own");
  if (sockets > kMaxSockets) {
    return refuse("the table has " + std::to_string(sockets) +
                  " Type 4 structures; QEMU would need as many sockets (at most " +
                  std::to_string(kMaxSockets) + " here)");
  }
  bool smbios3 = input.kind == sim::EntryPointKind::kSmbios3;
  job.entry_point_bits = smbios3 ? 64 : 32;
  // The simulated platform publishes the table under its own kind of entry point only.
  job.hide_smbios3 = !standalone && (!smbios3 || options.without_smbios3);
  job.hide_smbios2 = !standalone && (smbios3 || options.without_smbios2);
  job.data_extract = !options.without_data_extract;
  job.status_code = !options.without_status_code;
  job.debug_selector = selector;
  job.index_readback = 0;
  bool smi = options.calls.value_or("smi") == "smi";
  job.calls = smi ? CallPath::kSmi : CallPath::kEntry;
  job.zero_record = true;  // the simulated run's record starts zero-filled
  // The Standalone MM CPU driver wants every possible processor present.
  if (standalone) job.processors = sockets;

  FirmwareSetup setup = DefaultSetup();
  if (options.image_path) setup.driver_image = *options.image_path;
  if (options.keep_dir) setup.keep_dir = *options.keep_dir;
  setup.standalone_mm = standalone;
  if (options.ovmf_path) {
    std::string unusable = UsePlatformCodeImage(setup, *options.ovmf_path);
    if (!unusable.empty()) return refuse(unusable);
    if (setup.driver_in_code_image && options.image_path) {
      return refuse("--image " + *options.image_path + " and --ovmf " + *options.ovmf_path +
                    ": that code image holds the driver already, and the run uses its own");
    }
  }
  auto check_start = std::chrono::steady_clock::now();
  std::string why = CheckQemu(setup);
  double check_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
  if (!why.empty()) return refuse("QEMU cannot start a machine with SMM: " + why);
  FirmwareResult fw = RunFirmware(setup, job);
  // A fault in SMM is the driver's failure, reported as such; any other
  // failure of the run is the tool's.
  if (!fw.ran && !fw.fault) return refuse(fw.error);
  if (!fw.driver_dispatched) return refuse("the SMM core did not dispatch the driver");

  tool::RunReport report;
  report.driver = "firmware";
  if (standalone) {
    report.mm = "standalone";
    report.hand_off = HandOffAnswer(fw.log);
    // The companion sent the table the firmware published; the probes in MM
    // cannot read the configuration table to dump it.
    report.table_published = report.hand_off.has_value() && *report.hand_off == EFI_SUCCESS;
  }
  report.calls = smi ? "smi" : "entry";
  report.smbios_source = input.source;
  report.entry_point = input.EntryPointName();
  report.table_length = input.table_length;
  // The report names the input table; the firmware publishes it with what
  // QEMU adds of its own, which the note gives.
  if (!standalone) report.table_published = false;
  std::string published;
  for (const SmbiosDump &d : fw.smbios) {
    if ((d.version == 3 && !job.hide_smbios3) || (d.version == 2 && !job.hide_smbios2)) {
      report.table_published = true;
      uint32_t length = d.version == 3 ? RecordValue(d.entry, 0x0C)
                                       : static_cast<uint32_t>(d.entry[0x16] | d.entry[0x17] << 8);
      published = std::string("firmware run: the firmware published the table under a ") +
                  (d.version == 3 ? "3.0" : "2.x") + " entry point, " + std::to_string(length) +
                  " bytes with the structures QEMU adds (" + std::to_string(job.structures.size()) +
                  " structures passed)";
    }
  }
  if (options.image_path) report.image_path = *options.image_path;
  report.warnings = tool::InputWarnings(input);
  report.notes = input.notes;
  if (!published.empty()) report.notes.push_back(published);
  report.cmos = {{tool::kDebugSelectorIndex, selector}};
  if (options.without_smbios3) report.left_out.push_back("smbios3");
  if (options.without_smbios2) report.left_out.push_back("smbios2");
  if (options.without_data_extract) report.left_out.push_back("data-extract");
  if (options.without_status_code) report.left_out.push_back("status-code");
  std::string fault = fw.fault ? DescribeFault(fw, *fw.fault) : "";
  report.load.returned = fw.load_status.has_value();
  report.load.status = fw.load_status.value_or(0);
  if (!report.load.returned)
    report.load.stop = fw.fault ? fault : "the driver's entry did not return to the SMM core";
  report.protocol_installed = fw.protocol_found;
  for (const DebugMessage &m : fw.messages) {
    if (m.is_debug) report.messages.push_back({m.level, m.format, RenderMessage(m)});
  }
  bool bad_arguments_refused = true;
  for (const ProtocolCall &c : fw.calls) {
    if (c.name != "processor1" && c.name != "processor2") {
      bad_arguments_refused = bad_arguments_refused && c.status == 0x8000000000000002ULL && c.changed == 0;
      continue;
    }
    tool::ProcessorReport p;
    p.number = c.number;
    p.call.returned = true;
    p.call.status = c.status;
    p.size = c.size;
    p.type197_byte8 = RecordValue(c.record, 35);
    p.current_speed = RecordValue(c.record, 39);
    p.stepping = RecordValue(c.record, 43);
    p.fixed_value = RecordValue(c.record, 47);
    p.external_clock = RecordValue(c.record, 51);
    p.processor_number = RecordValue(c.record, 55);
    for (const AddStringCall &a : c.adds) p.strings.push_back({a.code, a.string.value_or(""), a.status});
    p.record.assign(c.record.begin(), c.record.begin() + std::min<size_t>(c.size, c.record.size()));
    report.processors.push_back(std::move(p));
  }
  // The caller checked every answer for bytes changed outside the driver's
  // part of the record, on records filled with zeros, the probes' pattern and
  // its inverse.
  uint32_t outside_first = 0;
  for (const ProtocolCall &c : fw.calls) outside_first += c.outside;
  for (const FirmwareResult::RuntimeCalls &c : fw.runtime) outside_first += c.outside;
  if (outside_first != 0 || fw.repeat.outside_calls != 0) {
    std::string where_written =
        fw.repeat.outside_calls != 0
            ? std::to_string(fw.repeat.outside_calls) + " of " + std::to_string(fw.repeat.calls) +
                  " repeated calls (the first: call " + std::to_string(fw.repeat.first_outside) + ", byte " +
                  std::to_string(fw.repeat.outside_byte) + ")"
            : "the first calls or the runtime ones";
    report.warnings.push_back({"record-written-outside",
                               "firmware run: the driver changed the record outside bytes 35 to 58 and the "
                               "strings the data-extract protocol placed, in " +
                                   where_written,
                               {}});
    report.driver_failed = true;
  }
  if (fw.fault) {
    // The calls that did not come back.
    for (int number = static_cast<int>(report.processors.size()) + 1; report.Loaded() && number <= 2;
         number++) {
      tool::ProcessorReport p;
      p.number = number;
      p.call.returned = false;
      p.call.stop = fault;
      report.processors.push_back(std::move(p));
    }
    report.warnings.push_back({"firmware-smm-fault", "firmware run: " + fault, {}});
    report.driver_failed = true;
  }
  // The lock is named only where it was checked: on the SMI path, when the
  // driver published its protocol and so the requests were sent.
  std::string where;
  if (!smi) {
    where = "the calls come from an SMM driver's entry point before SMM is locked, not from an SMI";
  } else if (fw.fault) {
    where = "the run ended at a fault in SMM, so the lock and the answers were not checked";
  } else if (fw.protocol_found) {
    bool ones = std::all_of(fw.chipset.outside.begin(), fw.chipset.outside.end(),
                            [](uint8_t b) { return b == 0xFF; });
    where = tool::Format(
        "the records come from SMIs: a DXE driver sent each request through the SMM communication "
        "protocol at ready-to-boot, and SMM was locked before the first request (the SMI handler saw "
        "ready-to-lock first, and the host bridge's SMRAM control register read 0x%02X: D_OPEN clear, D_LCK "
        "set; "
        "16 bytes at the start of TSEG read from outside SMM as %s, not what SMM reads there)",
        fw.chipset.smram, ones ? "all ones" : "other bytes");
  } else {
    where = "no request was sent (the driver published no protocol), so SMM's lock was not checked";
  }
  report.notes.push_back(
      Printf("firmware run: QEMU q35 with SMM under TCG, booted in %.1f s (image ready in %.1f s); ",
             fw.boot_seconds, fw.build_seconds) +
      where);
  TimeSplit split = SplitTime(fw);
  char times[320];
  std::snprintf(times, sizeof times,
                "firmware run: times: QEMU check %.3f s, firmware image ready in %.3f s, QEMU %.3f s = "
                "firmware boot %.3f s + probes' work %.3f s + %.3f s from the last probe's report to the end",
                check_seconds, fw.build_seconds, fw.boot_seconds, split.firmware, split.probes, split.end);
  report.notes.push_back(times);
  if (smi && fw.ran) {
    uint32_t sent = 0;
    std::string phases;
    for (const SmiPhase &phase : fw.phases) {
      if (phase.sent == 0) continue;
      sent += phase.sent;
      report.call_phases.push_back(phase.name);
      phases += (phases.empty() ? "" : ", ") + std::to_string(*phase.qemu_smis) + " " + phase.name;
    }
    if (sent != 0) {
      report.notes.push_back("firmware run: QEMU counted one SMI per request (" + phases +
                             "), and the SMI handler's last sequence number is " + std::to_string(sent) +
                             "; " + std::to_string(fw.qemu_smis) + " SMIs over the whole boot");
    }
  }
  if (smi && fw.ran && !fw.runtime.empty()) {
    report.notes.push_back(
        "firmware run: after ExitBootServices, and after SetVirtualAddressMap with an identity map, the "
        "caller "
        "sent processors 1 and 2 again through the communication protocol's runtime path, and the answers "
        "equal the first ones");
  }
  if (smi && fw.ran && !fw.paging_before.empty() && !fw.paging.empty()) {
    report.notes.push_back("firmware run: SMM's page tables mapped the caller's boot-services data (" +
                           fw.paging_before["caller-data"] +
                           ") at a request before ready-to-lock, and after it " + fw.paging["caller-data"]);
  }
  if (fw.run_dir_kept && options.keep_dir) {
    report.notes.push_back("firmware run: the run's files are kept in " + fw.run_dir);
  }
  if (options.ovmf_path) {
    report.notes.push_back("firmware run: the code image " + *options.ovmf_path +
                           (setup.driver_in_code_image
                                ? ", with the driver that its DXE volume holds (only the probes added)"
                                : ", with the driver added to its DXE volume"));
  }
  if (smi && fw.repeat.reported && !fw.calls.empty()) {
    report.notes.push_back(
        "firmware run: " + std::to_string(fw.repeat.calls) +
        " more SMI calls, alternating between processors 1 and 2 and between records filled "
        "with a pattern and with its inverse, gave the first answers");
  }
  if (!fw.calls.empty()) {
    if (bad_arguments_refused) {
      report.notes.push_back(
          "firmware run: processor numbers 0 and 3, a null size and a null record were each refused "
          "with Invalid Parameter, the record unchanged");
    } else {
      report.warnings.push_back(
          {"firmware-bad-argument",
           "firmware run: a call with a bad argument was not refused cleanly; see vok-firmware-run",
           {}});
    }
  }
  if (standalone) {
    report.notes.push_back(
        "firmware run: Standalone MM: the platform's MM core dispatched its standalone driver in PEI, after "
        "the "
        "MM_STANDALONE pre-probe, and the driver's DXE companion handed it the table at end of DXE (" +
        (report.hand_off ? sim::StatusName(*report.hand_off) : std::string("no answer seen")) +
        "); without boot services in MM the probes hook no exception vector (a fault in MM is not reported "
        "by them) and read no configuration table, and every possible processor is present, as the MM CPU "
        "driver requires");
  }
  if (options.table_side) tool::AddTableSide(report, tool::ReadTableSide(input));
  result.report = std::move(report);
  return result;
}

[[maybe_unused]] const bool kRegistered = (tool::SetFirmwareRunner(&RunOnFirmware), true);

}  // namespace
}  // namespace vok::qemu
