// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The Standalone MM driver on the simulated MM core, beside the traditional
// driver on the same table: the same records, names, messages and pool
// calls; and its SMBIOS hand-off under hostile messages.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
#include <Pi/PiHob.h>
#include <Protocol/MmReadyToLock.h>
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

// One record as the handler sees it: the values and the name's text.
struct RecordView {
  // A copy of the driver's record whose FamilyName pointer ViewRecords has set to null. The name's
  // text is kept in `name` instead, because the address differs from run to run.
  CPU_STATE_RECORD values;
  std::string name;
  bool has_name;
  bool operator==(const RecordView &other) const {
    // The byte comparison takes in the whole structure, so a field added to CPU_STATE_RECORD is
    // compared without a change here. A new pointer field would have to be cleared in ViewRecords
    // as FamilyName is, or equal records would differ by address.
    return std::memcmp(&values, &other.values, sizeof(values)) == 0 && name == other.name &&
           has_name == other.has_name;
  }
};

// Takes a snapshot of the driver's records through its mCpuStateRecords variable. The views own
// their data, so they can be compared after the driver and its platform are gone. A null array
// pointer gives an empty list; otherwise there are VOK_CPU_STATE_RECORD_COUNT views, filled or
// not.
std::vector<RecordView> ViewRecords(sim::DriverForm &driver) {
  // The symbol is the address of the pointer variable, not of the array, hence the extra
  // dereference. Each call reads the pointer anew and so sees the array as it stands at that
  // moment.
  const CPU_STATE_RECORD *records = *static_cast<CPU_STATE_RECORD **>(driver.Symbol("mCpuStateRecords"));
  std::vector<RecordView> views;
  if (records == nullptr) return views;
  for (int i = 0; i < VOK_CPU_STATE_RECORD_COUNT; i++) {
    // The text is copied while the record still has its pointer. A null name and an empty one both
    // give "", and has_name keeps them apart.
    RecordView view{records[i], records[i].FamilyName != nullptr ? records[i].FamilyName : "",
                    records[i].FamilyName != nullptr};
    view.values.FamilyName = nullptr;
    views.push_back(view);
  }
  return views;
}

// A pool call: its size, type and whether it was given back.
using PoolCall = std::tuple<size_t, EFI_MEMORY_TYPE, bool>;

// Lists the pool calls in the order of PoolBlocks(), leaving out those whose index `skip` accepts.
// Each form makes one call that the other does not; once it is left out, the two lists can be
// compared entry by entry.
std::vector<PoolCall> PoolCalls(const sim::SimPlatform &platform, const std::function<bool(size_t)> &skip) {
  std::vector<PoolCall> calls;
  const std::vector<sim::PoolBlock> &blocks = platform.PoolBlocks();
  for (size_t i = 0; i < blocks.size(); i++) {
    if (skip(i)) continue;
    calls.emplace_back(blocks[i].size, blocks[i].type, blocks[i].freed);
  }
  return calls;
}

// Keeps the text alone, in order, so a message that is missing, added or moved makes two runs
// differ.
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
  // Copied before Ask runs, so the list covers the load and, for the standalone form, the
  // hand-off, but not the query.
  std::vector<std::string> traps;
  std::array<uint8_t, 256> answer{};
  // Stays 0 when no protocol was found, as Ask then returns before the call.
  uint16_t answer_size = 0;
};

// Asks the installed protocol for processor 1.
void Ask(sim::SimPlatform &platform, FormRun &run) {
  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  run.protocol = protocol != nullptr;
  if (protocol == nullptr) return;
  // A known fill makes the bytes that the driver leaves alone equal in both runs, so the whole
  // array can be compared and a write past the answer's end shows up.
  run.answer.fill(0x5A);
  // The buffer carries the request in as well as the answer out, so the processor number has to be
  // set after the fill.
  run.answer[1] = 1;
  platform.Guarded(
      [&] { return protocol->GetCpuSnmpVariableData(protocol, run.answer.data(), &run.answer_size); });
}

