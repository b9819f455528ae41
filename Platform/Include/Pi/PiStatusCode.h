/** @file
  Status-code types and the extended-data header of the PI specification.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PI_STATUS_CODE_H_
#define VOK_PI_STATUS_CODE_H_

#include <Base.h>

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

typedef struct {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

VOK_STATIC_ASSERT(sizeof(EFI_STATUS_CODE_DATA) == 20, "EFI_STATUS_CODE_DATA");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_STATUS_CODE_DATA, Size) == 2, "Size");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_STATUS_CODE_DATA, Type) == 4, "Type");

#define EFI_PROGRESS_CODE 0x00000001
#define EFI_ERROR_CODE 0x00000002
#define EFI_DEBUG_CODE 0x00000003

#define EFI_SOFTWARE 0x03000000
#define EFI_SOFTWARE_DXE_BOOT_DRIVER (EFI_SOFTWARE | 0x00050000)
#define EFI_SOFTWARE_DXE_BS_DRIVER EFI_SOFTWARE_DXE_BOOT_DRIVER
#define EFI_DC_UNSPECIFIED 0x0

// The layout of the debug record that the driver reports, for the users of
// this header in the CMake build.
#include <Guid/VokDebugRecord.h>

#endif  // VOK_PI_STATUS_CODE_H_
