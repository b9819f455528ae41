/** @file
  The PI MM services table (EFI_MM_SYSTEM_TABLE) of a Standalone MM driver,
  and the MMI handler and protocol-notification types it uses. The table has
  the layout of EFI_SMM_SYSTEM_TABLE2; its members carry the MM names.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PI_MM_CIS_H_
#define VOK_PI_MM_CIS_H_

#include <Pi/PiSmmCis.h>

/**
  An MMI handler, called by the MM core for a communication message under the
  GUID it was registered with.

  @param[in]     DispatchHandle  The handle that MmiHandlerRegister gave.
  @param[in]     Context         Null for a communication message.
  @param[in,out] CommBuffer      The message's data, or null.
  @param[in,out] CommBufferSize  The size of the data, or null.

  @retval EFI_SUCCESS  The message was handled.
**/
typedef EFI_STATUS(EFIAPI *EFI_MM_HANDLER_ENTRY_POINT)(IN EFI_HANDLE DispatchHandle,
                                                       IN CONST VOID *Context OPTIONAL,
                                                       IN OUT VOID *CommBuffer OPTIONAL,
                                                       IN OUT UINTN *CommBufferSize OPTIONAL);

/**
  MmiHandlerRegister: registers an MMI handler under a GUID.

  @param[in]  Handler         The handler.
  @param[in]  HandlerType     The GUID whose messages it handles.
  @param[out] DispatchHandle  Receives the handle of the registration.

  @retval EFI_SUCCESS            The handler was registered.
  @retval EFI_INVALID_PARAMETER  Handler or DispatchHandle is null.
**/
typedef EFI_STATUS(EFIAPI *EFI_MM_INTERRUPT_REGISTER)(IN EFI_MM_HANDLER_ENTRY_POINT Handler,
                                                      IN CONST EFI_GUID *HandlerType OPTIONAL,
                                                      OUT EFI_HANDLE *DispatchHandle);

/**
  A protocol notification: called when an interface is installed under the
  GUID it was registered for.

  @param[in] Protocol   The protocol's GUID.
  @param[in] Interface  The installed interface.
  @param[in] Handle     The handle it was installed on.

  @retval EFI_SUCCESS  Always.
**/
typedef EFI_STATUS(EFIAPI *EFI_MM_NOTIFY_FN)(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                             IN EFI_HANDLE Handle);

/**
  MmRegisterProtocolNotify: registers a notification for a protocol GUID.

  @param[in]  Protocol      The protocol's GUID.
  @param[in]  Function      The notification.
  @param[out] Registration  Receives the registration.

  @retval EFI_SUCCESS            The notification was registered.
  @retval EFI_INVALID_PARAMETER  An argument is null.
**/
typedef EFI_STATUS(EFIAPI *EFI_MM_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol,
                                                            IN EFI_MM_NOTIFY_FN Function,
                                                            OUT VOID **Registration);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *MmFirmwareVendor;
  UINT32 MmFirmwareRevision;
  VOID *MmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL MmIo;
  EFI_SMM_ALLOCATE_POOL MmAllocatePool;
  EFI_SMM_FREE_POOL MmFreePool;
  VOID *MmAllocatePages;
  VOID *MmFreePages;
  VOID *MmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *MmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE MmInstallProtocolInterface;
  VOID *MmUninstallProtocolInterface;
  VOID *MmHandleProtocol;
  EFI_MM_REGISTER_PROTOCOL_NOTIFY MmRegisterProtocolNotify;
  VOID *MmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL MmLocateProtocol;
  VOID *MmiManage;
  EFI_MM_INTERRUPT_REGISTER MmiHandlerRegister;
  VOID *MmiHandlerUnRegister;
} EFI_MM_SYSTEM_TABLE;

VOK_STATIC_ASSERT(sizeof(EFI_MM_SYSTEM_TABLE) == sizeof(EFI_SMM_SYSTEM_TABLE2), "EFI_MM_SYSTEM_TABLE");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmAllocatePool) == 80, "MmAllocatePool");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmFreePool) == 88, "MmFreePool");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, NumberOfTableEntries) == 152, "NumberOfTableEntries");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmConfigurationTable) == 160, "MmConfigurationTable");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmInstallProtocolInterface) == 168,
                  "MmInstallProtocolInterface");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmRegisterProtocolNotify) == 192,
                  "MmRegisterProtocolNotify");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmLocateProtocol) == 208, "MmLocateProtocol");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmiHandlerRegister) == 224, "MmiHandlerRegister");

#endif  // VOK_PI_MM_CIS_H_
