// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Fuzz target: the debug record builder, observed through a recording SMM
// status-code protocol.
//
// Input: 8 bytes of ErrorLevel, then 16 argument values of 8 bytes each
// (missing bytes read as zero), then the format string (up to its first NUL
// or the end of the input). The builder is called with all sixteen values, so
// a conversion can never take a value that was not supplied.
//
// Checked for every input: a format of more than 103 characters, or one that
// needs more than twelve slots, reports nothing; any other is reported once,
// as a record of 101 + n bytes that fits the 208-byte working buffer less its
// 4-byte lead-in, holding the low 32 bits of ErrorLevel, the values the format
// takes in order (the low 32 bits of a 32-bit one), and the format exactly,
// NUL included. The status-code data lies in SMM pool during the report and is
// freed afterwards. The builder's buffer is on the stack, where
// AddressSanitizer watches every byte around it.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Host/DriverForms/HostLinkedDriver.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include "Library/CmosDebugLib/CmosDebugLibInternal.h"
}

namespace {

constexpr size_t kArgumentCount = 16;
constexpr size_t kHeaderBytes = 8 + 8 * kArgumentCount;
constexpr size_t kSlotCount = 12;
constexpr size_t kMaxFormatLength = 103;
constexpr size_t kWorkingBuffer = 208;
constexpr size_t kLeadIn = 4;
constexpr size_t kDataHeader = 20;
constexpr size_t kFormatOffset = 100;

// The builder takes its values as variable arguments in the firmware's
// calling convention, as DebugPrint hands them on.
VOID EFIAPI Build(UINTN level, const CHAR8 *format, ...) {
  VA_LIST marker;
  VA_START(marker, format);
  ReportDebugRecord(level, format, marker);
  VA_END(marker);
}

struct Slot {
  uint64_t value;
  bool is64;
};

// The slots a format packs, by the packing rules; nullopt when it needs more
// than twelve.
std::optional<std::vector<Slot>> ExpectedSlots(const std::string &format, const uint64_t *arguments) {
  std::vector<Slot> slots;
  size_t next = 0;
  auto take = [&](bool is64) {
    if (slots.size() == kSlotCount) return false;
    uint64_t value = arguments[next++];
    slots.push_back({is64 ? value : (value & 0xFFFFFFFFu), is64});
    return true;
  };
  size_t at = 0;
  while (at < format.size()) {
    if (format[at++] != '%') continue;
    bool flag64 = false;
    char conversion = '\0';
    while (at < format.size()) {
      char c = format[at++];
      if (c == ' ' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) continue;
      if (c == 'l' || c == 'L') {
        flag64 = true;
        continue;
      }
      if (c == '*') {
        if (!take(true)) return std::nullopt;
        continue;
      }
      conversion = c;
      break;
    }
    switch (conversion) {
      case 'X':
      case 'x':
      case 'd':
      case 'u':
        if (!take(flag64)) return std::nullopt;
        break;
      case 'p':
      case 's':
      case 'S':
      case 'a':
      case 'g':
      case 't':
      case 'c':
      case 'r':
        if (!take(true)) return std::nullopt;
        break;
      default:
        break;
    }
  }
  return slots;
}

template <typename T>
T LoadAt(const std::vector<uint8_t> &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t header[kHeaderBytes] = {};
  std::memcpy(header, data, std::min(size, kHeaderBytes));
  uint64_t level;
  uint64_t arguments[kArgumentCount];
  std::memcpy(&level, header, 8);
  std::memcpy(arguments, header + 8, sizeof(arguments));
  std::string format;
  if (size > kHeaderBytes) {
    const char *text = reinterpret_cast<const char *>(data + kHeaderBytes);
    format.assign(text, strnlen(text, size - kHeaderBytes));
  }

  // A loaded driver, quiet at start-up, with the protocol recording reports.
  vok::sim::SimPlatform platform;
  vok::sim::StatusCodeProtocol status_code(platform);
  platform.PlaceSmbios3(vok::sim::SmbiosTableBuilder().EndOfTable().Bytes());
  vok::sim::HostLinkedDriver driver;
  vok::sim::CallResult load = platform.Load(driver);
  VOK_FUZZ_CHECK(load.returned && load.status == EFI_SUCCESS, "the load failed: %s", load.stop.c_str());
  const size_t live_before = platform.LivePoolBlocks().size();
  status_code.ClearReports();

  vok::sim::CallResult call = platform.Guarded([&] {
    Build(level, format.c_str(), arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
          arguments[5], arguments[6], arguments[7], arguments[8], arguments[9], arguments[10], arguments[11],
          arguments[12], arguments[13], arguments[14], arguments[15]);
    return EFI_SUCCESS;
  });
  VOK_FUZZ_CHECK(call.returned, "the builder did not return: %s", call.stop.c_str());
  VOK_FUZZ_CHECK(platform.Traps().empty(), "trap: %s", platform.Traps().front().c_str());
  VOK_FUZZ_CHECK(platform.LivePoolBlocks().size() == live_before, "the status-code data was not freed");

  const size_t n = format.size();
  std::optional<std::vector<Slot>> slots = ExpectedSlots(format, arguments);
  const auto &reports = status_code.Reports();
  if (n > kMaxFormatLength || !slots.has_value()) {
    VOK_FUZZ_CHECK(reports.empty(), "a message that must be dropped was reported (format of %zu characters)",
                   n);
    return 0;
  }
  VOK_FUZZ_CHECK(reports.size() == 1, "%zu reports for one message", reports.size());
  const vok::sim::StatusCodeReport &report = reports[0];
  VOK_FUZZ_CHECK(report.type == EFI_DEBUG_CODE && report.value == 0x03050000 && report.instance == 0,
                 "wrong status code");
  VOK_FUZZ_CHECK(report.caller_id.has_value() && *report.caller_id == gEfiCallerIdGuid, "wrong caller ID");
  VOK_FUZZ_CHECK(report.data_readable && report.data_in_live_pool, "the data is not in live SMM pool");

  const std::vector<uint8_t> &bytes = report.data;
  const size_t record_size = 101 + n;
  VOK_FUZZ_CHECK(record_size <= kWorkingBuffer - kLeadIn, "a record of %zu bytes", record_size);
  VOK_FUZZ_CHECK(bytes.size() == kDataHeader + record_size, "%zu bytes of data for a record of %zu",
                 bytes.size(), record_size);
  VOK_FUZZ_CHECK(LoadAt<uint16_t>(bytes, 0) == kDataHeader && LoadAt<uint16_t>(bytes, 2) == record_size,
                 "the data header gives sizes %u and %u", LoadAt<uint16_t>(bytes, 0),
                 LoadAt<uint16_t>(bytes, 2));
  VOK_FUZZ_CHECK(LoadAt<EFI_GUID>(bytes, 4) == gEfiStatusCodeDataTypeDebugGuid, "wrong data type");

  const size_t record = kDataHeader;
  VOK_FUZZ_CHECK(LoadAt<uint32_t>(bytes, record) == static_cast<uint32_t>(level), "wrong ErrorLevel");
  for (size_t i = 0; i < slots->size(); i++) {
    uint64_t slot = LoadAt<uint64_t>(bytes, record + 4 + 8 * i);
    if (!(*slots)[i].is64) slot &= 0xFFFFFFFFu;
    VOK_FUZZ_CHECK(slot == (*slots)[i].value, "slot %zu holds 0x%llx, not 0x%llx", i,
                   static_cast<unsigned long long>(slot), static_cast<unsigned long long>((*slots)[i].value));
  }
  VOK_FUZZ_CHECK(std::memcmp(bytes.data() + record + kFormatOffset, format.c_str(), n + 1) == 0,
                 "the format region does not hold the format");

  // The listener reads the record back the same way.
  std::vector<vok::sim::DebugMessage> messages = status_code.DebugMessages();
  VOK_FUZZ_CHECK(messages.size() == 1 && messages[0].format == format,
                 "the listener cannot decode the record");
  return 0;
}
