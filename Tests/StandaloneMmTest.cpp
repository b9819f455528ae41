// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The Standalone MM driver on the simulated MM core, beside the traditional
// driver on the same table: the same records, names, messages and pool
// calls; and its SMBIOS hand-off under hostile messages.
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "DriverTest.h"
#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/SimMmCore.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"

extern "C" {
#include <Guid/VokSmbiosHandOff.h>
#include <Protocol/MmReadyToLock.h>
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

// One record as the handler sees it: the values and the name's text.
struct RecordView {
  CPU_STATE_RECORD values;
  std::string name;
  bool has_name;
  bool operator==(const RecordView &other) const {
    return std::memcmp(&values, &other.values, sizeof(values)) == 0 && name == other.name &&
           has_name == other.has_name;
  }
};

std::vector<RecordView> ViewRecords(sim::DriverForm &driver) {
  const CPU_STATE_RECORD *records = *static_cast<CPU_STATE_RECORD **>(driver.Symbol("mCpuStateRecords"));
  std::vector<RecordView> views;
  if (records == nullptr) return views;
  for (int i = 0; i < VOK_CPU_STATE_RECORD_COUNT; i++) {
    RecordView view{records[i], records[i].FamilyName != nullptr ? records[i].FamilyName : "",
                    records[i].FamilyName != nullptr};
    view.values.FamilyName = nullptr;
    views.push_back(view);
  }
  return views;
}

// A pool call: its size, type and whether it was given back.
using PoolCall = std::tuple<size_t, EFI_MEMORY_TYPE, bool>;

std::vector<PoolCall> PoolCalls(const sim::SimPlatform &platform, const std::function<bool(size_t)> &skip) {
  std::vector<PoolCall> calls;
  const std::vector<sim::PoolBlock> &blocks = platform.PoolBlocks();
  for (size_t i = 0; i < blocks.size(); i++) {
    if (skip(i)) continue;
    calls.emplace_back(blocks[i].size, blocks[i].type, blocks[i].freed);
  }
  return calls;
}

std::vector<std::string> Messages(const sim::StatusCodeProtocol &status_code) {
  std::vector<std::string> texts;
  for (const sim::DebugMessage &message : status_code.DebugMessages()) texts.push_back(message.text);
  return texts;
}

// Everything a run leaves that the two forms must agree on.
struct FormRun {
  sim::CallResult load;
  std::vector<RecordView> records;
  std::vector<std::string> messages;
  std::vector<PoolCall> pool;
  bool protocol = false;
  std::vector<std::string> traps;
  std::array<uint8_t, 256> answer{};
  uint16_t answer_size = 0;
};

// Asks the installed protocol for processor 1.
void Ask(sim::SimPlatform &platform, FormRun &run) {
  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  run.protocol = protocol != nullptr;
  if (protocol == nullptr) return;
  run.answer.fill(0x5A);
  run.answer[1] = 1;
  platform.Guarded(
      [&] { return protocol->GetCpuSnmpVariableData(protocol, run.answer.data(), &run.answer_size); });
}

// The traditional driver's run on a platform that `place` prepared. The SMRAM
// range list is the traditional form's own pool call.
FormRun Traditional(const std::string &form, const std::function<void(sim::SimPlatform &)> &place,
                    bool data_extract) {
  sim::SimPlatform platform;
  sim::StatusCodeProtocol status_code(platform);
  sim::DataExtractProtocol extract;
  if (data_extract) extract.InstallOn(platform);
  platform.Cmos().bytes[0xC0] = 1;
  place(platform);
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(form, "traditional", &error);
  FormRun run;
  if (driver == nullptr) {
    ADD_FAILURE() << error;
    return run;
  }
  run.load = platform.Load(*driver);
  run.records = ViewRecords(*driver);
  run.messages = Messages(status_code);
  run.pool = PoolCalls(platform, [](size_t index) { return index == 0; });
  run.traps = platform.Traps();
  Ask(platform, run);
  return run;
}

// The standalone driver's run: load on the MM core, then the hand-off. The
// table's copy in MMRAM is the standalone form's own pool call.
FormRun Standalone(const std::string &form, const std::function<void(sim::SimPlatform &)> &place,
                   bool data_extract, EFI_STATUS *hand_off_status = nullptr) {
  sim::SimPlatform platform;
  sim::StatusCodeProtocol status_code(platform);
  sim::DataExtractProtocol extract;
  if (data_extract) extract.InstallOn(platform);
  platform.Cmos().bytes[0xC0] = 1;
  place(platform);
  sim::SimMmCore core(platform);
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(form, "standalone", &error);
  FormRun run;
  if (driver == nullptr) {
    ADD_FAILURE() << error;
    return run;
  }
  run.load = core.Load(*driver);
  size_t blocks_at_load = platform.PoolBlocks().size();
  sim::CommunicateResult hand_off = core.HandOff();
  if (hand_off_status != nullptr) *hand_off_status = hand_off.status;
  run.records = ViewRecords(*driver);
  run.messages = Messages(status_code);
  run.pool = PoolCalls(platform, [&](size_t index) { return index == blocks_at_load; });
  run.traps = platform.Traps();
  Ask(platform, run);
  return run;
}

void ExpectSameRuns(const FormRun &traditional, const FormRun &standalone) {
  ASSERT_TRUE(traditional.load.returned) << traditional.load.stop;
  ASSERT_TRUE(standalone.load.returned) << standalone.load.stop;
  EXPECT_EQ(traditional.load.status, EFI_SUCCESS);
  EXPECT_EQ(standalone.load.status, EFI_SUCCESS);
  EXPECT_TRUE(traditional.records == standalone.records);
  EXPECT_EQ(traditional.messages, standalone.messages);
  EXPECT_EQ(traditional.pool, standalone.pool);
  EXPECT_TRUE(standalone.traps.empty()) << standalone.traps.front();
  EXPECT_TRUE(traditional.protocol);
  EXPECT_TRUE(standalone.protocol);
  EXPECT_EQ(traditional.answer_size, standalone.answer_size);
  EXPECT_EQ(traditional.answer, standalone.answer);
}

class StandaloneMmTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StandaloneMmTest, SampleGivesWhatTheTraditionalDriverGives) {
  for (bool data_extract : {false, true}) {
    for (bool smbios3 : {true, false}) {
      SCOPED_TRACE(testing::Message() << "data extract " << data_extract << ", 3.0 " << smbios3);
      auto place = [&](sim::SimPlatform &platform) {
        if (smbios3) {
          platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
        } else {
          platform.PlaceSmbios2(sim::SampleTwoSocketServerTable());
        }
      };
      EFI_STATUS status = 0;
      FormRun standalone = Standalone(GetParam(), place, data_extract, &status);
      EXPECT_EQ(status, EFI_SUCCESS);
      ExpectSameRuns(Traditional(GetParam(), place, data_extract), standalone);
      // Without the data-extract protocol, the one message of both start-ups.
      EXPECT_EQ(standalone.messages.size(), data_extract ? 0u : 1u);
    }
  }
}

