// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The debug library step by step, on the host-linked driver: level presets
// against message levels, the CMOS port sequences, the format walk and its
// packing, the limits of the record, and delivery through the status-code
// protocol. The driver is loaded first (a quiet start-up that issues no
// message), so that gSmst and the SMRAM ranges are set; its functions are then
// called directly.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Host/DriverForms/HostLinkedDriver.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include "Library/CmosDebugLib/CmosDebugLibInternal.h"
}

namespace vok::test {
namespace {

using sim::PortAccess;

// OR-ed into an argument so that its width shows in the record: kHigh | 1 must be packed as 1 by
// %d, but as 0xDEADBEEF00000001 by %ld.
constexpr uint64_t kHigh = 0xDEADBEEF00000000ULL;  // upper bits that a 32-bit conversion must not take

// Each test gets its own platform with the driver already loaded and no debug level chosen yet.
// The level is selected by the first message or level query, so a test can still change the
// selector, the mask or the index port before that. Driver calls go through Run or RunStatus, and
// what they delivered is read back through TakeMessage or the status-code reports.
class CmosDebugLibTest : public ::testing::Test {
 protected:
  // The protocol and the table must be in place before the load, because the driver looks for them
  // during start-up. A failed assertion here makes the test body be skipped.
  void SetUp() override {
    data_extract_.InstallOn(platform_);
    platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    sim::CallResult result = platform_.Load(driver_);
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, EFI_SUCCESS);
    // Later trace and lookup counts start from zero only if the load touched no CMOS port and
    // selected no level. The flag is a driver global that outlives a test, so it must be clear
    // here even when an earlier test selected a level.
    ASSERT_TRUE(platform_.Cmos().trace.empty());
    ASSERT_FALSE(mDebugLevelInitialized);
    // Lets DEBUG_ERROR messages through by default. The write comes after the load and before the
    // first message, and a test that needs another level overwrites it.
    platform_.Cmos().bytes[CMOS_DEBUG_SELECTOR_INDEX] = CMOS_DEBUG_SELECTOR_ERROR;
  }

  // Runs driver code under the platform's guard.
  void Run(const std::function<void()> &call) {
    sim::CallResult result = platform_.Guarded([&] {
      call();
      return EFI_SUCCESS;
    });
    ASSERT_TRUE(result.returned) << result.stop;
  }
  // Uses EXPECT because ASSERT needs a function that returns void. If the driver stopped instead
  // of returning, the failure is recorded and the caller still gets the status held in the result.
  EFI_STATUS RunStatus(const std::function<EFI_STATUS()> &call) {
    sim::CallResult result = platform_.Guarded(call);
    EXPECT_TRUE(result.returned) << result.stop;
    return result.status;
  }

  // Counts over the whole life of the platform, the load included, so callers compare with an
  // earlier count or rely on the quiet load having made no such lookup. The comparison adds 0 or
  // 1.
  size_t StatusCodeLookups() const {
    size_t count = 0;
    for (const EFI_GUID &guid : platform_.SmmLocateCalls()) count += guid == gEfiSmmStatusCodeProtocolGuid;
    return count;
  }

  // The one report since the last check, decoded.
  std::optional<sim::DebugMessage> TakeMessage() {
    std::vector<sim::DebugMessage> messages = status_code_.DebugMessages();
    // Equal counts mean that every report could be decoded as a debug message; an undecodable one
    // would otherwise go unnoticed.
    EXPECT_EQ(status_code_.Reports().size(), messages.size());
    // Cleared before the count is judged, so a wrong count fails this check and does not spill
    // into the next message. The decoded messages were already copied out.
    status_code_.ClearReports();
    if (messages.size() != 1) {
      ADD_FAILURE() << messages.size() << " messages reported";
      return std::nullopt;
    }
    return messages[0];
  }

