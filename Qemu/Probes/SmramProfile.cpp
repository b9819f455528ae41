/** @file
  The SMM core's SMRAM profile of the driver (SmramProfile.h). The profile is
  a run of records, each starting with a signature and its length: a context,
  then per image a driver record followed by its allocation records. The
  driver record names the image by its file GUID and holds its image size and
  its current and peak use of SMRAM by memory type.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "SmramProfile.h"

#include "ProbeLib.h"

#define PROFILE_COMMAND_GET_INFO 1
#define PROFILE_COMMAND_GET_DATA 2
#define DRIVER_INFO_SIGNATURE 0x4944504D  // "MPDI"

typedef EFI_STATUS(EFIAPI *PROBE_SMI_MANAGE)(CONST EFI_GUID *HandlerType, CONST VOID *Context,
                                             VOID *CommBuffer, UINTN *CommBufferSize);

typedef struct {
  UINT32 Command;
  UINT32 DataLength;
  UINT64 ReturnStatus;
  UINT64 ProfileSize;
  UINT64 ProfileBuffer;
} PROBE_PROFILE_PARAMETER;

STATIC EFI_GUID mMemoryProfileGuid = {
    0x821c9a09, 0x541a, 0x40f6, {0x9f, 0x43, 0x0a, 0xd1, 0x93, 0xa1, 0x2c, 0xfe}};
STATIC EFI_GUID mDriverFileGuid = VOK_DRIVER_FILE_GUID;

STATIC VOID Fail(CONST CHAR8 *What, EFI_STATUS Status) {
  ProbePrint("VOK smram-profile what=");
  ProbePrint(What);
  ProbeField("status", Status);
  ProbePrint("\n");
}

VOID SmramProfileReport(EFI_SMM_SYSTEM_TABLE2 *Smst, EFI_BOOT_SERVICES *BootServices) {
  PROBE_SMI_MANAGE SmiManage = (PROBE_SMI_MANAGE)Smst->SmiManage;
  PROBE_PROFILE_PARAMETER Parameter;
  Parameter.Command = PROFILE_COMMAND_GET_INFO;
  Parameter.DataLength = 24;
  Parameter.ReturnStatus = (UINT64)-1;
  Parameter.ProfileSize = 0;
  Parameter.ProfileBuffer = 0;
  UINTN Size = 24;
  EFI_STATUS Status = SmiManage(&mMemoryProfileGuid, NULL, &Parameter, &Size);
  if (EFI_ERROR(Status) || Parameter.ReturnStatus != 0 || Parameter.ProfileSize == 0) {
    Fail("info", EFI_ERROR(Status) ? Status : (EFI_STATUS)Parameter.ReturnStatus);
    return;
  }
  // The handler copies the profile only to memory outside SMRAM.
  UINT8 *Profile = NULL;
  UINTN ProfileSize = (UINTN)Parameter.ProfileSize + 4096;
  Status = BootServices->AllocatePool(EfiBootServicesData, ProfileSize, (VOID **)&Profile);
  if (EFI_ERROR(Status) || Profile == NULL) {
    Fail("allocate", Status);
    return;
  }
  Parameter.Command = PROFILE_COMMAND_GET_DATA;
  Parameter.DataLength = sizeof(Parameter);
  Parameter.ReturnStatus = (UINT64)-1;
  Parameter.ProfileSize = ProfileSize;
  Parameter.ProfileBuffer = (UINT64)(UINTN)Profile;
  Size = sizeof(Parameter);
  Status = SmiManage(&mMemoryProfileGuid, NULL, &Parameter, &Size);
  if (EFI_ERROR(Status) || Parameter.ReturnStatus != 0) {
    Fail("data", EFI_ERROR(Status) ? Status : (EFI_STATUS)Parameter.ReturnStatus);
    BootServices->FreePool(Profile);
    return;
  }
  UINTN Length = (UINTN)Parameter.ProfileSize;
  BOOLEAN Found = FALSE;
  for (UINTN At = 0; At + 8 <= Length && !Found;) {
    UINT32 Signature = *(CONST UINT32 *)(Profile + At);
    UINT16 RecordLength = *(CONST UINT16 *)(Profile + At + 4);
    if (RecordLength < 8 || RecordLength > Length - At) {
      break;
    }
    if (Signature == DRIVER_INFO_SIGNATURE && RecordLength >= 24) {
      BOOLEAN Same = TRUE;
      CONST UINT8 *Name = Profile + At + 8;
      CONST UINT8 *Driver = (CONST UINT8 *)&mDriverFileGuid;
      for (UINTN Index = 0; Index < 16; Index++) {
        Same = Same && Name[Index] == Driver[Index];
      }
      if (Same) {
        ProbePrint("VOK smram-profile");
        ProbeFieldBytes("record", Profile + At, RecordLength);
        ProbePrint("\n");
        Found = TRUE;
      }
    }
    At += RecordLength;
  }
  if (!Found) {
    Fail("no-driver-record", EFI_NOT_FOUND);
  }
  BootServices->FreePool(Profile);
}
