/** @file
  The PI SMM services table (SMST2) and the SMRAM descriptor.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PI_SMM_CIS_H_
#define VOK_PI_SMM_CIS_H_

#include <Uefi.h>

typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

VOK_STATIC_ASSERT(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMRAM_DESCRIPTOR, RegionState) == 24, "RegionState");

/**
  SmmAllocatePool: allocates pool in SMRAM.

  @param[in]  PoolType  The memory type of the pool.
  @param[in]  Size      Number of bytes.
  @param[out] Buffer    Receives the buffer.

  @retval EFI_SUCCESS            The buffer was allocated.
  @retval EFI_OUT_OF_RESOURCES   The pool cannot hold Size bytes.
  @retval EFI_INVALID_PARAMETER  PoolType or Buffer is not valid.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size,
                                                  OUT VOID **Buffer);

/**
  SmmFreePool: gives SMM pool back.

  @param[in] Buffer  A buffer that SmmAllocatePool returned.

  @retval EFI_SUCCESS            The buffer was freed.
  @retval EFI_INVALID_PARAMETER  Buffer was not allocated from SMM pool.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(IN VOID *Buffer);

/**
  SmmInstallProtocolInterface: installs an interface in the SMM protocol
  database.

  @param[in,out] Handle         A null handle, for which a new one is created
                                and returned, or an existing handle.
  @param[in]     Protocol       The protocol's GUID.
  @param[in]     InterfaceType  EFI_NATIVE_INTERFACE.
  @param[in]     Interface      The interface.

  @retval EFI_SUCCESS            The interface was installed.
  @retval EFI_OUT_OF_RESOURCES   There was no room for the handle or entry.
  @retval EFI_INVALID_PARAMETER  Handle or Protocol is null, or the interface
                                 is installed on Handle already.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle,
                                                               IN EFI_GUID *Protocol,
                                                               IN EFI_INTERFACE_TYPE InterfaceType,
                                                               IN VOID *Interface);

/**
  SmmLocateProtocol: the first interface installed under a GUID in the SMM
  protocol database.

  @param[in]  Protocol      The protocol's GUID.
  @param[in]  Registration  A notification registration, or null.
  @param[out] Interface     Receives the interface; null when none is found.

  @retval EFI_SUCCESS            An interface was found.
  @retval EFI_NOT_FOUND          No interface is installed under Protocol.
  @retval EFI_INVALID_PARAMETER  Interface is null, or Protocol is null.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                                    OUT VOID **Interface);

/// The SMM CPU I/O member table: four function pointers.
typedef struct {
  VOID *MemRead;
  VOID *MemWrite;
  VOID *IoRead;
  VOID *IoWrite;
} EFI_SMM_CPU_IO2_PROTOCOL;

VOK_STATIC_ASSERT(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32, "EFI_SMM_CPU_IO2_PROTOCOL");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID *SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  VOID *SmmAllocatePages;
  VOID *SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  VOID *SmmUninstallProtocolInterface;
  VOID *SmmHandleProtocol;
  VOID *SmmRegisterProtocolNotify;
  VOID *SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID *SmiManage;
  VOID *SmiHandlerRegister;
  VOID *SmiHandlerUnRegister;
} EFI_SMM_SYSTEM_TABLE2;

VOK_STATIC_ASSERT(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240, "EFI_SMM_SYSTEM_TABLE2");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24, "SmmFirmwareVendor");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32, "SmmFirmwareRevision");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40,
                  "SmmInstallConfigurationTable");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SmmIo");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SmmAllocatePool");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SmmFreePool");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96, "SmmAllocatePages");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104, "SmmFreePages");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112, "SmmStartupThisAp");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120, "CurrentlyExecutingCpu");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128, "NumberOfCpus");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136, "CpuSaveStateSize");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144, "CpuSaveState");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152, "NumberOfTableEntries");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160, "SmmConfigurationTable");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168,
                  "SmmInstallProtocolInterface");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176,
                  "SmmUninstallProtocolInterface");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184, "SmmHandleProtocol");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192,
                  "SmmRegisterProtocolNotify");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200, "SmmLocateHandle");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SmmLocateProtocol");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216, "SmiManage");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224, "SmiHandlerRegister");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232, "SmiHandlerUnRegister");

#endif  // VOK_PI_SMM_CIS_H_
