// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What ends a run whose probes stop reporting: once their log has been
// quiet for a few seconds, QEMU's monitor is asked every half second where
// the processors are, and a processor found in SMM at every look for
// seconds more, with no new SMI in QEMU's APM trace meanwhile, is a hang in
// SMM (no SMI of this firmware takes that long; the caller's thousand take
// a fraction of a second together, and a boot phase busy with the variable
// services' SMIs keeps adding to the trace). Outside SMM
// the firmware may still be booting, and the run's time limit decides; at
// that limit the processors are looked at once more, so that the message
// says where they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Console.h"
#include "FirmwareRun.h"

namespace vok::qemu {

class StallWatch {
 public:
  // Seconds of quiet before the first look, and of SMM at every look after it.
  static constexpr double kQuietSeconds = 2.0;
  static constexpr double kInSmmSeconds = 2.0;

  // apm_trace: QEMU's trace of the APM ports, which grows with every SMI.
  StallWatch(std::string monitor_socket, std::string apm_trace)
      : socket_(std::move(monitor_socket)), trace_(std::move(apm_trace)) {}

  // RunWithConsole's quiet check; `watching` says whether the probes have
  // begun and not yet ended (before that the firmware's own boot is quiet).
  bool Check(double quiet_seconds, bool at_deadline, bool watching);
  const std::optional<StalledRun> &Stalled() const { return stalled_; }

 private:
  bool Look(double quiet_seconds, StalledRun *run);
  uintmax_t TraceSize() const;
  std::string socket_;
  std::string trace_;
  std::optional<StalledRun> stalled_;
  std::optional<Clock::time_point> in_smm_since_;
  uintmax_t trace_at_start_ = 0;  // the trace's size at the first look in SMM
  Clock::time_point last_look_{};
};

}  // namespace vok::qemu
