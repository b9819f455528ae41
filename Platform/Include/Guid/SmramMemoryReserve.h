/** @file
  The GUID HOB that describes the MMRAM ranges: a count, then that many
  EFI_SMRAM_DESCRIPTOR entries.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_SMRAM_MEMORY_RESERVE_H_
#define VOK_GUID_SMRAM_MEMORY_RESERVE_H_

#include <Pi/PiSmmCis.h>

#define EFI_SMM_SMRAM_MEMORY_GUID                    \
  {                                                  \
    0x6dadf1d1, 0xd4cc, 0x4910, {                    \
      0xbb, 0x6e, 0x82, 0xb1, 0xfd, 0x80, 0xff, 0x3d \
    }                                                \
  }

typedef struct {
  UINT32 NumberOfSmmReservedRegions;
  EFI_SMRAM_DESCRIPTOR Descriptor[1];
} EFI_SMRAM_HOB_DESCRIPTOR_BLOCK;

VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8, "Descriptor");

VOK_EXTERN_C EFI_GUID gEfiSmmSmramMemoryGuid;

#endif  // VOK_GUID_SMRAM_MEMORY_RESERVE_H_
