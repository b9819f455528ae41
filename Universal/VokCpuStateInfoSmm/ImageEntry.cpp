/** @file
  The image entry of the driver: the constructor phase (service pointers, SMM
  services table, SMRAM ranges, message library), the module entry and the
  load status that goes back to the platform.

  The platform must provide a system table with runtime and boot services, an
  image handle, SMM Base2 with an SMM services table, and SMM Access2 with an
  SMRAM map. Without any of them start-up stops for good: the image entry never
  returns.
**/
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/VokRekMsgLib.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include "VokCpuStateInfoSmm.h"

/// Finds the SMM services table through SMM Base2.
STATIC VOID LocateSmmServicesTable(VOID) {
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
}

/**
  Records the SMRAM ranges through SMM Access2, so that FreePool can tell SMM
  pool from boot-services pool. A platform without an SMRAM map cannot run this
  driver safely, so every failure here is fatal.
**/
STATIC VOID RecordSmramRanges(VOID) {
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  if (EFI_ERROR(Status) || SmmAccess == NULL) {
    CpuDeadLoop();
  }

  UINTN Size = 0;
  SmmAccess->GetCapabilities(SmmAccess, &Size, NULL);
  if (Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    CpuDeadLoop();
  }

  mSmramDescriptors = (EFI_SMRAM_DESCRIPTOR *)AllocatePool(Size);
  if (mSmramDescriptors == NULL) {
    CpuDeadLoop();
  }

  UINTN AllocatedSize = Size;
  Status = SmmAccess->GetCapabilities(SmmAccess, &Size, mSmramDescriptors);
  // A map that grew between the calls would describe more entries than the
  // list holds.
  if (EFI_ERROR(Status) || Size > AllocatedSize || Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    CpuDeadLoop();
  }
  mSmramDescriptorCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

EFI_STATUS EFIAPI _ModuleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == NULL || SystemTable->RuntimeServices == NULL) {
    CpuDeadLoop();
  }
  gRT = SystemTable->RuntimeServices;

  if (ImageHandle == NULL || SystemTable->BootServices == NULL) {
    CpuDeadLoop();
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;

  LocateSmmServicesTable();
  RecordSmramRanges();

  // The last step of the constructor phase; start-up goes on whatever it returns.
  VokRekMsgLibSmmConstructor(ImageHandle, SystemTable);

  // An error never replaces a success; with one module entry and an error as
  // the start value, the load status is the module entry's own status.
  EFI_STATUS LoadStatus = EFI_LOAD_ERROR;
  EFI_STATUS Status = VokCpuStateInfoSmmEntryPoint(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status) || EFI_ERROR(LoadStatus)) {
    LoadStatus = Status;
  }

  if (EFI_ERROR(LoadStatus)) {
    // The platform unloads a driver that failed; the SMRAM range list is the
    // one buffer it gives back. The processor table stays allocated.
    FreePool(mSmramDescriptors);
    mSmramDescriptors = NULL;
    mSmramDescriptorCount = 0;
  }
  return LoadStatus;
}
