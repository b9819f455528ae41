/** @file
  The SMM message library client. The constructor looks the platform's
  data-extract protocol up once; VokRekMsgAddString, defined in the library's
  header so that callers see through it, forwards each string to its
  AddString member.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Library/VokRekMsgLib.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/SmmServicesTableLib.h>
}

MODULE_GLOBAL EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *mVokDataExtract;

EFI_STATUS EFIAPI VokRekMsgLibSmmConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status =
      gSmst->SmmLocateProtocol(&gEfiVokDataExtractSmmProtocolGuid, NULL, (VOID **)&mVokDataExtract);
  if (EFI_ERROR(Status)) {
    // Whatever the failed lookup left behind is not a protocol.
    mVokDataExtract = NULL;
    if ((GetDebugPrintErrorLevel() & DEBUG_ERROR) != 0) {
      DebugPrint(DEBUG_ERROR, "%a: Failed to located gEfiVokDataExtractSmmProtocolGuid Status = %r\n",
                 "VokRekMsgLibSmmConstructor", Status);
    }
  }
  return EFI_SUCCESS;
}
