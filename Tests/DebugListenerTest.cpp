// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated platform's status-code listener: how a debug record becomes
// the text of a serial log, and which reports it turns away.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Host/SimPlatform/DebugMessageFormat.h"
#include "Host/SimPlatform/ProcessMemory.h"
#include "Host/SimPlatform/StatusCode.h"

namespace vok::test {
namespace {

using sim::DebugSlots;

// Slots are raw 64-bit values, so pointers go in as integers and the conversion alone decides how
// a slot is read.
struct FormatCase {
  const char *format;
  DebugSlots slots;
  const char *text;
};

// Fills the upper half of a slot to show which conversions drop it: kHigh | 7 must print 7 under
// %u but 16045690981097406471 under %lu.
constexpr uint64_t kHigh = 0xDEADBEEF00000000ULL;

TEST(DebugListenerTest, FormatsEachConversionFromItsSlots) {
  static const char kName[] = "FillSnmpVariableData";
  static const char16_t kWide[] = u"wide";
  static const EFI_GUID kGuid = {
      0x9a4e9246, 0xd553, 0x11d5, {0x87, 0xe2, 0x00, 0x06, 0x29, 0x45, 0xc3, 0xb9}};
  // The year is stored low byte first: 0xEA, 0x07 is 0x07EA, the 2026 in the text expected for %t.
  static const uint8_t kTime[16] = {0xEA, 0x07, 12, 22, 19, 5, 0};
  const uint64_t name = reinterpret_cast<uintptr_t>(kName);
  // A * takes its width or precision from the slot ahead of the value, so 4 and 1 under %*d give 1
  // in four columns. An unknown letter such as q prints as itself and uses no slot, which leaves 2
  // for the next %d. After twelve slots a thirteenth %d yields a marker instead of reading on.
  const FormatCase kCases[] = {
      {"%a: Get System Configuration table returns %r",
       {name, EFI_NOT_FOUND},
       "FillSnmpVariableData: Get System Configuration table returns Not Found"},
      {"%r|%r|%r",
       {EFI_SUCCESS, EFI_UNSUPPORTED, 0x8000000000000063ULL},
       "Success|Unsupported|0x8000000000000063"},
      {"%d %d %ld %u %lu",
       {kHigh | 0xFFFFFFFF, 42, ~0ULL, kHigh | 7, kHigh | 7},
       "-1 42 -1 7 16045690981097406471"},
      {"%x %X %lx %lX",
       {kHigh | 0xAB, kHigh | 0xAB, kHigh | 0xAB, kHigh | 0xAB},
       "ab AB deadbeef000000ab DEADBEEF000000AB"},
      {"[%5d][%-5d][%05d][%.3d][%+d][% d]", {42, 42, 42, 7, 3, 3}, "[   42][42   ][00042][007][+3][ 3]"},
      {"[%05d][%*d][%-*d]", {kHigh | 0xFFFFFFF9, 4, 1, 3, 2}, "[-0007][   1][2  ]"},
      {"%p", {0x3F8A1000}, "000000003F8A1000"},
      {"%c%c", {'o', kHigh | 'k'}, "ok"},
      {"%s %S", {reinterpret_cast<uintptr_t>(kWide), reinterpret_cast<uintptr_t>(kWide)}, "wide wide"},
      {"%.4a|%8a|%-8a|",
       {name, reinterpret_cast<uintptr_t>("abc"), reinterpret_cast<uintptr_t>("abc")},
       "Fill|     abc|abc     |"},
      {"%.*a", {3, name}, "Fil"},
      {"%g", {reinterpret_cast<uintptr_t>(&kGuid)}, "9A4E9246-D553-11D5-87E2-00062945C3B9"},
      {"%t", {reinterpret_cast<uintptr_t>(kTime)}, "12/22/2026  19:05"},
      {"100%% %5%", {}, "100% %"},
      {"%#x %,d", {}, "#x ,d"},
      {"%d %q %d", {1, 2}, "1 q 2"},
      {"ends in %", {}, "ends in "},
      {"ends in %l", {}, "ends in "},
      {"ends in %*", {9}, "ends in "},
      {"%a|%a", {0, 0x10}, "<null string>|<bad pointer 0x10>"},
      {"", {}, ""},
      {"%d%d%d%d%d%d%d%d%d%d%d%d%d",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "123456789101112<missing argument>"},
  };
  for (const FormatCase &c : kCases) {
    EXPECT_EQ(sim::FormatDebugMessage(c.format, c.slots), c.text) << c.format;
  }
}

// Memory whose second page faults, for strings that run into it.
class GuardedPage {
 public:
  GuardedPage() {
    base_ = static_cast<char *>(
        mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Protection applies to whole pages, so this counts on a page size of 4096; touching the first
    // byte after the first page then faults.
    mprotect(base_ + 4096, 4096, PROT_NONE);
  }
  ~GuardedPage() { munmap(base_, 2 * 4096); }
  // Places bytes so that the last one is the last readable byte.
  const char *PlaceAtEnd(const std::string &bytes) {
    // At most 4096 bytes fit. Placements share the same page end, so a new one overwrites the tail
    // of the one before.
    char *at = base_ + 4096 - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  char *base_;
};

TEST(DebugListenerTest, StringsAreReadWithinTheirBoundAndNeverFault) {
  GuardedPage page;
  // The length of 4 brings the NUL along. This string must be checked before the next placement,
  // which writes xyz over its bc and NUL.
  const char *terminated = page.PlaceAtEnd(std::string("abc", 4));
  EXPECT_EQ(sim::ReadAsciiString(reinterpret_cast<uintptr_t>(terminated)), "abc");
  // No NUL follows z on the readable page, so a search for the end runs into the guarded page and
  // must give no string rather than a shortened one.
  const char *unterminated = page.PlaceAtEnd("xyz");
  EXPECT_EQ(sim::ReadAsciiString(reinterpret_cast<uintptr_t>(unterminated)), std::nullopt);
  // The bound of 2 is reached before the guarded page, so the missing NUL does not matter.
  EXPECT_EQ(sim::ReadAsciiString(reinterpret_cast<uintptr_t>(unterminated), 2), "xy");
  EXPECT_EQ(sim::ReadMemory(reinterpret_cast<uintptr_t>(unterminated), 10).size(), 3u);
  // The address can differ from run to run, so the expected text is built from the pointer itself.
  EXPECT_EQ(
      sim::FormatDebugMessage("%a", {reinterpret_cast<uintptr_t>(unterminated)}), "<bad pointer 0x" + [&] {
        char hex[24];
        std::snprintf(hex, sizeof(hex), "%llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(unterminated)));
        return std::string(hex);
      }() + ">");
}

// A well-formed debug report of the given format, for the decoder.
sim::StatusCodeReport DebugReport(const std::string &format, uint32_t level = 0x80000000) {
  sim::StatusCodeReport report;
  report.type = EFI_DEBUG_CODE;
  report.value = 0x03050000;
  // The level takes 4 bytes, the twelve slots 96 and the closing NUL 1. For "value %d", with 8
  // characters, the record is 109 bytes and the whole data 129.
  uint16_t size = static_cast<uint16_t>(101 + format.size());
  // The added bytes are zero, which already supplies slots 1 to 11 and the format's NUL.
  report.data.resize(20 + size);
  uint16_t header = 20;
  std::memcpy(report.data.data(), &header, 2);
  std::memcpy(report.data.data() + 2, &size, 2);
  std::memcpy(report.data.data() + 4, &gEfiStatusCodeDataTypeDebugGuid, 16);
  std::memcpy(report.data.data() + 20, &level, 4);
  uint64_t slot0 = 7;
  std::memcpy(report.data.data() + 24, &slot0, 8);
  std::memcpy(report.data.data() + 120, format.data(), format.size());
  return report;
}

TEST(DebugListenerTest, DecodesOnlyCompleteDebugRecords) {
  // The unchanged report must decode first, so that a rejection below can be put down to the one
  // change made.
  std::optional<sim::DebugMessage> good = sim::DecodeDebugStatusCode(DebugReport("value %d"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->level, 0x80000000u);
  EXPECT_EQ(good->format, "value %d");
  EXPECT_EQ(good->text, "value 7");

  struct Mangle {
    const char *name;
    std::function<void(sim::StatusCodeReport &)> apply;
  };
  // In the 129-byte report, data[1] = 1 turns the header size into 0x0114, or 276. A record size
  // of 100 ends just where the format would start, and 110 claims one byte more than the 109
  // present.
  const Mangle kMangles[] = {
      {"progress code", [](sim::StatusCodeReport &r) { r.type = EFI_PROGRESS_CODE; }},
      {"no data", [](sim::StatusCodeReport &r) { r.data.clear(); }},
      {"header too short", [](sim::StatusCodeReport &r) { r.data[0] = 19; }},
      {"header beyond the data", [](sim::StatusCodeReport &r) { r.data[1] = 1; }},
      {"other data type", [](sim::StatusCodeReport &r) { r.data[4] ^= 1; }},
      {"record shorter than its slots", [](sim::StatusCodeReport &r) { r.data[2] = 100; }},
      {"size beyond the data",
       [](sim::StatusCodeReport &r) { r.data[2] = static_cast<uint8_t>(r.data[2] + 1); }},
      {"format without NUL", [](sim::StatusCodeReport &r) { r.data.back() = 'x'; }},
  };
  for (const Mangle &m : kMangles) {
    sim::StatusCodeReport report = DebugReport("value %d");
    m.apply(report);
    EXPECT_FALSE(sim::DecodeDebugStatusCode(report).has_value()) << m.name;
  }
}

}  // namespace
}  // namespace vok::test
