// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Fuzz target: the SMBIOS collector, through its walk core and through a
// whole start-up.
//
// Input: one control byte, then the structure table. Every input is first
// walked by the walk core (WalkSmbiosStructureTable) straight from a heap
// buffer of exactly the table's bytes, with no platform: its records and name
// pointers must be exactly what a model of the walk gives (a second, plain
// implementation: for a 3.0 table the measuring first, then the walk of the
// measured length), and each record one the walk could have produced from
// some structure of this table. When control bits 6 and 7 are both clear, a
// whole start-up follows. It costs some ten times the walk, so the target's
// mutator draws those two bits afresh after each mutation, both clear one
// time in eight: most executions go to the walk, and the corpus need not be
// balanced for that. Control bit 0 picks the
// entry point (0: SMBIOS 3.0 with TableMaximumSize = the table's size, 1:
// SMBIOS 2.x with TableLength = the table's size); bit 1 enables debug
// messages (CMOS 0xC0 = 1); bit 2 installs the data-extract protocol; bit 3
// the status-code protocol. The table is placed so that the first byte past
// its end faults, or with bit 4 so that the byte before its start does; the
// entry points and tables live in low memory apart from everything else, so
// a read outside the table is a crash.
//
// After start-up: the load returned EFI_SUCCESS without a trap; its records
// are the walk core's, each name an exact copy of the core's name string, and
// pass the same checks; the pool holds exactly the descriptor list, the table
// and one copy of each name; and the protocol answers for both processors
// with those values.
// With control bit 5, and when a PE32+ image of the driver was built
// (VOK_FIRMWARE_IMAGE), the same input then runs on the image, which must
// leave the same records, pool blocks and answers: the host-linked driver
// carries the coverage and the sanitizers, the image shows that the firmware
// build behaves alike. (A bit, not every input: the image run costs twice the
// host run.)
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Host/DriverForms/DriverForms.h"
#include "Host/DriverForms/HostLinkedDriver.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"

