// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The locked-down child of a driver image's run; see Sandbox.h.
#include "Sandbox.h"

#include "SandboxFilter.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/socket.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

#ifndef VOK_SANDBOX_WITHOUT_FILTER
#include "SandboxFilterProgram.h"  // written by sandbox_filter_gen
#endif

namespace vok::sandbox {
namespace {

// The unprivileged user and group a child started as root runs as (nobody
// and nogroup, the kernel's overflow IDs).
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// What the parent reads at most from a child: far more than any report.
constexpr size_t kMaxPayload = 256u << 20;

// The first byte of what the child sends: its result, a record of what
// stopped it, or why the sandbox could not be set up.
constexpr char kTagResult = 'R', kTagStop = 'S', kTagSetup = 'X';

enum StopKind : uint32_t { kSystemCall = 1, kCpuTime = 2, kMemory = 3 };
struct StopRecord {
  uint32_t kind;
  int32_t system_call;
  uint64_t address;  // the system call's instruction, or the interrupted one
  uint64_t image_base;
  uint64_t image_size;  // 0: the address is in no image
};

ImageLocator g_locate = nullptr;  // in the child

void SendRaw(const void *data, size_t size) {
  const auto *at = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t put = write(kChannel, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += put;
    size -= static_cast<size_t>(put);
  }
}

// Async-signal-safe: the record goes out and the child ends.
[[noreturn]] void SendStop(uint32_t kind, int system_call, uintptr_t address) {
  StopRecord record{kind, system_call, address, 0, 0};
  uintptr_t base = 0, size = 0;
  if (g_locate != nullptr && address != 0 && g_locate(address, &base, &size)) {
    record.image_base = base;
    record.image_size = size;
  }
  char tag = kTagStop;
  SendRaw(&tag, 1);
  SendRaw(&record, sizeof record);
  _exit(125);
}

void OnSystemCall(int, siginfo_t *info, void *) {
  // si_call_addr is the instruction after the system call (two bytes long
  // in each of its forms: syscall, sysenter, int 0x80).
  SendStop(kSystemCall, info->si_syscall, reinterpret_cast<uintptr_t>(info->si_call_addr) - 2);
}

void OnCpuLimit(int, siginfo_t *, void *raw_context) {
  auto *context = static_cast<ucontext_t *>(raw_context);
  SendStop(kCpuTime, 0, static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]));
}

void OnMemoryExhausted() {
  SendStop(kMemory, 0, 0);
}