  // Declared first, and so destroyed last: status_code_ is built on the platform and must not
  // outlive it.
  sim::SimPlatform platform_;
  sim::HostLinkedDriver driver_;
  sim::DataExtractProtocol data_extract_;
  sim::StatusCodeProtocol status_code_{platform_};
};

// --- Level selection ---------------------------------------------------------------

struct PresetCase {
  uint8_t selector;
  uint32_t expected_mask;
};

// Reuses the fixture, so each selector value starts from its own fresh load with no level
// selected.
class CmosDebugLibPresetTest : public CmosDebugLibTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(CmosDebugLibPresetTest, SelectsTheMaskAndFiltersEveryMessageLevel) {
  const PresetCase &c = GetParam();
  sim::CmosDevice &cmos = platform_.Cmos();
  cmos.bytes[CMOS_DEBUG_SELECTOR_INDEX] = c.selector;
  // The explicit mask is there whatever the selector; only 9 takes it.
  const uint8_t mask[4] = {0x46, 0x00, 0x00, 0x80};
  // The four bytes are read low byte first and give 0x80000046. Having them present for every
  // selector shows that the others ignore them.
  std::memcpy(&cmos.bytes[CMOS_DEBUG_MASK_INDEX], mask, 4);

  UINT32 level = 0;
  Run([&] { level = GetDebugPrintErrorLevel(); });
  EXPECT_EQ(level, c.expected_mask);
  EXPECT_EQ(mDebugPrintErrorLevel, c.expected_mask);
  EXPECT_TRUE(mDebugLevelInitialized);
  size_t selection_accesses = cmos.trace.size();
  // Reading the selector takes 4 port accesses: save the index, set it, read the data, restore the
  // index. An explicit mask adds 10: save, four pairs of set and read, restore.
  EXPECT_EQ(selection_accesses, c.selector == CMOS_DEBUG_SELECTOR_EXPLICIT ? 14u : 4u);

