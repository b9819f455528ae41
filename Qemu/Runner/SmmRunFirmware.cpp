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

// Reads four bytes at offset at as a little-endian number: 78 56 34 12 gives 0x12345678. The
// caller must make sure that the record holds at + 4 bytes. The top byte is cast before its shift
// because a uint8_t promotes to int, where a value of 0x80 or more shifted by 24 would reach the
// sign bit.
uint32_t RecordValue(const std::vector<uint8_t> &record, size_t at) {
  return record[at] | record[at + 1] << 8 | record[at + 2] << 16 |
         static_cast<uint32_t>(record[at + 3]) << 24;
}

// The format must take exactly two floating-point values. The text is cut at 255 characters, so
// longer pieces are appended by the caller instead of being formatted here.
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
  // In a log that stops in the middle of this line, end is npos and the name runs to the end of
  // the log. Otherwise it stops before the CR or LF, so "returns Success\r\n" yields "Success".
  size_t end = log.find_first_of("\r\n", at);
  std::string name =
      log.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
  constexpr EFI_STATUS kError = 0x8000000000000000ULL;
  // StatusName only maps a status to its name, so the way back is to name each candidate and
  // compare. A status missing from this list gives nullopt, just as a log without the line does,
  // and the report then says that no answer was seen.
  for (EFI_STATUS status : {EFI_STATUS(0), kError | 2, kError | 3, kError | 4, kError | 9, kError | 14,
                            kError | 15, kError | 20, kError | 6}) {
    if (sim::StatusName(status) == name) return status;
  }
  return std::nullopt;
}

// The most sockets a firmware run gives QEMU: each is a processor that TCG emulates.
constexpr int kMaxSockets = 8;

// The job of the options and the table, or why the firmware cannot hold it.
std::string JobFromOptions(const tool::Options &options, const sim::SmbiosInput &input, FirmwareJob &job) {
  // What the firmware run cannot reproduce is refused rather than run differently.
  uint8_t selector = tool::kDefaultDebugSelector;
  for (auto [index, value] : options.cmos) {
    if (index != tool::kDebugSelectorIndex) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "CMOS 0x%02X cannot be set: QEMU's q35 has no CMOS on ports 0x72/0x73, and the run gives "
                    "every read of port 0x73 the byte of 0xC0",
                    index);
      return text;
    }
    selector = value;
  }
  if (selector == 9) return "debug selector 9 takes its mask from CMOS 0xC4..0xC7, which the run cannot hold";
  if (options.fail_allocation != 0) return "--fail-alloc needs the simulated platform's pool";

  // Standalone MM: the platform's driver gets the table from its DXE
  // companion at end of DXE; the probes cannot hide an entry point from the
  // companion, and the core dispatches long before an entry-point call could.
  bool standalone = options.mm == "standalone";
  if (standalone && options.calls.value_or("smi") != "smi")
    return "--mm standalone: the calls come from SMIs only (--calls smi); the MM core dispatches the "
           "driver in PEI, and its protocol is there only after the hand-off at end of DXE";
  if (standalone && (options.without_smbios3 || options.without_smbios2))
    return "--mm standalone: --without smbios3|smbios2 is not held on firmware: the table reaches the "
           "driver through its DXE companion, which the probes do not hide entry points from";
  if (standalone && options.image_path)
    return "--mm standalone: --image is not used; the run takes the platform's own standalone driver";

  std::optional<size_t> malformed_at;
  job.structures = SplitStructures(input.table, &malformed_at);
  if (malformed_at) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "the structure at table offset 0x%zX cannot be sized, so the table cannot be passed to QEMU "
        "structure by structure",
        *malformed_at);
    return text;
  }
  int sockets = 0;
  for (const auto &s : job.structures) sockets += s[0] == 4 ? 1 : 0;
  if (sockets == 0)
    return "the table has no Type 4 structure, and QEMU would add processor structures of its own";
  if (sockets > kMaxSockets) {
    return "the table has " + std::to_string(sockets) +
           " Type 4 structures; QEMU would need as many sockets (at most " + std::to_string(kMaxSockets) +
           " here)";
  }
  if (options.processors > static_cast<unsigned>(sockets)) {
    return "--processors " + std::to_string(options.processors) + ": the table has " +
           std::to_string(sockets) + " Type 4 structure" + (sockets == 1 ? "" : "s") +
           ", and QEMU gives each processor a socket of its own";
  }
  if (standalone && options.processors != 0 && options.processors != static_cast<unsigned>(sockets)) {
    return "--mm standalone: --processors " + std::to_string(options.processors) +
           ": the MM CPU driver wants every possible processor present, one per Type 4 structure (" +
           std::to_string(sockets) + ")";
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
  job.calls = options.calls.value_or("smi") == "smi" ? CallPath::kSmi : CallPath::kEntry;
  job.zero_record = true;  // the simulated run's record starts zero-filled
  if (options.processors != 0) job.processors = static_cast<int>(options.processors);
  // The Standalone MM CPU driver wants every possible processor present;
  // unless they were asked for, the answers of the others are not required.
  if (standalone) {
    job.phases_from_smm = false;
    job.every_processor_answers = options.processors != 0;
    job.processors = sockets;
  }
  return "";
}

