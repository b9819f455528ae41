/** @file
  UefiRuntimeServicesTableLib: keeps gRT. Its constructor is the first step of
  the constructor phase.

  Unlike the kit's instance, which leaves a missing table to an ASSERT, a
  system table without runtime services stops start-up for good.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

MODULE_GLOBAL EFI_RUNTIME_SERVICES *gRT;

extern "C" EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                                    IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  if (SystemTable == NULL || SystemTable->RuntimeServices == NULL) {
    CpuDeadLoop();
  }
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
