// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A run of untrusted code (a driver image) in a child process that is locked
// down before the code's first instruction. The caller reads and prepares
// everything the run needs first; the child, a fork of the caller, then
// - closes every descriptor but the one it sends its result on;
// - sets PR_SET_NO_NEW_PRIVS, is not dumpable, and dies with its parent;
// - when started as root, drops to an unprivileged user and group (nobody),
//   with no supplementary groups and no capabilities;
// - limits its address space, processor time, open files (no new ones),
//   file size (no writes to files), processes (no new ones) and core dumps
//   (none);
// - installs a seccomp filter that allows only the system calls the
//   simulated platform makes once it is set up, and traps on any other: the
//   trap is reported as the run's failure with the call's name and where it
//   was made.
// The parent reads the child's result, or names what ended it: a disallowed
// system call, the processor-time or memory limit, a signal, an exit without
// a result, or a wait without end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vok::sandbox {

struct Limits {
  // Processor time of one request; a child's RLIMIT_CPU is four times that.
  unsigned cpu_seconds = 30;
  // Wall time of one request before the parent ends a child that waits
  // without using processor time; 0: 4 times the processor time, and at
  // least 30 s more than it.
  unsigned wall_seconds = 0;
  // RLIMIT_AS of the child.
  uint64_t address_space_bytes = 2ull << 30;
  // The largest single mapping the child may ask the kernel for; larger ones
  // trap like a disallowed call.
  uint64_t largest_mapping_bytes = 256ull << 20;
};

// The defaults, changed by VOK_SANDBOX_CPU_SECONDS, VOK_SANDBOX_WALL_SECONDS
// and VOK_SANDBOX_MEMORY_MIB in the environment (the tests make them small).
Limits LimitsFromEnvironment();

// Finds the image that holds an address: its base and size. Called in a
// signal handler of the child, so it must be async-signal-safe.
using ImageLocator = bool (*)(uintptr_t address, uintptr_t *base, uintptr_t *size);
// "Name+0x12" for an offset in the image, "" when unknown; called in the parent.
using SymbolNamer = std::function<std::string(uint64_t offset)>;

struct Result {
  // The body ran to its end in the child; `payload` is what it returned.
  bool finished = false;
  std::string payload;
  // Otherwise what ended the run, as the image's failure: "the image made a
  // system call: open (2) at +0x14BD (GetCpuSnmpVariableData+0xC1)", ...
  std::string why;
  // The sandbox itself could not be set up (no fork, no filter): the run did
  // not start, which is no failure of the image.
  bool not_started = false;
};

// A locked-down child that runs request after request: each request's bytes
// go to `body` in the child, and what it returns comes back. The child is
// forked by Start() (or the first Call) and locks itself down at once, so
// that the caller can read and check the next request's inputs meanwhile.
// A child that is stopped is gone: the next Call starts a fresh one. A child
// that has used up its processor-time share is retired between requests.
class Runner {
 public:
  using Body = std::function<std::string(const std::string &request)>;
  Runner(Body body, const Limits &limits, ImageLocator locate);
  ~Runner();
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  void Start();
  // One run: its request, and what came back.
  Result Call(const std::string &request, const SymbolNamer &name);
  // The same in two steps, for runs handed over ahead: each Receive gives the
  // result of the oldest request sent. Should the child be stopped in one,
  // those sent after it go to a fresh child.
  void Send(const std::string &request);
  Result Receive(const SymbolNamer &name);

 private:
  void Retire();
  // Ends the child and names why it gave no result.
  Result Stopped(bool timed_out, bool cpu_limit, const SymbolNamer &name);
  // Waits up to timeout_ms for bytes from the child; false when it ended.
  bool ReadSome(int timeout_ms);
  void SendFrame(const std::string &frame);

  Body body_;
  Limits limits_;
  int owner_ = -1;  // the process that started the child (a fork inherits none)
  ImageLocator locate_;
  int pid_ = -1;
  int channel_ = -1;
  std::deque<std::string> in_flight_;  // the framed requests not answered yet
  std::string buffer_;                 // what the child sent that is not taken yet
  double cpu_mark_ = 0;                // the child's processor time when the oldest request began
};

// Whether the child gets the seccomp filter and the address-space limit: not
// under the sanitizers, whose runtime makes system calls of its own and
// reserves terabytes of shadow memory.
bool FilterAvailable();

// The system calls the filter allows, by name, with the conditions on their
// arguments, for the documentation and the tests.
std::vector<std::string> AllowedSystemCalls();

}  // namespace vok::sandbox