  // The values above 32 bits share no bit with the 32-bit mask, so they must stay silent even
  // though they are not zero. Level 0 has no bit that could match and is silent under every mask.
  const UINTN kLevels[] = {DEBUG_ERROR,
                           DEBUG_INFO,
                           DEBUG_WARN,
                           DEBUG_LOAD,
                           DEBUG_NET,
                           DEBUG_VERBOSE,
                           DEBUG_INIT,
                           DEBUG_FS,
                           DEBUG_POOL,
                           DEBUG_DISPATCH,
                           DEBUG_VARIABLE,
                           0x100000000ULL,
                           0xFFFFFFFF00000000ULL,
                           0};
  for (UINTN message_level : kLevels) {
    SCOPED_TRACE(testing::Message() << "message level 0x" << std::hex << message_level);
    Run([&] { DebugPrint(message_level, "level %lx", message_level); });
    // The mask is widened with zeros for the AND. With mask 0x80000046, DEBUG_INFO (0x40) passes,
    // while 0xFFFFFFFF00000000 gives 0 and is dropped.
    bool enabled = (message_level & c.expected_mask) != 0;
    ASSERT_EQ(status_code_.Reports().size(), enabled ? 1u : 0u);
    if (enabled) {
      std::optional<sim::DebugMessage> message = TakeMessage();
      ASSERT_TRUE(message);
      EXPECT_EQ(message->level, static_cast<uint32_t>(message_level));
      EXPECT_EQ(message->slots[0], message_level);
    }
  }
  // The level was selected once: no message read the CMOS again.
  EXPECT_EQ(cmos.trace.size(), selection_accesses);
}

// Selectors 2 and 9 expect the same mask from different sources: 2 is a fixed preset, 9 takes the
// bytes stored in CMOS. Values without a preset, such as 4, 8, 11 and 255, must select 0 and so
// silence every message.
INSTANTIATE_TEST_SUITE_P(Selectors, CmosDebugLibPresetTest,
                         ::testing::Values(PresetCase{0, 0x00000000}, PresetCase{1, 0x80000000},
                                           PresetCase{2, 0x80000046}, PresetCase{3, 0x80004046},
                                           PresetCase{9, 0x80000046}, PresetCase{10, 0x804041CE},
                                           PresetCase{4, 0}, PresetCase{5, 0}, PresetCase{8, 0},
                                           PresetCase{11, 0}, PresetCase{255, 0}),
                         [](const ::testing::TestParamInfo<PresetCase> &info) {
                           return "Selector" + std::to_string(info.param.selector);
                         });

TEST_F(CmosDebugLibTest, ExplicitMaskIsTakenUnchangedZeroIncluded) {
  const std::array<uint8_t, 4> kMasks[] = {{0x46, 0x00, 0x00, 0x80}, {0, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12}};
  const uint32_t kExpected[] = {0x80000046, 0, 0x12345678};
  for (size_t i = 0; i < std::size(kMasks); i++) {
    std::memcpy(&platform_.Cmos().bytes[CMOS_DEBUG_MASK_INDEX], kMasks[i].data(), 4);
    platform_.Cmos().bytes[CMOS_DEBUG_SELECTOR_INDEX] = CMOS_DEBUG_SELECTOR_EXPLICIT;
    // Without this the level cached in the first round would be returned again, and the later
    // masks would never be read.
    mDebugLevelInitialized = FALSE;  // as at the next load
    // Starts at a value that no mask here yields, so a result of 0 for the zero mask proves that
    // the call delivered it.
    UINT32 level = 1;
    Run([&] { level = GetDebugPrintErrorLevel(); });
    EXPECT_EQ(level, kExpected[i]) << "mask " << i;
  }
}

// Each trace entry holds whether it was a write, the port and the value; 0x72 is the index port
// and 0x73 the data port. The index starts at 0x8D, a value the library does not use itself, so a
// missing restore would be visible.
TEST_F(CmosDebugLibTest, SelectionKeepsAndRestoresTheIndexPort) {
  sim::CmosDevice &cmos = platform_.Cmos();
  cmos.bytes[CMOS_DEBUG_SELECTOR_INDEX] = CMOS_DEBUG_SELECTOR_EXPLICIT;
  const uint8_t mask[4] = {0x46, 0x00, 0x00, 0x80};
  std::memcpy(&cmos.bytes[0xC4], mask, 4);
  cmos.index = 0x8D;
  // The first message selects the level, before anything else happens.
  Run([&] { DebugPrint(DEBUG_INFO, "x"); });
  // Both reads save and restore the index on their own, so 0x8D is written back between the
  // selector and the mask as well as at the end. The order of entries matters: a data read is only
  // meaningful after its index write.
  const std::vector<PortAccess> expected = {
      {false, 0x72, 0x8D}, {true, 0x72, 0xC0}, {false, 0x73, 9},    {true, 0x72, 0x8D},  // selector
      {false, 0x72, 0x8D}, {true, 0x72, 0xC4}, {false, 0x73, 0x46}, {true, 0x72, 0xC5},  // mask
      {false, 0x73, 0x00}, {true, 0x72, 0xC6}, {false, 0x73, 0x00}, {true, 0x72, 0xC7},
      {false, 0x73, 0x80}, {true, 0x72, 0x8D}};
  EXPECT_EQ(cmos.trace, expected);
  EXPECT_EQ(cmos.index, 0x8D);
  EXPECT_EQ(mDebugPrintErrorLevel, 0x80000046u);
  EXPECT_EQ(status_code_.Reports().size(), 1u);
  // Later tests and messages leave the CMOS alone, a changed selector included.
  cmos.bytes[CMOS_DEBUG_SELECTOR_INDEX] = 0;
  // Selector 0 would now give mask 0, so the DEBUG_ERROR message getting through shows that the
  // first selection is still in force.
  Run([&] {
    GetDebugPrintErrorLevel();
    DebugPrint(DEBUG_ERROR, "y");
  });
  EXPECT_EQ(cmos.trace.size(), expected.size());
  EXPECT_EQ(status_code_.Reports().size(), 2u);
}

TEST_F(CmosDebugLibTest, CmosRead32WrapsTheIndexWithinEightBits) {
  struct Case {
    uint8_t index;
    uint32_t expected;
  };
  sim::CmosDevice &cmos = platform_.Cmos();
  // Gives every index a different byte, so a read from the wrong place changes the value. Index
  // 0xC4 holds 0x61, 0xC5 holds 0x60, 0xC6 holds 0x63 and 0xC7 holds 0x62, which read low byte
  // first make 0x62636061.
  for (int i = 0; i < 256; i++) cmos.bytes[i] = static_cast<uint8_t>(i ^ 0xA5);
  // 0xC4 stays within the bank. 0xFE wraps after two bytes, reading 0xFE, 0xFF, 0x00 and 0x01, and
  // 0xFD wraps only for its last byte.
  for (const Case &c : {Case{0xC4, 0x62636061}, Case{0xFE, 0xA4A55A5B}, Case{0xFD, 0xA55A5B58}}) {
    SCOPED_TRACE(testing::Message() << "index 0x" << std::hex << int{c.index});
    cmos.trace.clear();
    cmos.index = 0x0F;
    UINT32 value = 0;
    Run([&] { value = CmosRead32(c.index); });
    EXPECT_EQ(value, c.expected);
    std::vector<PortAccess> expected = {{false, 0x72, 0x0F}};
    for (uint8_t k = 0; k < 4; k++) {
      // The sum is computed as an int, so the cast does the wrapping: 0xFE + 2 is 0x100 and
      // becomes index 0x00.
      uint8_t at = static_cast<uint8_t>(c.index + k);
      expected.push_back({true, 0x72, at});
      expected.push_back({false, 0x73, static_cast<uint8_t>(at ^ 0xA5)});
    }
    expected.push_back({true, 0x72, 0x0F});
    EXPECT_EQ(cmos.trace, expected);
    EXPECT_EQ(cmos.index, 0x0F);
  }
}

// --- The record ----------------------------------------------------------------------

// One call of DebugPrint at DEBUG_ERROR with fixed arguments.
template <typename... Args>
std::function<void()> Print(const char *format, Args... args) {
  return [=] { DebugPrint(DEBUG_ERROR, format, args...); };
}

// The format is held a second time beside the closure, which hides its own copy, to label the case
// and to compare with the format in the record.
struct PackCase {
  const char *format;
  std::function<void()> print;
  std::vector<uint64_t> slots;  // the packed values; every later slot is clear
};

TEST_F(CmosDebugLibTest, FormatWalkPacksEachConversionIntoOneSlot) {
  static const char kString[] = "text";
  const uint64_t p = reinterpret_cast<uintptr_t>(kString);
  // The cases fix which parts of a format take an argument. Flags, width digits and precision
  // digits take none, but each * takes a full 64-bit slot ahead of its conversion. %d, %x, %u and
  // %X keep 32 bits unless l or L is given; pointers, %c, %t, %g and %r keep all 64. A double
  // percent, an unknown letter, an unsupported flag or a format that ends early takes nothing.
  const PackCase kCases[] = {
      {"%d %x %u %X", Print("%d %x %u %X", kHigh | 1, kHigh | 2, kHigh | 3, kHigh | 4), {1, 2, 3, 4}},
      {"%ld %lx %Lu %lX",
       Print("%ld %lx %Lu %lX", kHigh | 1, kHigh | 2, kHigh | 3, kHigh | 4),
       {kHigh | 1, kHigh | 2, kHigh | 3, kHigh | 4}},
      {"%p %lp", Print("%p %lp", kHigh | 5, kHigh | 6), {kHigh | 5, kHigh | 6}},
      {"%-08.3lx", Print("%-08.3lx", kHigh | 7), {kHigh | 7}},
      {"% +d", Print("% +d", kHigh | 8), {8}},
      {"%*d", Print("%*d", kHigh | 9, kHigh | 10), {kHigh | 9, 10}},
      {"%.*a", Print("%.*a", kHigh | 11, p), {kHigh | 11, p}},
      {"%a %s %S %g %t %c %r",
       Print("%a %s %S %g %t %c %r", p, p + 1, p + 2, p + 3, kHigh | 'c', kHigh | 'd', EFI_NOT_FOUND),
       {p, p + 1, p + 2, p + 3, kHigh | 'c', kHigh | 'd', EFI_NOT_FOUND}},
      {"100%% %5%", Print("100%% %5%", kHigh | 1), {}},
      {"%#x %,d", Print("%#x %,d", kHigh | 1, kHigh | 2), {}},
      {"%q %y %lz", Print("%q %y %lz", kHigh | 1), {}},
      {"ends in %", Print("ends in %", kHigh | 1), {}},
      {"ends in %l", Print("ends in %l", kHigh | 1), {}},
      {"ends in %*", Print("ends in %*", kHigh | 12, kHigh | 13), {kHigh | 12}},
      {"%d%%%x", Print("%d%%%x", kHigh | 14, kHigh | 15), {14, 15}},
  };
  for (const PackCase &c : kCases) {
    SCOPED_TRACE(c.format);
    Run(c.print);
    std::optional<sim::DebugMessage> message = TakeMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->format, c.format);
    // Slots past the expected list must be zero, which also catches an argument packed for a
    // conversion that should have taken none.
    for (size_t slot = 0; slot < message->slots.size(); slot++) {
      uint64_t expected = slot < c.slots.size() ? c.slots[slot] : 0;
      EXPECT_EQ(message->slots[slot], expected) << "slot " << slot;
    }
  }
}

