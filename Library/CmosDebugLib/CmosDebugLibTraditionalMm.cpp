/** @file
  The delivery of the driver's debug status codes in traditional SMM: the
  SMM status-code protocol is looked up in the SMM protocol database through
  gSmst.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "CmosDebugLibInternal.h"

extern "C" {
#include <Library/SmmServicesTableLib.h>
}

EFI_STATUS EFIAPI InternalReportStatusCode(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                           IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                           IN EFI_STATUS_CODE_DATA *Data OPTIONAL) {
  // Looked up with every message until found once, then kept for the life
  // of the driver.
  if (mReportStatusCodeFunction == NULL) {
    EFI_STATUS Status =
        gSmst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, NULL, (VOID **)&mStatusCodeProtocol);
    if (!EFI_ERROR(Status) && mStatusCodeProtocol != NULL) {
      mReportStatusCodeFunction = mStatusCodeProtocol->ReportStatusCode;
    } else {
      // Whatever a failed lookup left behind is not a protocol.
      mStatusCodeProtocol = NULL;
      mReportStatusCodeFunction = NULL;
    }
    if (mReportStatusCodeFunction == NULL) {
      return EFI_UNSUPPORTED;
    }
  }
  return mReportStatusCodeFunction(mStatusCodeProtocol, Type, Value, Instance, CallerId, Data);
}
