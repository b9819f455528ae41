/** @file
  The runtime services of the driver.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define VOK_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

VOK_EXTERN_C EFI_RUNTIME_SERVICES *gRT;

#endif  // VOK_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