TEST_P(StandaloneMmTest, EveryRealTableGivesWhatTheTraditionalDriverGives) {
  std::filesystem::path folder = std::filesystem::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no SMBIOS samples";
  size_t samples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".bin") continue;
    SCOPED_TRACE(entry.path().filename().string());
    sim::SmbiosReadResult read = sim::ReadSmbiosPath(entry.path().string());
    ASSERT_TRUE(read) << read.error;
    const sim::SmbiosInput &input = *read.input;
    auto place = [&](sim::SimPlatform &platform) {
      ASSERT_TRUE(sim::PlaceSmbiosInput(platform, input, true, true));
    };
    EFI_STATUS status = 0;
    FormRun standalone = Standalone(GetParam(), place, false, &status);
    EXPECT_EQ(status, EFI_SUCCESS);
    ExpectSameRuns(Traditional(GetParam(), place, false), standalone);
    samples++;
  }
  EXPECT_GT(samples, 0u);
}

// The hand-off's cases on one platform: a loaded standalone driver and its
// prepared message.
class HandOffTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    std::string error;
    driver_ = sim::MakeDriverForm(GetParam(), "standalone", &error);
    ASSERT_NE(driver_, nullptr) << error;
    sim::CallResult load = core_.Load(*driver_);
    ASSERT_TRUE(load.returned) << load.stop;
    ASSERT_EQ(load.status, EFI_SUCCESS);
    ASSERT_EQ(core_.HandlerCount(gVokSmbiosHandOffGuid), 1u);
    message_ = core_.HandOffMessage();
    ASSERT_GT(message_.size(), sizeof(VOK_SMBIOS_HAND_OFF_HEADER));
    blocks_at_load_ = platform_.PoolBlocks().size();
  }

  static VOK_SMBIOS_HAND_OFF_HEADER &Header(std::vector<uint8_t> &message) {
    return *reinterpret_cast<VOK_SMBIOS_HAND_OFF_HEADER *>(message.data());
  }
  static uint8_t *EntryPoint(std::vector<uint8_t> &message) {
    return message.data() + sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
  }

  sim::CommunicateResult Send(std::vector<uint8_t> &message, size_t size) {
    return core_.Communicate(gVokSmbiosHandOffGuid, message.data(), size);
  }
  sim::CommunicateResult Send(std::vector<uint8_t> &message) { return Send(message, message.size()); }

  // Nothing collected and nothing published since the load.
  void ExpectNothingCollected() {
    EXPECT_EQ(platform_.PoolBlocks().size(), blocks_at_load_);
    EXPECT_EQ(platform_.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid), nullptr);
    for (const RecordView &record : ViewRecords(*driver_)) {
      EXPECT_EQ(record.values.Handle, 0);
      EXPECT_EQ(record.values.FixedValue, 0u);
      EXPECT_FALSE(record.has_name);
    }
  }

  // The records that the sample gives, collected once.
  void ExpectSampleCollectedOnce() {
    EXPECT_EQ(platform_.SmmInstallCalls().size(), 1u);
    std::vector<RecordView> records = ViewRecords(*driver_);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].values.FixedValue, 4u);
    EXPECT_TRUE(records[0].has_name);
    EXPECT_TRUE(platform_.Traps().empty());
  }

  sim::SimPlatform platform_;
  sim::SimMmCore core_{platform_};
  std::unique_ptr<sim::DriverForm> driver_;
  std::vector<uint8_t> message_;
  size_t blocks_at_load_ = 0;
};

