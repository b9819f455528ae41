/** @file
  The GUIDs the driver publishes, consumes and reports under.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/SmBios.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/VokCpuStateInfoSmm.h>
#include <Protocol/VokDataExtractSmm.h>
#include "VokCpuStateInfoSmm.h"

/// The driver's own file GUID, the caller ID of its status codes.
EFI_GUID gEfiCallerIdGuid = {0xa9ce2938, 0x90e3, 0x405f, {0xb5, 0x22, 0x1d, 0xa0, 0x8a, 0xa6, 0xe1, 0x78}};

EFI_GUID gEfiVokCpuStateInfoSmmProtocolGuid = EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL_GUID;
EFI_GUID gEfiVokDataExtractSmmProtocolGuid = EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL_GUID;
EFI_GUID gEfiSmbios3TableGuid = SMBIOS3_TABLE_GUID;
EFI_GUID gEfiSmbiosTableGuid = SMBIOS_TABLE_GUID;
EFI_GUID gEfiSmmBase2ProtocolGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID gEfiSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID gEfiSmmStatusCodeProtocolGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
EFI_GUID gEfiStatusCodeDataTypeDebugGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
