// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "StallWatch.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Monitor.h"

namespace vok::qemu {

// Any error, such as a trace file that does not exist yet, gives 0, so two failed reads compare
// equal and count as no new SMI.
uintmax_t StallWatch::TraceSize() const {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(trace_, ec);
  return ec ? 0 : size;
}

// Fills run with every processor's state and returns whether at least one is in SMM. If the
// monitor gives no processors the answer is false, with its error kept for DescribeStall.
bool StallWatch::Look(double quiet_seconds, StalledRun *run) {
  last_look_ = Clock::now();
  run->quiet_seconds = quiet_seconds;
  std::string error;
  std::vector<CpuState> cpus = SampleCpus(socket_, &error);
  run->monitor_error = error;
  for (const CpuState &c : cpus) run->cpus.push_back({c.index, c.rip, c.smm, c.halted});
  return std::any_of(cpus.begin(), cpus.end(), [](const CpuState &c) { return c.smm; });
}

bool StallWatch::Check(double quiet_seconds, bool at_deadline, bool watching) {
  if (at_deadline) {
    StalledRun run;
    run.at_deadline = true;
    // Look comes first in the && so that the processors are sampled even when no earlier look
    // found SMM.
    run.in_smm = Look(quiet_seconds, &run) && in_smm_since_.has_value();
    stalled_ = run;
    return true;
  }
  if (!watching || quiet_seconds < kQuietSeconds) {
    in_smm_since_.reset();
    return false;
  }
  // Too soon for another look; unlike the other early returns, this one keeps in_smm_since_, so
  // the count goes on.
  if (std::chrono::duration<double>(Clock::now() - last_look_).count() < 0.5) return false;
  StalledRun run;
  if (!Look(quiet_seconds, &run)) {
    in_smm_since_.reset();
    return false;
  }
  // A new SMI since the first look: SMM is busy, not stuck.
  uintmax_t trace = TraceSize();
  // With looks at 2.0, 2.5, 3.0, 3.5 and 4.0 s of quiet, all in SMM, the last makes 2.0 s and ends
  // the run; a trace that grew by the look at 3.0 restarts the count there, so 5.0 is the earliest
  // end.
  if (!in_smm_since_ || trace != trace_at_start_) {
    in_smm_since_ = last_look_;
    trace_at_start_ = trace;
  }
  if (std::chrono::duration<double>(last_look_ - *in_smm_since_).count() < kInSmmSeconds) return false;
  run.in_smm = true;
  stalled_ = run;
  return true;
}

std::string DescribeStall(const FirmwareResult &result, const StalledRun &stalled) {
  char text[200];
  std::string out;
  if (stalled.in_smm) {
    out = "hung in SMM:";
  } else if (stalled.at_deadline) {
    out = "no end within the run's time limit:";
  } else {
    out = "the probes' log stopped:";
  }
  if (stalled.cpus.empty()) out += " QEMU's monitor could not be asked (" + stalled.monitor_error + ")";
  for (size_t i = 0; i < stalled.cpus.size(); i++) {
    const StalledRun::Cpu &cpu = stalled.cpus[i];
    std::snprintf(text, sizeof text, "%s processor %d at rip 0x%llx", i == 0 ? "" : ";", cpu.index,
                  static_cast<unsigned long long>(cpu.rip));
    out += text;
    if (cpu.smm) {
      out += " " + DescribeAddress(result, cpu.rip);
    } else {
      out += cpu.halted ? " outside SMM, halted" : " outside SMM";
    }
  }
  // A negative time in the timeline means that the point was not reached.
  if (!stalled.phase.empty()) {
    out += ", request " + std::to_string(stalled.request) + " of the caller's " + stalled.phase + " phase";
  } else if (result.timeline.driver_loaded < 0 && result.timeline.pre_probe >= 0) {
    out += ", before the driver's entry returned";
  }
  std::snprintf(text, sizeof text, ", no probe line for %.1f s", stalled.quiet_seconds);
  return out + text;
}

}  // namespace vok::qemu
