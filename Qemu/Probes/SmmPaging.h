/** @file
  What the SMI probe learns of SMM's page tables, and what the negative
  control does with them: take one page out of the tables.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_SMM_PAGING_H_
#define VOK_QEMU_SMM_PAGING_H_

#include <Pi/PiSmmCis.h>

VOK_EXTERN_C_BEGIN

/// One line "VOK paging ...": CR0, CR4, EFER, and for each named address
/// whether SMM's page tables map it, writable, executable.
VOID SmmPagingReport(CONST CHAR8 *CONST *Names, CONST UINT64 *Addresses, UINTN Count);

/// The part of [*Start, *End) that SMM's page tables map: *Start becomes its
/// lowest mapped address and *End the end of its highest mapped page (both 0
/// when none is mapped).
VOID SmmPagingMappedPart(UINT64 *Start, UINT64 *End);

/// Takes the 4 KiB page that holds Address out of the page tables (splitting a
/// large page into 4 KiB pages in SMRAM first). TRUE when it is gone.
BOOLEAN SmmPagingUnmap(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT64 Address);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_SMM_PAGING_H_
