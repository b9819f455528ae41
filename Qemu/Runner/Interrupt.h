// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// SIGINT and SIGTERM while firmware runs are under way: the handler only
// notes the signal; each run then stops its QEMU and removes its folder, and
// when the last run under way has done so the process ends by that signal,
// as it would have without the handler. A signal that the process ignores
// (a background job's SIGINT) stays ignored.
#pragma once

namespace vok::qemu {

class InterruptScope {
 public:
  // The first scope of the process installs the handlers.
  InterruptScope();
  // The last one restores what was there and, if a signal came, raises it.
  ~InterruptScope();
  InterruptScope(const InterruptScope &) = delete;
  InterruptScope &operator=(const InterruptScope &) = delete;
};

// The signal that came while a scope was open, or 0. Safe anywhere.
int PendingInterrupt();

}  // namespace vok::qemu
