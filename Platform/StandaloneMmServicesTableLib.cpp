/** @file
  MmServicesTableLib of a Standalone MM driver in the CMake build: keeps gMmst,
  the MM services table that the MM core passes to the image entry. A kit
  build uses MdePkg's StandaloneMmServicesTableLib, which does the same.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Library/MmServicesTableLib.h>
}

MODULE_GLOBAL EFI_MM_SYSTEM_TABLE *gMmst;

extern "C" EFI_STATUS EFIAPI StandaloneMmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                                     IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  gMmst = MmSystemTable;
  return EFI_SUCCESS;
}