extern "C" {
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace {

constexpr uint8_t kControlSmbios2 = 1 << 0;
constexpr uint8_t kControlDebug = 1 << 1;
constexpr uint8_t kControlDataExtract = 1 << 2;
constexpr uint8_t kControlStatusCode = 1 << 3;
constexpr uint8_t kControlGuardBefore = 1 << 4;
constexpr uint8_t kControlImage = 1 << 5;
constexpr uint8_t kControlCoreOnly = 3 << 6;  // either bit: the walk core alone

// A structure the walk could have met at `offset`: the header lies in the
// table and so does the formatted area. Fields beyond Length read as 0.
struct Candidate {
  const std::vector<uint8_t> &table;
  size_t offset;

  uint8_t Type() const { return table[offset]; }
  uint8_t Length() const { return table[offset + 1]; }
  uint64_t Field(size_t field, size_t width) const {
    if (field + width > Length()) return 0;
    uint64_t value = 0;
    for (size_t i = width; i > 0; i--) value = value << 8 | table[offset + field + i - 1];
    return value;
  }
};

std::vector<Candidate> Candidates(const std::vector<uint8_t> &table, uint8_t type) {
  std::vector<Candidate> found;
  for (size_t offset = 0; offset + 4 <= table.size(); offset++) {
    Candidate c{table, offset};
    if (c.Type() == type && c.Length() <= table.size() - offset) found.push_back(c);
  }
  return found;
}

// The name table's own (encoded) string for a family, or null.
const UINT8 *ExpectedName(uint8_t family, uint16_t family2) {
  if (family == 0) return nullptr;
  if (family < VOK_CPU_FAMILY_NAME_COUNT) return &mCpuFamilyNames.Text[mCpuFamilyNames.Offset[family]];
  if (family == 0xFE) {
    for (const auto &entry : mCpuFamily2Names) {
      if (entry.Family2 == family2) return &mCpuFamilyNames.Text[entry.Name];
    }
  }
  return nullptr;
}

using Name = std::optional<std::string>;

Name Decoded(const UINT8 *encoded) {
  if (encoded == nullptr) return std::nullopt;
  CHAR8 name[VOK_CPU_FAMILY_NAME_MAX_LENGTH + 1];
  DecodeCpuFamilyName(encoded, name);
  return std::string(name);
}

Name Plain(const CHAR8 *name) {
  return name != nullptr ? Name(name) : std::nullopt;
}

// Offsets of the Type 4 structures that could have filled the record, whose
// family name is `name`.
std::vector<size_t> Sources(const CPU_STATE_RECORD &record, const Name &name,
                            const std::vector<Candidate> &type4) {
  std::vector<size_t> sources;
  for (const auto &c : type4) {
    if (record.Handle == c.Field(0x02, 2) && record.CurrentSpeed == c.Field(0x16, 2) &&
        record.ExternalClock == c.Field(0x12, 2) && record.Stepping == (c.Field(0x08, 4) & 0xF) &&
        Decoded(ExpectedName(static_cast<uint8_t>(c.Field(0x06, 1)),
                             static_cast<uint16_t>(c.Field(0x28, 2)))) == name) {
      sources.push_back(c.offset);
    }
  }
  return sources;
}

// Whether a type-197 structure naming `handle` holds these bytes 8 and 9.
bool Amended(const std::vector<Candidate> &type197, uint16_t handle, uint32_t byte8, uint32_t byte9) {
  for (const auto &c : type197) {
    if (c.Field(0x04, 2) == handle && c.Field(0x08, 1) == byte8 && c.Field(0x09, 1) == byte9) return true;
  }
  return false;
}

bool AmendedByte8(const std::vector<Candidate> &type197, uint16_t handle, uint32_t byte8) {
  for (const auto &c : type197) {
    uint64_t named = c.Field(0x04, 2);
    if ((named == handle || named == 0) && c.Field(0x08, 1) == byte8) return true;
  }
  return false;
}

// Records of either the walk core or a load; names[i] is record i's name.
void CheckRecords(const CPU_STATE_RECORD *records, const Name *names, const std::vector<uint8_t> &table) {
  const std::vector<Candidate> type4 = Candidates(table, 4);
  const std::vector<Candidate> type197 = Candidates(table, 197);
  VOK_FUZZ_CHECK(records != nullptr, "no processor table after a load");
  std::vector<size_t> previous_sources;
  bool previous_filled = true;
  for (uint32_t i = 0; i < 2; i++) {
    const CPU_STATE_RECORD &r = records[i];
    if (r.FixedValue == 4) {
      VOK_FUZZ_CHECK(previous_filled, "record %u is filled after an empty one", i + 1);
      std::vector<size_t> sources = Sources(r, names[i], type4);
      VOK_FUZZ_CHECK(!sources.empty(), "record %u (handle 0x%04X) matches no Type 4 structure", i + 1,
                     r.Handle);
      // The second record comes from a structure after the first one's.
      if (i == 1) {
        VOK_FUZZ_CHECK(sources.back() > previous_sources.front(), "records are out of table order");
      }
      previous_sources = sources;
      if (r.ProcessorNumber != i + 1) {
        VOK_FUZZ_CHECK(Amended(type197, r.Handle, r.Type197Byte8, r.ProcessorNumber),
                       "record %u: processor number %u from no type-197 structure", i + 1, r.ProcessorNumber);
      } else if (r.Type197Byte8 != 0) {
        VOK_FUZZ_CHECK(AmendedByte8(type197, r.Handle, r.Type197Byte8),
                       "record %u: byte 8 value %u from no type-197 structure", i + 1, r.Type197Byte8);
      }
    } else {
      VOK_FUZZ_CHECK(r.FixedValue == 0, "record %u: FixedValue %u", i + 1, r.FixedValue);
      VOK_FUZZ_CHECK(r.Handle == 0 && r.CurrentSpeed == 0 && r.Stepping == 0 && r.ExternalClock == 0 &&
                         r.FamilyName == nullptr && !names[i].has_value(),
                     "record %u is neither filled nor empty", i + 1);
      if (r.ProcessorNumber != 0 || r.Type197Byte8 != 0) {
        VOK_FUZZ_CHECK(Amended(type197, 0, r.Type197Byte8, r.ProcessorNumber),
                       "empty record %u amended by no type-197 structure of handle 0", i + 1);
      }
      previous_filled = false;
    }
  }
}

// The model: the collector's rules written out plainly over the bytes. A
// structure is used only when its 4-byte header and its formatted area lie
// in the table and its string set ends there too; a field beyond
// a structure's Length reads as 0; a string set of 0xFFFF strings ends the
// walk; a third Type 4 structure is passed over.
class WalkModel {
 public:
  explicit WalkModel(const std::vector<uint8_t> &table) : table_(table) {}

  struct Record {
    CPU_STATE_RECORD fields{};  // FamilyName unused
    const UINT8 *name = nullptr;
  };

  std::vector<Record> Records(bool smbios2) {
    size_t length = smbios2 ? table_.size() : Measure(table_.size());
    std::vector<Record> records(2);
    size_t next_record = 0;
    size_t p = 0;
    while (p < length) {
      // The walk covers the measured length: a structure whose header,
      // formatted area or string set reaches past it is not walked.
      std::optional<size_t> end = WalkEnd(p, length);
      if (!end) break;
      uint8_t type = table_[p];
      if (type == 4 && next_record < 2) {
        Record &r = records[next_record];
        r.fields.Handle = static_cast<uint16_t>(Field(p, 0x02, 2));
        r.fields.CurrentSpeed = static_cast<uint32_t>(Field(p, 0x16, 2));
        r.fields.Stepping = static_cast<uint32_t>(Field(p, 0x08, 4) & 0xF);
        r.fields.FixedValue = 4;
        r.fields.ExternalClock = static_cast<uint32_t>(Field(p, 0x12, 2));
        r.fields.ProcessorNumber = static_cast<uint32_t>(next_record + 1);
        r.name =
            ExpectedName(static_cast<uint8_t>(Field(p, 0x06, 1)), static_cast<uint16_t>(Field(p, 0x28, 2)));
        next_record++;
      } else if (type == 197) {
        for (auto &r : records) {
          if (r.fields.Handle == Field(p, 0x04, 2)) {
            r.fields.Type197Byte8 = static_cast<uint32_t>(Field(p, 0x08, 1));
            r.fields.ProcessorNumber = static_cast<uint32_t>(Field(p, 0x09, 1));
          }
        }
      }
      p = *end;
    }
    return records;
  }

 private:
  uint8_t Length(size_t p) const { return table_[p + 1]; }

  uint64_t Field(size_t p, size_t field, size_t width) const {
    if (field + width > Length(p)) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) value |= uint64_t{table_[p + field + i]} << (8 * i);
    return value;
  }

  bool Fits(size_t p, size_t limit) const { return p + 4 <= limit && p + Length(p) <= limit; }

  // The measuring's size of the structure at p within limit, 0 when it
  // cannot be sized: Length, then each string's bytes and NUL, then the
  // closing NUL (or the two NULs of a set without strings).
  size_t MeasuredSize(size_t p, size_t limit) const {
    if (!Fits(p, limit)) return 0;
    size_t q = p + Length(p);
    size_t size = Length(p);
    for (;;) {
      if (q >= limit) return 0;
      if (table_[q] == 0) {
        if (q + 1 >= limit) return 0;
        if (table_[q + 1] == 0) return size + 2;
        size += 1;
        q += 1;
      }
      size_t count = 0;
      while (q < limit && table_[q] != 0) {
        count++;
        q++;
      }
      if (q >= limit) return 0;
      size += count;
    }
  }

  size_t Measure(size_t limit) const {
    size_t p = 0;
    while (p < limit) {
      size_t size = MeasuredSize(p, limit);
      if (size == 0) return p;
      if (table_[p] == 127) return p + size;
      p += size;
    }
    return p;
  }

  // Where the walk moves past the structure at p within limit: to the next
  // NUL, one past it, and on while another string starts there.
  std::optional<size_t> WalkEnd(size_t p, size_t limit) const {
    if (!Fits(p, limit)) return std::nullopt;
    size_t q = p + Length(p);
    size_t strings = 1;
    for (;;) {
      while (q < limit && table_[q] != 0) q++;
      if (q >= limit) return std::nullopt;
      q++;
      if (q >= limit) return std::nullopt;
      if (table_[q] == 0) return q + 1;
      if (++strings >= 0xFFFF) return std::nullopt;
    }
  }

  const std::vector<uint8_t> &table_;
};

// The core's records, whose names must be the model's very pointers into the
// name tables.
void CheckAgainstModel(const CPU_STATE_RECORD *records, const UINT8 *const *names,
                       const std::vector<uint8_t> &table, bool smbios2) {
  std::vector<WalkModel::Record> expected = WalkModel(table).Records(smbios2);
  for (uint32_t i = 0; i < 2; i++) {
    CPU_STATE_RECORD actual = records[i];
    VOK_FUZZ_CHECK(names[i] == expected[i].name, "record %u: the name is not the model's", i + 1);
    VOK_FUZZ_CHECK(actual.FamilyName == nullptr, "record %u: the walk core set FamilyName", i + 1);
    VOK_FUZZ_CHECK(std::memcmp(&actual, &expected[i].fields, sizeof(actual)) == 0,
                   "record %u is not the model's: handle 0x%04X/0x%04X, number %u/%u, byte 8 %u/%u", i + 1,
                   actual.Handle, expected[i].fields.Handle, actual.ProcessorNumber,
                   expected[i].fields.ProcessorNumber, actual.Type197Byte8, expected[i].fields.Type197Byte8);
  }
}

void CheckPool(const CPU_STATE_RECORD *records, vok::sim::SimPlatform &platform) {
  size_t names = 0;
  for (uint32_t i = 0; i < 2; i++) {
    const CHAR8 *name = records[i].FamilyName;
    if (name == nullptr) continue;
    names++;
    bool owned = false;
    for (const auto &block : platform.LivePoolBlocks()) {
      if (block.address == name) owned = block.size == std::strlen(name) + 1;
    }
    VOK_FUZZ_CHECK(owned, "record %u: the name is not its own pool copy", i + 1);
  }
  VOK_FUZZ_CHECK(platform.LivePoolBlocks().size() == 2 + names, "%zu pool blocks kept, expected %zu",
                 platform.LivePoolBlocks().size(), 2 + names);
  for (const auto &free : platform.Frees()) {
    VOK_FUZZ_CHECK(free.service == vok::sim::FreeService::kSmmFreePool && free.known_block,
                   "a free of a buffer that is not a live SMM pool block");
  }
}

uint32_t ValueAt(const uint8_t *record, size_t offset) {
  return record[offset] | record[offset + 1] << 8 | record[offset + 2] << 16 |
         uint32_t(record[offset + 3]) << 24;
}

// What the protocol wrote for one processor.
struct Answer {
  EFI_STATUS status = 0;
  UINT16 size = 0;
  std::vector<uint8_t> record;
  bool operator==(const Answer &) const = default;
};

std::vector<Answer> CallProtocol(vok::sim::SimPlatform &platform) {
  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  VOK_FUZZ_CHECK(protocol != nullptr, "the protocol was not installed");
  std::vector<Answer> answers;
  for (uint8_t n = 1; n <= 2; n++) {
    Answer answer;
    answer.record.assign(256, 0xA5);
    answer.record[1] = n;
    vok::sim::CallResult result = platform.Guarded(
        [&] { return protocol->GetCpuSnmpVariableData(protocol, answer.record.data(), &answer.size); });
    VOK_FUZZ_CHECK(result.returned && result.status == EFI_SUCCESS, "processor %u: the call failed: %s", n,
                   result.stop.c_str());
    answer.status = result.status;
    answers.push_back(std::move(answer));
  }
  return answers;
}

void CheckAnswers(const CPU_STATE_RECORD *records, const std::vector<Answer> &answers,
                  bool with_data_extract) {
  for (uint8_t n = 1; n <= 2; n++) {
    const CPU_STATE_RECORD &r = records[n - 1];
    const uint8_t *record = answers[n - 1].record.data();
    const UINT16 size = answers[n - 1].size;
    const uint32_t six[] = {r.Type197Byte8, r.CurrentSpeed,  r.Stepping,
                            r.FixedValue,   r.ExternalClock, r.ProcessorNumber};
    for (size_t i = 0; i < 6; i++) {
      VOK_FUZZ_CHECK(ValueAt(record, 35 + 4 * i) == six[i], "processor %u: value %zu is wrong", n, i);
    }
    for (size_t i = 0; i < 35; i++) {
      VOK_FUZZ_CHECK(record[i] == (i == 1 ? n : 0xA5), "processor %u: byte %zu was written", n, i);
    }
    if (!with_data_extract) {
      VOK_FUZZ_CHECK(size == 59, "processor %u: size %u without data-extract", n, size);
      continue;
    }
    auto strings = vok::sim::DecodeRecordStrings(record, size);
    std::string name = r.FamilyName != nullptr ? r.FamilyName : "";
    VOK_FUZZ_CHECK(strings.size() == 2 && strings[0].first == 18 && strings[0].second == name &&
                       strings[1].first == 19 && strings[1].second.empty(),
                   "processor %u: the strings are wrong", n);
  }
}

// What one start-up left, in a form that two driver forms can be compared by.
struct Outcome {
  std::vector<uint8_t> records;  // both records, the name pointers cleared
  std::vector<std::optional<std::string>> names;
  std::vector<size_t> live_blocks;  // sizes, in allocation order
  std::vector<Answer> answers;
  bool operator==(const Outcome &) const = default;
};

// What the walk core found in a table.
struct CoreOutcome {
  CPU_STATE_RECORD records[2];
  const UINT8 *names[2];
};

// Walks the table with the core, from a heap buffer of exactly its bytes, so
// that AddressSanitizer sees a read just before or past it.
CoreOutcome WalkCore(const std::vector<uint8_t> &table, bool smbios2) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[table.empty() ? 1 : table.size()]);
  if (!table.empty()) std::memcpy(bytes.get(), table.data(), table.size());
  const SMBIOS_TABLE_VIEW view = {bytes.get(), table.size()};
  CoreOutcome core;
  std::memset(&core, 0xCC, sizeof(core));  // the core must zero what it does not fill
  WalkSmbiosStructureTable(&view, smbios2 ? FALSE : TRUE, core.records, core.names, 2);
  const Name names[2] = {Decoded(core.names[0]), Decoded(core.names[1])};
  CheckRecords(core.records, names, table);
  CheckAgainstModel(core.records, core.names, table, smbios2);
  return core;
}