// The traditional driver's run on a platform that `place` prepared. The SMRAM
// range list is the traditional form's own pool call.
FormRun Traditional(const std::string &form, const std::function<void(sim::SimPlatform &)> &place,
                    bool data_extract) {
  // Declared first and so destroyed last: the objects below are built on the platform or installed
  // on it, and the driver is released before them.
  sim::SimPlatform platform;
  sim::StatusCodeProtocol status_code(platform);
  sim::DataExtractProtocol extract;
  if (data_extract) extract.InstallOn(platform);
  // Standalone sets the same byte. The two set-ups have to stay alike, or ExpectSameRuns compares
  // drivers that were given different inputs.
  platform.Cmos().bytes[0xC0] = 1;
  // The tables must be in place before Load, because the traditional form collects its records
  // while it loads; there is no later step that would do it.
  place(platform);
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(form, "traditional", &error);
  FormRun run;
  if (driver == nullptr) {
    // ADD_FAILURE rather than a fatal assertion: those contain a bare return and cannot be used in
    // a function that returns a value.
    ADD_FAILURE() << error;
    return run;
  }
  run.load = platform.Load(*driver);
  run.records = ViewRecords(*driver);
  run.messages = Messages(status_code);
  // Relies on the SMRAM range list being the first pool call of all. If the driver came to
  // allocate something earlier, this would drop the wrong block and the lists would no longer line
  // up.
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
  // Blocks are numbered from 0, so the count at this point is the index of the next block, the
  // first that the hand-off takes. If the load made 3 calls, they are blocks 0 to 2, and block 3
  // is the table's copy that is skipped below.
  size_t blocks_at_load = platform.PoolBlocks().size();
  // The records are filled by the hand-off, not by the load, so they may only be viewed after this
  // call.
  sim::CommunicateResult hand_off = core.HandOff();
  if (hand_off_status != nullptr) *hand_off_status = hand_off.status;
  run.records = ViewRecords(*driver);
  run.messages = Messages(status_code);
  run.pool = PoolCalls(platform, [&](size_t index) { return index == blocks_at_load; });
  run.traps = platform.Traps();
  Ask(platform, run);
  return run;
}

// Compares two finished runs. The fatal checks come first, since the rest means little if a load
// did not return. They leave this helper only; the calling test carries on.
void ExpectSameRuns(const FormRun &traditional, const FormRun &standalone) {
  ASSERT_TRUE(traditional.load.returned) << traditional.load.stop;
  ASSERT_TRUE(standalone.load.returned) << standalone.load.stop;
  EXPECT_EQ(traditional.load.status, EFI_SUCCESS);
  EXPECT_EQ(standalone.load.status, EFI_SUCCESS);
  EXPECT_TRUE(traditional.records == standalone.records);
  EXPECT_EQ(traditional.messages, standalone.messages);
  EXPECT_EQ(traditional.pool, standalone.pool);
  // The streamed part is evaluated only when the check fails, that is when the list has an entry,
  // so front() is not called on an empty list.
  EXPECT_TRUE(standalone.traps.empty()) << standalone.traps.front();
  EXPECT_TRUE(traditional.protocol);
  EXPECT_TRUE(standalone.protocol);
  EXPECT_EQ(traditional.answer_size, standalone.answer_size);
  // All 256 bytes are compared, not just the first answer_size, so the filler after the answer has
  // to match too.
  EXPECT_EQ(traditional.answer, standalone.answer);
}

