// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "ImageDriver.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "Host/SimPlatform/SimPlatform.h"

namespace vok::sim {
namespace {

// --- The images the signal handlers know -------------------------------------
//
// The handlers only read these slots; a slot is published by its size, which
// is written last and cleared first.

struct ImageSlot {
  std::atomic<uintptr_t> base{0};
  std::atomic<uintptr_t> size{0};
  std::atomic<uintptr_t> loop_begin{0};  // the image's CpuDeadLoop, [begin, end)
  std::atomic<uintptr_t> loop_end{0};
  std::atomic<const ImageDriver *> owner{nullptr};
  std::atomic<pid_t> thread{0};          // the thread that mapped it
  std::atomic<uintptr_t> code_begin{0};  // its executable sections, [begin, end)
  std::atomic<uintptr_t> code_end{0};
};

constexpr int kSlots = 256;
ImageSlot g_slots[kSlots];
std::mutex g_slots_mutex;  // taken by Register and Unregister only
int g_live_images = 0;

int FindSlot(uintptr_t address) {
  for (int i = 0; i < kSlots; i++) {
    uintptr_t size = g_slots[i].size.load(std::memory_order_acquire);
    if (size != 0) {
      uintptr_t base = g_slots[i].base.load(std::memory_order_relaxed);
      if (address >= base && address - base < size) return i;
    }
  }
  return -1;
}

pid_t ThisThread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether an image that this thread mapped is mapped now.
bool ThreadHasImage(pid_t thread) {
  for (auto &slot : g_slots) {
    if (slot.size.load(std::memory_order_acquire) != 0 && slot.thread.load() == thread) return true;
  }
  return false;
}

// --- What a handler hands to the landing function ------------------------------

// kFault: the faulting instruction is the image's own; kFaultOutside: it is
// not (the image jumped or called out of itself, or handed a platform service
// something that faults), but a guarded call into the image is running.
enum class Outcome { kFault, kFaultOutside, kDeadLoop, kBudget };
struct Pending {
  Outcome outcome;
  int slot;  // kFaultOutside: the image the stack returns to, -1 when none
  int signal;
  uintptr_t rva;      // kFaultOutside: the return address into the image
  uintptr_t address;  // si_addr
  uintptr_t rip;      // kFaultOutside: the faulting instruction
  int code = 0;       // si_code (SI_KERNEL: a general-protection fault, with no address)
};
thread_local Pending t_pending;

const char *SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
  }
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::atomic<int64_t> g_cpu_budget_ns{ImageDriver::kDefaultCpuBudget.count()};

std::string Describe(const Pending &pending) {
  if (pending.outcome == Outcome::kDeadLoop) {
    return "CpuDeadLoop";
  }
  const ImageDriver *owner = pending.slot >= 0 ? g_slots[pending.slot].owner.load() : nullptr;
  std::string symbol = owner != nullptr ? owner->SymbolAt(static_cast<uint32_t>(pending.rva)) : "";
  if (pending.outcome == Outcome::kBudget) {
    std::string why = "no return within the processor-time budget of " +
                      std::to_string(g_cpu_budget_ns.load() / 1'000'000) + " ms: in image at +" +
                      Hex(pending.rva);
    if (!symbol.empty()) why += " (" + symbol + ")";
    return why;
  }
  std::string why;
  if (pending.outcome == Outcome::kFaultOutside) {
    why = "fault outside the image at " + Hex(pending.rip);
    if (pending.slot >= 0) {
      why += ", in a call from the image returning to +" + Hex(pending.rva);
      if (!symbol.empty()) why += " (" + symbol + ")";
    }
  } else {
    why = "fault in image at +" + Hex(pending.rva);
    if (!symbol.empty()) why += " (" + symbol + ")";
  }
  why += std::string(": ") + SignalName(pending.signal);
  if (pending.signal == SIGSEGV || pending.signal == SIGBUS) {
    why += pending.code != SI_KERNEL ? " at address " + Hex(pending.address) : " (general protection)";
  }
  return why;
}

// Runs in the thread's ordinary context, in place of the image's faulting
// instruction (the handler moved the instruction pointer here), and ends the
// guarded call. Leaving the handler by returning lets the kernel restore the
// signal mask and the stack; the jump back to the guarded call starts here.
// Nothing on this frame owns memory: the jump skips its destructors.
[[noreturn]] void LandInStop() {
  static thread_local std::string why;
  why = Describe(t_pending);
  SimPlatform *platform = SimPlatform::Current();
  if (platform == nullptr) {
    std::fprintf(stderr, "image stopped outside a simulated platform: %s\n", why.c_str());
    std::abort();
  }
  platform->Stop(why);
}

// How far below the interrupted stack pointer the landing function runs: past
// a signal frame that was pushed there (with the processor's extended state,
// a few KiB), when the handler had no stack of its own.
constexpr uintptr_t kLandingGap = 64 * 1024;
// The farthest below the guarded call's frame that a stack pointer is taken to
// be its thread's stack.
constexpr uintptr_t kGuardedStackSpan = 1024 * 1024;

// Where the landing function runs: below the interrupted stack pointer when
// that lies under the guarded call's frame, else below the frame itself (an
// image that broke its stack pointer). Everything under the guarded call's
// frame belongs to the call that is being ended.
uintptr_t LandingStack(uintptr_t rsp) {
  uintptr_t frame = SimPlatform::GuardedCallFrame();
  if (frame == 0) return rsp - 512;  // no guarded call: the call ends in a message
  uintptr_t top = rsp <= frame && frame - rsp <= kGuardedStackSpan ? rsp : frame;
  return top - kLandingGap;
}

// Makes the interrupted thread continue in LandInStop, as if called there.
// The stores go to stack that the sanitizer may still mark as a dead frame's.
__attribute__((no_sanitize("address"))) void Divert(ucontext_t *context, Pending pending) {
  t_pending = pending;
  greg_t *registers = context->uc_mcontext.gregs;
  uintptr_t stack = LandingStack(static_cast<uintptr_t>(registers[REG_RSP])) & ~uintptr_t{15};
  stack -= 8;  // the return address slot of a call
  *reinterpret_cast<uintptr_t *>(stack) = 0;
  registers[REG_RSP] = static_cast<greg_t>(stack);
  registers[REG_RBP] = 0;  // ends frame-pointer walks here
  registers[REG_RIP] = reinterpret_cast<greg_t>(&LandInStop);
}

// Emulates in/out on AL with the port in DX or an immediate byte. Returns
// false for any other instruction.
bool EmulatePortInstruction(ucontext_t *context, uintptr_t image_end) {
  greg_t *registers = context->uc_mcontext.gregs;
  auto rip = static_cast<uintptr_t>(registers[REG_RIP]);
  const auto *code = reinterpret_cast<const uint8_t *>(rip);
  SimPlatform *platform = SimPlatform::Current();
  if (platform == nullptr) return false;
  uint16_t dx_port = static_cast<uint16_t>(registers[REG_RDX] & 0xFFFF);
  bool has_immediate = rip + 1 < image_end;
  uint8_t al = static_cast<uint8_t>(registers[REG_RAX] & 0xFF);
  auto set_al = [&](uint8_t value) {
    registers[REG_RAX] =
        static_cast<greg_t>((static_cast<uint64_t>(registers[REG_RAX]) & ~uint64_t{0xFF}) | value);
  };
  switch (code[0]) {
    case 0xEC:  // in al, dx
      set_al(platform->PortRead(dx_port));
      registers[REG_RIP] += 1;
      return true;
    case 0xEE:  // out dx, al
      platform->PortWrite(dx_port, al);
      registers[REG_RIP] += 1;
      return true;
    case 0xE4:  // in al, imm8
      if (!has_immediate) return false;
      set_al(platform->PortRead(code[1]));
      registers[REG_RIP] += 2;
      return true;
    case 0xE6:  // out imm8, al
      if (!has_immediate) return false;
      platform->PortWrite(code[1], al);
      registers[REG_RIP] += 2;
      return true;
    default:
      return false;
  }
}

// --- Handlers ------------------------------------------------------------------

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kTickSignal = SIGPROF;
constexpr long kTickNanoseconds = 10'000'000;  // of the thread's processor time
struct sigaction g_previous[NSIG];

void Chain(int signal, siginfo_t *info, void *context) {
  const struct sigaction &previous = g_previous[signal];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && signal == kTickSignal) return;
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    if (signal == kTickSignal) return;  // a tick of ours; its default would end the process
    // The fault happens again on return, now with the action that was there.
    sigaction(signal, &previous, nullptr);
    if (info->si_code <= 0) raise(signal);  // sent, not raised by an instruction
    return;
  }
  previous.sa_handler(signal);
}

