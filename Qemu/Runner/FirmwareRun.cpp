// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "FirmwareRun.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#include "Console.h"
#include "EmulatorFault.h"
#include "FirmwareFiles.h"
#include "Interrupt.h"
#include "ProbeLog.h"
#include "Probes/ProbeProtocol.h"
#include "QemuMachine.h"
#include "StallWatch.h"
#include "Host/DriverForms/PeLoader.h"

namespace vok::qemu {
namespace {

namespace fs = std::filesystem;

// Together with the process ID this names the folders under --keep, such as run-4711-0 and then
// run-4711-1. It is atomic so that runs started from several threads get different numbers.
std::atomic<int> g_run_counter{0};

// How long a run waits, after a fault was reported, for the firmware's own
// report of it.
constexpr double kAfterFaultSeconds = 0.5;

// What a finished SMI run failed to show: the kind of failure and its words.
struct Problem {
  RunFailure kind = RunFailure::kNone;
  std::string text;
  explicit operator bool() const { return kind != RunFailure::kNone; }
};

Problem Fails(RunFailure kind, std::string text) {
  return {kind, std::move(text)};
}

// QEMU's own count: one SMI per request in each phase, and the handler
// numbered the SMIs it answered as the caller sent them.
Problem CountProblem(const FirmwareResult &r) {
  uint32_t sent = 0;
  for (const SmiPhase &phase : r.phases) {
    sent += phase.sent;
    if (!phase.qemu_smis)
      return Fails(RunFailure::kPhase,
                   "QEMU's APM trace has no mark of the caller's " + phase.name + " phase");
    if (*phase.qemu_smis != phase.sent) {
      return Fails(RunFailure::kCount, "the caller sent " + std::to_string(phase.sent) + " requests in its " +
                                           phase.name + " phase, and QEMU saw " +
                                           std::to_string(*phase.qemu_smis) + " SMIs");
    }
  }
  if (r.phases.empty()) return Fails(RunFailure::kPhase, "the SMI caller reported no phase");
  if (r.phases.back().last_seq != sent) {
    return Fails(RunFailure::kCount, "the SMI handler's last sequence number is " +
                                         std::to_string(r.phases.back().last_seq) + ", after " +
                                         std::to_string(sent) + " requests");
  }
  return {};
}

constexpr uint32_t kLockedSmram = 0x1A;   // G_SMRAME | D_LCK | C_BASE_SEG 010
constexpr uint32_t kEsmramcFixed = 0x39;  // SM_CACHE | SM_L1 | SM_L2 | T_EN

bool AllOnes(const std::vector<uint8_t> &bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// The lock tested, not only read: the caller's writes from outside SMM to
// open SMRAM and to move TSEG changed nothing.
Problem LockTestProblem(const FirmwareResult::Chipset &c) {
  char text[200];
  if (!c.lock_tested) return Fails(RunFailure::kLock, "the caller did not report its test of the SMRAM lock");
  if (c.smram_after != c.smram) {
    std::snprintf(
        text, sizeof text,
        "a write of D_OPEN from outside SMM changed the SMRAM control register from 0x%02X to 0x%02X",
        c.smram, c.smram_after);
    return Fails(RunFailure::kLock, text);
  }
  if (!AllOnes(c.outside_open))
    return Fails(RunFailure::kLock, "after a write of D_OPEN, TSEG read from outside SMM was not all ones");
  if (c.esmramc_after != c.esmramc) {
    std::snprintf(text, sizeof text, "a write from outside SMM changed ESMRAMC from 0x%02X to 0x%02X",
                  c.esmramc, c.esmramc_after);
    return Fails(RunFailure::kLock, text);
  }
  // QEMU's TSEGMB is a plain register (TSEG's decoding does not use it): it
  // may take the write, but TSEG must still be where it was.
  if (!AllOnes(c.outside_moved)) {
    std::snprintf(
        text, sizeof text,
        "after writes from outside SMM to move TSEG (TSEGMB 0x%08llX then 0x%08llX), its old start read "
        "from outside SMM was not all ones",
        static_cast<unsigned long long>(c.tsegmb), static_cast<unsigned long long>(c.tsegmb_after));
    return Fails(RunFailure::kLock, text);
  }
  return {};
}

// SMM locked before the first request: as SMM saw it, and in the chipset.
Problem LockProblem(const FirmwareResult &r) {
  if (!r.before_lock_locked)
    return Fails(RunFailure::kPhase, "the caller's request before ready-to-lock gave no report");
  if (*r.before_lock_locked)
    return Fails(RunFailure::kPhase, "the caller's request before ready-to-lock came after it");
  const FirmwareResult::Chipset &chipset = r.chipset;
  if (!chipset.reported)
    return Fails(RunFailure::kLock, "the caller did not report the host bridge's SMRAM registers");
  if (!chipset.locked || chipset.open) {
    char text[120];
    std::snprintf(text, sizeof text,
                  "SMRAM was not closed and locked before the first request (SMRAM 0x%02X)", chipset.smram);
    return Fails(RunFailure::kLock, text);
  }
  if (!chipset.tseg_enabled) return Fails(RunFailure::kLock, "TSEG was not enabled before the first request");
  // The exact values of q35's registers once locked: SMRAM control G_SMRAME,
  // D_LCK and the hardwired C_BASE_SEG 010 (D_OPEN and D_CLS clear); in
  // ESMRAMC the hardwired cache bits and T_EN. A read of another register
  // that merely has D_LCK's bit set and D_OPEN's clear does not pass.
  if (chipset.smram != kLockedSmram || (chipset.esmramc & kEsmramcFixed) != kEsmramcFixed) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the host bridge's SMRAM control register read 0x%02X and ESMRAMC 0x%02X, not 0x%02X and "
                  "0x%02X in bits 0x%02X as a locked q35 gives",
                  chipset.smram, chipset.esmramc, kLockedSmram, kEsmramcFixed, kEsmramcFixed);
    return Fails(RunFailure::kLock, text);
  }
  if (chipset.inside.empty())
    return Fails(RunFailure::kLock, "the SMI handler did not report what SMM reads at the start of TSEG");
  if (chipset.outside == chipset.inside)
    return Fails(RunFailure::kLock, "a read of TSEG from outside SMM saw what SMM sees there");
  if (!AllOnes(chipset.outside))
    return Fails(RunFailure::kLock, "16 bytes at the start of TSEG read from outside SMM were not all ones");
  if (Problem p = LockTestProblem(chipset)) return p;
  if (!r.end_of_dxe_seen) return Fails(RunFailure::kPhase, "the SMI probe saw no end of DXE");
  if (!r.locked_before_first_request)
    return Fails(RunFailure::kLock, "SMM was not seen locked before the first request");
  for (const ProtocolCall &c : r.calls) {
    if (!c.locked)
      return Fails(RunFailure::kLock, "the answer to " + c.name + " came from an SMM that was not locked");
  }
  return {};
}

// A runtime phase as SMM saw it, not on the caller's word.
Problem SeenInSmmProblem(const FirmwareResult &r, const FirmwareResult::RuntimeCalls &c) {
  if (!r.phases_from_smm) return {};
  auto not_seen = [&](const std::string &what) {
    return Fails(RunFailure::kPhase, "the caller's phase " + c.phase + " was not seen from SMM: " + what);
  };
  if (c.smm < 0) return not_seen("the answers did not say how SMM saw it");
  if (!r.smm_exit_boot_services || (c.smm & VOK_SMI_RUNTIME_EXIT_BOOT_SERVICES) == 0)
    return not_seen("the SMM core's exit-boot-services notification did not come");
  if ((c.smm & VOK_SMI_RUNTIME_KNOWN) == 0)
    return not_seen("the SMI handler has no runtime protocol to read");
  if ((c.smm & VOK_SMI_RUNTIME_AT_RUNTIME) == 0)
    return not_seen("the runtime protocol read from SMM is not at runtime");
  if (c.phase == "after-virtual-address-map" && (c.smm & VOK_SMI_RUNTIME_VIRTUAL_MODE) == 0)
    return not_seen("the runtime protocol read from SMM is not in virtual mode");
  if (c.phase == "after-exit-boot-services" && (c.smm & VOK_SMI_RUNTIME_VIRTUAL_MODE) != 0)
    return not_seen("the runtime protocol read from SMM is in virtual mode already");
  return {};
}

// Every answer equal to the first: on every processor in SMM, over the
// repeated calls and in the runtime phases.
Problem AnswersProblem(const FirmwareResult &r) {
  for (const ProtocolCall &c : r.calls) {
    if (c.ap_mismatches != 0)
      return Fails(RunFailure::kAnswers, "another processor in SMM answered " + c.name + " differently");
  }
  if (!r.repeat.reported) return Fails(RunFailure::kPhase, "the repeated SMI calls did not report");
  if (r.repeat.ap_mismatches != 0) {
    return Fails(RunFailure::kAnswers, "another processor in SMM answered " +
                                           std::to_string(r.repeat.ap_mismatches) +
                                           " of the repeated calls differently");
  }
  if (r.repeat.unlocked != 0)
    return Fails(RunFailure::kLock, "repeated SMI calls answered before SMM was locked");
  if (r.repeat.mismatches != 0) {
    return Fails(RunFailure::kAnswers,
                 std::to_string(r.repeat.mismatches) + " of " + std::to_string(r.repeat.calls) +
                     " repeated SMI calls answered differently from the first ones (first: call " +
                     std::to_string(r.repeat.first_mismatch) + ")");
  }
  if (!r.os_memory.reported)
    return Fails(RunFailure::kPhase, "the caller did not overwrite the OS's memory after ExitBootServices");
  for (const char *phase : {"after-exit-boot-services", "after-virtual-address-map"}) {
    auto it = std::find_if(r.runtime.begin(), r.runtime.end(),
                           [&](const FirmwareResult::RuntimeCalls &c) { return c.phase == phase; });
    if (it == r.runtime.end())
      return Fails(RunFailure::kPhase, std::string("the caller sent no requests ") + phase);
    if (Problem p = SeenInSmmProblem(r, *it)) return p;
    if (it->mismatches != 0) {
      return Fails(RunFailure::kAnswers, std::to_string(it->mismatches) + " of " + std::to_string(it->calls) +
                                             " calls " + phase + " answered differently from the first ones");
    }
  }
  return {};
}

// With more processors present, each other one answered every call: the
// first calls, the repeated ones and those of the runtime phases.
Problem ProcessorsProblem(const FirmwareResult &r) {
  if (r.processors <= 1 || !r.every_processor_answers) return {};
  uint32_t others = static_cast<uint32_t>(r.processors - 1);
  auto missing = [&](const std::string &calls, uint32_t answered, uint32_t made) {
    return Fails(RunFailure::kProcessors,
                 "with " + std::to_string(r.processors) + " processors present, the others answered " +
                     std::to_string(answered) + " of " + std::to_string(made * others) + " calls " + calls +
                     ": a processor in SMM did not make the call");
  };
  for (const ProtocolCall &c : r.calls) {
    if (c.ap_answers != others) return missing("of " + c.name, c.ap_answers, 1);
  }
  if (r.repeat.ap_answers != r.repeat.calls * others)
    return missing("of the repeated ones", r.repeat.ap_answers, r.repeat.calls);
  for (const FirmwareResult::RuntimeCalls &c : r.runtime) {
    if (c.ap_answers != c.calls * others) return missing(c.phase, c.ap_answers, c.calls);
  }
  return {};
}

// A write past the end of one of the driver's SMM pool blocks (every path:
// the blocks are watched from the driver's entry on).
Problem PoolProblem(const FirmwareResult &r) {
  if (r.pool_overruns.empty()) return {};
  const FirmwareResult::PoolOverrun &o = r.pool_overruns.front();
  char text[260];
  std::snprintf(text, sizeof text,
                "the driver wrote past the end of its SMM pool block of %llu bytes at 0x%llx (allocated from "
                "+0x%llx): offset %llu became 0x%02X, seen %s; %zu such block%s",
                static_cast<unsigned long long>(o.size), static_cast<unsigned long long>(o.block),
                static_cast<unsigned long long>(o.caller), static_cast<unsigned long long>(o.offset), o.value,
                o.when == "free"    ? "when it was freed"
                : o.when == "entry" ? "after its entry"
                                    : "after an SMI",
                r.pool_overruns.size(), r.pool_overruns.size() == 1 ? "" : "s");
  return Fails(RunFailure::kPoolOverrun, text);
}

// Memory outside SMRAM that the driver took from the boot services during
// its entry (every path: the allocation is made at load).
Problem OsMemoryProblem(const FirmwareResult &r) {
  if (r.driver_allocations.empty()) return {};
  return Fails(RunFailure::kOsMemory, DescribeDriverAllocations(r));
}

}  // namespace

