// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The CPU data protocol, called the way another SMM driver calls it: located
// through the SMM services table after a real start-up.
#include <array>

#include "DriverTest.h"
#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

using sim::SmbiosTableBuilder;
using sim::Type4;
using Record = std::array<uint8_t, 256>;

// Differs from every size these tests expect (59, 63, 89), so it shows both that a refused call
// left the size alone and that a successful one set it instead of adding to it.
constexpr uint16_t kUntouchedSize = 0xBEEF;

// Reads a little-endian value: bytes 28 0A 00 00 give 0x0A28, or 2600. The top byte is widened
// before its shift because a promoted int could overflow when that byte is 0x80 or more.
uint32_t ValueAt(const Record &record, size_t offset) {
  return record[offset] | record[offset + 1] << 8 | record[offset + 2] << 16 |
         uint32_t(record[offset + 3]) << 24;
}

// A record whose every byte is distinct from its neighbours, byte 1 the processor.
Record Pattern(uint8_t processor) {
  Record record;
  // 7 is odd, so the 256 products differ modulo 256. No byte from 35 to 58 comes out as 0, so a
  // value the handler skipped cannot pass for a written zero.
  for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  record[1] = processor;
  return record;
}

// Tests install extract_ first if they want strings, then load a table, which sets protocol_, and
// only then use Call.
class ProtocolTest : public DriverTest {
 protected:
  // Two processors: 0x0400 with a type-197 structure, 0x0401 of family 0 (no name).
  void LoadTwoSockets() {
    Type4 cpu1;
    cpu1.handle = 0x0400;
    cpu1.signature = 0x00050654;
    cpu1.external_clock = 100;
    cpu1.current_speed = 2600;
    // The copy keeps cpu1's default family until it is cleared below. Speed, clock and signature
    // are changed too, so that reading the wrong processor's record shows up.
    Type4 cpu2 = cpu1;
    cpu2.handle = 0x0401;
    cpu2.family = 0;
    cpu2.current_speed = 2200;
    cpu2.external_clock = 133;
    cpu2.signature = 0x00050657;
    LoadTable(SmbiosTableBuilder()
                  .Processor(cpu1)
                  .Processor(cpu2)
                  .Type197(0xC500, 0x0400, 0x11, 0x05)
                  .EndOfTable());
  }

  void LoadTable(const SmbiosTableBuilder &table) {
    // The table must be in place before Load, since the driver reads it during start-up.
    platform_.PlaceSmbios3(table.Bytes());
    sim::CallResult result = Load();
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, EFI_SUCCESS);
    VOID *interface = nullptr;
    ASSERT_EQ(platform_.Smst()->SmmLocateProtocol(&gEfiVokCpuStateInfoSmmProtocolGuid, nullptr, &interface),
              EFI_SUCCESS);
    protocol_ = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(interface);
  }

  EFI_STATUS Call(UINT8 *buffer, UINT16 *size) {
    // Guarded turns a driver that stops into a result with returned false. The check below is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    sim::CallResult result =
        platform_.Guarded([&] { return protocol_->GetCpuSnmpVariableData(protocol_, buffer, size); });
    EXPECT_TRUE(result.returned) << result.stop;
    return result.status;
  }

  sim::DataExtractProtocol extract_;
  EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *protocol_ = nullptr;
};

TEST_P(ProtocolTest, MemberIsSetBeforeTheImageRuns) {
  std::string error;
  // The driver is prepared but never loaded, so start-up code cannot be what sets the member.
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;
  auto *instance =
      static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(driver_->Symbol("mCpuStateInfoProtocol"));
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(instance->GetCpuSnmpVariableData, nullptr);
}