std::string Errno(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string DropPrivileges() {
  if (setgroups(0, nullptr) != 0) return Errno("setgroups");
  if (setresgid(kNoGroup, kNoGroup, kNoGroup) != 0) return Errno("setresgid");
  // Without SECBIT_KEEP_CAPS the change of every user ID away from 0 clears
  // the permitted, effective and ambient capabilities.
  if (setresuid(kNobody, kNobody, kNobody) != 0) return Errno("setresuid");
  // The inheritable set goes too. (The bounding set is left: it limits what
  // an exec could gain, and the filter allows no exec.)
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (syscall(SYS_capset, &header, none) != 0) return Errno("capset");
  if (setuid(0) == 0 || geteuid() == 0) return "root could be regained after dropping it";
  return "";
}

std::string SetLimit(int resource, rlim_t soft, rlim_t hard, const char *name) {
  struct rlimit limit {
    soft, hard
  };
  if (setrlimit(resource, &limit) != 0) return Errno(name);
  return "";
}

std::optional<FilterProgram> g_program;  // taken or built before the fork

FilterProgram TheFilterProgram(const Limits &limits) {
  if (limits.largest_mapping_bytes == PrebuiltFilterLargestMapping() && !PrebuiltFilterProgram().empty())
    return FilterProgram{PrebuiltFilterProgram(), ""};
  return BuildFilterProgram(limits.largest_mapping_bytes);
}

std::string InstallFilter() {
  if (!g_program || !g_program->error.empty()) return g_program ? g_program->error : "no filter";
  std::vector<sock_filter> code = g_program->code;
  for (sock_filter &instruction : code) {
    if (BPF_CLASS(instruction.code) == BPF_JMP && instruction.k == kPidPlaceholder)
      instruction.k = static_cast<uint32_t>(getpid());
  }
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // SPEC_ALLOW: the kernel would also turn on its speculative-store-bypass
  // mitigation for the child, which slows every run; that side channel reads
  // memory of the same process, which holds nothing the image cannot read.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &program) == 0) return "";
  if (errno == EINVAL && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) return "";
  return Errno("seccomp");
}

// Everything between the fork and the body; "" when the child is locked down.
std::string LockDown(int channel, pid_t parent, const Limits &limits) {
  if (channel != kChannel) {
    if (dup2(channel, kChannel) != kChannel) return Errno("dup2");
    close(channel);
  }
  // Under the sanitizers standard error stays, for their reports.
  for (int fd = 0; fd < 3; fd++) {
    if (fd != 2 || FilterAvailable()) close(fd);
  }
  if (close_range(kChannel + 1, ~0U, 0) != 0) return Errno("close_range");
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return Errno("PR_SET_PDEATHSIG");
  if (getppid() != parent) _exit(125);
  if (prctl(PR_SET_DUMPABLE, 0) != 0) return Errno("PR_SET_DUMPABLE");

  // The handlers that name a stop run on a stack of their own, so that an
  // image that broke its stack pointer is still named.
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) {
    constexpr size_t kStackSize = 64 * 1024;
    void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return Errno("mmap");
    stack_t ours{};
    ours.ss_sp = stack;
    ours.ss_size = kStackSize;
    if (sigaltstack(&ours, nullptr) != 0) return Errno("sigaltstack");
  }
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  action.sa_sigaction = OnSystemCall;
  if (sigaction(SIGSYS, &action, nullptr) != 0) return Errno("sigaction");
  action.sa_sigaction = OnCpuLimit;
  if (sigaction(SIGXCPU, &action, nullptr) != 0) return Errno("sigaction");
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGSYS);
  sigaddset(&stops, SIGXCPU);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  std::set_new_handler(OnMemoryExhausted);

  if (geteuid() == 0 || getuid() == 0) {
    if (std::string why = DropPrivileges(); !why.empty()) return why;
    // The change of user clears the parent-death signal (and the dumpable
    // flag): both are set again.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return Errno("PR_SET_PDEATHSIG");
    if (getppid() != parent) _exit(125);
    if (prctl(PR_SET_DUMPABLE, 0) != 0) return Errno("PR_SET_DUMPABLE");
  }
  std::string why;
  if (why.empty()) why = SetLimit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE");
  if (why.empty()) why = SetLimit(RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE");
  if (why.empty()) why = SetLimit(RLIMIT_NOFILE, kChannel + 1, kChannel + 1, "RLIMIT_NOFILE");
  if (why.empty()) why = SetLimit(RLIMIT_NPROC, 0, 0, "RLIMIT_NPROC");
  if (why.empty()) why = SetLimit(RLIMIT_MEMLOCK, 0, 0, "RLIMIT_MEMLOCK");
  if (why.empty()) why = SetLimit(RLIMIT_MSGQUEUE, 0, 0, "RLIMIT_MSGQUEUE");
  // SIGXCPU at the limit names where the run was; SIGKILL a second later
  // ends one that blocked it.
  // The parent ends a request at its share; this is the child's whole life's
  // (the parent retires a child past one share between requests, and hands
  // it at most a few runs ahead).
  if (why.empty())
    why = SetLimit(RLIMIT_CPU, 4 * limits.cpu_seconds, 4 * limits.cpu_seconds + 1, "RLIMIT_CPU");
  if (why.empty() && FilterAvailable()) {
    why = SetLimit(RLIMIT_AS, limits.address_space_bytes, limits.address_space_bytes, "RLIMIT_AS");
  }
  if (!why.empty()) return why;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Errno("PR_SET_NO_NEW_PRIVS");
  if (FilterAvailable()) return InstallFilter();
  return "";
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Where(const StopRecord &record, const SymbolNamer &name) {
  if (record.image_size != 0 && record.address >= record.image_base &&
      record.address - record.image_base < record.image_size) {
    uint64_t offset = record.address - record.image_base;
    std::string symbol = name ? name(offset) : "";
    return "+" + Hex(offset) + (symbol.empty() ? "" : " (" + symbol + ")");
  }
  return Hex(record.address) + ", outside the image (in a platform service it called, or code it jumped to)";
}

std::string SystemCallName(int number) {
  char *resolved = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
  std::string name = resolved != nullptr ? resolved : "unknown";
  std::free(resolved);
  return name;
}

std::string SignalName(int signal) {
  const char *abbreviation = sigabbrev_np(signal);
  std::string text = "signal " + std::to_string(signal);
  if (abbreviation != nullptr) text += std::string(" (SIG") + abbreviation + ")";
  return text;
}

std::string CpuLimitText(const Limits &limits) {
  return "a call that did not return: the run used up its processor-time limit of " +
         std::to_string(limits.cpu_seconds) + " s";
}

// What ended a child that sent no result.
std::string NameTheEnd(const std::string &bytes, int status, bool timed_out, bool cpu_limit,
                       const Limits &limits, const SymbolNamer &name) {
  if (timed_out) {
    return "a call that did not return: no end within " + std::to_string(limits.wall_seconds) +
           " s of wall time (the run waited without using its processor time)";
  }
  if (bytes.size() >= 1 + sizeof(StopRecord) && bytes[0] == kTagStop) {
    StopRecord record;
    std::memcpy(&record, bytes.data() + 1, sizeof record);
    switch (record.kind) {
      case kSystemCall:
        return "the image made a system call: " + SystemCallName(record.system_call) + " (" +
               std::to_string(record.system_call) + ") at " + Where(record, name);
      case kCpuTime:
        return CpuLimitText(limits) + ", in the image at " + Where(record, name);
      case kMemory:
        return "the run reached its memory limit of " + std::to_string(limits.address_space_bytes >> 20) +
               " MiB (an allocation of the tool failed)";
      default:
        break;
    }
  }
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    if (cpu_limit || signal == SIGXCPU)
      return CpuLimitText(limits) + " (ended by " + SignalName(signal) + ")";
    if (signal == SIGSYS)
      return "the image made a system call that ends the run at once (one of another ABI, or with the "
             "handler "
             "that names it blocked): " +
             SignalName(signal);
    return "the run's process was ended by " + SignalName(signal);
  }
  if (WIFEXITED(status)) {
    return "the run's process ended with exit status " + std::to_string(WEXITSTATUS(status)) +
           " without a result (the image ended it)";
  }
  return "the run's process ended without a result";
}

