/** @file
  EFI_MM_STATUS_CODE_PROTOCOL: how Standalone MM code reports status codes.
  It is the SMM status-code protocol under its MM name, with the same GUID.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_MM_STATUS_CODE_H_
#define VOK_PROTOCOL_MM_STATUS_CODE_H_

#include <Protocol/SmmStatusCode.h>

typedef EFI_SMM_STATUS_CODE_PROTOCOL EFI_MM_STATUS_CODE_PROTOCOL;

VOK_EXTERN_C EFI_GUID gEfiMmStatusCodeProtocolGuid;

#endif  // VOK_PROTOCOL_MM_STATUS_CODE_H_