TEST_P(ProtocolTest, WritesTheSelectedProcessorsValuesAndHandsOnItsStrings) {
  // This has to precede the load: the driver looks the protocol up only at start-up.
  extract_.InstallOn(platform_);
  LoadTwoSockets();
  struct Expected {
    uint8_t n;
    uint32_t values[6];
    std::string name;
  };
  // The first and last values come from the type-197 structure (0x11 and 5); processor 2 has none
  // and gets 0 and 2. The third is the low hex digit of the signature: 0x00050654 gives 4,
  // 0x00050657 gives 7.
  const Expected cases[] = {
      {1, {0x11, 2600, 4, 4, 100, 5}, "Intel(R) Xeon(R) processor"},
      {2, {0, 2200, 7, 4, 133, 2}, ""},  // a filled record without a family name
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.n));
    // The calls accumulate in the fixture, so without this the second case would count four.
    extract_.calls.clear();
    Record record = Pattern(c.n);
    const Record before = record;
    UINT16 size = kUntouchedSize;
    ASSERT_EQ(Call(record.data(), &size), EFI_SUCCESS);
    // Six values of four bytes start at 35, 39, 43, 47, 51 and 55, so they end at 35 + 24 = 59.
    for (int i = 0; i < 6; i++) EXPECT_EQ(ValueAt(record, 35 + 4 * i), c.values[i]) << "value " << i;
    // Bytes 0 and 2 to 34 belong to the caller.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 35, record.begin()));

    ASSERT_EQ(extract_.calls.size(), 2u);
    const UINTN codes[] = {18, 19};
    const std::string texts[] = {c.name, ""};
    for (size_t i = 0; i < 2; i++) {
      const sim::AddStringCall &call = extract_.calls[i];
      EXPECT_EQ(call.self, extract_.Interface());
      EXPECT_EQ(call.arg2, 5u);
      EXPECT_EQ(call.arg3, 3u);
      EXPECT_EQ(call.code, codes[i]);
      // The caller's own size and buffer are passed on, so each added string grows the record in
      // place.
      EXPECT_EQ(call.size, &size);
      EXPECT_EQ(call.buffer, record.data());
      // A missing family name must arrive as an empty string, not as a null pointer.
      ASSERT_NE(call.string, nullptr);
      EXPECT_EQ(call.text, texts[i]);
    }
    // The first addition already sees the size of the six values.
    EXPECT_EQ(extract_.calls[0].size_on_entry, 59);
    // Each string costs two bytes besides its text. The 26-character name gives 59 + 28 + 2 = 89,
    // the empty one 63.
    EXPECT_EQ(size, 59 + 2 + c.name.size() + 2);
    auto strings = sim::DecodeRecordStrings(record.data(), size);
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0], std::make_pair(uint8_t{18}, c.name));
    EXPECT_EQ(strings[1], std::make_pair(uint8_t{19}, std::string()));
  }
}

