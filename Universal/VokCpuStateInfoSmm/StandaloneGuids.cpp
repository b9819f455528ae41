/** @file
  The GUIDs of the Standalone MM driver's image besides those of Standalone
  MM (MmGuids.cpp): its own file GUID, the caller ID of its status codes, and
  the package's protocols and the debug data type, as Guids.cpp defines them
  for the traditional image.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/StatusCodeDataTypeDebug.h>
#include <Protocol/VokCpuStateInfoSmm.h>
#include <Protocol/VokDataExtractSmm.h>
#include "VokCpuStateInfoSmm.h"

/// The Standalone MM driver's own file GUID, the caller ID of its status codes.
EFI_GUID gEfiCallerIdGuid = {0x6c1e5e6a, 0x7c77, 0x4f55, {0xa0, 0x4b, 0x8a, 0x11, 0x90, 0x8d, 0x3a, 0x2c}};

EFI_GUID gEfiVokCpuStateInfoSmmProtocolGuid = EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL_GUID;
EFI_GUID gEfiVokDataExtractSmmProtocolGuid = EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL_GUID;
EFI_GUID gEfiStatusCodeDataTypeDebugGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
