/** @file
  The image entry of the Standalone MM driver in the CMake build. In a kit
  build StandaloneMmPkg's StandaloneMmDriverEntryPoint and the module's
  generated AutoGen.c do this work, and this file is not compiled.

  It runs the constructors of the module's library instances, each after the
  libraries it uses, then the module entry. None of them has a destructor.
  The MM core passes the MM services table where a traditional driver gets
  the system table.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
// The library instances with constructors are compiled in this translation
// unit, so that each constructor is folded into the image entry.
extern "C" {
#include <PiMm.h>

#define VOK_FOLDED __attribute__((always_inline))
VOK_FOLDED EFI_STATUS EFIAPI StandaloneMmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                                     IN EFI_MM_SYSTEM_TABLE *MmSystemTable);
VOK_FOLDED EFI_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable);
VOK_FOLDED EFI_STATUS EFIAPI MemLibConstructor(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable);
EFI_STATUS EFIAPI VokRekMsgLibSmmConstructor(IN EFI_HANDLE ImageHandle,
                                             IN EFI_MM_SYSTEM_TABLE *MmSystemTable);
// Called from everywhere in the driver; a copy in the image entry would only
// make the image larger.
__attribute__((noinline)) VOID *EFIAPI AllocatePool(IN UINTN AllocationSize);
__attribute__((noinline)) VOID EFIAPI FreePool(IN VOID *Buffer);
}

#include "../../Platform/StandaloneMmHobLib.cpp"
#include "../../Platform/StandaloneMmMemLib.cpp"
#include "../../Platform/StandaloneMmMemoryAllocationLib.cpp"
#include "../../Platform/StandaloneMmServicesTableLib.cpp"

// The driver's header declares the traditional image entry, whose second
// argument differs; of it this file needs only the module entry.
extern "C" EFI_STATUS EFIAPI VokCpuStateInfoStandaloneMmEntryPoint(IN EFI_HANDLE ImageHandle,
                                                                   IN EFI_MM_SYSTEM_TABLE *MmSystemTable);

/// The constructor phase: gMmst; the HOB list; the MMRAM ranges; the message library.
STATIC VOID ProcessLibraryConstructorList(IN EFI_HANDLE ImageHandle, IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  StandaloneMmServicesTableLibConstructor(ImageHandle, MmSystemTable);
  HobLibConstructor(ImageHandle, MmSystemTable);
  MemLibConstructor(ImageHandle, MmSystemTable);
  VokRekMsgLibSmmConstructor(ImageHandle, MmSystemTable);
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  ProcessLibraryConstructorList(ImageHandle, MmSystemTable);

  // As in the traditional entry: an error never replaces a success, and with
  // one module entry the load status is the module entry's own.
  EFI_STATUS LoadStatus = EFI_LOAD_ERROR;
  EFI_STATUS Status = VokCpuStateInfoStandaloneMmEntryPoint(ImageHandle, MmSystemTable);
  if (!EFI_ERROR(Status) || EFI_ERROR(LoadStatus)) {
    LoadStatus = Status;
  }
  return LoadStatus;
}
