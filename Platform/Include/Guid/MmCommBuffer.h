/** @file
  The GUID HOB by which the MM core says that it keeps a communication buffer
  of its own: each message is copied into MMRAM before its handler runs.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_MM_COMM_BUFFER_H_
#define VOK_GUID_MM_COMM_BUFFER_H_

#include <Base.h>

#define MM_COMM_BUFFER_HOB_GUID                      \
  {                                                  \
    0x6c2a2520, 0x0131, 0x4aee, {                    \
      0xa7, 0x50, 0xcc, 0x38, 0x4a, 0xac, 0xe8, 0xc6 \
    }                                                \
  }

/// The HOB's data: the buffer outside MMRAM that senders write.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 NumberOfPages;
  EFI_PHYSICAL_ADDRESS Status;
} MM_COMM_BUFFER;

VOK_STATIC_ASSERT(sizeof(MM_COMM_BUFFER) == 24, "MM_COMM_BUFFER");

VOK_EXTERN_C EFI_GUID gMmCommBufferHobGuid;

#endif  // VOK_GUID_MM_COMM_BUFFER_H_
