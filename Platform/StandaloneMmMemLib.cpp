/** @file
  MemLib of a Standalone MM driver in the CMake build: tells whether a buffer
  lies outside MMRAM. The constructor finds the MMRAM ranges in the HOB list
  that the MM core publishes (the GUID HOB gEfiSmmSmramMemoryGuid, found
  through HobLib, whose constructor runs first); the ranges are read where the HOB list holds them,
  in MMRAM, and nothing is allocated. Without them every buffer counts as
  inside MMRAM, so that nothing from outside is accepted on a guess.

  A kit build uses StandaloneMmPkg's StandaloneMmMemLib, which answers the
  same question from the platform's resource HOBs.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Guid/SmramMemoryReserve.h>
#include <Library/HobLib.h>
#include <Library/StandaloneMmMemLib.h>
}

MODULE_GLOBAL CONST EFI_SMRAM_DESCRIPTOR *mMmramRanges;
MODULE_GLOBAL UINTN mMmramRangeCount;

extern "C" EFI_STATUS EFIAPI MemLibConstructor(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  (VOID) MmSystemTable;
  VOID *Hob = GetFirstGuidHob(&gEfiSmmSmramMemoryGuid);
  if (Hob == NULL) {
    return EFI_SUCCESS;
  }
  UINTN DataSize = GET_GUID_HOB_DATA_SIZE(Hob);
  if (DataSize < OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) {
    return EFI_SUCCESS;
  }
  CONST EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *Block =
      (CONST EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)GET_GUID_HOB_DATA(Hob);
  // Only the descriptors that the HOB holds whole.
  UINTN Room =
      (DataSize - OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) / sizeof(EFI_SMRAM_DESCRIPTOR);
  mMmramRanges = Block->Descriptor;
  mMmramRangeCount = Block->NumberOfSmmReservedRegions < Room ? Block->NumberOfSmmReservedRegions : Room;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI MmIsBufferOutsideMmValid(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
  // Without the ranges nothing counts as outside.
  if (mMmramRangeCount == 0) {
    return FALSE;
  }
  if (Length == 0) {
    return TRUE;
  }
  // The last byte, Buffer + Length - 1, must not wrap.
  if (Length - 1 > ~Buffer) {
    return FALSE;
  }
  UINT64 Last = Buffer + Length - 1;
  for (UINTN Index = 0; Index < mMmramRangeCount; Index++) {
    // The platform's own ranges, which do not wrap.
    UINT64 Start = mMmramRanges[Index].CpuStart;
    UINT64 Size = mMmramRanges[Index].PhysicalSize;
    if (Size != 0 && Buffer <= Start + (Size - 1) && Start <= Last) {
      return FALSE;
    }
  }
  return TRUE;
}