// Whether a value on the stack is a return address into an image's code: it
// follows a call instruction there (call rel32, or call through a register or
// memory, FF /2, in its encodings of 2 to 7 bytes). This leaves out other
// pointers into the image that the host's frames hold, such as its entry.
__attribute__((no_sanitize("address"))) bool FollowsCall(int slot, uintptr_t value) {
  uintptr_t begin = g_slots[slot].code_begin.load(), end = g_slots[slot].code_end.load();
  if (value < begin + 7 || value > end) return false;
  const auto *after = reinterpret_cast<const uint8_t *>(value);
  if (after[-5] == 0xE8) return true;
  for (int length = 2; length <= 7; length++) {
    if (after[-length] != 0xFF) continue;
    uint8_t modrm = after[-length + 1];
    if (((modrm >> 3) & 7) != 2) continue;  // not a call
    int mod = modrm >> 6, rm = modrm & 7;
    int size = 2;                                                         // FF and ModRM
    if (mod != 3 && rm == 4) size += 1;                                   // SIB
    if (mod == 1) size += 1;                                              // disp8
    if (mod == 2 || (mod == 0 && rm == 5)) size += 4;                     // disp32, or RIP-relative
    if (mod == 0 && rm == 4 && (after[-length + 2] & 7) == 5) size += 4;  // SIB without a base
    if (size == length) return true;
  }
  return false;
}