TEST_P(HandOffTest, BeforeTheHandOffTheDriverWaitsWithoutItsProtocol) {
  ExpectNothingCollected();
  EXPECT_EQ(core_.NotificationCount(gEfiMmReadyToLockProtocolGuid), 1u);
  EXPECT_TRUE(platform_.Traps().empty());
}

TEST_P(HandOffTest, ABufferInsideMmramIsLeftAlone) {
  void *inside = nullptr;
  ASSERT_EQ(platform_.SmmAllocatePool(EfiRuntimeServicesData, message_.size(), &inside), EFI_SUCCESS);
  std::memcpy(inside, message_.data(), message_.size());
  size_t blocks = platform_.PoolBlocks().size();
  sim::CommunicateResult result =
      core_.Communicate(gVokSmbiosHandOffGuid, static_cast<uint8_t *>(inside), message_.size());
  ASSERT_TRUE(result.call.returned) << result.call.stop;
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(std::memcmp(inside, message_.data(), message_.size()), 0);
  blocks_at_load_ = blocks;
  ExpectNothingCollected();

  // A buffer that starts outside and ends inside MMRAM is inside too.
  auto [arena, arena_size] = platform_.SmramArena();
  (void)arena_size;
  EXPECT_FALSE(
      core_.Communicate(gVokSmbiosHandOffGuid, reinterpret_cast<uint8_t *>(arena) - 8, message_.size())
          .answered);
  ExpectNothingCollected();

  // The right hand-off afterwards is the first one.
  EXPECT_EQ(core_.HandOff().status, EFI_SUCCESS);
  ExpectSampleCollectedOnce();
}

