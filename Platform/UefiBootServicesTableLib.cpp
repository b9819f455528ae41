/** @file
  UefiBootServicesTableLib: keeps gImageHandle, gST and gBS. Its constructor
  is the second step of the constructor phase.

  Unlike the kit's instance, which leaves these checks to an ASSERT, a null
  image handle or a system table without boot services stops start-up for
  good. The library lists UefiRuntimeServicesTableLib among the classes it
  uses, so that a kit build, too, runs that constructor first.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

MODULE_GLOBAL EFI_HANDLE gImageHandle;
MODULE_GLOBAL EFI_SYSTEM_TABLE *gST;
MODULE_GLOBAL EFI_BOOT_SERVICES *gBS;

extern "C" EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                                 IN EFI_SYSTEM_TABLE *SystemTable) {
  // UefiRuntimeServicesTableLib, whose constructor runs first, stopped a
  // null system table.
  if (ImageHandle == NULL || SystemTable->BootServices == NULL) {
    CpuDeadLoop();
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  return EFI_SUCCESS;
}
