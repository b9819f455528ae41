/** @file
  Internals of the CMOS debug library: the level selected from CMOS, the
  debug record built for each enabled message and its delivery as a debug
  status code through the SMM status-code protocol.

  Exposed so that host tests can reach the steps one by one.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_CMOS_DEBUG_LIB_INTERNAL_H_
#define VOK_CMOS_DEBUG_LIB_INTERNAL_H_

#include <Guid/VokDebugRecord.h>
#include <VokBase.h>

VOK_EXTERN_C_BEGIN
#include <Guid/StatusCodeDataTypeDebug.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/SmmStatusCode.h>
VOK_EXTERN_C_END

//
// The upper CMOS bank: an 8-bit index port and its data port.
//
#define CMOS_DEBUG_INDEX_PORT 0x72
#define CMOS_DEBUG_DATA_PORT 0x73

/// CMOS byte that selects the debug level preset.
#define CMOS_DEBUG_SELECTOR_INDEX 0xC0
/// First of the four CMOS bytes (little-endian) of the explicit mask of selector 9.
#define CMOS_DEBUG_MASK_INDEX 0xC4

#define CMOS_DEBUG_SELECTOR_NONE 0
#define CMOS_DEBUG_SELECTOR_ERROR 1
#define CMOS_DEBUG_SELECTOR_STANDARD 2
#define CMOS_DEBUG_SELECTOR_NETWORK 3
#define CMOS_DEBUG_SELECTOR_EXPLICIT 9
#define CMOS_DEBUG_SELECTOR_EXTENDED 10

#define CMOS_DEBUG_LEVEL_ERROR DEBUG_ERROR
#define CMOS_DEBUG_LEVEL_STANDARD (DEBUG_ERROR | DEBUG_INFO | DEBUG_LOAD | DEBUG_WARN)
#define CMOS_DEBUG_LEVEL_NETWORK (CMOS_DEBUG_LEVEL_STANDARD | DEBUG_NET)
#define CMOS_DEBUG_LEVEL_EXTENDED                                                                      \
  (DEBUG_ERROR | DEBUG_VERBOSE | DEBUG_NET | DEBUG_VARIABLE | DEBUG_DISPATCH | DEBUG_INFO | DEBUG_FS | \
   DEBUG_LOAD | DEBUG_WARN)

VOK_STATIC_ASSERT(CMOS_DEBUG_LEVEL_STANDARD == 0x80000046, "selector 2");
VOK_STATIC_ASSERT(CMOS_DEBUG_LEVEL_NETWORK == 0x80004046, "selector 3");
VOK_STATIC_ASSERT(CMOS_DEBUG_LEVEL_EXTENDED == 0x804041CE, "selector 10");

//
// The debug record: ErrorLevel, twelve 8-byte argument slots, then the format
// string with its NUL. It is built in a 208-byte working buffer, 4 bytes in,
// so that the slots are 8-byte aligned.
//
#define DEBUG_RECORD_SLOT_COUNT VOK_DEBUG_RECORD_SLOT_COUNT
#define DEBUG_RECORD_FORMAT_OFFSET VOK_DEBUG_RECORD_FORMAT_OFFSET
/// Bytes of the format region, the NUL included.
#define DEBUG_RECORD_FORMAT_SIZE 104
/// The longest format that is reported; a longer one drops the message.
#define DEBUG_RECORD_MAX_FORMAT_LENGTH (DEBUG_RECORD_FORMAT_SIZE - 1)
/// Length of the record of a format of n characters: DEBUG_RECORD_FIXED_SIZE + n.
#define DEBUG_RECORD_FIXED_SIZE (DEBUG_RECORD_FORMAT_OFFSET + 1)
#define DEBUG_RECORD_BUFFER_SIZE 208

typedef struct {
  UINT32 LeadIn;  ///< belongs to no field and is never sent
  UINT32 ErrorLevel;
  UINT64 Slots[DEBUG_RECORD_SLOT_COUNT];
  CHAR8 Format[DEBUG_RECORD_FORMAT_SIZE];
} DEBUG_RECORD_BUFFER;

VOK_STATIC_ASSERT(sizeof(DEBUG_RECORD_BUFFER) == DEBUG_RECORD_BUFFER_SIZE, "working buffer");
VOK_STATIC_ASSERT(__alignof__(DEBUG_RECORD_BUFFER) == 8, "working buffer alignment");
VOK_STATIC_ASSERT(OFFSET_OF(DEBUG_RECORD_BUFFER, ErrorLevel) == 4, "ErrorLevel");
VOK_STATIC_ASSERT(OFFSET_OF(DEBUG_RECORD_BUFFER, Slots) == 8, "slots");
VOK_STATIC_ASSERT(OFFSET_OF(DEBUG_RECORD_BUFFER, Format) == 4 + DEBUG_RECORD_FORMAT_OFFSET, "format region");

/// The status code every debug message is reported with.
#define DEBUG_STATUS_CODE_VALUE (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED)
VOK_STATIC_ASSERT(DEBUG_STATUS_CODE_VALUE == 0x03050000, "debug status code value");

VOK_EXTERN_C_BEGIN

/// TRUE once the level has been selected from CMOS.
extern BOOLEAN mDebugLevelInitialized;
/// The selected level mask; a message is enabled when its level shares a bit with it.
extern UINT32 mDebugPrintErrorLevel;
/// The located SMM status-code protocol, or null.
extern EFI_SMM_STATUS_CODE_PROTOCOL *mStatusCodeProtocol;
/// Its cached ReportStatusCode member; null while the protocol has not been located.
extern EFI_SMM_REPORT_STATUS_CODE mReportStatusCodeFunction;

/// The driver's file GUID, the caller ID of its status codes.
extern EFI_GUID gEfiCallerIdGuid;

/**
  Selects the level from the CMOS selector byte, once per load. The index port
  holds afterwards what it held before.
**/
VOID EFIAPI InitDebugPrintErrorLevel(VOID);