TEST_P(HandOffTest, LengthsThatDoNotFitAreRefused) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> bend;
    std::function<size_t(size_t)> size;  // the buffer size the core passes
    EFI_STATUS status;
    bool answered;
  };
  auto same = [](size_t size) { return size; };
  const Case cases[] = {
      {"buffer smaller than the header", [](std::vector<uint8_t> &) {},
       [](size_t) { return sizeof(VOK_SMBIOS_HAND_OFF_HEADER) - 1; }, 0, false},
      {"buffer cut inside the table", [](std::vector<uint8_t> &) {}, [](size_t size) { return size - 1; },
       EFI_INVALID_PARAMETER, true},
      {"table length past the buffer",
       [](std::vector<uint8_t> &m) { HandOffTest::Header(m).TableLength += 1; }, same, EFI_INVALID_PARAMETER,
       true},
      {"table length that wraps",
       [](std::vector<uint8_t> &m) { HandOffTest::Header(m).TableLength = 0xFFFFFFFF; }, same,
       EFI_INVALID_PARAMETER, true},
      {"entry point past the buffer",
       [](std::vector<uint8_t> &m) { HandOffTest::Header(m).EntryPointLength = 0xFFFFFFF0; }, same,
       EFI_INVALID_PARAMETER, true},
      {"entry point too short",
       [](std::vector<uint8_t> &m) { HandOffTest::Header(m).EntryPointLength = 0x17; }, same,
       EFI_INVALID_PARAMETER, true},
      {"unknown entry point kind", [](std::vector<uint8_t> &m) { HandOffTest::Header(m).EntryPointKind = 4; },
       same, EFI_INVALID_PARAMETER, true},
      {"entry point naming more table than the message holds",
       [](std::vector<uint8_t> &m) {
         uint32_t size = HandOffTest::Header(m).TableLength + 1;
         std::memcpy(HandOffTest::EntryPoint(m) + 0x0C, &size, sizeof(size));
       },
       same, EFI_BAD_BUFFER_SIZE, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> message = message_;
    c.bend(message);
    std::vector<uint8_t> sent = message;
    sim::CommunicateResult result = Send(message, c.size(message.size()));
    ASSERT_TRUE(result.call.returned) << result.call.stop;
    EXPECT_EQ(result.answered, c.answered);
    if (c.answered) EXPECT_EQ(result.status, c.status);
    // Only ReturnStatus may have changed.
    std::memcpy(message.data() + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus),
                sent.data() + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus), sizeof(EFI_STATUS));
    EXPECT_EQ(message, sent);
    ExpectNothingCollected();
  }
  EXPECT_EQ(core_.HandOff().status, EFI_SUCCESS);
  ExpectSampleCollectedOnce();
}

// The entry point's table address is never followed: pointed at MMRAM, or
// with the sender's own table made unreadable, the hand-off still collects
// the bytes that the message carries.
TEST_P(HandOffTest, TheTableAddressInTheMessageIsNotFollowed) {
  FormRun reference = Traditional(
      GetParam(), [](sim::SimPlatform &p) { p.PlaceSmbios3(sim::SampleTwoSocketServerTable()); }, true);
  platform_.ProtectSmbiosTables();
  std::vector<uint8_t> message = message_;
  uint64_t into_mmram = platform_.SmramArena().first;
  std::memcpy(EntryPoint(message) + 0x10, &into_mmram, sizeof(into_mmram));
  sim::CommunicateResult result = Send(message);
  ASSERT_TRUE(result.call.returned) << result.call.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  ExpectSampleCollectedOnce();
  EXPECT_TRUE(ViewRecords(*driver_) == reference.records);
}

