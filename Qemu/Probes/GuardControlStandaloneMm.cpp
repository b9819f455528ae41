/** @file
  The negative controls of a Standalone MM platform's hardening: an
  MM_STANDALONE driver that, at the first MMI after MM's ready-to-lock (a
  root MMI handler; the boot's variable services raise MMIs then), runs the
  firmware run's guard controls (GuardControls.cpp) inside MM: a write of
  the byte after a 64-byte EfiRuntimeServicesData pool block, then a read
  through a null pointer. A guard that is armed ends the platform there with
  the firmware's own report; each control that passes says so on its line
  ("VOK overrun-passed", "VOK null-read-passed"). The test
  edk2-platform.control.standalone* adds it to a copy of the code image.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Pi/PiMmCis.h>
#include <Protocol/MmReadyToLock.h>
#include "GuardControls.h"
#include "ProbeLib.h"

/// A root handler's answer: the MMI is not this handler's to quiesce.
#define CONTROL_INTERRUPT_SOURCE_PENDING ((EFI_STATUS)0x2000000000000000ULL)

STATIC EFI_MM_SYSTEM_TABLE *mMmst;
STATIC EFI_GUID mReadyToLockGuid = EFI_MM_READY_TO_LOCK_PROTOCOL_GUID;
STATIC BOOLEAN mLocked;
STATIC BOOLEAN mDone;

STATIC EFI_STATUS EFIAPI OnMmi(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context, IN OUT VOID *CommBuffer,
                               IN OUT UINTN *CommBufferSize) {
  (VOID) DispatchHandle;
  (VOID) Context;
  (VOID) CommBuffer;
  (VOID) CommBufferSize;
  if (mLocked && !mDone) {
    mDone = TRUE;
    ProbePrint("VOK mm-controls\n");
    GuardControlsRun((EFI_SMM_SYSTEM_TABLE2 *)(VOID *)mMmst, VOK_PROBE_POOL_OVERRUN | VOK_PROBE_NULL_READ);
    ProbePrint("VOK mm-controls-passed\n");
  }
  return CONTROL_INTERRUPT_SOURCE_PENDING;
}

STATIC EFI_STATUS EFIAPI OnReadyToLock(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                       IN EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  mLocked = TRUE;
  return EFI_SUCCESS;
}

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  mMmst = MmSystemTable;
  if (MmSystemTable == NULL) {
    return EFI_SUCCESS;
  }
  EFI_HANDLE Dispatch = NULL;
  EFI_STATUS Registered = MmSystemTable->MmiHandlerRegister(OnMmi, NULL, &Dispatch);
  VOID *Registration = NULL;
  EFI_STATUS Notified =
      MmSystemTable->MmRegisterProtocolNotify(&mReadyToLockGuid, OnReadyToLock, &Registration);
  ProbePrint("VOK mm-controls-loaded");
  ProbeField("handler", Registered);
  ProbeField("ready-to-lock", Notified);
  ProbePrint("\n");
  return EFI_SUCCESS;
}
