/** @file
  The post-probe of the firmware run, an SMM driver that the SMM core
  dispatches right after the driver under test. It names back any SMBIOS
  entry the pre-probe hid, locates EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL through
  gSmst as another SMM driver would, calls it for processors 1 and 2 and with
  bad arguments, reports each call's status, size, record bytes and how many
  bytes changed, and ends the emulator.

  Those calls happen from this driver's entry, before SMM is locked. When the
  host asks for the calls to come from SMIs instead (VOK_PROBE_SMI_CALLS), it
  only names the entries back: the DXE caller sends the requests later, after
  SMM is locked, and ends the emulator.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/SmBios.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/VokCpuStateInfoSmm.h>
#include "ProbeLib.h"
#include "SmramProfile.h"

STATIC EFI_GUID mSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
STATIC EFI_GUID mCpuStateInfoGuid = EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL_GUID;
STATIC EFI_GUID mSmbios3Guid = SMBIOS3_TABLE_GUID;
STATIC EFI_GUID mSmbiosGuid = SMBIOS_TABLE_GUID;

STATIC VOID RestoreTables(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_GUID *Entry = &SystemTable->ConfigurationTable[Index].VendorGuid;
    EFI_GUID Named = *Entry;
    Named.Data1 ^= 0x80000000;
    if (ProbeGuidEqual(&Named, &mSmbios3Guid) || ProbeGuidEqual(&Named, &mSmbiosGuid)) {
      *Entry = Named;
      ProbePrint("VOK restored\n");
    }
  }
}

typedef struct {
  CONST CHAR8 *Name;
  UINT8 Number;
  BOOLEAN NullBuffer;
  BOOLEAN NullSize;
} PROBE_CALL;

STATIC CONST PROBE_CALL mCalls[] = {
    {"processor1", 1, FALSE, FALSE}, {"processor2", 2, FALSE, FALSE}, {"number0", 0, FALSE, FALSE},
    {"number3", 3, FALSE, FALSE},    {"null-size", 1, FALSE, TRUE},   {"null-buffer", 1, TRUE, FALSE},
};

STATIC UINT8 mRecord[VOK_PROBE_RECORD_SIZE];

STATIC VOID RunCall(EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *Protocol, CONST PROBE_CALL *Call) {
  UINT8 Before[VOK_PROBE_RECORD_SIZE];
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    mRecord[Index] = 0;
  }
  mRecord[1] = Call->Number;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    Before[Index] = mRecord[Index];
  }
  UINT16 Size = 0;
  EFI_STATUS Status = Protocol->GetCpuSnmpVariableData(Protocol, Call->NullBuffer ? NULL : mRecord,
                                                       Call->NullSize ? NULL : &Size);
  UINTN Changed = 0;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    Changed += mRecord[Index] != Before[Index] ? 1 : 0;
  }
  ProbePrint("VOK call name=");
  ProbePrint(Call->Name);
  ProbeField("number", Call->Number);
  ProbeField("status", Status);
  ProbeField("size", Size);
  ProbeField("changed", Changed);
  ProbeField("buffer", (UINT64)(UINTN)mRecord);
  ProbeField("sizeptr", (UINT64)(UINTN)&Size);
  ProbeFieldBytes("record", mRecord, VOK_PROBE_RECORD_SIZE);
  ProbePrint("\n");
}

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  ProbePrint("VOK post\n");
  RestoreTables(SystemTable);
  VOK_PROBE_CONFIG Config;
  ProbeReadConfig(&Config);
  if ((Config.Flags & VOK_PROBE_SMRAM_PROFILE) != 0) {
    EFI_SMM_BASE2_PROTOCOL *Base = NULL;
    EFI_SMM_SYSTEM_TABLE2 *ProfileSmst = NULL;
    if (!EFI_ERROR(SystemTable->BootServices->LocateProtocol(&mSmmBase2Guid, NULL, (VOID **)&Base)) &&
        Base != NULL) {
      Base->GetSmstLocation(Base, &ProfileSmst);
    }
    if (ProfileSmst != NULL) {
      SmramProfileReport(ProfileSmst, SystemTable->BootServices);
    }
  }
  if ((Config.Flags & VOK_PROBE_SMI_CALLS) != 0) {
    return EFI_SUCCESS;
  }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  if (!EFI_ERROR(SystemTable->BootServices->LocateProtocol(&mSmmBase2Guid, NULL, (VOID **)&SmmBase2)) &&
      SmmBase2 != NULL) {
    SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  }
  if (Smst == NULL) {
    ProbePrint("VOK error what=smst\n");
  } else {
    EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *Protocol = NULL;
    EFI_STATUS Status = Smst->SmmLocateProtocol(&mCpuStateInfoGuid, NULL, (VOID **)&Protocol);
    ProbePrint("VOK protocol");
    ProbeField("status", Status);
    ProbeField("found", Protocol != NULL ? 1 : 0);
    ProbePrint("\n");
    if (!EFI_ERROR(Status) && Protocol != NULL) {
      for (UINTN Index = 0; Index < ARRAY_SIZE(mCalls); Index++) {
        RunCall(Protocol, &mCalls[Index]);
      }
    }
  }
  ProbePrint("VOK done\n");
  ProbeExit(0x20);
  return EFI_SUCCESS;
}