// The firmware's files for the options, or why they cannot be used.
std::string SetupFromOptions(const tool::Options &options, FirmwareSetup &setup) {
  setup = DefaultSetup();
  if (options.image_path) setup.driver_image = *options.image_path;
  if (options.keep_dir) setup.keep_dir = *options.keep_dir;
  setup.standalone_mm = options.mm == "standalone";
  if (!options.ovmf_path) return "";
  std::string unusable = UsePlatformCodeImage(setup, *options.ovmf_path);
  if (!unusable.empty()) return unusable;
  if (setup.driver_in_code_image && options.image_path) {
    return "--image " + *options.image_path + " and --ovmf " + *options.ovmf_path +
           ": that code image holds the driver already, and the run uses its own";
  }
  return "";
}

// The warning that names a failed run's finding, by its kind.
const char *FailureCode(RunFailure failure) {
  switch (failure) {
    case RunFailure::kFault:
      return "firmware-smm-fault";
    case RunFailure::kHang:
      return "firmware-smm-hang";
    case RunFailure::kOverrun:
      return "firmware-record-overrun";
    case RunFailure::kPoolOverrun:
      return "firmware-pool-overrun";
    case RunFailure::kOsMemory:
      return "firmware-os-memory";
    case RunFailure::kLock:
      return "firmware-lock";
    case RunFailure::kPhase:
      return "firmware-phase";
    case RunFailure::kProcessors:
      return "firmware-processors";
    default:
      return "firmware-check-failed";
  }
}

// What the firmware published, the input and the options, before the calls.
void ReportRun(const tool::Options &options, const sim::SmbiosInput &input, const FirmwareJob &job,
               const FirmwareResult &fw, tool::RunReport &report) {
  bool standalone = options.mm == "standalone";
  report.driver = "firmware";
  if (standalone) {
    report.mm = "standalone";
    report.hand_off = HandOffAnswer(fw.log);
    // The companion sent the table the firmware published; the probes in MM
    // cannot read the configuration table to dump it.
    report.table_published = report.hand_off.has_value() && *report.hand_off == EFI_SUCCESS;
  }
  report.calls = job.calls == CallPath::kSmi ? "smi" : "entry";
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
  // As the simulated run says it: the probes hid the table's only entry point.
  if (!standalone && !report.table_published) {
    report.notes.push_back("the table has a " + report.entry_point +
                           " entry point, which is left out: the platform publishes no SMBIOS table");
  }
  report.cmos = {{tool::kDebugSelectorIndex, job.debug_selector.value_or(tool::kDefaultDebugSelector)}};
  if (options.without_smbios3) report.left_out.push_back("smbios3");
  if (options.without_smbios2) report.left_out.push_back("smbios2");
  if (options.without_data_extract) report.left_out.push_back("data-extract");
  if (options.without_status_code) report.left_out.push_back("status-code");
  report.load.returned = fw.load_status.has_value();
  report.load.status = fw.load_status.value_or(0);
  if (!report.load.returned) report.load.stop = "the driver's entry did not return to the SMM core";
  report.protocol_installed = fw.protocol_found;
  for (const DebugMessage &m : fw.messages) {
    if (m.is_debug) report.messages.push_back({m.level, m.format, RenderMessage(m)});
  }
}

// Processors 1 and 2 as the first calls answered; true when the calls with
// bad arguments were each refused cleanly.
bool ReportProcessors(const FirmwareResult &fw, tool::RunReport &report) {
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
  return bad_arguments_refused;
}