std::string DescribeDriverAllocations(const FirmwareResult &r) {
  if (r.driver_allocations.empty()) return "";
  static const char *const kTypes[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",          "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS"};
  const FirmwareResult::DriverAllocation &a = r.driver_allocations.front();
  const char *type = a.type < std::size(kTypes) ? kTypes[a.type] : "a memory type of the platform's";
  char text[240];
  std::snprintf(
      text, sizeof text,
      "the driver took memory outside SMRAM from the boot services during its entry: %s of %llu bytes "
      "of %s at 0x%llx (called from +0x%llx)",
      a.service == "pages" ? "AllocatePages" : "AllocatePool", static_cast<unsigned long long>(a.size), type,
      static_cast<unsigned long long>(a.address), static_cast<unsigned long long>(a.caller));
  std::string out = text;
  if (r.driver_allocations.size() > 1)
    out += "; " + std::to_string(r.driver_allocations.size()) + " such allocations";
  return out;
}

namespace {

Problem SmiPathProblem(const FirmwareResult &r) {
  if (Problem p = PoolProblem(r)) return p;
  if (r.path != CallPath::kSmi) return OsMemoryProblem(r);
  if (!r.probe_errors.empty())
    return Fails(RunFailure::kOther, "a probe reported an error: " + r.probe_errors.front());
  if (Problem p = OsMemoryProblem(r)) return p;
  if (!r.guard_writes.empty()) {
    const FirmwareResult::GuardWrite &w = r.guard_writes.front();
    char text[240];
    std::snprintf(
        text, sizeof text,
        "the driver wrote past the end of the caller's %u-byte record: offset %u (byte %u past its end) "
        "became 0x%02X in SMI %u%s; %zu such call%s",
        VOK_PROBE_RECORD_SIZE, w.offset, w.offset - VOK_PROBE_RECORD_SIZE, w.value, w.sequence,
        w.record == "ap" ? ", on another processor in SMM" : "", r.guard_writes.size(),
        r.guard_writes.size() == 1 ? "" : "s");
    return Fails(RunFailure::kOverrun, text);
  }
  if (Problem p = CountProblem(r)) return p;
  if (Problem p = LockProblem(r); p && (r.protocol_found || p.kind == RunFailure::kPhase)) return p;
  // Without the driver's protocol nothing was called: only the request
  // before ready-to-lock tells about the phases.
  if (!r.protocol_found) return {};
  if (Problem p = AnswersProblem(r)) return p;
  return ProcessorsProblem(r);
}

// The functions of the project's SMM images, from the linker map beside each
// image file (same name, ".map"), where there is one. A driver that the code
// image already holds (a platform built with the kit) has its map, where
// there is one, beside the code image: scripts/edk2-platform puts the kit's
// map of the driver there.
void LoadImageFunctions(const FirmwareSetup &setup, FirmwareResult &result) {
  std::map<std::string, std::string> images = {
      {"VokPreProbeSmm", setup.pre_probe_image},
      {"VokPreProbeStandaloneMm", setup.standalone_pre_probe_image},
      {"VokPostProbeSmm", setup.post_probe_image},
  };
  if (!setup.driver_in_code_image) {
    images["VokCpuStateInfoSmm"] = setup.driver_image;
  } else {
    fs::path beside = fs::path(setup.code_image).parent_path();
    images["VokCpuStateInfoSmm"] = (beside / "VokCpuStateInfoSmm.efi").string();
    images["VokCpuStateInfoStandaloneMm"] = (beside / "VokCpuStateInfoStandaloneMm.efi").string();
  }
  for (SmmImage &image : result.smm_images) {
    auto it = images.find(image.name);
    if (it == images.end() || it->second.empty()) continue;
    auto text = ReadFile(fs::path(it->second).replace_extension(".map").string());
    if (!text) continue;
    image.functions = ParseImageFunctions(std::string(text->begin(), text->end()));
  }
}

// The SMI that a stalled run left unanswered, from QEMU's APM trace.
void PlaceStall(const std::string &trace, StalledRun &stalled) {
  uint32_t open_mark = 0;
  std::map<uint32_t, uint32_t> counts = CountApmSmis(trace, nullptr, &open_mark);
  stalled.phase = PhaseOfMark(open_mark);
  if (!stalled.phase.empty()) stalled.request = counts[open_mark];
}

// What the run left in its folder and its log: the probes' lines, the CMOS
// index writes, the images' functions, QEMU's APM trace (the SMIs of each
// phase, the request a stalled run left unanswered) and the serial port,
// with the firmware's own report of a fault beside the probes' when they
// saw the fault first (its message, else the first line of its processor
// state), in its place otherwise.
void ReadRun(const FirmwareSetup &setup, const fs::path &dir, FirmwareResult &result) {
  if (auto writes = ReadFile((dir / kIndexPortLog).string())) result.index_writes = *writes;
  ParseLog(result.log, result);
  LoadImageFunctions(setup, result);
  if (auto trace = ReadFile((dir / kApmTraceFile).string())) {
    std::string text(trace->begin(), trace->end());
    if (result.stalled) PlaceStall(text, *result.stalled);
    std::map<uint32_t, uint32_t> counts = CountApmSmis(text, &result.qemu_smis);
    for (SmiPhase &phase : result.phases) {
      auto it = counts.find(phase.mark);
      if (it != counts.end()) phase.qemu_smis = it->second;
    }
  }
  if (auto serial = ReadFile((dir / kSerialLog).string()))
    result.serial.assign(serial->begin(), serial->end());
  std::optional<SmmFault> probes_fault = result.fault;
  if (ParseFirmwareFaultReport(result.log, result.serial, result)) {
    result.ran = false;
    if (probes_fault) result.fault = probes_fault;
  } else if (probes_fault) {
    result.firmware_fault_message = FirmwareFaultDumpLine(result.log, result.serial);
  }
}

// The run judged: a fault first, then a hang, then the checks of a run that
// reached its end; the words of the failure ("" when it passed or ended
// early without one), with result.ran and result.failure set.
std::string JudgeRun(FirmwareResult &result) {
  if (result.ran) {
    Problem problem = SmiPathProblem(result);
    result.error = problem.text;
    result.failure = problem.kind;
  }
  if (result.stalled && !result.fault) {
    result.ran = false;
    result.failure = RunFailure::kHang;
    return DescribeStall(result, *result.stalled);
  }
  if (result.fault) {
    result.ran = false;
    result.failure = RunFailure::kFault;
    std::string error = DescribeFault(result, *result.fault);
    if (!result.firmware_fault_message.empty())
      error = "the firmware's own report of " + error + ": " + result.firmware_fault_message;
    return error;
  }
  if (!result.error.empty()) {
    result.ran = false;
    return result.error;
  }
  return "";
}

}  // namespace

FirmwareSetup DefaultSetup() {
  FirmwareSetup setup;
  setup.code_image = VOK_QEMU_OVMF_CODE;
  setup.vars_template = VOK_QEMU_OVMF_VARS;
  // Found from the executable's folder (see FirmwareFiles.h); where neither
  // layout has them, the installed one is named, so that a message says
  // where they were looked for.
  fs::path files = FirmwareFilesDir();
  if (files.empty()) files = fs::path(ExecutableDir()).parent_path() / "lib" / "smm-run";
  setup.driver_image = (files / DriverImageName()).string();
  setup.marker_image = (files / "VokSmbiosMarkerDxe.efi").string();
  setup.pre_probe_image = (files / "VokPreProbeSmm.efi").string();
  setup.standalone_pre_probe_image = (files / "VokPreProbeStandaloneMm.efi").string();
  setup.post_probe_image = (files / "VokPostProbeSmm.efi").string();
  setup.smi_caller_image = (files / "VokSmiCallerDxe.efi").string();
  setup.work_dir = FirmwareCacheDir();
  return setup;
}

// A negative time stands for a moment that was not seen. Without the end, the last report or the
// pre-probe there is nothing to split, and the result keeps its initial values.
TimeSplit SplitTime(const FirmwareResult &r) {
  TimeSplit split;
  const FirmwareResult::Timeline &t = r.timeline;
  if (t.end < 0 || t.last_report < 0 || t.pre_probe < 0) return split;
  split.end = t.end - t.last_report;
  if (t.ready_to_boot >= 0 && t.driver_loaded >= 0) {
    // With pre-probe 4.0, driver loaded 4.5, ready to boot 8.0, last report 9.0 and end 10.0, the
    // probes get 0.5 + 1.0 = 1.5 s, the end 1.0 s and the firmware the remaining 7.5 s.
    split.probes = (t.driver_loaded - t.pre_probe) + (t.last_report - t.ready_to_boot);
  } else {
    // With one of the two inner marks missing, the whole span counts as the probes' time,
    // including firmware work in between.
    split.probes = t.last_report - t.pre_probe;
  }
  // Taken as the remainder, so the three parts add up to t.end.
  split.firmware = t.end - split.end - split.probes;
  return split;
}

FirmwareResult RunFirmware(const FirmwareSetup &setup, const FirmwareJob &job) {
  FirmwareResult result;
  // SIGINT or SIGTERM from here on: QEMU is stopped, the run's folder goes
  // (unless --keep asked for it), and the process then ends by the signal.
  InterruptScope interrupts;
  std::string error;
  // Until QEMU has started, a failure is one of making the run.
  result.failure = RunFailure::kSetup;
  result.processors = PresentProcessors(job);
  result.every_processor_answers = job.every_processor_answers;
  result.phases_from_smm = job.phases_from_smm;
  auto interrupted = [&] {
    result.error = std::string("interrupted by ") + (PendingInterrupt() == SIGINT ? "SIGINT" : "SIGTERM");
    return result;
  };
  if (PendingInterrupt() != 0) return interrupted();
  auto firmware = BuildFirmware(setup, &error, &result.build_seconds);
  if (!firmware) {
    result.error = error;
    return result;
  }
  if (PendingInterrupt() != 0) return interrupted();
  result.firmware_image = *firmware;
  // A folder of its own in the temporary folder, or in the one --keep names.
  fs::path dir = setup.keep_dir.empty() ? fs::path(MakeRunDir())
                                        : fs::path(setup.keep_dir) / ("run-" + std::to_string(getpid()) +
                                                                      "-" + std::to_string(g_run_counter++));
  if (dir.empty()) {
    result.error = "cannot make a folder for the run in the temporary folder";
    return result;
  }
  result.run_dir = dir.string();
  std::error_code ec;
  if (!setup.keep_dir.empty()) fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  fs::copy_file(setup.vars_template, dir / kVarsFile, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    result.error = "cannot copy the variable store: " + ec.message();
    return result;
  }

  WriteFile((dir / kProbeConfigFile).string(), ProbeConfigBytes(job));
  std::vector<std::string> argv = QemuArguments(setup, job, *firmware, dir.string());
  WriteText((dir / "command.txt").string(), Join(argv) + "\n");
  std::string probe_log = (dir / "probe.log").string();

  auto start = Clock::now();
  std::string output = (dir / "qemu-output.txt").string();
  // The probes' lines arrive on QEMU's standard output; the run is over once
  // the last probe has reported (or a fault was reported), and QEMU is
  // stopped then rather than waited for.
  auto stamp = [&](const std::string &line) {
    double at = Since(start);
    auto is = [&](const char *prefix) { return line.rfind(prefix, 0) == 0; };
    if (result.timeline.first_line < 0 && is("VOK ")) result.timeline.first_line = at;
    if (result.timeline.pre_probe < 0 && is("VOK pre ")) result.timeline.pre_probe = at;
    if (is("VOK load ") || is("VOK post")) {
      if (result.timeline.driver_loaded < 0) result.timeline.driver_loaded = at;
    }
    if (is("VOK ready-to-boot")) result.timeline.ready_to_boot = at;
    if (is("VOK done") || is("VOK fault") || IsFirmwareFaultMessage(line)) result.timeline.last_report = at;
    result.log += line;
    result.log += '\n';
    result.line_seconds.push_back(at);
  };
  // A log that stops making progress while the probes are at work: QEMU's
  // monitor says where the processors are, and one held in SMM ends the run.
  std::string monitor = MonitorSocketPath(dir.string());
  StallWatch watch(monitor, (dir / kApmTraceFile).string());
  // A fault reported by the probes (whose hooks go on to the firmware's own
  // handlers) or the processor state a firmware's handler dumps: the run
  // ends at the firmware's own message, or half a second after the last
  // line, so that a firmware that reports the fault itself is heard too.
  bool fault_seen = false;
  ConsoleRun run = RunWithConsole(
      argv, output, start + std::chrono::seconds(setup.timeout_seconds),
      [&](const std::string &line) {
        if (line.rfind("VOK fault", 0) == 0 || IsFirmwareFaultDump(line)) fault_seen = true;
        return line == "VOK done" || IsFirmwareFaultMessage(line);
      },
      stamp,
      [&](double quiet, bool at_deadline) {
        if (fault_seen && quiet >= kAfterFaultSeconds) return true;
        bool watching = result.timeline.pre_probe >= 0 && result.timeline.last_report < 0;
        return watch.Check(quiet, at_deadline, watching);
      });
  if (monitor.rfind(dir.string(), 0) != 0) fs::remove(monitor, ec);
  if (run.started) result.failure = RunFailure::kNone;
  result.timeline.end = Since(start);
  result.boot_seconds = result.timeline.end;
  if (PendingInterrupt() != 0) {
    if (setup.keep_dir.empty()) fs::remove_all(dir, ec);
    return interrupted();
  }
  if (run.timed_out)
    error = setup.qemu + " did not finish within " + std::to_string(setup.timeout_seconds) + " s";
  if (run.timed_out && result.timeline.pre_probe < 0) {
    result.emulator_fault = DiagnoseStalledBoot(argv, dir.string(), 20);
    if (!result.emulator_fault.empty()) error = result.emulator_fault;
  }
  if (!run.error.empty()) error = run.error;
  int rc = run.exit_status;
  WriteText(probe_log, result.log);
  result.path = job.calls;
  if (watch.Stalled()) result.stalled = *watch.Stalled();
  ReadRun(setup, dir, result);
  if (std::string judged = JudgeRun(result); !judged.empty()) error = judged;
  if (!result.ran && result.failure == RunFailure::kNone) result.failure = RunFailure::kOther;
  if (!result.ran) {
    result.finding = !error.empty() ? error : "QEMU ended before the last probe reported";
    result.error = !error.empty()
                       ? error
                       : "QEMU ended (exit " + std::to_string(rc) + ") before the last probe reported";
    std::string said = Tail(output, 400);
    if (!said.empty()) result.error += ": " + said;
    result.error += " (the run's files are kept in " + dir.string() + ")";
  }
  result.run_dir_kept = !result.ran || setup.keep_logs || !setup.keep_dir.empty();
  if (!result.run_dir_kept) fs::remove_all(dir, ec);
  return result;
}

const SmmImage *ImageAt(const FirmwareResult &result, uint64_t address) {
  for (const SmmImage &image : result.smm_images) {
    // Comparing the offset avoids base + size, which could wrap around, and the first test keeps
    // the subtraction from doing so. An image at 0x7F000000 of size 0x2000 holds 0x7F001FFF but
    // not 0x7F002000. The pointer returned lies inside result.smm_images and lasts only as long as
    // that list is unchanged.
    if (address >= image.base && address - image.base < image.size) return &image;
  }
  return nullptr;
}

std::string DescribeAddress(const FirmwareResult &result, uint64_t address) {
  const SmmImage *image = ImageAt(result, address);
  if (image == nullptr) return "in no SMM image the probes saw";
  uint64_t rva = address - image->base;
  char text[64];
  std::snprintf(text, sizeof text, " at +0x%llx", static_cast<unsigned long long>(rva));
  std::string out = "in " + image->name + text;
  auto after = image->functions.upper_bound(static_cast<uint32_t>(rva));
  if (after != image->functions.begin()) {
    auto function = std::prev(after);
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(rva - function->first));
    out += " (" + function->second + text + ")";
  }
  return out;
}

