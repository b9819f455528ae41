/** @file
  Base types and status codes of the CMake build, in the layout of the kit's
  MdePkg Base.h. The kit build uses the kit's own Base.h in its place.

  Every definition here compiles as C and as C++, and has the x86-64 layout of
  the UEFI specification. EFIAPI is the Microsoft x64 calling convention in
  every build, so the host-linked driver and the PE32+ image call through the
  same tables in the same way.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PLATFORM_BASE_H_
#define VOK_PLATFORM_BASE_H_

#if !defined(__x86_64__) && !defined(_M_X64)
#error "This code is for x86-64 only"
#endif

#include <VokBase.h>

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static

#if defined(_WIN32)
// The PE32+ target: the Microsoft x64 convention is the native one.
#define EFIAPI
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
#else
// A System V host: firmware calls must still use the Microsoft x64 convention.
#define EFIAPI __attribute__((ms_abi))
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
#endif

#define OFFSET_OF(TYPE, Field) ((UINTN) __builtin_offsetof(TYPE, Field))
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))

VOK_STATIC_ASSERT(sizeof(UINT8) == 1, "UINT8");
VOK_STATIC_ASSERT(sizeof(UINT16) == 2, "UINT16");
VOK_STATIC_ASSERT(sizeof(UINT32) == 4, "UINT32");
VOK_STATIC_ASSERT(sizeof(UINT64) == 8, "UINT64");
VOK_STATIC_ASSERT(sizeof(UINTN) == sizeof(void *), "UINTN is pointer-sized");
VOK_STATIC_ASSERT(sizeof(BOOLEAN) == 1, "BOOLEAN");
VOK_STATIC_ASSERT(sizeof(CHAR16) == 2, "CHAR16");

//
// Status codes. An error has the top bit set.
//
typedef UINTN RETURN_STATUS;
typedef UINTN EFI_STATUS;

#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode) ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define EFI_ERROR(StatusCode) (((INTN)(EFI_STATUS)(StatusCode)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)

//
// GUIDs.
//
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
typedef GUID EFI_GUID;

VOK_STATIC_ASSERT(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_GUID, Data2) == 4, "EFI_GUID.Data2");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_GUID, Data3) == 6, "EFI_GUID.Data3");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_GUID, Data4) == 8, "EFI_GUID.Data4");

typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;

#endif  // VOK_PLATFORM_BASE_H_