/**
  Reads four consecutive CMOS bytes, the index wrapping within 8 bits.

  @param[in] Index  Index of the least significant byte.

  @return The bytes at Index .. Index + 3 as a little-endian value.
**/
UINT32 EFIAPI CmosRead32(IN UINT8 Index);

/**
  Packs an enabled message into a debug record and reports it. A format of
  more than 103 characters or one that needs more than twelve argument slots
  drops the message whole.

  @param[in] ErrorLevel  The message's level; its low 32 bits are recorded.
  @param[in] Format      The NUL-terminated ASCII format, never null.
  @param[in] Marker      The values the format's conversions take.
**/
VOID EFIAPI ReportDebugRecord(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST Marker);

/**
  Reports a status code with extended data: the data is copied behind an
  EFI_STATUS_CODE_DATA header into pool, delivered, and freed again.

  @retval EFI_OUT_OF_RESOURCES   No pool for the status-code data.
  @retval EFI_INVALID_PARAMETER  The data does not fit the header's 16-bit size.
  @retval EFI_UNSUPPORTED        No SMM status-code protocol.
  @return Otherwise what the protocol's ReportStatusCode returned.
**/
EFI_STATUS EFIAPI ReportStatusCodeEx(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                     IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                     IN CONST EFI_GUID *ExtendedDataGuid,
                                     IN CONST VOID *ExtendedData OPTIONAL, IN UINTN ExtendedDataSize);

/**
  Delivers one status code through the SMM status-code protocol, looking the
  protocol up until it has been found once.

  @retval EFI_UNSUPPORTED  The protocol cannot be located.
  @return Otherwise what the protocol's ReportStatusCode returned.
**/
EFI_STATUS EFIAPI InternalReportStatusCode(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                           IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                           IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

VOK_EXTERN_C_END

#endif  // VOK_CMOS_DEBUG_LIB_INTERNAL_H_
