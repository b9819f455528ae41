/** @file
  The image handle, system table and boot services of the driver.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define VOK_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

VOK_EXTERN_C EFI_HANDLE gImageHandle;
VOK_EXTERN_C EFI_SYSTEM_TABLE *gST;
VOK_EXTERN_C EFI_BOOT_SERVICES *gBS;

#endif  // VOK_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