// The caller checked every answer for bytes changed outside the driver's
// part of the record, on records filled with zeros, the probes' pattern and
// its inverse.
void ReportWritesOutside(const FirmwareResult &fw, tool::RunReport &report) {
  uint32_t outside_first = 0;
  for (const ProtocolCall &c : fw.calls) outside_first += c.outside;
  for (const FirmwareResult::RuntimeCalls &c : fw.runtime) outside_first += c.outside;
  if (outside_first == 0 && fw.repeat.outside_calls == 0) return;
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

// A run that booted and failed: the warning that names why, exit status 1.
// A fault or a hang also stops the load or the calls that did not come back.
void ReportFailure(const FirmwareResult &fw, tool::RunReport &report) {
  std::string why = fw.fault     ? DescribeFault(fw, *fw.fault)
                    : fw.stalled ? DescribeStall(fw, *fw.stalled)
                                 : fw.finding;
  if (fw.fault && !fw.firmware_fault_message.empty())
    why += " (the firmware's own report: " + fw.firmware_fault_message + ")";
  if (fw.fault || fw.stalled) {
    if (!report.load.returned) report.load.stop = why;
    for (int number = static_cast<int>(report.processors.size()) + 1; report.Loaded() && number <= 2;
         number++) {
      tool::ProcessorReport p;
      p.number = number;
      p.call.returned = false;
      p.call.stop = why;
      report.processors.push_back(std::move(p));
    }
  }
  report.warnings.push_back({FailureCode(fw.failure), "firmware run: " + why, {}});
  report.driver_failed = true;
  // Memory the OS may own, taken at load, beside a failure it may have led to.
  if (fw.failure != RunFailure::kOsMemory && !fw.driver_allocations.empty())
    report.warnings.push_back({"firmware-os-memory", "firmware run: " + DescribeDriverAllocations(fw), {}});
}

// Where the calls came from, and the lock as it was checked.
std::string CallsNote(const FirmwareResult &fw, bool smi) {
  if (!smi) return "the calls come from an SMM driver's entry point before SMM is locked, not from an SMI";
  if (fw.fault) return "the run ended at a fault in SMM, so the lock and the answers were not checked";
  if (!fw.ran) return "the run failed (see the warning), so the lock and the answers were not all checked";
  if (!fw.protocol_found)
    return "no request was sent (the driver published no protocol), so SMM's lock was not checked";
  return tool::Format(
      "the records come from SMIs: a DXE driver sent each request through the SMM communication "
      "protocol at ready-to-boot, and SMM was locked before the first request (the SMI handler saw "
      "ready-to-lock first, and the host bridge's SMRAM control register read 0x%02X: D_OPEN clear, D_LCK "
      "set; 16 bytes at the start of TSEG read from outside SMM as all ones, not what SMM reads there); from "
      "outside SMM, a write of D_OPEN and writes to move TSEG changed neither SMRAM control nor ESMRAMC, and "
      "TSEG still read as all ones",
      fw.chipset.smram);
}

// The notes of what the run checked, where it ran.
void ReportNotes(const tool::Options &options, const FirmwareSetup &setup, const FirmwareResult &fw,
                 double check_seconds, bool bad_arguments_refused, tool::RunReport &report) {
  bool smi = report.calls == "smi";
  report.notes.push_back(
      Printf("firmware run: QEMU q35 with SMM under TCG, booted in %.1f s (image ready in %.1f s); ",
             fw.boot_seconds, fw.build_seconds) +
      CallsNote(fw, smi));
  TimeSplit split = SplitTime(fw);
  char times[320];
  if (fw.timeline.last_report < 0) {
    std::snprintf(
        times, sizeof times,
        "firmware run: times: QEMU check %.3f s, firmware image ready in %.3f s, QEMU %.3f s, and the "
        "probes never made their last report",
        check_seconds, fw.build_seconds, fw.boot_seconds);
  } else {
    std::snprintf(
        times, sizeof times,
        "firmware run: times: QEMU check %.3f s, firmware image ready in %.3f s, QEMU %.3f s = "
        "firmware boot %.3f s + probes' work %.3f s + %.3f s from the last probe's report to the end",
        check_seconds, fw.build_seconds, fw.boot_seconds, split.firmware, split.probes, split.end);
  }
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
        "caller sent processors 1 and 2 again through the communication protocol's runtime path, and the "
        "answers equal the first ones (SMM saw both phases: the SMM core's exit-boot-services notification, "
        "and the runtime protocol's AtRuntime and VirtualMode read from SMM); before them it filled with a "
        "pattern what SMM's page tables map of "
        "the "
        "memory the final memory map gives the OS (" +
        Printf("%.1f MiB of %.1f MiB", fw.os_memory.mapped / 1048576.0, fw.os_memory.bytes / 1048576.0) +
        " in " + std::to_string(fw.os_memory.regions) + " regions of free and ACPI reclaim memory)");
  }
  if (smi && fw.ran && fw.processors > 1 && fw.every_processor_answers && !fw.calls.empty()) {
    report.notes.push_back("firmware run: " + std::to_string(fw.processors) +
                           " processors present: in every SMI each of the others made the same call, and "
                           "every answer equals the first");
  }
  if (smi && fw.ran && !fw.paging_before.empty() && !fw.paging.empty()) {
    auto caller_data = [](const std::map<std::string, std::string> &paging) {
      auto it = paging.find("caller-data");
      return it != paging.end() ? it->second : std::string("not reported");
    };
    report.notes.push_back("firmware run: SMM's page tables mapped the caller's boot-services data (" +
                           caller_data(fw.paging_before) +
                           ") at a request before ready-to-lock, and after it " + caller_data(fw.paging));
  }
  if (fw.run_dir_kept && (options.keep_dir || !fw.ran)) {
    report.notes.push_back("firmware run: the run's files are kept in " + fw.run_dir);
  }
  if (options.ovmf_path) {
    report.notes.push_back("firmware run: the code image " + *options.ovmf_path +
                           (setup.driver_in_code_image
                                ? ", with the driver that its DXE volume holds (only the probes added)"
                                : ", with the driver added to its DXE volume"));
  }
  if (smi && fw.ran && fw.repeat.reported && !fw.calls.empty()) {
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
  if (options.mm == "standalone") {
    report.notes.push_back(
        "firmware run: Standalone MM: the platform's MM core dispatched its standalone driver in PEI, after "
        "the "
        "MM_STANDALONE pre-probe, and the driver's DXE companion handed it the table at end of DXE (" +
        (report.hand_off ? sim::StatusName(*report.hand_off) : std::string("no answer seen")) +
        "); the probes hook MM's exception vectors at the first SMI to their handler (a fault in the "
        "driver's start-up is left to the firmware's own report and the watch for a hang), read no "
        "configuration table, and every possible processor is present, as the MM CPU driver requires");
  }
}

