/** @file
  The message library client: adds strings to an SNMP variable-data record
  through the platform's data-extract SMM protocol.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_VOK_REK_MSG_LIB_H_
#define VOK_LIBRARY_VOK_REK_MSG_LIB_H_

#include <Uefi.h>
#include <VokBase.h>
#include <Protocol/VokDataExtractSmm.h>

VOK_EXTERN_C_BEGIN

/// The located data-extract protocol, or null when it was not found at start-up.
extern EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *mVokDataExtract;

/**
  The library's constructor: looks the data-extract protocol up once in the
  SMM protocol database and keeps it in mVokDataExtract. When the lookup
  fails, mVokDataExtract stays null and a message is logged at DEBUG_ERROR;
  start-up goes on either way.

  @param[in] ImageHandle  The driver's image handle; not used.
  @param[in] SystemTable  The system table; not used.

  @retval EFI_SUCCESS  Always, whether the protocol was found or not.
**/
EFI_STATUS EFIAPI VokRekMsgLibSmmConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/// The values the data-extract protocol expects in AddString's second and third arguments.
#define VOK_DATA_EXTRACT_ARG2 5
#define VOK_DATA_EXTRACT_ARG3 3

/**
  Hands one string to the data-extract protocol's AddString, which places it
  in the SNMP variable-data record.

  Defined here rather than in the library's source file so that the compiler
  sees through it: in a caller it is one test of the protocol pointer and the
  protocol's call, without a frame of its own around that call.

  @param[in]      Buffer  The record; passed on without being read here.
  @param[in,out]  Size    The record's size; passed on, AddString updates it.
  @param[in]      Code    Which string this is (18: family name, 19: empty).
  @param[in]      String  The NUL-terminated ASCII string.

  @retval EFI_NOT_READY  The protocol was not found at start-up; nothing was
                         called and nothing was written.
  @return                Otherwise the status of AddString, unchanged.
**/
STATIC inline EFI_STATUS EFIAPI VokRekMsgAddString(IN UINT8 *Buffer, IN UINT16 *Size, IN UINTN Code,
                                                   IN CHAR8 *String) {
  if (mVokDataExtract == NULL) {
    return EFI_NOT_READY;
  }
  return mVokDataExtract->AddString(mVokDataExtract, VOK_DATA_EXTRACT_ARG2, VOK_DATA_EXTRACT_ARG3, Code, Size,
                                    String, Buffer);
}

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_VOK_REK_MSG_LIB_H_