// The parameter is the driver form's name, one of those that StandaloneForms lists.
class StandaloneMmTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StandaloneMmTest, SampleGivesWhatTheTraditionalDriverGives) {
  for (bool data_extract : {false, true}) {
    for (bool smbios3 : {true, false}) {
      SCOPED_TRACE(testing::Message() << "data extract " << data_extract << ", 3.0 " << smbios3);
      // Called once for each of the two runs. Each run builds its own platform, so nothing that
      // one driver leaves behind can reach the other.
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
  // A missing folder skips the test, while a folder without a single .bin file fails at the count
  // below, so an empty sample set cannot pass unnoticed.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no SMBIOS samples";
  size_t samples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".bin") continue;
    SCOPED_TRACE(entry.path().filename().string());
    sim::SmbiosReadResult read = sim::ReadSmbiosPath(entry.path().string());
    ASSERT_TRUE(read) << read.error;
    const sim::SmbiosInput &input = *read.input;
    auto place = [&](sim::SimPlatform &platform) {
      // A fatal assertion needs a function returning void, which this lambda is. On failure it
      // leaves the lambda, not the test.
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

// A loaded standalone driver of its own, on a platform with the sample
// published (or what `place` puts there) and a core as given.
struct Rig {
  explicit Rig(
      const std::string &form, sim::MessageDelivery delivery = sim::MessageDelivery::kInPlace,
      const sim::MmHobOptions &hobs = {},
      const std::function<void(sim::SimPlatform &)> &place = [](sim::SimPlatform &p) {
        p.PlaceSmbios3(sim::SampleTwoSocketServerTable());
      }) {
    place(platform);
    core.emplace(platform, delivery, hobs);
    std::string error;
    driver = sim::MakeDriverForm(form, "standalone", &error);
    if (driver == nullptr) {
      ADD_FAILURE() << error;
      return;
    }
    load = core->Load(*driver);
    loaded = load.returned && load.status == EFI_SUCCESS;
    EXPECT_TRUE(loaded) << load.stop;
  }
  bool Installed() const { return platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr; }

  sim::SimPlatform platform;
  std::optional<sim::SimMmCore> core;
  std::unique_ptr<sim::DriverForm> driver;
  sim::CallResult load;
  bool loaded = false;
};

// The hand-off's cases on one platform: a loaded standalone driver and its
// prepared message.
class HandOffTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Leaves the driver loaded and the hand-off not yet sent, with message_ ready for a test to copy
  // and bend. A fatal failure here keeps the test body from running.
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
    // The baseline for ExpectNothingCollected, taken after everything that the set-up itself does.
    blocks_at_load_ = platform_.PoolBlocks().size();
  }

  // The reference points into the vector's storage: writes change the message itself, and resizing
  // the vector would leave the reference dangling.
  static VOK_SMBIOS_HAND_OFF_HEADER &Header(std::vector<uint8_t> &message) {
    return *reinterpret_cast<VOK_SMBIOS_HAND_OFF_HEADER *>(message.data());
  }
  // The message is laid out as header, entry point, table, with no gap, so the table starts
  // EntryPointLength bytes after this pointer.
  static uint8_t *EntryPoint(std::vector<uint8_t> &message) {
    return message.data() + sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
  }

  // The size is separate from the vector's so that a test can announce a buffer shorter than the
  // message. The answer is written into the caller's vector, hence no const.
  sim::CommunicateResult Send(std::vector<uint8_t> &message, size_t size) {
    return core_.Communicate(gVokSmbiosHandOffGuid, message.data(), size);
  }
  sim::CommunicateResult Send(std::vector<uint8_t> &message) { return Send(message, message.size()); }

  // Nothing collected and nothing published since the load.
  void ExpectNothingCollected() {
    // Freed blocks stay in the list, so this also fails if a refused message was copied and the
    // copy given back. A test that allocates from the pool itself has to raise blocks_at_load_
    // first.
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
    // Counts the install calls over the platform's whole life, so a repeated hand-off that
    // published again would be caught here.
    EXPECT_EQ(platform_.SmmInstallCalls().size(), 1u);
    std::vector<RecordView> records = ViewRecords(*driver_);
    // Fatal, because the lines below index into the list, which is empty when the driver has no
    // record array.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].values.FixedValue, 4u);
    EXPECT_TRUE(records[0].has_name);
    EXPECT_TRUE(platform_.Traps().empty());
  }

  sim::SimPlatform platform_;
  // Built on platform_, so it has to be declared after it: members are constructed in order of
  // declaration and destroyed in reverse.
  sim::SimMmCore core_{platform_};
  std::unique_ptr<sim::DriverForm> driver_;
  std::vector<uint8_t> message_;
  size_t blocks_at_load_ = 0;
};

TEST_P(HandOffTest, BeforeTheHandOffTheDriverWaitsWithoutItsProtocol) {
  ExpectNothingCollected();
  // This registration is how the driver can learn of the lock, on which
  // AHandOffAfterReadyToLockIsRefused depends.
  EXPECT_EQ(core_.NotificationCount(gEfiMmReadyToLockProtocolGuid), 1u);
  EXPECT_TRUE(platform_.Traps().empty());
}

TEST_P(HandOffTest, ABufferInsideMmramIsLeftAlone) {
  void *inside = nullptr;
  // Pool memory from the platform lies inside MMRAM, which makes it a well-formed message at a
  // forbidden place. The allocation adds a block, so the count is taken again and becomes the new
  // baseline.
  ASSERT_EQ(platform_.SmmAllocatePool(EfiRuntimeServicesData, message_.size(), &inside), EFI_SUCCESS);
  std::memcpy(inside, message_.data(), message_.size());
  size_t blocks = platform_.PoolBlocks().size();
  sim::CommunicateResult result =
      core_.Communicate(gVokSmbiosHandOffGuid, static_cast<uint8_t *>(inside), message_.size());
  ASSERT_TRUE(result.call.returned) << result.call.stop;
  EXPECT_FALSE(result.answered);
  // The comparison includes ReturnStatus: the driver may not even write its refusal, as that would
  // be a write into MMRAM on a sender's behalf.
  EXPECT_EQ(std::memcmp(inside, message_.data(), message_.size()), 0);
  blocks_at_load_ = blocks;
  ExpectNothingCollected();

  // A buffer that starts outside and ends inside MMRAM is inside too.
  auto [arena, arena_size] = platform_.SmramArena();
  (void)arena_size;
  // The first 8 bytes lie before the arena and the rest inside it, so a check of the start address
  // alone would let this buffer through.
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
    // Each case on a driver of its own: an answered message closes the hand-off.
    Rig rig(GetParam());
    ASSERT_TRUE(rig.loaded);
    std::vector<uint8_t> message = rig.core->HandOffMessage();
    c.bend(message);
    std::vector<uint8_t> sent = message;
    sim::CommunicateResult result =
        rig.core->Communicate(gVokSmbiosHandOffGuid, message.data(), c.size(message.size()));
    ASSERT_TRUE(result.call.returned) << result.call.stop;
    EXPECT_EQ(result.answered, c.answered);
    if (c.answered) EXPECT_EQ(result.status, c.status);
    // Only ReturnStatus may have changed.
    std::memcpy(message.data() + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus),
                sent.data() + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus), sizeof(EFI_STATUS));
    EXPECT_EQ(message, sent);
    EXPECT_EQ(rig.platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid), nullptr);
    // A message that was answered was the hand-off; one left alone was not.
    EXPECT_EQ(rig.core->HandOff().status, c.answered ? EFI_ACCESS_DENIED : EFI_SUCCESS);
    EXPECT_EQ(rig.platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr, !c.answered);
    EXPECT_TRUE(rig.platform.Traps().empty());
  }
}

