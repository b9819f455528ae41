// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated platform's data-extract SMM protocol.
//
// AddString places each string in the record right after the current size, as
// one code byte, one length byte and the string's bytes without its NUL, then
// advances *Size by 2 + length. It refuses with EFI_BUFFER_TOO_SMALL, writing
// nothing, when the entry would pass the record capacity the platform was told
// about, with EFI_BAD_BUFFER_SIZE for a string of more than 255 bytes and
// with EFI_INVALID_PARAMETER for a null size, string or record. Every call is
// recorded with all seven arguments. A fault on Service::kAddString of the
// calling platform (ServiceFaults.h) fails that call with its status, writing
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SimPlatform.h"

extern "C" {
#include <Protocol/VokDataExtractSmm.h>
}

namespace vok::sim {

struct AddStringCall {
  EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *self;
  UINTN arg2;
  UINTN arg3;
  UINTN code;
  UINT16 *size;
  CHAR8 *string;
  UINT8 *buffer;
  uint16_t size_on_entry;  // *size when the call came in (0 when size is null)
  std::string text;        // the string (at most 256 bytes read)
  EFI_STATUS status;       // what AddString returned
};

class DataExtractProtocol {
 public:
  static constexpr size_t kMaxString = 255;

  DataExtractProtocol();
  DataExtractProtocol(const DataExtractProtocol &) = delete;
  DataExtractProtocol &operator=(const DataExtractProtocol &) = delete;

  EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *Interface() { return &instance_.protocol; }
  void InstallOn(SimPlatform &platform) {
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, Interface());
  }

  // Bytes of the caller's record AddString may fill (0 to 65535).
  size_t capacity = 256;
  // A status other than EFI_SUCCESS makes every call fail with it, writing nothing.
  EFI_STATUS fail_with = EFI_SUCCESS;
  // false: record the calls and place nothing (for measuring the caller alone).
  bool place = true;
  std::vector<AddStringCall> calls;

 private:
  struct Instance {
    EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL protocol;  // first, so This leads back here
    DataExtractProtocol *owner;
  };
  static EFI_STATUS EFIAPI AddStringEntry(EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *self, UINTN arg2, UINTN arg3,
                                          UINTN code, UINT16 *size, CHAR8 *string, UINT8 *buffer);
  EFI_STATUS AddString(AddStringCall &call);
  Instance instance_;
};

// The strings a record holds after offset 59, in the encoding above: code and
// text of each entry up to `size`. A truncated entry ends the list.
std::vector<std::pair<uint8_t, std::string>> DecodeRecordStrings(const uint8_t *record, uint16_t size);

}  // namespace vok::sim
