/** @file
  A DXE driver of the firmware run: installs VOK_SMBIOS_READY_PROTOCOL once an
  SMBIOS entry point is in the configuration table. The SMM core evaluates an
  SMM driver's dependencies against the ordinary protocol database too, so a
  driver that depends on this marker is dispatched only after SMBIOS is there.

  It learns of new configuration-table entries through the event groups of the
  two SMBIOS GUIDs, which InstallConfigurationTable signals.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/SmBios.h>
#include "ProbeLib.h"

#define EVT_NOTIFY_SIGNAL 0x00000200
#define TPL_CALLBACK 8

typedef VOID(EFIAPI *PROBE_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *PROBE_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                  PROBE_EVENT_NOTIFY NotifyFunction,
                                                  CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup,
                                                  EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *PROBE_INSTALL_PROTOCOL)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                   EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);

STATIC EFI_SYSTEM_TABLE *mSystemTable;
STATIC BOOLEAN mInstalled;
STATIC EFI_GUID mSmbios3Guid = SMBIOS3_TABLE_GUID;
STATIC EFI_GUID mSmbiosGuid = SMBIOS_TABLE_GUID;
STATIC EFI_GUID mReadyGuid = VOK_SMBIOS_READY_PROTOCOL_GUID;

STATIC VOID *FindTable(CONST EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    if (ProbeGuidEqual(&mSystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return mSystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

STATIC VOID EFIAPI OnConfigurationTable(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  if (mInstalled) {
    return;
  }
  VOID *Smbios3 = FindTable(&mSmbios3Guid);
  VOID *Smbios2 = FindTable(&mSmbiosGuid);
  if (Smbios3 == NULL && Smbios2 == NULL) {
    return;
  }
  mInstalled = TRUE;
  EFI_HANDLE Handle = NULL;
  PROBE_INSTALL_PROTOCOL Install =
      (PROBE_INSTALL_PROTOCOL)mSystemTable->BootServices->InstallProtocolInterface;
  EFI_STATUS Status = Install(&Handle, &mReadyGuid, EFI_NATIVE_INTERFACE, NULL);
  ProbePrint("VOK marker");
  ProbeField("smbios3", (UINT64)(UINTN)Smbios3);
  ProbeField("smbios2", (UINT64)(UINTN)Smbios2);
  ProbeField("status", Status);
  ProbePrint("\n");
}

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  mSystemTable = SystemTable;
  PROBE_CREATE_EVENT_EX CreateEventEx = (PROBE_CREATE_EVENT_EX)SystemTable->BootServices->CreateEventEx;
  EFI_EVENT Event;
  CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnConfigurationTable, NULL, &mSmbios3Guid, &Event);
  CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnConfigurationTable, NULL, &mSmbiosGuid, &Event);
  ProbePrint("VOK marker-loaded\n");
  OnConfigurationTable(NULL, NULL);
  return EFI_SUCCESS;
}