// The innermost return address into an image on the stack between a stack
// pointer and the guarded call's frame, as {slot, rva}; {-1, 0} when none or
// when that stack cannot be read.
__attribute__((no_sanitize("address"))) std::pair<int, uintptr_t> ReturnIntoImage(uintptr_t rsp) {
  uintptr_t frame = SimPlatform::GuardedCallFrame();
  if (frame == 0 || rsp > frame || frame - rsp > kGuardedStackSpan) return {-1, 0};
  // Only pages that are mapped are read (a broken stack pointer may name others).
  constexpr uintptr_t kPage = 4096;
  uintptr_t first_page = rsp & ~(kPage - 1);
  size_t length = frame - first_page + sizeof(uintptr_t);
  unsigned char residency[(kGuardedStackSpan / kPage) + 2];
  if (length / kPage + 2 > sizeof residency ||
      mincore(reinterpret_cast<void *>(first_page), length, residency) != 0) {
    return {-1, 0};
  }
  for (uintptr_t at = (rsp + 7) & ~uintptr_t{7}; at < frame; at += sizeof(uintptr_t)) {
    uintptr_t value = *reinterpret_cast<const uintptr_t *>(at);
    int slot = FindSlot(value);
    if (slot >= 0 && FollowsCall(slot, value)) return {slot, value - g_slots[slot].base.load()};
  }
  return {-1, 0};
}

// A fault that the processor raised (not a signal sent by a process) while a
// guarded call runs on a thread that has an image mapped: the image's doing.
bool IsTheImagesFault(const siginfo_t *info) {
  return info->si_code > 0 && SimPlatform::GuardedCallFrame() != 0 && ThreadHasImage(ThisThread());
}

__attribute__((no_sanitize("address"))) void OnFault(int signal, siginfo_t *info, void *raw_context) {
  int saved_errno = errno;
  auto *context = static_cast<ucontext_t *>(raw_context);
  auto rip = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  int slot = FindSlot(rip);
  if (slot < 0 && IsTheImagesFault(info)) {
    auto [returns_to, rva] = ReturnIntoImage(static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]));
    Divert(context, {Outcome::kFaultOutside, returns_to, signal, rva,
                     reinterpret_cast<uintptr_t>(info->si_addr), rip, info->si_code});
  } else if (slot < 0) {
    Chain(signal, info, raw_context);
  } else {
    uintptr_t base = g_slots[slot].base.load();
    uintptr_t end = base + g_slots[slot].size.load();
    if (!(signal == SIGSEGV && EmulatePortInstruction(context, end))) {
      Divert(context, {Outcome::kFault, slot, signal, rip - base, reinterpret_cast<uintptr_t>(info->si_addr),
                       rip, info->si_code});
    }
  }
  errno = saved_errno;
}

