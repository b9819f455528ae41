// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The driver linked into the host program: a fresh start for every load, its
// module globals by name, and the hook that sends its dead loop and port I/O
// to the current simulated platform (the dead loop ends the guarded call
// instead of spinning; the ports reach the simulated CMOS device).
#include "HostLinkedDriver.h"

#include <cstdint>
#include <map>

#include "HostLinkedSupport.h"

extern "C" {
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/VokRekMsgLib.h>
#include "Library/CmosDebugLib/CmosDebugLibInternal.h"
#include "Platform/HostProcessorHook.h"
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"

// The section of the driver's mutable module globals.
extern char __start_vok_module_globals[] __attribute__((weak));
extern char __stop_vok_module_globals[] __attribute__((weak));
}

namespace vok::sim {

HostLinkedDriver::HostLinkedDriver() {
  VokSetHostProcessorHook(&PlatformProcessorHook());
}

// A fresh start for one load: every module global of the linked driver back to
// zero, as a newly loaded image has them.
EFI_IMAGE_ENTRY_POINT HostLinkedDriver::Prepare(std::string *) {
  // The globals are gathered in one section that no instrumentation pads, so a
  // plain fill restores the state of a freshly loaded image.
  ZeroModuleGlobals(__start_vok_module_globals, __stop_vok_module_globals);
  return _ModuleEntryPoint;
}

void *HostLinkedDriver::Symbol(const std::string &name) {
  static const std::map<std::string, void *> kSymbols = {
      {"gST", &gST},
      {"gBS", &gBS},
      {"gRT", &gRT},
      {"gImageHandle", &gImageHandle},
      {"gSmst", &gSmst},
      {"mSmramDescriptors", &mSmramDescriptors},
      {"mSmramDescriptorCount", &mSmramDescriptorCount},
      {"mCpuStateRecords", &mCpuStateRecords},
      {"mCpuStateRecordCount", &mCpuStateRecordCount},
      {"mCpuStateInfoProtocol", &mCpuStateInfoProtocol},
      {"mVokDataExtract", &mVokDataExtract},
      {"mDebugLevelInitialized", &mDebugLevelInitialized},
      {"mDebugPrintErrorLevel", &mDebugPrintErrorLevel},
      {"mStatusCodeProtocol", &mStatusCodeProtocol},
      {"mReportStatusCodeFunction", &mReportStatusCodeFunction},
  };
  auto found = kSymbols.find(name);
  return found == kSymbols.end() ? nullptr : found->second;
}

}  // namespace vok::sim