// A record is 101 bytes plus the length of the format, up to 204 bytes and 12 values. A
// 103-character format gives 204 and passes; 104 characters or a 13th value drop the whole message
// instead of truncating it. A * counts as a value too, so twelve %d followed by %* is one too
// many.
TEST_F(CmosDebugLibTest, RecordLimits) {
  struct Case {
    std::string format;
    int values;                         // arguments passed (all 32-bit conversions take one slot each)
    std::optional<size_t> record_size;  // nullopt: dropped whole
  };
  const std::string k103 = std::string(99, 'a') + "%d%d";  // 103 characters, two values
  const Case kCases[] = {
      {"", 0, 101},
      {std::string(103, 'x'), 0, 204},
      {std::string(104, 'x'), 0, std::nullopt},
      {std::string(300, 'x'), 0, std::nullopt},
      {k103, 2, 204},
      {[] {
         std::string f;
         for (int i = 0; i < 12; i++) f += "%d";
         return f;
       }(),
       12, 125},
      {[] {
         std::string f;
         for (int i = 0; i < 13; i++) f += "%d";
         return f;
       }(),
       13, std::nullopt},
      {[] {
         std::string f;
         for (int i = 0; i < 12; i++) f += "%d";
         return f + "%*";
       }(),
       13, std::nullopt},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE("format of " + std::to_string(c.format.size()) + " characters, " + std::to_string(c.values) +
                 " values");
    // Both counters run on over all cases, so each case compares with its own starting values.
    uint64_t allocations = platform_.AllocationCalls();
    size_t lookups = StatusCodeLookups();
    const char *format = c.format.c_str();
    Run([&] {
      // All 13 arguments are passed in every case; the format alone decides how many are taken.
      // Argument n is kHigh | n, so a 32-bit conversion in slot 0 must leave 1, in slot 1 must
      // leave 2, and so on.
      DebugPrint(DEBUG_ERROR, format, kHigh | 1, kHigh | 2, kHigh | 3, kHigh | 4, kHigh | 5, kHigh | 6,
                 kHigh | 7, kHigh | 8, kHigh | 9, kHigh | 10, kHigh | 11, kHigh | 12, kHigh | 13);
    });
    if (!c.record_size) {
      EXPECT_TRUE(status_code_.Reports().empty());
      EXPECT_EQ(platform_.AllocationCalls(), allocations) << "a dropped message allocates nothing";
      EXPECT_EQ(StatusCodeLookups(), lookups);
      status_code_.ClearReports();
      continue;
    }
    ASSERT_EQ(status_code_.Reports().size(), 1u);
    const std::vector<uint8_t> &data = status_code_.Reports()[0].data;
    // A 20-byte header comes before the record. Its 16-bit field at offset 2 counts only what
    // follows the header, so the empty format gives 121 bytes of data but a size of 101.
    ASSERT_EQ(data.size(), 20 + *c.record_size);
    uint16_t size;
    std::memcpy(&size, data.data() + 2, 2);
    EXPECT_EQ(size, *c.record_size);
    std::optional<sim::DebugMessage> message = TakeMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->format, c.format);
    for (size_t slot = 0; slot < 12; slot++) {
      EXPECT_EQ(message->slots[slot], slot < static_cast<size_t>(c.values) ? slot + 1 : 0) << "slot " << slot;
    }
  }
}

