/** @file
  EFI_SMM_STATUS_CODE_PROTOCOL: how SMM code reports status codes.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_SMM_STATUS_CODE_H_
#define VOK_PROTOCOL_SMM_STATUS_CODE_H_

#include <Pi/PiStatusCode.h>

#define EFI_SMM_STATUS_CODE_PROTOCOL_GUID            \
  {                                                  \
    0x6afd2b77, 0x98c1, 0x4acd, {                    \
      0xa6, 0xf9, 0x8a, 0x94, 0x39, 0xde, 0x0f, 0xb1 \
    }                                                \
  }

typedef struct _EFI_SMM_STATUS_CODE_PROTOCOL EFI_SMM_STATUS_CODE_PROTOCOL;

/**
  ReportStatusCode: hands a status code to the platform's listeners.

  @param[in] This      The protocol instance.
  @param[in] CodeType  The type (EFI_DEBUG_CODE for a debug message).
  @param[in] Value     The value (0x03050000 for the driver's messages).
  @param[in] Instance  The instance (0).
  @param[in] CallerId  The reporter's GUID (the driver's file GUID).
  @param[in] Data      The EFI_STATUS_CODE_DATA header and its data, or null.

  @retval EFI_SUCCESS       The status code was reported.
  @retval EFI_DEVICE_ERROR  It could not be reported.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(IN CONST EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       IN EFI_STATUS_CODE_TYPE CodeType,
                                                       IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                       IN CONST EFI_GUID *CallerId,
                                                       IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

struct _EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

VOK_STATIC_ASSERT(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL) == 8, "EFI_SMM_STATUS_CODE_PROTOCOL");

VOK_EXTERN_C EFI_GUID gEfiSmmStatusCodeProtocolGuid;

// The data type of a debug status code, for the users of this header in the
// CMake build.
#include <Guid/StatusCodeDataTypeDebug.h>

#endif  // VOK_PROTOCOL_SMM_STATUS_CODE_H_