TEST_P(ProtocolTest, BadArgumentsChangeNothing) {
  extract_.InstallOn(platform_);
  LoadTwoSockets();
  struct Case {
    const char *name;
    uint8_t n;
    bool null_buffer;
    bool null_size;
  };
  // Valid numbers are 1 and 2, so 0 and 3 lie just outside and 255 is the largest a byte holds.
  const Case cases[] = {{"N = 0", 0, false, false},     {"N = 3", 3, false, false},
                        {"N = 255", 255, false, false}, {"null buffer", 1, true, false},
                        {"null size", 1, false, true},  {"null size and N = 0", 0, false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Record record = Pattern(c.n);
    const Record before = record;
    UINT16 size = kUntouchedSize;
    EXPECT_EQ(Call(c.null_buffer ? nullptr : record.data(), c.null_size ? nullptr : &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(record, before);
    EXPECT_EQ(size, kUntouchedSize);
    EXPECT_TRUE(extract_.calls.empty());
  }
}

TEST_P(ProtocolTest, EmptyRecordOfAOneProcessorTableIsStillServed) {
  extract_.InstallOn(platform_);
  Type4 cpu;
  LoadTable(SmbiosTableBuilder().Processor(cpu).EndOfTable());
  // Processor 2 is accepted although the table describes only one: the limit is the two records,
  // not the processors found. Its record is all zeros, unlike that of a present processor without
  // a name.
  Record record = Pattern(2);
  UINT16 size = kUntouchedSize;
  ASSERT_EQ(Call(record.data(), &size), EFI_SUCCESS);
  for (int i = 0; i < 6; i++) EXPECT_EQ(ValueAt(record, 35 + 4 * i), 0u) << "value " << i;
  ASSERT_EQ(extract_.calls.size(), 2u);
  EXPECT_EQ(extract_.calls[0].text, "");
  EXPECT_EQ(extract_.calls[0].code, 18u);
}

TEST_P(ProtocolTest, WithoutDataExtractTheValuesAreWrittenAndNoStringAdded) {
  LoadTwoSockets();
  EXPECT_EQ(Global<EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *>("mVokDataExtract"), nullptr);
  // A data-extract protocol that arrives after start-up is never used.
  extract_.InstallOn(platform_);
  Record record = Pattern(1);
  const Record before = record;
  UINT16 size = kUntouchedSize;
  ASSERT_EQ(Call(record.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, 59);
  EXPECT_EQ(ValueAt(record, 39), 2600u);
  // Everything from byte 59 on keeps the pattern, so no string was written behind the values.
  EXPECT_TRUE(std::equal(before.begin() + 59, before.end(), record.begin() + 59));
  EXPECT_TRUE(extract_.calls.empty());
}

TEST_P(ProtocolTest, FailingStringAdditionsDoNotChangeTheResult) {
  struct Case {
    const char *name;
    EFI_STATUS fail_with;
    size_t capacity;
  };
  // The first case has room but a forced error. The second forces none, but 60 - 59 leaves one
  // byte, and even an empty string needs two.
  const Case cases[] = {{"AddString fails", EFI_DEVICE_ERROR, 256}, {"record full", EFI_SUCCESS, 60}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads a driver of its own, so it needs a fresh platform and not the fixture's.
    sim::SimPlatform platform;
    sim::DataExtractProtocol extract;
    extract.fail_with = c.fail_with;
    extract.capacity = c.capacity;
    extract.InstallOn(platform);
    platform.PlaceSmbios3(SmbiosTableBuilder().Processor(Type4()).EndOfTable().Bytes());
    std::string error;
    auto driver = sim::MakeDriverForm(GetParam(), &error);
    ASSERT_EQ(platform.Load(*driver).status, EFI_SUCCESS);
    auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
        platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
    ASSERT_NE(protocol, nullptr);
    Record record = Pattern(1);
    UINT16 size = 0;
    sim::CallResult result =
        platform.Guarded([&] { return protocol->GetCpuSnmpVariableData(protocol, record.data(), &size); });
    ASSERT_TRUE(result.returned) << result.stop;
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(size, 59);
    EXPECT_EQ(ValueAt(record, 47), 4u);
    // The second string is still tried after the first one failed.
    ASSERT_EQ(extract.calls.size(), 2u);
    EXPECT_TRUE(EFI_ERROR(extract.calls[0].status));
    EXPECT_TRUE(EFI_ERROR(extract.calls[1].status));
  }
}

TEST_P(ProtocolTest, RepeatedCallsGiveTheSameResult) {
  extract_.InstallOn(platform_);
  LoadTwoSockets();
  Record first = Pattern(1);
  Record second = Pattern(1);
  UINT16 first_size = 0;
  // The two sizes start apart, so equal results show that the incoming size is ignored.
  UINT16 second_size = 1000;
  ASSERT_EQ(Call(first.data(), &first_size), EFI_SUCCESS);
  ASSERT_EQ(Call(first.data(), &first_size), EFI_SUCCESS);  // again into the same record
  ASSERT_EQ(Call(second.data(), &second_size), EFI_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first_size, second_size);
  for (const auto &call : extract_.calls) {
    // Only the first string of a call sees 59; code 19 follows the name and sees 59 + 28 = 87.
    if (call.code == 18) EXPECT_EQ(call.size_on_entry, 59);
  }
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(ProtocolTest);
}  // namespace vok::test