// --- Delivery --------------------------------------------------------------------------

TEST_F(CmosDebugLibTest, StatusCodeProtocolIsLookedUpUntilFoundThenKept) {
  // The quiet load made no lookup, so the library holds no pointer to the protocol that is removed
  // here.
  status_code_.Remove();
  for (int attempt = 1; attempt <= 2; attempt++) {
    SCOPED_TRACE("message without protocol " + std::to_string(attempt));
    Run([&] { DebugPrint(DEBUG_ERROR, "lost %d", attempt); });
    // A failed lookup is not remembered: every message without the protocol tries again, and the
    // function pointer stays null until one succeeds.
    EXPECT_EQ(StatusCodeLookups(), static_cast<size_t>(attempt));
    EXPECT_EQ(mReportStatusCodeFunction, nullptr);
    // The data of each lost message was allocated and given back.
    const sim::PoolBlock &block = platform_.PoolBlocks().back();
    // The 20-byte header, the 101 fixed bytes and the 7 characters of the format make 128. The
    // block exists although there was no receiver, because the data is allocated before the
    // protocol is looked up.
    EXPECT_EQ(block.size, 20u + 101 + 7);
    EXPECT_TRUE(block.freed);
  }
  EXPECT_TRUE(status_code_.Reports().empty());
  EXPECT_EQ(RunStatus([] {
              return ReportStatusCodeEx(EFI_DEBUG_CODE, DEBUG_STATUS_CODE_VALUE, 0, &gEfiCallerIdGuid,
                                        &gEfiStatusCodeDataTypeDebugGuid, "abc", 3);
            }),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(platform_.PoolBlocks().back().freed);
  EXPECT_EQ(StatusCodeLookups(), 3u);

  // Installed between two messages: the next one finds it, later ones use it
  // without another lookup.
  status_code_.Install();
  for (int message = 1; message <= 3; message++) {
    Run([&] { DebugPrint(DEBUG_ERROR, "kept %d", message); });
    // The fourth lookup is the first that succeeds. The count stays at 4 for the second and third
    // message because the function found is kept.
    EXPECT_EQ(StatusCodeLookups(), 4u);
    EXPECT_EQ(mStatusCodeProtocol, status_code_.Interface());
    EXPECT_EQ(mReportStatusCodeFunction, status_code_.Interface()->ReportStatusCode);
  }
  std::vector<sim::DebugMessage> messages = status_code_.DebugMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].text, "kept 3");
  // Every report's data was live pool during the call and freed after it.
  for (const sim::StatusCodeReport &report : status_code_.Reports()) {
    EXPECT_TRUE(report.data_in_live_pool);
    EXPECT_EQ(report.returned, EFI_SUCCESS);
  }
  // Freed blocks stay in the list, so this covers the two lost and the three delivered messages,
  // picked out by their common size of 128 bytes.
  for (const sim::PoolBlock &block : platform_.PoolBlocks()) {
    if (block.size == 20u + 101 + 7) EXPECT_TRUE(block.freed);
  }
}