// The table is copied before it is walked and not kept: what the sender
// writes into its buffer afterwards changes nothing, and sending it again is
// refused.
TEST_P(HandOffTest, ATableChangedAfterTheCopyChangesNothing) {
  std::vector<uint8_t> message = message_;
  ASSERT_EQ(Send(message).status, EFI_SUCCESS);
  std::vector<RecordView> collected = ViewRecords(*driver_);
  size_t blocks = platform_.PoolBlocks().size();
  size_t table = sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + Header(message).EntryPointLength;
  for (size_t i = table; i < message.size(); i++) message[i] = 0xFF;
  EXPECT_TRUE(ViewRecords(*driver_) == collected);

  Header(message).ReturnStatus = sim::SimMmCore::kUnanswered;
  EXPECT_EQ(Send(message).status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(ViewRecords(*driver_) == collected);
  EXPECT_EQ(platform_.PoolBlocks().size(), blocks);
  ExpectSampleCollectedOnce();
}

TEST_P(HandOffTest, ASecondHandOffIsRefused) {
  ASSERT_EQ(core_.HandOff().status, EFI_SUCCESS);
  size_t blocks = platform_.PoolBlocks().size();
  std::vector<RecordView> collected = ViewRecords(*driver_);
  EXPECT_EQ(core_.HandOff().status, EFI_ALREADY_STARTED);
  EXPECT_EQ(platform_.PoolBlocks().size(), blocks);
  EXPECT_TRUE(ViewRecords(*driver_) == collected);
  ExpectSampleCollectedOnce();
}

TEST_P(HandOffTest, AHandOffAfterReadyToLockIsRefused) {
  sim::CallResult lock = core_.SignalReadyToLock();
  ASSERT_TRUE(lock.returned) << lock.stop;
  sim::CommunicateResult result = core_.HandOff();
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(result.status, EFI_ACCESS_DENIED);
  ExpectNothingCollected();
}

// A platform without SMBIOS: the companion sends nothing, and the driver
// stays loaded without its protocol (the traditional one fails to load).
TEST_P(HandOffTest, WithoutATableNothingIsSent) {
  sim::SimPlatform platform;
  sim::SimMmCore core(platform);
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(GetParam(), "standalone", &error);
  ASSERT_NE(driver, nullptr) << error;
  sim::CallResult load = core.Load(*driver);
  ASSERT_TRUE(load.returned) << load.stop;
  EXPECT_EQ(load.status, EFI_SUCCESS);
  EXPECT_TRUE(core.HandOffMessage().empty());
  EXPECT_EQ(platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid), nullptr);
}

// A core that copies each message into MMRAM before the handler runs (and
// says so in the HOB list): the driver takes the core's copy, which lies in
// MMRAM, checks it as it checks any message, and collects the same records.
TEST_P(HandOffTest, ACoreThatCopiesMessagesHandsOverItsOwnCopy) {
  std::vector<RecordView> in_place;
  {
    ASSERT_EQ(core_.HandOff().status, EFI_SUCCESS);
    in_place = ViewRecords(*driver_);
  }
  sim::SimPlatform platform;
  platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  sim::SimMmCore core(platform, sim::MessageDelivery::kCopied);
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(GetParam(), "standalone", &error);
  ASSERT_NE(driver, nullptr) << error;
  sim::CallResult load = core.Load(*driver);
  ASSERT_TRUE(load.returned) << load.stop;
  ASSERT_EQ(load.status, EFI_SUCCESS);

  // The lengths are checked in the copy as in place.
  std::vector<uint8_t> message = core.HandOffMessage();
  Header(message).TableLength += 1;
  sim::CommunicateResult refused = core.Communicate(gVokSmbiosHandOffGuid, message.data(), message.size());
  EXPECT_TRUE(refused.answered);
  EXPECT_EQ(refused.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid), nullptr);

  // The core itself refuses a sender's buffer in MMRAM: no handler runs.
  void *inside = nullptr;
  ASSERT_EQ(platform.SmmAllocatePool(EfiRuntimeServicesData, core.HandOffMessage().size(), &inside),
            EFI_SUCCESS);
  std::memcpy(inside, core.HandOffMessage().data(), core.HandOffMessage().size());
  EXPECT_EQ(
      core.Communicate(gVokSmbiosHandOffGuid, static_cast<uint8_t *>(inside), core.HandOffMessage().size())
          .handlers,
      0u);

  sim::CommunicateResult accepted = core.HandOff();
  EXPECT_EQ(accepted.status, EFI_SUCCESS);
  EXPECT_TRUE(ViewRecords(*driver) == in_place);
  EXPECT_NE(platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid), nullptr);
  EXPECT_EQ(core.HandOff().status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(platform.Traps().empty());
}

std::vector<std::string> StandaloneForms() {
  std::vector<std::string> forms = {"host"};
  std::error_code error;
  if (std::filesystem::is_regular_file(sim::StandaloneFirmwareImage(), error)) forms.push_back("image");
  return forms;
}

INSTANTIATE_TEST_SUITE_P(Forms, StandaloneMmTest, ::testing::ValuesIn(StandaloneForms()), FormName);
INSTANTIATE_TEST_SUITE_P(Forms, HandOffTest, ::testing::ValuesIn(StandaloneForms()), FormName);

}  // namespace
}  // namespace vok::test
