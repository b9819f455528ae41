/** @file
  The SMI caller's switch to runtime, for its requests after
  ExitBootServices and after SetVirtualAddressMap.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_RUNTIME_SWITCH_H_
#define VOK_QEMU_RUNTIME_SWITCH_H_

#include <Uefi.h>

VOK_EXTERN_C_BEGIN

/// Ends the boot services as an OS loader does: lowers the TPL to
/// TPL_APPLICATION (the events still pending run then, and every
/// notification of the exit runs inside it), takes the memory map and calls
/// ExitBootServices, retrying with a fresh map; reports the status on a line
/// "VOK exit-boot-services". TRUE when the boot services are gone.
BOOLEAN RuntimeExitBootServices(EFI_SYSTEM_TABLE *SystemTable, EFI_HANDLE ImageHandle);

/// After RuntimeExitBootServices: the memory that the final memory map
/// gives the OS, free memory (EfiConventionalMemory) and ACPI reclaim memory
/// above the first MiB, as up to Max ranges (start, end) in Ranges; the
/// caller's image, stack, page tables and the map itself are allocations of
/// other types, and the runtime services' memory stays for the remaining
/// calls. Returns how many.
UINTN RuntimeOsMemoryRanges(UINT64 *Ranges, UINTN Max);

/// Fills [Start, End) (whole 8-byte words) with the OS memory pattern, 0xA5.
VOID RuntimeFill(UINT64 Start, UINT64 End);

/// After RuntimeExitBootServices: switches the runtime services to an
/// identity virtual map (each region's virtual address is its physical one,
/// so no pointer moves), reported on a line "VOK set-virtual-address-map".
/// TRUE on success.
BOOLEAN RuntimeSetIdentityMap(EFI_SYSTEM_TABLE *SystemTable);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_RUNTIME_SWITCH_H_
