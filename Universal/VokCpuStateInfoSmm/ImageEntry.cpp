/** @file
  The image entry of the CMake build. In a kit build the kit's
  UefiDriverEntryPoint and the module's generated AutoGen.c do this work, and
  this file is not compiled.

  It runs the constructors of the module's library instances, each after the
  libraries it uses, then the module entry, and on a failed load the
  destructors. The constructors stop start-up for good when the platform does
  not meet their preconditions.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
// The library instances whose constructors and destructor the lists below
// run are compiled in this translation unit, so that each constructor is
// folded into the image entry, which it alone calls (a kit build gets the same
// from link-time optimisation). They are not compiled on their own.
extern "C" {
#include <Uefi.h>

#define VOK_FOLDED __attribute__((always_inline))
VOK_FOLDED EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                                    IN EFI_SYSTEM_TABLE *SystemTable);
VOK_FOLDED EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                                 IN EFI_SYSTEM_TABLE *SystemTable);
VOK_FOLDED EFI_STATUS EFIAPI SmmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                            IN EFI_SYSTEM_TABLE *SystemTable);
VOK_FOLDED EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor(IN EFI_HANDLE ImageHandle,
                                                               IN EFI_SYSTEM_TABLE *SystemTable);
VOK_FOLDED EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor(IN EFI_HANDLE ImageHandle,
                                                              IN EFI_SYSTEM_TABLE *SystemTable);
// Called from everywhere in the driver; a copy in the image entry would only
// make the image larger.
__attribute__((noinline)) VOID *EFIAPI AllocatePool(IN UINTN AllocationSize);
__attribute__((noinline)) VOID EFIAPI FreePool(IN VOID *Buffer);
}

#include "../../Platform/MemoryAllocationLib.cpp"
#include "../../Platform/SmmServicesTableLib.cpp"
#include "../../Platform/UefiBootServicesTableLib.cpp"
#include "../../Platform/UefiRuntimeServicesTableLib.cpp"

extern "C" {
#include <Library/VokRekMsgLib.h>
}
#include "VokCpuStateInfoSmm.h"

/**
  The constructor phase: gRT; gImageHandle, gST and gBS; gSmst; the SMRAM
  ranges; the message library. Their results are not examined: each returns
  EFI_SUCCESS or does not return.
**/
STATIC VOID ProcessLibraryConstructorList(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  SmmServicesTableLibConstructor(ImageHandle, SystemTable);
  SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable);
  VokRekMsgLibSmmConstructor(ImageHandle, SystemTable);
}

/// Runs on a failed load only: the SMRAM range list goes back to the pool.
STATIC VOID ProcessLibraryDestructorList(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI _ModuleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  ProcessLibraryConstructorList(ImageHandle, SystemTable);

  // An error never replaces a success; with one module entry and an error as
  // the start value, the load status is the module entry's own status.
  EFI_STATUS LoadStatus = EFI_LOAD_ERROR;
  EFI_STATUS Status = VokCpuStateInfoSmmEntryPoint(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status) || EFI_ERROR(LoadStatus)) {
    LoadStatus = Status;
  }

  if (EFI_ERROR(LoadStatus)) {
    ProcessLibraryDestructorList(ImageHandle, SystemTable);
  }
  return LoadStatus;
}