double Now() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

bool FilterAvailable() {
#ifdef VOK_SANDBOX_WITHOUT_FILTER
  return false;
#else
  return true;
#endif
}

Limits LimitsFromEnvironment() {
  Limits limits;
  auto number = [](const char *name, uint64_t fallback) -> uint64_t {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' && value > 0 && value < (1ull << 32) ? value : fallback;
  };
  limits.cpu_seconds = static_cast<unsigned>(number("VOK_SANDBOX_CPU_SECONDS", limits.cpu_seconds));
  limits.wall_seconds = static_cast<unsigned>(number("VOK_SANDBOX_WALL_SECONDS", limits.wall_seconds));
  limits.address_space_bytes = number("VOK_SANDBOX_MEMORY_MIB", limits.address_space_bytes >> 20) << 20;
  return limits;
}

namespace {

bool ReceiveRaw(void *data, size_t size) {
  auto *at = static_cast<char *>(data);
  while (size > 0) {
    ssize_t got = read(kChannel, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The child's life once it is locked down: request after request until the
// parent closes the channel.
[[noreturn]] void Serve(const Runner::Body &body) {
  for (;;) {
    uint64_t size = 0;
    if (!ReceiveRaw(&size, sizeof size) || size > kMaxPayload) _exit(0);
    std::string request(size, '\0');
    if (!ReceiveRaw(request.data(), size)) _exit(0);
    std::string payload = body(request);
    std::string response(1, kTagResult);
    uint64_t length = payload.size();
    response.append(reinterpret_cast<const char *>(&length), sizeof length);
    response += payload;
    SendRaw(response.data(), response.size());
  }
}

// The processor time a child has used, in seconds; 0 when it cannot be read.
double ChildCpuSeconds(pid_t pid) {
  clockid_t clock;
  struct timespec used {};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace

Runner::Runner(Body body, const Limits &limits, ImageLocator locate)
    : body_(std::move(body)), limits_(limits), locate_(locate) {
  // A loaded machine may give a run much less than a processor.
  if (limits_.wall_seconds == 0)
    limits_.wall_seconds = std::max(4 * limits_.cpu_seconds, limits_.cpu_seconds + 30);
}

Runner::~Runner() {
  // The child ends when it reads the end of the channel (or with this
  // process); it is not waited for.
  if (channel_ >= 0) close(channel_);
}

void Runner::Start() {
  if (pid_ > 0 && owner_ != getpid()) {
    // This process is a fork of the one whose child that is: not ours.
    close(channel_);
    channel_ = -1;
    pid_ = -1;
    in_flight_.clear();
  }
  if (pid_ > 0) return;
  if (FilterAvailable() && !g_program) g_program = TheFilterProgram(limits_);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    g_locate = locate_;
    std::string why = LockDown(fds[1], parent, limits_);
    if (!why.empty()) {
      SendRaw(&kTagSetup, 1);
      SendRaw(why.data(), why.size());
      _exit(125);
    }
    Serve(body_);
  }
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    return;
  }
  pid_ = child;
  channel_ = fds[0];
  owner_ = parent;
  buffer_.clear();
  cpu_mark_ = 0;
}

void Runner::Retire() {
  if (pid_ <= 0) return;
  close(channel_);
  channel_ = -1;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Result Runner::Stopped(bool timed_out, bool cpu_limit, const SymbolNamer &name) {
  Result result;
  // Whatever the child still does, it is over.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  close(channel_);
  channel_ = -1;
  pid_ = -1;
  std::string bytes;
  bytes.swap(buffer_);
  if (!bytes.empty() && bytes[0] == kTagSetup) {
    result.not_started = true;
    result.why = "the sandbox could not be set up: " + bytes.substr(1);
    return result;
  }
  result.why = NameTheEnd(bytes, status, timed_out, cpu_limit, limits_, name);
  return result;
}

bool Runner::ReadSome(int timeout_ms) {
  struct pollfd wait_for {
    channel_, POLLIN, 0
  };
  int ready = poll(&wait_for, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char chunk[65536];
  ssize_t got = read(channel_, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR;
  if (got == 0) return false;  // the child ended
  buffer_.append(chunk, static_cast<size_t>(got));
  return buffer_.size() <= kMaxPayload + 16;
}

void Runner::SendFrame(const std::string &frame) {
  // What the child sends meanwhile is read, so that neither side waits for
  // the other with a full socket.
  for (size_t sent = 0; sent < frame.size() && pid_ > 0;) {
    struct pollfd both {
      channel_, POLLIN | POLLOUT, 0
    };
    if (poll(&both, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (both.revents & POLLIN) {
      if (!ReadSome(0)) return;
    }
    if (both.revents & POLLOUT) {
      ssize_t put = send(channel_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put <= 0) return;  // the child is gone; Receive names why
      sent += static_cast<size_t>(put);
    } else if (both.revents & (POLLERR | POLLHUP)) {
      return;
    }
  }
}

void Runner::Send(const std::string &request) {
  Start();
  if (in_flight_.empty() && pid_ > 0 && ChildCpuSeconds(pid_) >= limits_.cpu_seconds) {
    // A child that has used up its share is replaced between runs.
    Retire();
    Start();
  }
  std::string frame;
  uint64_t size = request.size();
  frame.append(reinterpret_cast<const char *>(&size), sizeof size);
  frame += request;
  in_flight_.push_back(std::move(frame));
  if (pid_ > 0) SendFrame(in_flight_.back());
}

Result Runner::Receive(const SymbolNamer &name) {
  Result result;
  if (in_flight_.empty()) {
    result.not_started = true;
    result.why = "the sandbox was handed no run";
    return result;
  }
  if (pid_ <= 0) {
    in_flight_.pop_front();
    result.not_started = true;
    result.why = "the sandbox could not be set up: no child process";
    return result;
  }
  bool timed_out = false, cpu_limit = false, cpu_signalled = false, ended = false;
  const double deadline = Now() + limits_.wall_seconds;
  double kill_at = 0;
  for (;;) {
    if (!buffer_.empty() && buffer_[0] == kTagResult && buffer_.size() >= 9) {
      uint64_t length;
      std::memcpy(&length, buffer_.data() + 1, sizeof length);
      if (length > kMaxPayload) break;  // no response of ours
      if (buffer_.size() >= 9 + length) {
        result.finished = true;
        result.payload = buffer_.substr(9, length);
        buffer_.erase(0, 9 + length);
        in_flight_.pop_front();
        cpu_mark_ = ChildCpuSeconds(pid_);
        return result;
      }
    } else if (!buffer_.empty() && buffer_[0] != kTagResult) {
      // A stop record, or why the set-up failed: the child ends after it.
      if (ended || (buffer_[0] == kTagStop && buffer_.size() >= 1 + sizeof(StopRecord))) break;
    }
    if (ended) break;
    double now = Now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // The run's processor time, looked at every 100 ms: at its share the
    // child is asked (SIGXCPU) to say where it is, and ended a second later.
    double used = ChildCpuSeconds(pid_) - cpu_mark_;
    if (!cpu_signalled && used >= limits_.cpu_seconds) {
      kill(pid_, SIGXCPU);
      cpu_signalled = true;
      kill_at = now + 1;
    } else if (cpu_signalled && now >= kill_at) {
      cpu_limit = true;
      break;
    }
    if (!ReadSome(100)) ended = true;
  }
  Result stopped = Stopped(timed_out, cpu_limit, name);
  in_flight_.pop_front();
  // The runs handed over after this one go to a fresh child.
  if (!in_flight_.empty()) {
    Start();
    for (const std::string &frame : in_flight_) SendFrame(frame);
  }
  return stopped;
}

Result Runner::Call(const std::string &request, const SymbolNamer &name) {
  Send(request);
  return Receive(name);
}

const std::vector<sock_filter> &PrebuiltFilterProgram() {
#ifdef VOK_SANDBOX_WITHOUT_FILTER
  static const std::vector<sock_filter> program;
#else
  static const std::vector<sock_filter> program(std::begin(prebuilt::kProgram), std::end(prebuilt::kProgram));
#endif
  return program;
}

uint64_t PrebuiltFilterLargestMapping() {
#ifdef VOK_SANDBOX_WITHOUT_FILTER
  return 0;
#else
  return prebuilt::kLargestMapping;
#endif
}

std::vector<std::string> AllowedSystemCalls() {
  return {"write (the result channel only)",
          "mmap (at most the largest mapping), mremap (the same), munmap, mprotect, madvise, brk",
          "rt_sigaction (but for SIGSYS and SIGXCPU), rt_sigprocmask, rt_sigreturn, sigaltstack",
          "timer_create, timer_settime, timer_delete, clock_gettime",
          "gettid, getpid, process_vm_readv (its own process only), tgkill (its own process only), mincore, "
          "futex",
          "exit, exit_group"};
}

}  // namespace vok::sandbox
