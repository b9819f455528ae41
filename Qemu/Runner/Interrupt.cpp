// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Interrupt.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace vok::qemu {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
std::atomic<int> g_pending{0};
std::mutex g_mutex;  // the count and the saved actions
int g_scopes = 0;
struct sigaction g_saved[2];
bool g_installed[2] = {false, false};

void Note(int signal) {
  int none = 0;
  g_pending.compare_exchange_strong(none, signal);
}

}  // namespace

InterruptScope::InterruptScope() {
  std::lock_guard lock(g_mutex);
  if (g_scopes++ != 0) return;
  for (int i = 0; i < 2; i++) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    g_installed[i] = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (!g_installed[i]) continue;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = Note;  // no SA_RESTART: a wait in poll ends with EINTR
    sigaction(kSignals[i], &action, &g_saved[i]);
  }
}

InterruptScope::~InterruptScope() {
  std::lock_guard lock(g_mutex);
  if (--g_scopes != 0) return;
  for (int i = 0; i < 2; i++) {
    if (g_installed[i]) sigaction(kSignals[i], &g_saved[i], nullptr);
    g_installed[i] = false;
  }
  if (int signal = g_pending.load(); signal != 0) {
    // The default action again, then the signal: the process ends by it.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
  }
}

int PendingInterrupt() {
  return g_pending.load();
}

}  // namespace vok::qemu
