/** @file
  The SMI caller's switch to runtime: ExitBootServices as an OS loader calls
  it, then SetVirtualAddressMap with an identity map.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "RuntimeSwitch.h"

#include "ProbeLib.h"

typedef EFI_STATUS(EFIAPI *PROBE_GET_MEMORY_MAP)(UINTN *MapSize, VOID *Map, UINTN *MapKey,
                                                 UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *PROBE_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef VOID(EFIAPI *PROBE_RESTORE_TPL)(EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI *PROBE_SET_VIRTUAL_ADDRESS_MAP)(UINTN MapSize, UINTN DescriptorSize,
                                                          UINT32 DescriptorVersion, VOID *VirtualMap);
#define TPL_APPLICATION 4
#define RUNTIME_SET_VIRTUAL_ADDRESS_MAP 4  // the fifth runtime service

typedef struct {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} PROBE_MEMORY_DESCRIPTOR;

STATIC UINT8 *mMap;
STATIC UINTN mMapSize;
STATIC UINTN mDescriptorSize;
STATIC UINT32 mDescriptorVersion;

BOOLEAN RuntimeExitBootServices(EFI_SYSTEM_TABLE *SystemTable, EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  PROBE_GET_MEMORY_MAP GetMemoryMap = (PROBE_GET_MEMORY_MAP)Bs->GetMemoryMap;
  UINTN Size = 0;
  UINTN Key = 0;
  GetMemoryMap(&Size, NULL, &Key, &mDescriptorSize, &mDescriptorVersion);
  UINTN Capacity = Size + 16 * mDescriptorSize;  // room for the entries the allocation adds
  if (EFI_ERROR(Bs->AllocatePool(EfiLoaderData, Capacity, (VOID **)&mMap))) {
    return FALSE;
  }
  // An OS loader calls ExitBootServices at TPL_APPLICATION: the events still
  // pending run now, and every notification of the exit runs inside it.
  ((PROBE_RESTORE_TPL)Bs->RestoreTPL)(TPL_APPLICATION);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (UINTN Try = 0; Try < 4 && EFI_ERROR(Status); Try++) {
    mMapSize = Capacity;
    Status = GetMemoryMap(&mMapSize, mMap, &Key, &mDescriptorSize, &mDescriptorVersion);
    if (!EFI_ERROR(Status)) {
      Status = ((PROBE_EXIT_BOOT_SERVICES)Bs->ExitBootServices)(ImageHandle, Key);
    }
  }
  ProbePrint("VOK exit-boot-services");
  ProbeField("status", Status);
  ProbePrint("\n");
  return !EFI_ERROR(Status);
}

#define PROBE_CONVENTIONAL_MEMORY 7
#define PROBE_ACPI_RECLAIM_MEMORY 9
#define PROBE_OS_MEMORY_FILL 0xA5A5A5A5A5A5A5A5ULL
#define PROBE_LOW_MEMORY_END 0x100000ULL  // the legacy region stays as it is

UINTN RuntimeOsMemoryRanges(UINT64 *Ranges, UINTN Max) {
  UINTN Count = 0;
  for (UINTN At = 0; At + mDescriptorSize <= mMapSize && Count < Max; At += mDescriptorSize) {
    CONST PROBE_MEMORY_DESCRIPTOR *Descriptor = (CONST PROBE_MEMORY_DESCRIPTOR *)(mMap + At);
    if (Descriptor->Type != PROBE_CONVENTIONAL_MEMORY && Descriptor->Type != PROBE_ACPI_RECLAIM_MEMORY) {
      continue;
    }
    UINT64 Start = Descriptor->PhysicalStart;
    UINT64 End = Start + Descriptor->NumberOfPages * 4096;
    if (Start < PROBE_LOW_MEMORY_END) {
      Start = PROBE_LOW_MEMORY_END;
    }
    if (End > Start) {
      Ranges[2 * Count] = Start;
      Ranges[2 * Count + 1] = End;
      Count++;
    }
  }
  return Count;
}

VOID RuntimeFill(UINT64 Start, UINT64 End) {
  UINT64 Count = (End - Start) / 8;
  VOID *Destination = (VOID *)(UINTN)Start;
  __asm__ __volatile__("rep stosq" : "+D"(Destination), "+c"(Count) : "a"(PROBE_OS_MEMORY_FILL) : "memory");
}

BOOLEAN RuntimeSetIdentityMap(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN At = 0; At + mDescriptorSize <= mMapSize; At += mDescriptorSize) {
    PROBE_MEMORY_DESCRIPTOR *Descriptor = (PROBE_MEMORY_DESCRIPTOR *)(mMap + At);
    Descriptor->VirtualStart = Descriptor->PhysicalStart;
  }
  PROBE_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap =
      (PROBE_SET_VIRTUAL_ADDRESS_MAP)SystemTable->RuntimeServices->Services[RUNTIME_SET_VIRTUAL_ADDRESS_MAP];
  EFI_STATUS Status = SetVirtualAddressMap(mMapSize, mDescriptorSize, mDescriptorVersion, mMap);
  ProbePrint("VOK set-virtual-address-map");
  ProbeField("status", Status);
  ProbePrint("\n");
  return !EFI_ERROR(Status);
}
