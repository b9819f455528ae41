// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "HostLinkedSupport.h"

#include <cstdint>

#include "Host/SimPlatform/SimPlatform.h"

namespace vok::sim {
namespace {

// Adapts the hook's plain function pointers to whichever platform is current at the time of the
// call, so one constant table serves both linked drivers across successive platforms. The section
// reset is separate and keeps no state.
void HostDeadLoop() {
  if (SimPlatform *platform = SimPlatform::Current(); platform != nullptr) {
    platform->Stop("CpuDeadLoop");
  }
}

UINT8 HostIoRead8(UINTN port) {
  return SimPlatform::Current()->PortRead(static_cast<uint16_t>(port));
}

void HostIoWrite8(UINTN port, UINT8 value) {
  SimPlatform::Current()->PortWrite(static_cast<uint16_t>(port), value);
}

constexpr VOK_HOST_PROCESSOR_HOOK kPlatformHook = {HostDeadLoop, HostIoRead8, HostIoWrite8};

}  // namespace

const VOK_HOST_PROCESSOR_HOOK &PlatformProcessorHook() {
  return kPlatformHook;
}

void ZeroModuleGlobals(char *begin, char *end) {
  if (begin == nullptr) return;
  // Volatile keeps these as individual byte stores that the compiler may not drop.
  volatile char *byte = begin;
  while (byte < end) {
    *byte++ = 0;
  }
}

}  // namespace vok::sim
