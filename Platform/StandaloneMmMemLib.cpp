/** @file
  MemLib of a Standalone MM driver in the CMake build: tells whether a buffer
  lies outside MMRAM, in memory the platform describes. The constructor finds,
  in the HOB list that the MM core publishes (through HobLib, whose
  constructor runs first), the MMRAM ranges (the GUID HOB
  gEfiSmmSmramMemoryGuid) and the width of the physical address space (the
  CPU HOB); the resource descriptor HOBs, which describe the system's memory,
  are walked at each check. Everything is read where the HOB list holds it,
  in MMRAM, and nothing is allocated. Without the MMRAM ranges or the CPU HOB
  every buffer counts as inside MMRAM, and without resource HOBs none lies in
  described memory, so that nothing from outside is accepted on a guess.

  A buffer is outside MMRAM when it ends at or below the largest physical
  address (so it cannot wrap), no byte of it lies in an MMRAM range, and
  every byte of it lies in a range of the resource HOBs (ranges that touch or
  overlap count as one). A kit build uses StandaloneMmPkg's
  StandaloneMmMemLib, which takes the same largest address and the same
  resource ranges.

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
/// The largest physical address, from the CPU HOB; 0 while it is unknown.
MODULE_GLOBAL EFI_PHYSICAL_ADDRESS mMmMaximumAddress;

// The widest physical address space taken from the CPU HOB: what 4-level
// paging maps, as the kit's MemLib takes it.
#define MM_MAXIMUM_ADDRESS_BITS 48

extern "C" EFI_STATUS EFIAPI MemLibConstructor(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  (VOID) MmSystemTable;
  CONST EFI_HOB_CPU *Cpu = (CONST EFI_HOB_CPU *)GetFirstHob(EFI_HOB_TYPE_CPU);
  if (Cpu != NULL && Cpu->Header.HobLength >= sizeof(EFI_HOB_CPU) && Cpu->SizeOfMemorySpace != 0) {
    UINTN Bits =
        Cpu->SizeOfMemorySpace < MM_MAXIMUM_ADDRESS_BITS ? Cpu->SizeOfMemorySpace : MM_MAXIMUM_ADDRESS_BITS;
    mMmMaximumAddress = (((EFI_PHYSICAL_ADDRESS)1) << Bits) - 1;
  }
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

/**
  Tells whether every byte from Buffer to Last lies in the ranges of the
  resource HOBs. Each pass over the HOBs moves the first byte not yet covered
  past the end of a range that holds it, so the walk ends after at most one
  pass more than there are ranges.
**/
STATIC BOOLEAN InResourceRanges(IN UINT64 Buffer, IN UINT64 Last) {
  UINT64 Next = Buffer;
  for (;;) {
    BOOLEAN Advanced = FALSE;
    for (CONST UINT8 *Hob = (CONST UINT8 *)GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != NULL;
         Hob = (CONST UINT8 *)GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
      CONST EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (CONST EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
      if (Resource->Header.HobLength < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
        continue;
      }
      UINT64 Start = Resource->PhysicalStart;
      UINT64 Length = Resource->ResourceLength;
      // An empty range holds nothing; one that wraps describes no memory.
      if (Length == 0 || Length - 1 > ~Start) {
        continue;
      }
      UINT64 RangeLast = Start + (Length - 1);
      if (Start <= Next && Next <= RangeLast) {
        if (Last <= RangeLast) {
          return TRUE;
        }
        Next = RangeLast + 1;
        Advanced = TRUE;
      }
    }
    if (!Advanced) {
      return FALSE;
    }
  }
}

BOOLEAN EFIAPI MmIsBufferOutsideMmValid(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
  // Without the ranges or the address width nothing counts as outside.
  if (mMmramRangeCount == 0 || mMmMaximumAddress == 0) {
    return FALSE;
  }
  // The last byte, Buffer + Length - 1, at or below the largest address;
  // the sum is not formed before it is known not to pass it (or wrap).
  if (Length > mMmMaximumAddress || Buffer > mMmMaximumAddress ||
      (Length != 0 && Buffer > mMmMaximumAddress - (Length - 1))) {
    return FALSE;
  }
  if (Length == 0) {
    return TRUE;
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
  return InResourceRanges(Buffer, Last);
}
