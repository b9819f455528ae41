// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Debug output through a real start-up: the CMOS selector read once per load
// with the index port restored, and the driver's two failure messages as they
// reach the platform's status-code listener, byte for byte.
#include <array>
#include <string>

#include "DriverTest.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/ProcessMemory.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Library/DebugLib.h>
}

namespace vok::test {
namespace {

using sim::PortAccess;

constexpr uint8_t kSelectorIndex = 0xC0;
constexpr uint8_t kIndexBefore = 0x3B;  // what another CMOS user left in the index port

// The accesses of one level selection: index kept, selector read, index back.
std::vector<PortAccess> SelectorRead(uint8_t selector) {
  return {{false, 0x72, kIndexBefore},
          {true, 0x72, kSelectorIndex},
          {false, 0x73, selector},
          {true, 0x72, kIndexBefore}};
}

// The accesses of the explicit mask read at 0xC4 to 0xC7.
std::vector<PortAccess> MaskRead(const std::array<uint8_t, 4> &bytes) {
  std::vector<PortAccess> trace = {{false, 0x72, kIndexBefore}};
  for (uint8_t k = 0; k < 4; k++) {
    trace.push_back({true, 0x72, static_cast<uint8_t>(0xC4 + k)});
    trace.push_back({false, 0x73, bytes[k]});
  }
  trace.push_back({true, 0x72, kIndexBefore});
  return trace;
}

const sim::PoolBlock *BlockAt(const sim::SimPlatform &platform, const void *address) {
  for (const auto &block : platform.PoolBlocks()) {
    if (block.address == address) return &block;
  }
  return nullptr;
}

template <typename T>
T At(const std::vector<uint8_t> &bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class DebugOutputTest : public DriverTest {
 protected:
  sim::StatusCodeProtocol status_code_{platform_};
  sim::DataExtractProtocol data_extract_;
};

// The two messages of start-up, each provoked alone.
struct StartupMessage {
  const char *name;
  bool data_extract_present;
  bool smbios_present;
  EFI_STATUS load_status;
  const char *function;  // the "%a" argument
  const char *format;
  size_t record_size;
  const char *text;  // as the listener shows it
};

const StartupMessage kStartupMessages[] = {
    {"collector without SMBIOS", true, false, EFI_NOT_FOUND, "FillSnmpVariableData",
     "%a: Get System Configuration table returns %r", 146,
     "FillSnmpVariableData: Get System Configuration table returns Not Found"},
    {"message library without data-extract protocol", false, true, EFI_SUCCESS, "VokRekMsgLibSmmConstructor",
     "%a: Failed to located gEfiVokDataExtractSmmProtocolGuid Status = %r\n", 169,
     "VokRekMsgLibSmmConstructor: Failed to located gEfiVokDataExtractSmmProtocolGuid Status = Not Found\n"},
};

TEST_P(DebugOutputTest, EachStartupMessageArrivesAsADebugStatusCodeByteForByte) {
  for (const StartupMessage &m : kStartupMessages) {
    SCOPED_TRACE(m.name);
    sim::SimPlatform platform;
    sim::StatusCodeProtocol status_code(platform);
    sim::DataExtractProtocol data_extract;
    if (m.data_extract_present) data_extract.InstallOn(platform);
    if (m.smbios_present) platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    platform.Cmos().bytes[kSelectorIndex] = 1;

    sim::CallResult result = platform.Load(*driver_);
    ASSERT_TRUE(result.returned) << result.stop;
    EXPECT_EQ(result.status, m.load_status) << sim::StatusName(result.status);
    ASSERT_EQ(status_code.Reports().size(), 1u);
    const sim::StatusCodeReport &report = status_code.Reports()[0];
    EXPECT_EQ(report.type, EFI_DEBUG_CODE);
    EXPECT_EQ(report.value, 0x03050000u);
    EXPECT_EQ(report.instance, 0u);
    ASSERT_TRUE(report.caller_id.has_value());
    EXPECT_EQ(sim::GuidToString(*report.caller_id), "A9CE2938-90E3-405F-B522-1DA08AA6E178");

    // EFI_STATUS_CODE_DATA, then the record.
    const std::vector<uint8_t> &data = report.data;
    ASSERT_TRUE(report.data_readable);
    ASSERT_EQ(data.size(), 20 + m.record_size);
    EXPECT_EQ(At<uint16_t>(data, 0), 20u);
    EXPECT_EQ(At<uint16_t>(data, 2), m.record_size);
    EXPECT_EQ(sim::GuidToString(At<EFI_GUID>(data, 4)), "9A4E9246-D553-11D5-87E2-00062945C3B9");
    EXPECT_EQ(At<uint32_t>(data, 20), 0x80000000u);
    uint64_t name_address = At<uint64_t>(data, 24);
    EXPECT_EQ(sim::ReadAsciiString(name_address), m.function);
    EXPECT_EQ(At<uint64_t>(data, 32), EFI_NOT_FOUND);
    // Bytes without meaning (slots 2 to 11) leave SMM cleared.
    for (size_t offset = 40; offset < 120; offset++) ASSERT_EQ(data[offset], 0) << "offset " << offset;
    std::string format(data.begin() + 120, data.end() - 1);
    EXPECT_EQ(format, m.format);
    EXPECT_EQ(data.back(), 0);

    // The data was fresh SMM pool during the call, of exactly that size, and
    // was given back to SMM pool before the load ended.
    EXPECT_TRUE(report.data_in_live_pool);
    const sim::PoolBlock *block = BlockAt(platform, report.data_address);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 20 + m.record_size);
    EXPECT_TRUE(block->freed);

    std::vector<sim::DebugMessage> messages = status_code.DebugMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, DEBUG_ERROR);
    EXPECT_EQ(messages[0].format, m.format);
    EXPECT_EQ(messages[0].text, m.text);
  }
}

// Each selector against the two messages of a start-up that fails both ways
// (no data-extract protocol, no SMBIOS): DEBUG_ERROR passes or neither does.
struct SelectorCase {
  uint8_t selector;
  std::array<uint8_t, 4> mask;  // CMOS 0xC4..0xC7: there for every selector, read for 9 only
  bool error_enabled;
};

constexpr std::array<uint8_t, 4> kMask80000046 = {0x46, 0x00, 0x00, 0x80};
const SelectorCase kSelectorCases[] = {
    {0, kMask80000046, false},   {1, kMask80000046, true},  {2, kMask80000046, true},
    {3, kMask80000046, true},    {9, kMask80000046, true},  {9, {0x46, 0x00, 0x00, 0x00}, false},
    {10, kMask80000046, true},   {5, kMask80000046, false}, {8, kMask80000046, false},
    {255, kMask80000046, false},
};

TEST_P(DebugOutputTest, SelectorIsReadOnceWithTheIndexPortRestored) {
  for (const SelectorCase &c : kSelectorCases) {
    SCOPED_TRACE("selector " + std::to_string(c.selector));
    sim::SimPlatform platform;
    sim::StatusCodeProtocol status_code(platform);
    sim::CmosDevice &cmos = platform.Cmos();
    cmos.bytes[kSelectorIndex] = c.selector;
    std::memcpy(&cmos.bytes[0xC4], c.mask.data(), 4);
    cmos.index = kIndexBefore;

    sim::CallResult result = platform.Load(*driver_);
    ASSERT_TRUE(result.returned) << result.stop;
    EXPECT_EQ(result.status, EFI_NOT_FOUND);

    // Four level tests (two by the callers, two in DebugPrint when enabled)
    // and still only one selection.
    std::vector<PortAccess> expected = SelectorRead(c.selector);
    if (c.selector == 9) {
      std::vector<PortAccess> mask_read = MaskRead(c.mask);
      expected.insert(expected.end(), mask_read.begin(), mask_read.end());
    }
    EXPECT_EQ(cmos.trace, expected);
    EXPECT_EQ(cmos.index, kIndexBefore);
    EXPECT_TRUE(platform.OtherPorts().empty());

    std::vector<sim::DebugMessage> messages = status_code.DebugMessages();
    ASSERT_EQ(messages.size(), c.error_enabled ? 2u : 0u);
    if (c.error_enabled) {
      EXPECT_EQ(messages[0].format, kStartupMessages[1].format);
      EXPECT_EQ(messages[1].format, kStartupMessages[0].format);
    }
    // Nothing of a message stays in pool.
    for (const auto &block : platform.PoolBlocks()) {
      if (block.size == 166 || block.size == 189) EXPECT_TRUE(block.freed);
    }
  }
}

TEST_P(DebugOutputTest, NoCmosAccessWhileNoMessageIsIssued) {
  data_extract_.InstallOn(platform_);
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  platform_.Cmos().bytes[kSelectorIndex] = 10;
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(platform_.Cmos().trace.empty());
  EXPECT_FALSE(Global<BOOLEAN>("mDebugLevelInitialized"));
  EXPECT_TRUE(status_code_.Reports().empty());
  for (const EFI_GUID &guid : platform_.SmmLocateCalls()) EXPECT_FALSE(guid == gEfiSmmStatusCodeProtocolGuid);
}

TEST_P(DebugOutputTest, WithoutStatusCodeProtocolEachMessageLooksItUpAndFreesItsData) {
  status_code_.Remove();
  platform_.Cmos().bytes[kSelectorIndex] = 1;
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_NOT_FOUND);