tool::RunResult RunOnFirmware(const tool::Options &options) {
  tool::RunResult result;
  auto refuse = [&](const std::string &why) {
    result.error = "--firmware: " + why;
    return result;
  };
  sim::SmbiosReadResult read = tool::LoadSmbiosInput(options);
  if (!read) return refuse(read.error);
  sim::SmbiosInput input = std::move(*read.input);
  FirmwareJob job;
  if (std::string why = JobFromOptions(options, input, job); !why.empty()) return refuse(why);
  FirmwareSetup setup;
  if (std::string why = SetupFromOptions(options, setup); !why.empty()) return refuse(why);

  auto check_start = std::chrono::steady_clock::now();
  std::string why = CheckQemu(setup);
  double check_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
  if (!why.empty()) return refuse("QEMU cannot start a machine with SMM: " + why);
  FirmwareResult fw = RunFirmware(setup, job);
  // A run that could not be made, or a driver image the SMM core would not
  // dispatch, is the input's or the machine's failure (exit status 2); what
  // a booted run shows against the driver or the platform is the driver's
  // (a warning that names it, exit status 1).
  bool booted_and_failed = !fw.ran && fw.failure != RunFailure::kSetup;
  if (!fw.ran && !booted_and_failed) return refuse(fw.error);
  if (!fw.driver_dispatched && fw.failure != RunFailure::kHang && fw.failure != RunFailure::kFault)
    return refuse(fw.ran ? "the SMM core did not dispatch the driver" : fw.error);

  tool::RunReport report;
  ReportRun(options, input, job, fw, report);
  bool bad_arguments_refused = ReportProcessors(fw, report);
  ReportWritesOutside(fw, report);
  if (booted_and_failed) ReportFailure(fw, report);
  ReportNotes(options, setup, fw, check_seconds, bad_arguments_refused, report);
  if (options.table_side) tool::AddTableSide(report, tool::ReadTableSide(input));
  result.report = std::move(report);
  return result;
}

// The comma expression registers the runner while static objects are initialized, before main, and
// yields the true stored here. Nothing in this file can be named from outside its anonymous
// namespace, so the object file must be linked in directly: from a static library the linker would
// drop it, and the runner would not be registered.
[[maybe_unused]] const bool kRegistered = (tool::SetFirmwareRunner(&RunOnFirmware), true);

}  // namespace
}  // namespace vok::qemu