// A load's records are the core's, each name an exact copy of the core's.
void CheckLoadAgainstCore(const CPU_STATE_RECORD *records, const CoreOutcome &core) {
  for (uint32_t i = 0; i < 2; i++) {
    CPU_STATE_RECORD actual = records[i];
    VOK_FUZZ_CHECK(Decoded(core.names[i]) == Plain(actual.FamilyName),
                   "record %u: the load's name is not the core's", i + 1);
    actual.FamilyName = nullptr;
    VOK_FUZZ_CHECK(std::memcmp(&actual, &core.records[i], sizeof(actual)) == 0,
                   "record %u: the load's record is not the core's", i + 1);
  }
}

// Runs one start-up of `driver` on a fresh platform set up as the input says;
// with `core`, checks every property on the way.
Outcome Run(vok::sim::DriverForm &driver, uint8_t control, const std::vector<uint8_t> &table,
            const CoreOutcome *core) {
  const bool check = core != nullptr;
  vok::sim::SimPlatform platform;
  vok::sim::DataExtractProtocol extract;
  vok::sim::StatusCodeProtocol status_code(platform, (control & kControlStatusCode) != 0
                                                         ? vok::sim::StatusCodeProtocol::kInstalled
                                                         : vok::sim::StatusCodeProtocol::kAbsent);
  const bool with_data_extract = (control & kControlDataExtract) != 0;
  if (with_data_extract) extract.InstallOn(platform);
  platform.Cmos().bytes[0xC0] = (control & kControlDebug) != 0 ? 1 : 0;
  platform.guard_before_tables = (control & kControlGuardBefore) != 0;
  if ((control & kControlSmbios2) != 0) {
    platform.PlaceSmbios2(table);
  } else {
    platform.PlaceSmbios3(table);
  }

  vok::sim::CallResult result = platform.Load(driver);
  const std::string name = driver.Name();
  const char *form = name.c_str();
  VOK_FUZZ_CHECK(result.returned, "%s: the load did not return: %s", form, result.stop.c_str());
  VOK_FUZZ_CHECK(result.status == EFI_SUCCESS, "%s: the load returned %s", form,
                 vok::sim::StatusName(result.status).c_str());
  VOK_FUZZ_CHECK(platform.Traps().empty(), "%s: trap: %s", form, platform.Traps().front().c_str());
  void *symbol = driver.Symbol("mCpuStateRecords");
  VOK_FUZZ_CHECK(symbol != nullptr, "%s: no mCpuStateRecords", form);
  const CPU_STATE_RECORD *records = *static_cast<CPU_STATE_RECORD **>(symbol);

  Outcome outcome;
  if (check) {
    const Name names[2] = {Plain(records[0].FamilyName), Plain(records[1].FamilyName)};
    CheckRecords(records, names, table);
    CheckLoadAgainstCore(records, *core);
    CheckPool(records, platform);
  }
  outcome.answers = CallProtocol(platform);
  if (check) CheckAnswers(records, outcome.answers, with_data_extract);
  VOK_FUZZ_CHECK(platform.Traps().empty(), "%s: trap: %s", form, platform.Traps().front().c_str());

  for (int i = 0; i < 2; i++) {
    CPU_STATE_RECORD copy = records[i];
    copy.FamilyName = nullptr;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&copy);
    outcome.records.insert(outcome.records.end(), bytes, bytes + sizeof(copy));
    outcome.names.push_back(
        records[i].FamilyName != nullptr ? std::optional<std::string>(records[i].FamilyName) : std::nullopt);
  }
  for (const auto &block : platform.LivePoolBlocks()) outcome.live_blocks.push_back(block.size);
  return outcome;
}