  size_t lookups = 0;
  for (const EFI_GUID &guid : platform_.SmmLocateCalls()) lookups += guid == gEfiSmmStatusCodeProtocolGuid;
  EXPECT_EQ(lookups, 2u);
  EXPECT_EQ(Global<EFI_SMM_REPORT_STATUS_CODE>("mReportStatusCodeFunction"), nullptr);
  EXPECT_EQ(Global<EFI_SMM_STATUS_CODE_PROTOCOL *>("mStatusCodeProtocol"), nullptr);
  // Both messages' data were allocated and freed to SMM pool; of the failed
  // load only the processor table remains.
  size_t message_blocks = 0;
  for (const auto &block : platform_.PoolBlocks()) {
    if (block.size == 166 || block.size == 189) {
      message_blocks++;
      EXPECT_TRUE(block.freed);
    }
  }
  EXPECT_EQ(message_blocks, 2u);
  ASSERT_EQ(platform_.LivePoolBlocks().size(), 1u);
  EXPECT_EQ(platform_.LivePoolBlocks()[0].address, Records());
  for (const auto &free : platform_.Frees()) {
    EXPECT_EQ(free.service, sim::FreeService::kSmmFreePool);
    EXPECT_TRUE(free.known_block);
  }
}

TEST_P(DebugOutputTest, AllocationFailureForTheMessageDataReportsNothingAndLeaksNothing) {
  data_extract_.InstallOn(platform_);
  platform_.Cmos().bytes[kSelectorIndex] = 1;
  // Pool calls of this start-up: the SMRAM range list, the processor table,
  // then the collector message's data.
  platform_.FailAllocation(3);
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_EQ(platform_.AllocationCalls(), 3u);
  EXPECT_TRUE(status_code_.Reports().empty());
  ASSERT_EQ(platform_.PoolBlocks().size(), 2u);
  EXPECT_EQ(platform_.PoolBlocks()[1].size, 80u);  // the processor table, not a message
  // The failed load gives back its SMRAM range list, and nothing else was freed.
  ASSERT_EQ(platform_.Frees().size(), 1u);
  EXPECT_EQ(platform_.Frees()[0].address, platform_.PoolBlocks()[0].address);
  // The status-code protocol was never needed.
  for (const EFI_GUID &guid : platform_.SmmLocateCalls()) EXPECT_FALSE(guid == gEfiSmmStatusCodeProtocolGuid);
}

VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(DebugOutputTest);

}  // namespace
}  // namespace vok::test
