/** @file
  The message library client in Standalone MM. The constructor looks the
  platform's data-extract protocol up once in the MM protocol database
  through gMmst, and reports a failed lookup with the same message as the
  traditional instance; VokRekMsgAddString, defined in the library's header,
  is the same for both.

  The constructor keeps the traditional name, so that the message names the
  same function in both forms; its second argument is the MM services table,
  as a Standalone MM library constructor takes it. The library's header
  declares the traditional signature, so this file does not include it.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Uefi.h>
#include <VokBase.h>
#include <Protocol/VokDataExtractSmm.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/MmServicesTableLib.h>
}

extern "C" {
MODULE_GLOBAL EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *mVokDataExtract;

EFI_STATUS EFIAPI VokRekMsgLibSmmConstructor(IN EFI_HANDLE ImageHandle,
                                             IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  (VOID) MmSystemTable;
  EFI_STATUS Status =
      gMmst->MmLocateProtocol(&gEfiVokDataExtractSmmProtocolGuid, NULL, (VOID **)&mVokDataExtract);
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
}
