/** @file
  Configuration-table lookup.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_UEFI_LIB_H_
#define VOK_LIBRARY_UEFI_LIB_H_

#include <Uefi.h>

VOK_EXTERN_C_BEGIN

/**
  Finds the first configuration-table entry of gST whose GUID is TableGuid.

  @param[in]  TableGuid  The GUID to look for; all 16 bytes must match.
  @param[out] Table      Receives the entry's VendorTable, or null.

  @retval EFI_SUCCESS    *Table is the entry's VendorTable (which may be null).
  @retval EFI_NOT_FOUND  No entry has that GUID; *Table is null.
**/
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(IN EFI_GUID *TableGuid, OUT VOID **Table);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_UEFI_LIB_H_
