/** @file
  CpuDeadLoop and 8-bit port I/O of the host-linked driver, over the hook
  that the host program installs. Host build only.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "HostProcessorHook.h"

#include <Library/BaseLib.h>
#include <Library/IoLib.h>

/// Not a module global: the hook belongs to the host program and survives loads.
static CONST VOK_HOST_PROCESSOR_HOOK *mHostProcessorHook = NULL;

VOID VokSetHostProcessorHook(IN CONST VOK_HOST_PROCESSOR_HOOK *Hook) {
  mHostProcessorHook = Hook;
}

VOID EFIAPI CpuDeadLoop(VOID) {
  if (mHostProcessorHook != NULL) {
    mHostProcessorHook->DeadLoop();
  }
  __builtin_trap();
}

UINT8 EFIAPI IoRead8(IN UINTN Port) {
  if (mHostProcessorHook == NULL) {
    __builtin_trap();
  }
  return mHostProcessorHook->IoRead8(Port);
}

UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value) {
  if (mHostProcessorHook == NULL) {
    __builtin_trap();
  }
  mHostProcessorHook->IoWrite8(Port, Value);
  return Value;
}