TEST_F(CmosDebugLibTest, ProtocolErrorIsPassedBackAfterTheDataIsFreed) {
  // The simulated protocol still records each report but answers with this error, which separates
  // delivery from the status returned.
  status_code_.return_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(RunStatus([] {
              return ReportStatusCodeEx(EFI_DEBUG_CODE, DEBUG_STATUS_CODE_VALUE, 0, &gEfiCallerIdGuid,
                                        &gEfiStatusCodeDataTypeDebugGuid, "abc", 3);
            }),
            EFI_DEVICE_ERROR);
  ASSERT_EQ(status_code_.Reports().size(), 1u);
  EXPECT_EQ(status_code_.Reports()[0].data.size(), 23u);
  EXPECT_TRUE(platform_.PoolBlocks().back().freed);
  // DebugPrint swallows it; the message was still delivered.
  Run([] { DebugPrint(DEBUG_ERROR, "refused"); });
  EXPECT_EQ(status_code_.Reports().size(), 2u);
  EXPECT_TRUE(platform_.PoolBlocks().back().freed);
}

TEST_F(CmosDebugLibTest, AllocationFailureReportsNothingAndLeaksNothing) {
  size_t live = platform_.LivePoolBlocks().size();
  // Allocations are numbered from the start of the platform, so the count so far plus one names
  // the very next. Only that one fails, and nothing has to be reset afterwards.
  platform_.FailAllocation(platform_.AllocationCalls() + 1);
  Run([] { DebugPrint(DEBUG_ERROR, "%a", "no pool"); });
  EXPECT_TRUE(status_code_.Reports().empty());
  EXPECT_EQ(platform_.LivePoolBlocks().size(), live);
  // Allocation comes before the lookup, so a message without data ends before the protocol is
  // searched for.
  EXPECT_EQ(StatusCodeLookups(), 0u) << "nothing to deliver, nothing looked up";

  platform_.FailAllocation(platform_.AllocationCalls() + 1);
  EXPECT_EQ(RunStatus([] {
              return ReportStatusCodeEx(EFI_DEBUG_CODE, DEBUG_STATUS_CODE_VALUE, 0, &gEfiCallerIdGuid,
                                        &gEfiStatusCodeDataTypeDebugGuid, "abc", 3);
            }),
            EFI_OUT_OF_RESOURCES);
  // The live count equals the one taken before the first failure, so neither failed path kept a
  // block.
  EXPECT_EQ(platform_.LivePoolBlocks().size(), live);

  // The pool is back: the next message goes through.
  Run([] { DebugPrint(DEBUG_ERROR, "%a", "pool again"); });
  std::optional<sim::DebugMessage> message = TakeMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "pool again");
  EXPECT_EQ(platform_.LivePoolBlocks().size(), live);
}

