/** @file
  The UEFI tables this driver reaches: the system table, boot services,
  runtime services and the configuration table. Members the driver never calls
  are opaque pointers that keep their slots.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_UEFI_H_
#define VOK_UEFI_H_

#include <Base.h>

typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

VOK_STATIC_ASSERT(EfiRuntimeServicesData == 6, "EfiRuntimeServicesData");
VOK_STATIC_ASSERT(sizeof(EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is 32 bits");

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
VOK_STATIC_ASSERT(EFI_NATIVE_INTERFACE == 0, "EFI_NATIVE_INTERFACE");

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

VOK_STATIC_ASSERT(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_TABLE_HEADER, Revision) == 8, "Revision");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_TABLE_HEADER, HeaderSize) == 12, "HeaderSize");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_TABLE_HEADER, CRC32) == 16, "CRC32");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_TABLE_HEADER, Reserved) == 20, "Reserved");

/**
  Boot services' FreePool: gives pool back.

  @param[in] Buffer  A buffer that AllocatePool returned.

  @retval EFI_SUCCESS            The buffer was freed.
  @retval EFI_INVALID_PARAMETER  Buffer was not allocated from pool.
**/
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);

/**
  Boot services' AllocatePool (and SMM services' SmmAllocatePool).

  @param[in]  PoolType  The memory type of the pool.
  @param[in]  Size      Number of bytes.
  @param[out] Buffer    Receives the buffer.

  @retval EFI_SUCCESS            The buffer was allocated.
  @retval EFI_OUT_OF_RESOURCES   The pool cannot hold Size bytes.
  @retval EFI_INVALID_PARAMETER  PoolType or Buffer is not valid.
**/
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);

/**
  Boot services' LocateProtocol (and SMM services' SmmLocateProtocol): the
  first interface installed under a GUID.

  @param[in]  Protocol      The protocol's GUID.
  @param[in]  Registration  A notification registration, or null.
  @param[out] Interface     Receives the interface; null when none is found.

  @retval EFI_SUCCESS            An interface was found.
  @retval EFI_NOT_FOUND          No interface is installed under Protocol.
  @retval EFI_INVALID_PARAMETER  Interface is null, or Protocol is null.
**/
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);

/// Boot services: the header and 44 function pointers in the order of the UEFI specification.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  VOID *HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
} EFI_BOOT_SERVICES;

VOK_STATIC_ASSERT(sizeof(EFI_BOOT_SERVICES) == 376, "EFI_BOOT_SERVICES");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 24, "RaiseTPL");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 64, "AllocatePool");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 72, "FreePool");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128, "InstallProtocolInterface");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, Reserved) == 160, "Reserved");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == 200, "LoadImage");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, ExitBootServices) == 232, "ExitBootServices");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == 280, "OpenProtocol");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 320, "LocateProtocol");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, CalculateCrc32) == 344, "CalculateCrc32");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == 352, "CopyMem");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, SetMem) == 360, "SetMem");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 368, "CreateEventEx");

/// Runtime services: the driver only keeps the pointer; the 14 members stay opaque.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *Services[14];
} EFI_RUNTIME_SERVICES;

VOK_STATIC_ASSERT(sizeof(EFI_RUNTIME_SERVICES) == 136, "EFI_RUNTIME_SERVICES");

typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;

VOK_STATIC_ASSERT(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

VOK_STATIC_ASSERT(sizeof(EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "FirmwareVendor");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "FirmwareRevision");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40, "ConsoleInHandle");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, ConIn) == 48, "ConIn");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56, "ConsoleOutHandle");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 64, "ConOut");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72, "StandardErrorHandle");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, StdErr) == 80, "StdErr");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104, "NumberOfTableEntries");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "ConfigurationTable");

/**
  The entry point of an EFI image.

  @param[in] ImageHandle  The image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  The image stays loaded.
  @return              An error: the platform unloads the image.
**/
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE *SystemTable);

#endif  // VOK_UEFI_H_
