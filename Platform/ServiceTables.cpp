/** @file
  The global service pointers and the SMRAM range list that start-up sets.
  All of them are zero when the image is loaded.
**/
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

MODULE_GLOBAL EFI_HANDLE gImageHandle;
MODULE_GLOBAL EFI_SYSTEM_TABLE *gST;
MODULE_GLOBAL EFI_BOOT_SERVICES *gBS;
MODULE_GLOBAL EFI_RUNTIME_SERVICES *gRT;
MODULE_GLOBAL EFI_SMM_SYSTEM_TABLE2 *gSmst;
MODULE_GLOBAL EFI_SMRAM_DESCRIPTOR *mSmramDescriptors;
MODULE_GLOBAL UINTN mSmramDescriptorCount;