// The processor time the guarded call on this thread has taken so far, or -1
// outside guarded calls.
int64_t GuardedCallCpuNanoseconds() {
  int64_t start = SimPlatform::GuardedCallCpuStart();
  if (start < 0) return -1;
  struct timespec now {};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - start;
}

void OnTick(int signal, siginfo_t *info, void *raw_context) {
  int saved_errno = errno;
  auto *context = static_cast<ucontext_t *>(raw_context);
  auto rip = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  int slot = FindSlot(rip);
  if (slot >= 0) {
    uintptr_t rva = rip - g_slots[slot].base.load();
    if (rip >= g_slots[slot].loop_begin.load() && rip < g_slots[slot].loop_end.load()) {
      Divert(context, {Outcome::kDeadLoop, slot, signal, rva, 0, rip});
    } else if (GuardedCallCpuNanoseconds() > g_cpu_budget_ns.load()) {
      // Only with the image's own instruction interrupted: a platform service
      // that the image called is left to finish.
      Divert(context, {Outcome::kBudget, slot, signal, rva, 0, rip});
    }
  } else if (info->si_code != SI_TIMER) {
    Chain(signal, info, raw_context);
  }
  errno = saved_errno;
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // A sandbox's processor-time limit (SIGXCPU) waits for these handlers to
    // return, so that it names where the image was rather than a handler.
    sigaddset(&action.sa_mask, SIGXCPU);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    action.sa_sigaction = OnFault;
    for (int signal : kFaultSignals) sigaction(signal, &action, &g_previous[signal]);
    action.sa_sigaction = OnTick;
    sigaction(kTickSignal, &action, &g_previous[kTickSignal]);
  });
}

// A stack for the handlers on threads that have none (the sanitizers bring
// their own), so that a fault on an exhausted stack still reaches them.
void EnsureAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Kept for the life of the thread, and of the process on the main thread,
  // where a fault at exit may still need it.
  constexpr size_t kStackSize = 64 * 1024;
  void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t ours{};
  ours.ss_sp = stack;
  ours.ss_size = kStackSize;
  sigaltstack(&ours, nullptr);
}

// One timer on the processor time of each thread that maps an image, alive
// while any image is mapped.
std::map<pid_t, timer_t> g_timers;  // under g_slots_mutex

void StartTickOnThisThread() {
  pid_t thread = ThisThread();
  if (g_timers.count(thread) != 0) return;
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kTickSignal;
  event._sigev_un._tid = thread;
  timer_t timer;
  if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) != 0) {
    std::fprintf(stderr, "image loader: no processor-time timer (%s); CpuDeadLoop will not be seen\n",
                 std::strerror(errno));
    return;
  }
  struct itimerspec period {};
  period.it_interval.tv_nsec = kTickNanoseconds;
  period.it_value.tv_nsec = kTickNanoseconds;
  timer_settime(timer, 0, &period, nullptr);
  g_timers.emplace(thread, timer);
}

void StopTicks() {
  for (auto &[thread, timer] : g_timers) timer_delete(timer);
  g_timers.clear();
}

int RegisterImage(const ImageDriver *owner, uintptr_t base, size_t size, uintptr_t loop_begin,
                  uintptr_t loop_end, uintptr_t code_begin, uintptr_t code_end) {
  InstallHandlers();
  EnsureAlternateStack();
  std::lock_guard lock(g_slots_mutex);
  for (int i = 0; i < kSlots; i++) {
    if (g_slots[i].size.load() == 0) {
      g_slots[i].base.store(base);
      g_slots[i].loop_begin.store(loop_begin);
      g_slots[i].loop_end.store(loop_end);
      g_slots[i].owner.store(owner);
      g_slots[i].thread.store(ThisThread());
      g_slots[i].code_begin.store(code_begin);
      g_slots[i].code_end.store(code_end);
      g_slots[i].size.store(size, std::memory_order_release);
      g_live_images++;
      StartTickOnThisThread();
      return i;
    }
  }
  return -1;
}

void UnregisterImage(int slot) {
  std::lock_guard lock(g_slots_mutex);
  g_slots[slot].size.store(0, std::memory_order_release);
  g_slots[slot].owner.store(nullptr);
  if (--g_live_images == 0) StopTicks();
}

}  // namespace