// The entry point's table address is never followed: pointed at MMRAM, or
// with the sender's own table made unreadable, the hand-off still collects
// the bytes that the message carries.
TEST_P(HandOffTest, TheTableAddressInTheMessageIsNotFollowed) {
  FormRun reference = Traditional(
      GetParam(), [](sim::SimPlatform &p) { p.PlaceSmbios3(sim::SampleTwoSocketServerTable()); }, true);
  // message_ was built in SetUp, while the tables could still be read. From here on, a driver that
  // went back to them would leave a trap, which ExpectSampleCollectedOnce looks for.
  platform_.ProtectSmbiosTables();
  std::vector<uint8_t> message = message_;
  uint64_t into_mmram = platform_.SmramArena().first;
  // Offset 0x10 holds the 64-bit table address of an SMBIOS 3.0 entry point, the kind that SetUp
  // places.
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
  // Only the table is overwritten. Header and entry point stay valid, so the second message is
  // still well formed in its lengths.
  size_t table = sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + Header(message).EntryPointLength;
  for (size_t i = table; i < message.size(); i++) message[i] = 0xFF;
  // ViewRecords follows the name pointers again, so a name that still pointed into the sender's
  // buffer would now read differently.
  EXPECT_TRUE(ViewRecords(*driver_) == collected);

  // The first call's answer is still in this buffer. Putting the unanswered mark back ensures that
  // the next status comes from the second call.
  Header(message).ReturnStatus = sim::SimMmCore::kUnanswered;
  EXPECT_EQ(Send(message).status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(ViewRecords(*driver_) == collected);
  EXPECT_EQ(platform_.PoolBlocks().size(), blocks);
  ExpectSampleCollectedOnce();
}

TEST_P(HandOffTest, ASecondHandOffIsRefused) {
  ASSERT_EQ(core_.HandOff().status, EFI_SUCCESS);
  // Counted after the accepted hand-off, so the check below shows that the refused one took no
  // pool block.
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
  // The handler still answers after the lock; it refuses with a status instead of falling silent.
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(result.status, EFI_ACCESS_DENIED);
  ExpectNothingCollected();
}

// A platform without SMBIOS: the companion sends the header alone, which is
// answered Not Found and closes the hand-off, so that no later sender can
// supply a table; the driver stays loaded without its protocol (the
// traditional one fails to load with the same status).
TEST_P(HandOffTest, WithoutATableTheHandOffIsClosed) {
  Rig rig(GetParam(), sim::MessageDelivery::kInPlace, {}, [](sim::SimPlatform &) {});
  ASSERT_TRUE(rig.loaded);
  ASSERT_EQ(rig.core->HandOffMessage().size(), sizeof(VOK_SMBIOS_HAND_OFF_HEADER));
  EXPECT_EQ(Header(const_cast<std::vector<uint8_t> &>(rig.core->HandOffMessage())).EntryPointKind,
            static_cast<UINT32>(VOK_SMBIOS_HAND_OFF_NO_TABLE));
  sim::CommunicateResult result = rig.core->HandOff();
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_FALSE(rig.Installed());
  // A table sent afterwards, by anyone, is refused.
  std::vector<uint8_t> late = message_;
  EXPECT_EQ(rig.core->Communicate(gVokSmbiosHandOffGuid, late.data(), late.size()).status, EFI_ACCESS_DENIED);
  EXPECT_FALSE(rig.Installed());
  EXPECT_TRUE(rig.platform.Traps().empty());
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
  // The lengths are checked in the copy as in place (on a driver of its own,
  // loaded afresh: the refusal closes the hand-off).
  {
    Rig rig(GetParam(), sim::MessageDelivery::kCopied);
    ASSERT_TRUE(rig.loaded);
    std::vector<uint8_t> message = rig.core->HandOffMessage();
    Header(message).TableLength += 1;
    sim::CommunicateResult refused =
        rig.core->Communicate(gVokSmbiosHandOffGuid, message.data(), message.size());
    EXPECT_TRUE(refused.answered);
    EXPECT_EQ(refused.status, EFI_INVALID_PARAMETER);
    EXPECT_FALSE(rig.Installed());
  }
}

// Each way the first checked message can fail has an answer of its own, and
// whatever the answer, no later message is taken: after an allocation
// failure, an empty table, a failed installation or no table, a second
// message with processor 1's speed changed is refused and publishes nothing.
TEST_P(HandOffTest, EveryFirstAnswerClosesTheHandOff) {
  struct Case {
    const char *name;
    std::function<void(Rig &, std::vector<uint8_t> &)> bend;
    EFI_STATUS first;
    EFI_STATUS later;
    bool installed;
  };
  const Case cases[] = {
      {"collected", [](Rig &, std::vector<uint8_t> &) {}, EFI_SUCCESS, EFI_ALREADY_STARTED, true},
      {"the table's copy cannot be allocated",
       [](Rig &rig, std::vector<uint8_t> &) {
         rig.platform.FailAllocation(rig.platform.AllocationCalls() + 1);
       },
       EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED, false},
      {"an empty table",
       [](Rig &, std::vector<uint8_t> &m) {
         uint32_t zero = 0;
         std::memcpy(HandOffTest::EntryPoint(m) + 0x0C, &zero, sizeof(zero));
       },
       EFI_END_OF_FILE, EFI_ACCESS_DENIED, false},
      {"the protocol cannot be installed",
       [](Rig &rig, std::vector<uint8_t> &) { rig.platform.FailInstall(EFI_OUT_OF_RESOURCES); },
       EFI_PROTOCOL_ERROR, EFI_ALREADY_STARTED, false},
      {"no table",
       [](Rig &, std::vector<uint8_t> &m) {
         m.resize(sizeof(VOK_SMBIOS_HAND_OFF_HEADER));
         HandOffTest::Header(m) = VOK_SMBIOS_HAND_OFF_HEADER{};
         HandOffTest::Header(m).ReturnStatus = sim::SimMmCore::kUnanswered;
       },
       EFI_NOT_FOUND, EFI_ACCESS_DENIED, false},
      {"an unknown kind", [](Rig &, std::vector<uint8_t> &m) { HandOffTest::Header(m).EntryPointKind = 7; },
       EFI_INVALID_PARAMETER, EFI_ACCESS_DENIED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(GetParam());
    ASSERT_TRUE(rig.loaded);
    size_t blocks = rig.platform.PoolBlocks().size();
    std::vector<uint8_t> message = rig.core->HandOffMessage();
    c.bend(rig, message);
    sim::CommunicateResult first =
        rig.core->Communicate(gVokSmbiosHandOffGuid, message.data(), message.size());
    ASSERT_TRUE(first.call.returned) << first.call.stop;
    EXPECT_TRUE(first.answered);
    EXPECT_EQ(sim::StatusName(first.status), sim::StatusName(c.first));
    EXPECT_EQ(rig.Installed(), c.installed);
    rig.platform.FailAllocation(0);
    rig.platform.FailInstall(EFI_SUCCESS);
    // Nothing of a refused table is kept.
    if (!EFI_ERROR(c.first) || c.first == EFI_PROTOCOL_ERROR) {
      EXPECT_GT(rig.platform.LivePoolBlocks().size(), 1u);
    } else {
      for (size_t i = blocks; i < rig.platform.PoolBlocks().size(); i++) {
        EXPECT_TRUE(rig.platform.PoolBlocks()[i].freed);
      }
    }
    std::vector<RecordView> before = ViewRecords(*rig.driver);

    // A later sender's own table: processor 1 at 9999 MHz.
    std::vector<uint8_t> later = rig.core->HandOffMessage();
    size_t table = sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + Header(later).EntryPointLength;
    // The first type 4 structure: skip formatted areas and string sets.
    size_t at = table;
    while (at + 1 < later.size() && later[at] != 4) {
      at += later[at + 1];
      while (at + 1 < later.size() && !(later[at] == 0 && later[at + 1] == 0)) at++;
      at += 2;
    }
    ASSERT_LT(at + 0x18, later.size());
    uint16_t speed = 9999;
    std::memcpy(later.data() + at + 0x16, &speed, sizeof(speed));
    sim::CommunicateResult second = rig.core->Communicate(gVokSmbiosHandOffGuid, later.data(), later.size());
    EXPECT_EQ(sim::StatusName(second.status), sim::StatusName(c.later));
    EXPECT_EQ(rig.Installed(), c.installed);
    EXPECT_TRUE(ViewRecords(*rig.driver) == before);
    for (const RecordView &record : ViewRecords(*rig.driver)) EXPECT_NE(record.values.CurrentSpeed, 9999u);
    // Ready-to-lock changes none of it.
    ASSERT_TRUE(rig.core->SignalReadyToLock().returned);
    EXPECT_EQ(sim::StatusName(rig.core->HandOff().status), sim::StatusName(c.later));
    EXPECT_TRUE(rig.platform.Traps().empty());
  }
}

// A copying core's buffer bounds the size it hands over: the kit's core adds
// its 24-byte header to the sender's message length, which can wrap, and
// hands over the length; the driver takes no more than the core's buffer
// holds after the longest communicate header (56 bytes).
TEST_P(HandOffTest, ACopyingCoreHandsOverNoMoreThanItsBuffer) {
  constexpr size_t kLimit = sim::SimMmCore::kCopyCapacity - 56;
  struct Case {
    const char *name;
    uint64_t length;  // the message length the sender states
    bool delivered;   // the core calls the handler
    bool answered;
  };
  const Case cases[] = {
      {"a length that wraps the core's sum", ~uint64_t{0} - 7, true, false},
      {"a length that wraps to zero", ~uint64_t{0} - 23, true, false},
      {"one byte more than the buffer holds", kLimit + 1, true, false},
      {"what the buffer holds", kLimit, true, true},
      {"more than the core's buffer", sim::SimMmCore::kCopyCapacity - 23, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(GetParam(), sim::MessageDelivery::kCopied);
    ASSERT_TRUE(rig.loaded);
    // The message, with its table length stretched to fill what the core hands over.
    std::vector<uint8_t> message = rig.core->HandOffMessage();
    size_t size = c.length <= kLimit ? static_cast<size_t>(c.length) : message.size();
    message.resize(std::max(size, message.size()), 0);
    Header(message).TableLength = static_cast<uint32_t>(message.size() - sizeof(VOK_SMBIOS_HAND_OFF_HEADER) -
                                                        Header(message).EntryPointLength);
    sim::CommunicateResult result =
        rig.core->Communicate(gVokSmbiosHandOffGuid, message.data(), message.size(), c.length);
    ASSERT_TRUE(result.call.returned || !c.delivered) << result.call.stop;
    EXPECT_EQ(result.handlers, c.delivered ? 1u : 0u);
    EXPECT_EQ(result.answered, c.answered);
    EXPECT_EQ(rig.Installed(), c.answered);
    if (c.answered) EXPECT_EQ(result.status, EFI_SUCCESS);
    // One that was not answered leaves the hand-off open.
    if (!c.answered) EXPECT_EQ(rig.core->HandOff().status, EFI_SUCCESS);
    EXPECT_TRUE(rig.platform.Traps().empty());
  }
}

// The copying core's copy ends at a page that faults: a message whose lengths
// name bytes past it is refused, never read past.
TEST_P(HandOffTest, ACopyingCoreFaultsAReadPastTheMessage) {
  Rig rig(GetParam(), sim::MessageDelivery::kCopied);
  ASSERT_TRUE(rig.loaded);
  std::vector<uint8_t> message = rig.core->HandOffMessage();
  // The core hands over fewer bytes than the message's lengths name.
  sim::CommunicateResult result =
      rig.core->Communicate(gVokSmbiosHandOffGuid, message.data(), message.size() - 1, message.size() - 1);
  ASSERT_TRUE(result.call.returned) << result.call.stop;
  EXPECT_EQ(result.status, EFI_INVALID_PARAMETER);
  EXPECT_FALSE(rig.Installed());
}

// Memory for a sender's buffer at a chosen place: `pages` pages, the first at
// `hint` when given (else anywhere).
class Pages {
 public:
  Pages(size_t pages, uintptr_t hint = 0) : size_(pages * 4096) {
    void *at = mmap(reinterpret_cast<void *>(hint), size_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | (hint != 0 ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    base_ = at == MAP_FAILED || (hint != 0 && at != reinterpret_cast<void *>(hint))
                ? nullptr
                : static_cast<uint8_t *>(at);
  }
  ~Pages() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  uint8_t *Base() const { return base_; }

 private:
  size_t size_;
  uint8_t *base_ = nullptr;
};

// Sends the message at `at` on a fresh driver whose core has `hobs` (and the
// MMRAM ranges `mmram` beside the pool's), and tells whether it was answered.
bool AnsweredAt(const std::string &form, uint8_t *at, const sim::MmHobOptions &hobs,
                const std::vector<EFI_SMRAM_DESCRIPTOR> &mmram = {}) {
  Rig rig(form, sim::MessageDelivery::kInPlace, hobs, [&](sim::SimPlatform &p) {
    p.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    p.smram_map.insert(p.smram_map.end(), mmram.begin(), mmram.end());
  });
  if (!rig.loaded) return false;
  std::vector<uint8_t> message = rig.core->HandOffMessage();
  std::memcpy(at, message.data(), message.size());
  sim::CommunicateResult result = rig.core->Communicate(gVokSmbiosHandOffGuid, at, message.size());
  EXPECT_TRUE(result.call.returned) << result.call.stop;
  EXPECT_TRUE(!result.answered || result.status == EFI_SUCCESS) << sim::StatusName(result.status);
  EXPECT_TRUE(rig.platform.Traps().empty());
  return result.answered;
}

size_t MessageSize(const std::string &form) {
  Rig rig(form);
  return rig.core->HandOffMessage().size();
}

// A copying core checks every byte of the sender's buffer: one that spans an
// MMRAM range, first and last byte outside it, is refused before any
// handler runs.
TEST_P(HandOffTest, ACopyingCoreChecksTheSendersWholeBuffer) {
  size_t size = MessageSize(GetParam());
  size_t n = (size + 4095) / 4096 * 4096;
  Pages pages(3 * n / 4096);
  ASSERT_NE(pages.Base(), nullptr);
  uint64_t middle = reinterpret_cast<uintptr_t>(pages.Base()) + n;
  Rig rig(GetParam(), sim::MessageDelivery::kCopied, {}, [&](sim::SimPlatform &p) {
    p.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    p.smram_map.push_back({middle, middle, n, 0x1A});
  });
  ASSERT_TRUE(rig.loaded);
  std::memcpy(pages.Base(), rig.core->HandOffMessage().data(), size);
  EXPECT_EQ(rig.core->Communicate(gVokSmbiosHandOffGuid, pages.Base(), 3 * n, size).handlers, 0u);
  EXPECT_FALSE(rig.Installed());
  sim::CommunicateResult taken = rig.core->Communicate(gVokSmbiosHandOffGuid, pages.Base(), size);
  EXPECT_EQ(taken.handlers, 1u);
  EXPECT_EQ(taken.status, EFI_SUCCESS);
}

// The buffer check refuses, without a read, a buffer past the largest
// physical address, and a buffer that wraps.
TEST_P(HandOffTest, ABufferPastTheLargestAddressIsLeftAlone) {
  struct Case {
    const char *name;
    uint64_t address;
    size_t size;
  };
  const Case cases[] = {
      {"the last 24 bytes of the address space", ~uint64_t{0} - 23, 24},
      {"a page at 2^52", uint64_t{1} << 52, 4096},
      {"a page at 2^48, past 48 address bits", uint64_t{1} << 48, 4096},
      {"a buffer that wraps", ~uint64_t{0} - 7, 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(GetParam());
    ASSERT_TRUE(rig.loaded);
    sim::CommunicateResult result =
        rig.core->Communicate(gVokSmbiosHandOffGuid, reinterpret_cast<uint8_t *>(c.address), c.size);
    ASSERT_TRUE(result.call.returned) << result.call.stop;
    EXPECT_FALSE(result.answered);
    EXPECT_EQ(rig.core->HandOff().status, EFI_SUCCESS);
  }
}

// The largest address, at its edge: with N address bits the buffer's last
// byte may be 2^N - 1, not one byte more (N is the first of 32, 30 and 28
// whose top pages this process can map: a sanitizer's shadow may hold some).
TEST_P(HandOffTest, TheLargestAddressIsPinnedAtItsLastByte) {
  std::optional<Pages> top;
  uint8_t bits = 0;
  for (uint8_t candidate : {32, 30, 28}) {
    top.emplace(3, (uintptr_t{1} << candidate) - 0x2000);
    if (top->Base() != nullptr) {
      bits = candidate;
      break;
    }
    top.reset();
  }
  if (!top) GTEST_SKIP() << "no pages at the top of 4 GiB, 1 GiB or 256 MiB";
  size_t size = MessageSize(GetParam());
  sim::MmHobOptions narrow;
  narrow.address_bits = bits;
  narrow.resources = {{0, uint64_t{1} << (bits + 1)}};
  uint8_t *ending_at_top = reinterpret_cast<uint8_t *>((uintptr_t{1} << bits) - size);
  EXPECT_TRUE(AnsweredAt(GetParam(), ending_at_top, narrow));
  EXPECT_FALSE(AnsweredAt(GetParam(), ending_at_top + 1, narrow));
  sim::MmHobOptions wider = narrow;
  wider.address_bits = bits + 1;
  EXPECT_TRUE(AnsweredAt(GetParam(), ending_at_top + 1, wider));
  // Without the CPU HOB the width is unknown: nothing is taken.
  sim::MmHobOptions no_cpu = narrow;
  no_cpu.address_bits.reset();
  EXPECT_FALSE(AnsweredAt(GetParam(), ending_at_top, no_cpu));
}

// The MMRAM ranges at each edge: a buffer whose last byte is just below a
// range, or whose first is just past it, is taken; one byte closer is not.
TEST_P(HandOffTest, TheMmramEdgesArePinned) {
  size_t size = MessageSize(GetParam());
  size_t n = (size + 4095) / 4096 * 4096;
  Pages pages(3 * n / 4096);
  ASSERT_NE(pages.Base(), nullptr);
  uint64_t start = reinterpret_cast<uintptr_t>(pages.Base()) + n;
  std::vector<EFI_SMRAM_DESCRIPTOR> mmram = {{start, start, n, 0x1A}};
  uint8_t *below = pages.Base() + n - size;
  uint8_t *past = pages.Base() + 2 * n;
  EXPECT_TRUE(AnsweredAt(GetParam(), below, {}, mmram));
  EXPECT_FALSE(AnsweredAt(GetParam(), below + 1, {}, mmram));
  EXPECT_TRUE(AnsweredAt(GetParam(), past, {}, mmram));
  EXPECT_FALSE(AnsweredAt(GetParam(), past - 1, {}, mmram));
  // Without the MMRAM HOB nothing is taken.
  sim::MmHobOptions no_mmram;
  no_mmram.smram_hob = false;
  EXPECT_FALSE(AnsweredAt(GetParam(), past, no_mmram));
}

// The resource HOBs at each edge: the buffer must lie in described memory;
// ranges that touch count as one, a gap of one byte between them does not.
TEST_P(HandOffTest, TheDescribedMemoryEdgesArePinned) {
  size_t size = MessageSize(GetParam());
  size_t n = (size + 4095) / 4096 * 4096;
  Pages pages(3 * n / 4096);
  ASSERT_NE(pages.Base(), nullptr);
  uint64_t base = reinterpret_cast<uintptr_t>(pages.Base());
  sim::MmHobOptions middle;
  middle.resources = {{base + n, n}};
  uint8_t *first = pages.Base() + n;
  uint8_t *last = pages.Base() + 2 * n - size;
  EXPECT_TRUE(AnsweredAt(GetParam(), first, middle));
  EXPECT_FALSE(AnsweredAt(GetParam(), first - 1, middle));
  EXPECT_TRUE(AnsweredAt(GetParam(), last, middle));
  EXPECT_FALSE(AnsweredAt(GetParam(), last + 1, middle));
  sim::MmHobOptions touching;
  touching.resources = {{base + n, n}, {base, n}};
  uint8_t *straddling = pages.Base() + n - size / 2;
  EXPECT_TRUE(AnsweredAt(GetParam(), straddling, touching));
  sim::MmHobOptions gap;
  gap.resources = {{base, n - 1}, {base + n, n}};
  EXPECT_FALSE(AnsweredAt(GetParam(), straddling, gap));
  sim::MmHobOptions none;
  none.resources.clear();
  EXPECT_FALSE(AnsweredAt(GetParam(), first, none));
}

// The HOB walk ends at a HOB shorter than its header: one of 4 bytes, whose
// steps would land on a HOB behind it, ends the walk (the MMRAM HOB is not
// found, nothing is taken); one of exactly 8 is stepped over.
TEST_P(HandOffTest, TheHobWalkEndsAtAHobShorterThanItsHeader) {
  auto leading = [](uint16_t length) {
    // A HOB of an unused type, 16 bytes of room; with length 4 its second
    // half reads as another such HOB of length 4, then the next HOB follows.
    std::vector<uint8_t> bytes(8, 0);
    EFI_HOB_GENERIC_HEADER header{};
    header.HobType = 0x0100;
    header.HobLength = length;
    std::memcpy(bytes.data(), &header, 4);
    std::memcpy(bytes.data() + 4, &header, 4);
    return bytes;
  };
  Pages pages(1);
  ASSERT_NE(pages.Base(), nullptr);
  sim::MmHobOptions short_hob;
  short_hob.leading = leading(4);
  EXPECT_FALSE(AnsweredAt(GetParam(), pages.Base(), short_hob));
  sim::MmHobOptions header_only;
  header_only.leading = leading(8);
  EXPECT_TRUE(AnsweredAt(GetParam(), pages.Base(), header_only));
}

// The host form is listed on every machine, the image form only where the firmware image exists as
// a file. The error_code overload keeps a file system error from throwing and just leaves the
// image out.
std::vector<std::string> StandaloneForms() {
  std::vector<std::string> forms = {"host"};
  std::error_code error;
  if (std::filesystem::is_regular_file(sim::StandaloneFirmwareImage(), error)) forms.push_back("image");
  return forms;
}

// The list of forms is settled when the tests are registered, so an image that appears later is
// not picked up by that run.
INSTANTIATE_TEST_SUITE_P(Forms, StandaloneMmTest, ::testing::ValuesIn(StandaloneForms()), FormName);
INSTANTIATE_TEST_SUITE_P(Forms, HandOffTest, ::testing::ValuesIn(StandaloneForms()), FormName);

}  // namespace
}  // namespace vok::test
