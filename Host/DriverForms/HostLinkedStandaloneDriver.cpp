// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "HostLinkedStandaloneDriver.h"

#include <cstdint>

#include "HostLinkedSupport.h"

extern "C" {
#include <PiMm.h>
#include "Platform/HostProcessorHook.h"

// The three names the standalone driver's object keeps global.
EFI_STATUS EFIAPI VokStandaloneMmModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);
void VokStandaloneMmSetHostProcessorHook(const VOK_HOST_PROCESSOR_HOOK *Hook);
void *VokStandaloneMmHostSymbol(const char *Name);

// The section of the standalone driver's mutable module globals (renamed from
// the traditional driver's when its object was made).
extern char __start_vok_mm_module_globals[] __attribute__((weak));
extern char __stop_vok_mm_module_globals[] __attribute__((weak));
}

namespace vok::sim {

HostLinkedStandaloneDriver::HostLinkedStandaloneDriver() {
  VokStandaloneMmSetHostProcessorHook(&PlatformProcessorHook());
}

EFI_IMAGE_ENTRY_POINT HostLinkedStandaloneDriver::Prepare(std::string *) {
  // Every module global back to zero, as a newly loaded image has them.
  ZeroModuleGlobals(__start_vok_mm_module_globals, __stop_vok_mm_module_globals);
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(&VokStandaloneMmModuleEntryPoint);
}

void *HostLinkedStandaloneDriver::Symbol(const std::string &name) {
  return VokStandaloneMmHostSymbol(name.c_str());
}

}  // namespace vok::sim