std::string DescribeFault(const FirmwareResult &result, const SmmFault &fault) {
  static const char *const kNames[32] = {"divide error",
                                         "debug",
                                         "NMI",
                                         "breakpoint",
                                         "overflow",
                                         "bound range",
                                         "invalid opcode",
                                         "device not available",
                                         "double fault",
                                         nullptr,
                                         "invalid TSS",
                                         "segment not present",
                                         "stack fault",
                                         "general protection",
                                         "page fault",
                                         nullptr,
                                         "x87 error",
                                         "alignment check",
                                         "machine check",
                                         "SIMD error",
                                         "virtualization",
                                         "control protection"};
  const char *name =
      fault.vector < 32 && kNames[fault.vector] != nullptr ? kNames[fault.vector] : "exception";
  char text[160];
  std::snprintf(text, sizeof text, "a fault in SMM: vector %u at address 0x%llx (%s; rip 0x%llx",
                fault.vector, static_cast<unsigned long long>(fault.address), name,
                static_cast<unsigned long long>(fault.rip));
  std::string out = std::string(text) + " " + DescribeAddress(result, fault.rip);
  std::snprintf(text, sizeof text, ", error code 0x%llx)", static_cast<unsigned long long>(fault.error_code));
  return out + text;
}

}  // namespace vok::qemu
