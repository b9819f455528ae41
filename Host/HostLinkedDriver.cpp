// The driver linked into the host program, and the host instances of the two
// library operations that reach the processor itself: the dead loop, which
// ends the guarded call instead of spinning, and port I/O, which goes to the
// simulated CMOS device.
#include <cstring>
#include <map>

#include "SimPlatform.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/VokRekMsgLib.h>
#include "../Library/CmosDebugLib/CmosDebugLibInternal.h"
#include "../Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"

// The section of the driver's mutable module globals.
extern char __start_vok_module_globals[] __attribute__((weak));
extern char __stop_vok_module_globals[] __attribute__((weak));

VOID EFIAPI CpuDeadLoop(VOID) {
  vok::sim::SimPlatform *platform = vok::sim::SimPlatform::Current();
  if (platform != nullptr) {
    platform->Stop("CpuDeadLoop");
  }
  __builtin_trap();
}

UINT8 EFIAPI IoRead8(IN UINTN Port) {
  return vok::sim::SimPlatform::Current()->PortRead(static_cast<uint16_t>(Port));
}

UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value) {
  vok::sim::SimPlatform::Current()->PortWrite(static_cast<uint16_t>(Port), Value);
  return Value;
}
}

namespace vok::sim {

// Registered by each library that has module globals of its own beyond those
// listed here; see the table below.
EFI_IMAGE_ENTRY_POINT HostLinkedDriver::Prepare(std::string *) {
  // The globals are gathered in one section that no instrumentation pads, so a
  // plain fill restores the state of a freshly loaded image.
  if (__start_vok_module_globals != nullptr) {
    volatile char *byte = __start_vok_module_globals;
    while (byte < __stop_vok_module_globals) {
      *byte++ = 0;
    }
  }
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
