// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// QEMU's QMP monitor on a Unix socket, asked from outside the guest where
// each emulated processor is: its instruction pointer and whether it is in
// SMM. The run asks when the probes' log has stopped making progress, so
// that a handler or a driver that loops in SMM is named within seconds
// instead of at the run's time limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok::qemu {

// One processor as QEMU's "info registers" gives it.
struct CpuState {
  int index = 0;
  uint64_t rip = 0;
  bool smm = false;
  bool halted = false;
};

// The processors of an "info registers -a" text, in its order ("CPU#0",
// then "RIP=... CPL=0 II=0 A20=1 SMM=1 HLT=0"); none when it has none.
std::vector<CpuState> ParseCpuStates(const std::string &text);

// A QMP client on QEMU's socket (-qmp unix:PATH,server=on,wait=off).
class QmpMonitor {
 public:
  QmpMonitor() = default;
  ~QmpMonitor();
  QmpMonitor(const QmpMonitor &) = delete;
  QmpMonitor &operator=(const QmpMonitor &) = delete;

  // Connects and leaves the greeting's capability negotiation done; false
  // (with the reason in Error()) when QEMU does not answer within a second.
  bool Connect(const std::string &socket_path);
  // A human-monitor command's text, "" when it gave none.
  std::string Human(const std::string &command_line);
  const std::string &Error() const { return error_; }

 private:
  bool Send(const std::string &json);
  // The next line that is an answer ("return" or "error"), skipping events.
  std::string Answer();
  int fd_ = -1;
  std::string pending_;
  std::string error_;
};

// The processors' states now, through a fresh connection; none when QEMU
// cannot be asked.
std::vector<CpuState> SampleCpus(const std::string &socket_path, std::string *error);

}  // namespace vok::qemu
