/** @file
  The GUIDs of Standalone MM that the driver consumes, and that of its SMBIOS
  hand-off.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/HobList.h>
#include <Guid/MmCommBuffer.h>
#include <Guid/SmramMemoryReserve.h>
#include <Guid/VokSmbiosHandOff.h>
#include <Protocol/MmReadyToLock.h>
#include <Protocol/MmStatusCode.h>

EFI_GUID gVokSmbiosHandOffGuid = VOK_SMBIOS_HAND_OFF_GUID;
EFI_GUID gEfiMmReadyToLockProtocolGuid = EFI_MM_READY_TO_LOCK_PROTOCOL_GUID;
EFI_GUID gEfiHobListGuid = HOB_LIST_GUID;
EFI_GUID gEfiSmmSmramMemoryGuid = EFI_SMM_SMRAM_MEMORY_GUID;
EFI_GUID gEfiMmStatusCodeProtocolGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
EFI_GUID gMmCommBufferHobGuid = MM_COMM_BUFFER_HOB_GUID;