// The PE32+ image, when one was built: every input runs on it too, and must
// leave exactly what the host-linked driver left.
vok::sim::DriverForm *Image() {
  static std::unique_ptr<vok::sim::DriverForm> image = [] {
    std::unique_ptr<vok::sim::DriverForm> form;
    for (const auto &name : vok::sim::AvailableDriverForms()) {
      std::string error;
      if (name == "image") form = vok::sim::MakeDriverForm(name, &error);
    }
    return form;
  }();
  return image.get();
}

}  // namespace

// libFuzzer's own mutator; absent when the target replays its corpus only.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size) __attribute__((weak));

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (size == 0) return 0;
  // Bits 6 and 7: 0 (a whole start-up) for one seed in eight, else 1 to 3.
  const uint8_t draw = static_cast<uint8_t>(seed % 8);
  const uint8_t bits = draw == 0 ? 0 : static_cast<uint8_t>(1 + draw % 3);
  data[0] = static_cast<uint8_t>((data[0] & ~kControlCoreOnly) | bits << 6);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::vector<uint8_t> table(data + 1, data + size);
  const bool smbios2 = (control & kControlSmbios2) != 0;
  if (smbios2 && table.size() > 0xFFFF) return 0;

  const CoreOutcome core = WalkCore(table, smbios2);
  if ((control & kControlCoreOnly) != 0) return 0;

  vok::sim::HostLinkedDriver host;
  const Outcome expected = Run(host, control, table, &core);
  if (vok::sim::DriverForm *image = (control & kControlImage) != 0 ? Image() : nullptr; image != nullptr) {
    VOK_FUZZ_CHECK(Run(*image, control, table, nullptr) == expected,
                   "the PE32+ image left other records, pool or answers than the host-linked driver");
  }
  return 0;
}
