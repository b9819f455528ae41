/** @file
  Checks of buffers that code outside MMRAM hands to a Standalone MM driver.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_STANDALONE_MM_MEM_LIB_H_
#define VOK_LIBRARY_STANDALONE_MM_MEM_LIB_H_

#include <PiMm.h>

VOK_EXTERN_C_BEGIN

/**
  Tells whether a buffer lies wholly outside MMRAM.

  @param[in] Buffer  The buffer's start address.
  @param[in] Length  Its length in bytes.

  @retval TRUE   The buffer ends at or below the largest physical address, no
                 byte of it lies in an MMRAM range of the platform's MMRAM
                 description, and every byte lies in memory that the
                 platform's resource descriptor HOBs describe.
  @retval FALSE  It passes the largest address (or wraps), overlaps MMRAM,
                 lies outside the described memory, or the MMRAM ranges or
                 the address width are unknown.
**/
BOOLEAN EFIAPI MmIsBufferOutsideMmValid(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_STANDALONE_MM_MEM_LIB_H_
