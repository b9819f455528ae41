// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// GUIDs and statuses as tests and reports compare and print them.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "SimPlatform.h"

// Comparing raw bytes is exact because the fields of 4, 2, 2 and 8 bytes fill the 16-byte
// structure without padding. The operator sits outside the namespace because EFI_GUID is a global
// type, and argument-dependent lookup finds it there from other namespaces.
bool operator==(const EFI_GUID &left, const EFI_GUID &right) {
  return std::memcmp(&left, &right, sizeof(EFI_GUID)) == 0;
}

namespace vok::sim {

std::string GuidToString(const EFI_GUID &g) {
  // The text takes 36 characters and a NUL, which fits in 40. Data1 to Data3 print as numbers, and
  // Data4 prints byte by byte in memory order.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

std::string StatusName(EFI_STATUS status) {
  // Built once, on the first call, and shared by later ones.
  static const std::map<EFI_STATUS, const char *> kNames = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
  };
  // A status outside the list, such as a warning, prints as 0x and 16 hex digits: 1 gives
  // 0x0000000000000001. That is 18 characters and a NUL, within the 32 of the buffer.
  auto found = kNames.find(status);
  if (found != kNames.end()) {
    return found->second;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace vok::sim
