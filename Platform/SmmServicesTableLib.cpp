/** @file
  SmmServicesTableLib: keeps gSmst, found through SMM Base2. Its constructor
  is the third step of the constructor phase and relies on gBS.

  Unlike the kit's instance, which leaves these checks to an ASSERT, a failed
  SMM Base2 lookup or a null services table stops start-up for good.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmBase2.h>
}

MODULE_GLOBAL EFI_SMM_SYSTEM_TABLE2 *gSmst;

extern "C" EFI_STATUS EFIAPI SmmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                            IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status) || SmmBase2 == NULL) {
    CpuDeadLoop();
  }
  // The status is not examined: the table pointer it leaves behind is.
  SmmBase2->GetSmstLocation(SmmBase2, &gSmst);
  if (gSmst == NULL) {
    CpuDeadLoop();
  }
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI InSmm(VOID) {
  // The driver runs in SMM only: its entry and the protocol it publishes.
  return TRUE;
}
