/** @file
  MemLib of a Standalone MM driver in the CMake build: tells whether a buffer
  lies outside MMRAM. The constructor finds the MMRAM ranges in the HOB list
  that the MM core publishes in the MM configuration table (the GUID HOB
  gEfiSmmSmramMemoryGuid); the ranges are read where the HOB list holds them,
  in MMRAM, and nothing is allocated. Without them every buffer counts as
  inside MMRAM, so that nothing from outside is accepted on a guess.

  A kit build uses StandaloneMmPkg's StandaloneMmMemLib, which answers the
  same question from the platform's resource HOBs.
**/
#include <VokBase.h>

extern "C" {
#include <Guid/HobList.h>
#include <Guid/SmramMemoryReserve.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MmServicesTableLib.h>
#include <Library/StandaloneMmMemLib.h>
#include <Pi/PiHob.h>
}

MODULE_GLOBAL CONST EFI_SMRAM_DESCRIPTOR *mMmramRanges;
MODULE_GLOBAL UINTN mMmramRangeCount;

/// The data of the first GUID HOB named Guid in the HOB list, and its size.
STATIC CONST VOID *FindGuidHob(IN CONST VOID *HobList, IN CONST EFI_GUID *Guid, OUT UINTN *DataSize) {
  CONST UINT8 *Hob = (CONST UINT8 *)HobList;
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
      *DataSize = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    Hob += Header->HobLength;
  }
}

extern "C" EFI_STATUS EFIAPI MemLibConstructor(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  for (UINTN Index = 0; Index < MmSystemTable->NumberOfTableEntries; Index++) {
    if (!CompareGuid(&MmSystemTable->MmConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      continue;
    }
    UINTN DataSize = 0;
    CONST EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *Block = (CONST EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)FindGuidHob(
        MmSystemTable->MmConfigurationTable[Index].VendorTable, &gEfiSmmSmramMemoryGuid, &DataSize);
    if (Block == NULL || DataSize < OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) {
      break;
    }
    // Only the descriptors that the HOB holds whole.
    UINTN Room =
        (DataSize - OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) / sizeof(EFI_SMRAM_DESCRIPTOR);
    mMmramRanges = Block->Descriptor;
    mMmramRangeCount = Block->NumberOfSmmReservedRegions < Room ? Block->NumberOfSmmReservedRegions : Room;
    break;
  }
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI MmIsBufferOutsideMmValid(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
  if (mMmramRangeCount == 0) {
    return FALSE;
  }
  // The last byte, Buffer + Length - 1, must not wrap.
  if (Length != 0 && Length - 1 > ~Buffer) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < mMmramRangeCount; Index++) {
    UINT64 Start = mMmramRanges[Index].CpuStart;
    UINT64 Size = mMmramRanges[Index].PhysicalSize;
    // Two ranges overlap when each starts before the other ends; the
    // comparisons are written without sums that could wrap.
    BOOLEAN BufferStartsBeforeRangeEnds = Buffer >= Start ? Buffer - Start < Size : TRUE;
    BOOLEAN RangeStartsBeforeBufferEnds = Start >= Buffer ? Start - Buffer < Length : TRUE;
    if (Length != 0 && Size != 0 && BufferStartsBeforeRangeEnds && RangeStartsBeforeBufferEnds) {
      return FALSE;
    }
  }
  return TRUE;
}