TEST_F(CmosDebugLibTest, StatusCodeDataHeaderAndCopy) {
  const uint8_t kPayload[] = {1, 2, 3, 4, 5};
  struct Case {
    const void *data;
    UINTN size;
    std::vector<uint8_t> expected_record;
  };
  // A size of 0 is valid with or without a data pointer and gives a bare 20-byte header; with five
  // payload bytes the data is 25 bytes long.
  for (const Case &c : {Case{kPayload, 5, {1, 2, 3, 4, 5}}, Case{kPayload, 0, {}}, Case{nullptr, 0, {}}}) {
    status_code_.ClearReports();
    EXPECT_EQ(RunStatus([&] {
                return ReportStatusCodeEx(EFI_DEBUG_CODE, DEBUG_STATUS_CODE_VALUE, 7, &gEfiCallerIdGuid,
                                          &gEfiStatusCodeDataTypeDebugGuid, c.data, c.size);
              }),
              EFI_SUCCESS);
    ASSERT_EQ(status_code_.Reports().size(), 1u);
    const sim::StatusCodeReport &report = status_code_.Reports()[0];
    EXPECT_EQ(report.instance, 7u);
    // Two 16-bit fields, low byte first: the header length of 20, then the payload length. The 16
    // bytes of the type GUID complete the header, and the payload follows without padding.
    std::vector<uint8_t> expected = {20, 0, static_cast<uint8_t>(c.size), 0};
    const auto *guid = reinterpret_cast<const uint8_t *>(&gEfiStatusCodeDataTypeDebugGuid);
    expected.insert(expected.end(), guid, guid + 16);
    expected.insert(expected.end(), c.expected_record.begin(), c.expected_record.end());
    EXPECT_EQ(report.data, expected);
  }
  // A payload that the 16-bit Size cannot announce is refused before any allocation.
  uint64_t allocations = platform_.AllocationCalls();
  // 0x10000 is the smallest size that does not fit in 16 bits; cut down, it would be announced as
  // 0. The literal is far shorter than that, so the call must be refused before any byte is
  // copied.
  EXPECT_EQ(RunStatus([] {
              return ReportStatusCodeEx(EFI_DEBUG_CODE, DEBUG_STATUS_CODE_VALUE, 0, &gEfiCallerIdGuid,
                                        &gEfiStatusCodeDataTypeDebugGuid, "x", 0x10000);
            }),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.AllocationCalls(), allocations);
}

}  // namespace
}  // namespace vok::test
