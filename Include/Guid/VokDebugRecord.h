/** @file
  The debug record that CmosDebugLib reports as the extended data of a debug
  status code (data type gEfiStatusCodeDataTypeDebugGuid): the level
  (EFI_DEBUG_INFO), then twelve 8-byte argument slots, then the format string
  with its NUL.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_VOK_DEBUG_RECORD_H_
#define VOK_GUID_VOK_DEBUG_RECORD_H_

#define VOK_DEBUG_RECORD_SLOT_COUNT 12
#define VOK_DEBUG_RECORD_SLOTS_OFFSET 4
#define VOK_DEBUG_RECORD_FORMAT_OFFSET 100

#endif  // VOK_GUID_VOK_DEBUG_RECORD_H_
