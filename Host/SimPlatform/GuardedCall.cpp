// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Guarded calls: driver code runs so that a stop or a trap ends the call
// instead of the test program.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "DriverForm.h"
#include "PlatformInternal.h"
#include "SimPlatform.h"

namespace vok::sim {
namespace {

thread_local SimPlatform *g_current = nullptr;
// Read by the image loader's timer handler on this thread, hence volatile.
thread_local volatile int64_t t_guarded_cpu_start = -1;
// The frame of the innermost guarded call on this thread (0: none): what the
// call into driver code runs on lies below it, and is abandoned when it stops.
thread_local volatile uintptr_t t_guarded_frame = 0;

int64_t ThreadCpuNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

SimPlatform *&internal::CurrentPlatform() {
  return g_current;
}

SimPlatform *SimPlatform::Current() {
  return g_current;
}

void SimPlatform::RecordTrap(const std::string &name) {
  traps_.push_back(name);
}

void SimPlatform::Stop(const std::string &why) {
  if (stop_target_ == nullptr) {
    std::fprintf(stderr, "driver stopped outside a guarded call: %s\n", why.c_str());
    std::abort();
  }
  stop_reason_ = why;
  siglongjmp(*stop_target_, 1);
}

int64_t SimPlatform::GuardedCallCpuStart() {
  return t_guarded_cpu_start;
}

uintptr_t SimPlatform::GuardedCallFrame() {
  return t_guarded_frame;
}

CallResult SimPlatform::Guarded(const std::function<EFI_STATUS()> &call) {
  SimPlatform *saved_current = g_current;
  g_current = this;
  int64_t saved_cpu_start = t_guarded_cpu_start;
  t_guarded_cpu_start = ThreadCpuNanoseconds();
  uintptr_t saved_frame = t_guarded_frame;
  t_guarded_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  sigjmp_buf target;
  sigjmp_buf *saved_target = stop_target_;
  stop_target_ = &target;
  CallResult result;
  if (sigsetjmp(target, 0) == 0) {
    result.status = call();
    result.returned = true;
  } else {
    result.returned = false;
    result.stop = stop_reason_;
  }
  stop_target_ = saved_target;
  t_guarded_cpu_start = saved_cpu_start;
  t_guarded_frame = saved_frame;
  g_current = saved_current;
  return result;
}

CallResult SimPlatform::Load(DriverForm &driver) {
  std::string error;
  EFI_IMAGE_ENTRY_POINT entry = driver.Prepare(&error);
  if (entry == nullptr) {
    CallResult result;
    result.stop = "cannot load " + driver.Name() + ": " + error;
    return result;
  }
  EFI_HANDLE handle = image_handle_;
  return Guarded([&] { return entry(handle, &system_table_); });
}

}  // namespace vok::sim
