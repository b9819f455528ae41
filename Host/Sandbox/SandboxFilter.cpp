// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The sandbox's filter program, built with libseccomp; see SandboxFilter.h.
#include "SandboxFilter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vok::sandbox {
namespace {

// SCMP_A0() and the like, with every field of the comparison set.
scmp_arg_cmp Arg(unsigned argument, scmp_compare op, scmp_datum_t value) {
  return {argument, op, value, 0};
}

}  // namespace

FilterProgram BuildFilterProgram(uint64_t largest_mapping_bytes) {
  FilterProgram program;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
  if (filter == nullptr) {
    program.error = "seccomp_init failed";
    return program;
  }
  const scmp_datum_t self = kPidPlaceholder;
  // A binary tree of the calls rather than a list: the kernel checks the
  // program for every system call number when it is loaded, and the tree
  // halves that time.
  int failed = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  auto allow = [&](int call, auto... conditions) {
    if (failed == 0)
      failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...);
  };
  const auto largest = static_cast<scmp_datum_t>(largest_mapping_bytes);
  // The channel, and nothing else, is read (the requests) and written (the
  // results).
  allow(SCMP_SYS(read), Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(kChannel)));
  allow(SCMP_SYS(write), Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(kChannel)));
  // The platform's low memory and SMRAM, the image's mapping, the heap.
  allow(SCMP_SYS(mmap), Arg(1, SCMP_CMP_LE, largest));
  allow(SCMP_SYS(mremap), Arg(2, SCMP_CMP_LE, largest));
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mprotect));
  allow(SCMP_SYS(madvise));
  allow(SCMP_SYS(brk));
  // The image loader's fault handlers and processor-time ticks; the two
  // handlers that name a stop stay as they are.
  // (A rule compares an argument once: the signals around the two.)
  static_assert(SIGXCPU < SIGSYS);
  allow(SCMP_SYS(rt_sigaction), Arg(0, SCMP_CMP_LT, SIGXCPU));
  for (int signal = SIGXCPU + 1; signal < SIGSYS; signal++)
    allow(SCMP_SYS(rt_sigaction), Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(signal)));
  allow(SCMP_SYS(rt_sigaction), Arg(0, SCMP_CMP_GT, SIGSYS));
  allow(SCMP_SYS(rt_sigprocmask));
  allow(SCMP_SYS(rt_sigreturn));
  allow(SCMP_SYS(sigaltstack));
  allow(SCMP_SYS(timer_create));
  allow(SCMP_SYS(timer_settime));
  allow(SCMP_SYS(timer_delete));
  allow(SCMP_SYS(clock_gettime));
  allow(SCMP_SYS(gettid));
  allow(SCMP_SYS(getpid));
  // Reads of its own memory that do not fault (debug-message arguments, the
  // hand-off's table); abort()'s signal to itself.
  allow(SCMP_SYS(process_vm_readv), Arg(0, SCMP_CMP_EQ, self));
  allow(SCMP_SYS(tgkill), Arg(0, SCMP_CMP_EQ, self));
  // Whether the stack a fault interrupted can be read, before it is walked.
  allow(SCMP_SYS(mincore));
  allow(SCMP_SYS(futex));
  allow(SCMP_SYS(exit));
  allow(SCMP_SYS(exit_group));
  int fds[2] = {-1, -1};
  if (failed == 0 && pipe2(fds, O_CLOEXEC) != 0) failed = -errno;
  if (failed == 0) failed = seccomp_export_bpf(filter, fds[1]);
  if (fds[1] >= 0) close(fds[1]);
  if (failed == 0) {
    // At most BPF_MAXINSNS instructions, which the pipe holds.
    program.code.resize(BPF_MAXINSNS);
    ssize_t got = read(fds[0], program.code.data(), program.code.size() * sizeof(sock_filter));
    program.code.resize(got > 0 ? static_cast<size_t>(got) / sizeof(sock_filter) : 0);
  }
  if (fds[0] >= 0) close(fds[0]);
  seccomp_release(filter);
  if (failed != 0) program.error = std::string("seccomp: ") + std::strerror(-failed);
  if (failed == 0 && program.code.empty()) program.error = "seccomp: an empty filter";
  return program;
}

}  // namespace vok::sandbox
