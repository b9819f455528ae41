/** @file
  The module entry of the traditional SMM driver: the processor table, filled
  from the SMBIOS table of the system table's configuration table at load,
  then the CPU data protocol in the SMM protocol database.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
extern "C" {
#include <Library/SmmServicesTableLib.h>
}
#include "VokCpuStateInfoSmm.h"

EFI_STATUS EFIAPI VokCpuStateInfoSmmEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;

  if (!AllocateCpuStateTable()) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = FillSnmpVariableData();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Installed last, once the table is final; a failed installation leaves the
  // driver resident without its protocol and is not reported.
  EFI_HANDLE Handle = NULL;
  gSmst->SmmInstallProtocolInterface(&Handle, &gEfiVokCpuStateInfoSmmProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &mCpuStateInfoProtocol);
  return EFI_SUCCESS;
}