void ImageDriver::SetCpuBudget(std::chrono::nanoseconds budget) {
  g_cpu_budget_ns.store(budget.count());
}

std::chrono::nanoseconds ImageDriver::CpuBudget() {
  return std::chrono::nanoseconds(g_cpu_budget_ns.load());
}

bool ImageDriver::ImageAt(uintptr_t address, uintptr_t *base, uintptr_t *size) {
  int slot = FindSlot(address);
  if (slot < 0) return false;
  *base = g_slots[slot].base.load();
  *size = g_slots[slot].size.load();
  return true;
}

std::unique_ptr<ImageDriver> ImageDriver::Open(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the image " + path;
    return nullptr;
  }
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::map<std::string, uint32_t> symbols;
  std::filesystem::path map_path(path);
  map_path.replace_extension(".map");
  if (std::ifstream map(map_path); map) {
    std::stringstream text;
    text << map.rdbuf();
    symbols = ParseLinkerMap(text.str());
  }
  std::unique_ptr<ImageDriver> driver = FromBytes(std::move(file), std::move(symbols));
  driver->path_ = path;
  return driver;
}

std::unique_ptr<ImageDriver> ImageDriver::FromBytes(std::vector<uint8_t> file,
                                                    std::map<std::string, uint32_t> symbols) {
  std::unique_ptr<ImageDriver> driver(new ImageDriver());
  driver->file_ = std::move(file);
  driver->symbols_ = std::move(symbols);
  for (const auto &[name, rva] : driver->symbols_) driver->by_rva_.emplace_back(rva, name);
  std::sort(driver->by_rva_.begin(), driver->by_rva_.end());
  return driver;
}

ImageDriver::~ImageDriver() {
  Unmap();
}

void ImageDriver::Unmap() {
  if (slot_ >= 0) {
    UnregisterImage(slot_);
    slot_ = -1;
  }
  image_.reset();
}

EFI_IMAGE_ENTRY_POINT ImageDriver::Prepare(std::string *error) {
  Unmap();
  image_ = MappedImage::Load(file_, error);
  if (image_ == nullptr) {
    return nullptr;
  }
  // CpuDeadLoop runs up to the next symbol, or the end of its section.
  uintptr_t loop_begin = 0;
  uintptr_t loop_end = 0;
  auto loop = symbols_.find("CpuDeadLoop");
  if (loop != symbols_.end()) {
    const PeSection *section = image_->Headers().SectionAt(loop->second);
    if (section != nullptr) {
      uint32_t end = section->virtual_address + section->MappedSize();
      for (const auto &[rva, name] : by_rva_) {
        if (rva > loop->second && rva < end) {
          end = rva;
          break;
        }
      }
      loop_begin = image_->Base() + loop->second;
      loop_end = image_->Base() + end;
    }
  }
  uintptr_t code_begin = 0, code_end = 0;
  for (const PeSection &section : image_->Headers().sections) {
    if (!(section.characteristics & kPeSectionExecute)) continue;
    uintptr_t begin = image_->Base() + section.virtual_address, end = begin + section.MappedSize();
    code_begin = code_begin == 0 ? begin : std::min(code_begin, begin);
    code_end = std::max(code_end, end);
  }
  slot_ = RegisterImage(this, image_->Base(), image_->Size(), loop_begin, loop_end, code_begin, code_end);
  if (slot_ < 0) {
    image_.reset();
    *error = "too many images mapped at once";
    return nullptr;
  }
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image_->Entry());
}

void *ImageDriver::Symbol(const std::string &name) {
  auto found = symbols_.find(name);
  if (image_ == nullptr || found == symbols_.end()) {
    return nullptr;
  }
  return reinterpret_cast<void *>(image_->Base() + found->second);
}

std::pair<uintptr_t, size_t> ImageDriver::ImageRange() const {
  if (image_ == nullptr) return {0, 0};
  return {image_->Base(), image_->Size()};
}

std::string ImageDriver::SymbolAt(uint32_t rva) const {
  auto after = std::upper_bound(by_rva_.begin(), by_rva_.end(), rva,
                                [](uint32_t value, const auto &entry) { return value < entry.first; });
  if (after == by_rva_.begin()) return "";
  const auto &[start, name] = *std::prev(after);
  return name + "+" + Hex(rva - start);
}

}  // namespace vok::sim
