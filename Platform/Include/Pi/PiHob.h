/** @file
  The HOB list as far as a Standalone MM driver walks it: the generic header,
  the resource descriptor, GUID extension and CPU HOBs, and the end of the
  list.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PI_HOB_H_
#define VOK_PI_HOB_H_

#include <Base.h>

#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;  ///< Of the whole HOB, this header included.
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

VOK_STATIC_ASSERT(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");

/// A GUID extension HOB: the header, the GUID, then the data.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

VOK_STATIC_ASSERT(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE");

/// A resource descriptor HOB: a range of the system's memory or I/O space.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;

VOK_STATIC_ASSERT(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "EFI_HOB_RESOURCE_DESCRIPTOR");

/// The CPU HOB: the widths of the processor's memory and I/O address spaces.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
} EFI_HOB_CPU;

VOK_STATIC_ASSERT(sizeof(EFI_HOB_CPU) == 16, "EFI_HOB_CPU");

#endif  // VOK_PI_HOB_H_
