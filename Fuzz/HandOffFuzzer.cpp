// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Fuzz target: the Standalone MM driver's SMBIOS hand-off, as a hostile DXE
// sender would reach it.
//
// Input: one control byte, then (with bit 4) the eight bytes of the message
// length that the sender's communicate header states, then the message
// (VOK_SMBIOS_HAND_OFF_HEADER, the entry point, the table). The standalone
// driver is loaded on the simulated MM core with the bundled sample
// published in the configuration table, which is then made to fault, so that
// a read of anything but the message is a crash. The message lies in a heap
// buffer of exactly its size (a read past it is a sanitizer finding).
// Control bits:
//   0  the core copies messages into MMRAM (as the kit's current Standalone
//      MM core does), flush against a page that faults;
//   1  ready-to-lock is signalled before the message;
//   2  debug messages are enabled;
//   3  the PE32+ image runs instead of the host-linked driver (when built);
//   4  the stated message length differs from the buffer: a copying core adds
//      its header to it (which can wrap) and hands it over, as the kit's
//      does (an in-place core ignores it);
//   5  the message lies flush against MMRAM: its last byte just before a page
//      of MMRAM that faults (with bit 7, one byte into it);
//   6  the sender writes into its buffer during the handler (in place): over
//      the header and entry point when the table's copy is allocated, over
//      the table when the handler first frees memory after the walk;
//   7  with bit 5: one byte into MMRAM.
//
// Properties: the answer is the one a model of the checks gives (the gate,
// kind, lengths, the entry point's table length against the message's, the
// core's buffer); on EFI_SUCCESS the protocol is installed and the records
// are what the walk core gives for the table bytes the entry point names,
// each name copied, the table's copy freed; on any other answer (or none)
// nothing was collected, allocated or installed. A second message of the
// same bytes is refused (Already Started after a collected table, Access
// Denied after any other answer) or, when the first was not answered, not
// answered either; it changes nothing. Nothing traps or faults.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimMmCore.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Guid/VokSmbiosHandOff.h>
#include <Protocol/MmReadyToLock.h>
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace {

constexpr uint8_t kControlCopied = 1 << 0;
constexpr uint8_t kControlLocked = 1 << 1;
constexpr uint8_t kControlDebug = 1 << 2;
constexpr uint8_t kControlImage = 1 << 3;
constexpr uint8_t kControlStatedLength = 1 << 4;
constexpr uint8_t kControlNearMmram = 1 << 5;
constexpr uint8_t kControlRacing = 1 << 6;
constexpr uint8_t kControlIntoMmram = 1 << 7;

// What a copying core's buffer holds of a message for the driver: its size
// less the longest communicate header.
constexpr size_t kCoreMessageLimit = vok::sim::SimMmCore::kCopyCapacity - 56;

uint32_t Read(const uint8_t *bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i > 0; i--) value = value << 8 | bytes[i - 1];
  return value;
}

// The driver's checks, written out plainly: the answer to a message of
// `size` bytes, and the table bytes it names (offset and length) on success.
EFI_STATUS Model(const uint8_t *message, size_t size, bool locked, size_t *table_offset, size_t *table_size,
                 bool *measured) {
  if (locked) return EFI_ACCESS_DENIED;
  VOK_SMBIOS_HAND_OFF_HEADER header;
  std::memcpy(&header, message, sizeof(header));
  if (header.EntryPointKind == VOK_SMBIOS_HAND_OFF_NO_TABLE) return EFI_NOT_FOUND;
  size_t minimum;
  if (header.EntryPointKind == VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0) {
    *measured = true;
    minimum = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH;
  } else if (header.EntryPointKind == VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X) {
    *measured = false;
    minimum = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X_MIN_LENGTH;
  } else {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t entry_length = header.EntryPointLength;
  uint64_t table_length = header.TableLength;
  if (entry_length < minimum || entry_length > VOK_SMBIOS_HAND_OFF_ENTRY_POINT_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  if (sizeof(header) + entry_length + table_length > size) return EFI_INVALID_PARAMETER;
  const uint8_t *entry = message + sizeof(header);
  uint64_t named = *measured ? Read(entry + 0x0C, 4) : Read(entry + 0x16, 2);
  if (named > table_length) return EFI_BAD_BUFFER_SIZE;
  if (named == 0) return EFI_END_OF_FILE;
  *table_offset = sizeof(header) + entry_length;
  *table_size = named;
  return EFI_SUCCESS;
}

// The racing sender: the MM pool services wrapped, so that the sender's
// buffer changes while the handler runs.
struct Race {
  uint8_t *buffer = nullptr;
  size_t size = 0;
  size_t table_offset = 0;  // where the table starts (within size), or size
  bool allocated = false;
  bool freed = false;
  EFI_ALLOCATE_POOL allocate = nullptr;
  EFI_FREE_POOL free = nullptr;
};
Race g_race;

EFI_STATUS EFIAPI RacingAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (!g_race.allocated) {
    g_race.allocated = true;
    for (size_t i = 0; i < g_race.table_offset; i++) g_race.buffer[i] ^= 0xA5;
  }
  return g_race.allocate(type, size, buffer);
}

EFI_STATUS EFIAPI RacingFreePool(void *buffer) {
  if (!g_race.freed) {
    g_race.freed = true;
    for (size_t i = g_race.table_offset; i < g_race.size; i++) g_race.buffer[i] ^= 0x5A;
  }
  return g_race.free(buffer);
}

// Pages for a message flush against a page of MMRAM that faults.
class NearMmram {
 public:
  explicit NearMmram(size_t size) : pages_((size + 4095) / 4096 + 1) {
    void *at = mmap(nullptr, (pages_ + 1) * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    VOK_FUZZ_CHECK(at != MAP_FAILED, "no pages for the message");
    base_ = static_cast<uint8_t *>(at);
    mprotect(Mmram(), 4096, PROT_NONE);
  }
  ~NearMmram() { munmap(base_, (pages_ + 1) * 4096); }
  uint8_t *Mmram() const { return base_ + pages_ * 4096; }

 private:
  size_t pages_;
  uint8_t *base_;
};

// The same bytes again, as a later sender's: Already Started after a collected
// table, Access Denied after any other answer, not answered when the first
// was not; nothing changes.
void SecondMessage(vok::sim::SimMmCore &core, vok::sim::SimPlatform &platform,
                   const CPU_STATE_RECORD *records, const std::vector<uint8_t> &input, size_t written,
                   uint8_t *buffer, std::optional<uint64_t> stated, bool answers, bool has_header,
                   EFI_STATUS first) {
  std::vector<CPU_STATE_RECORD> before(records, records + VOK_CPU_STATE_RECORD_COUNT);
  size_t blocks_before = platform.PoolBlocks().size();
  size_t installs = platform.SmmInstallCalls().size();
  if (written != 0) std::memcpy(buffer, input.data(), written);
  vok::sim::CommunicateResult again = core.Communicate(gVokSmbiosHandOffGuid, buffer, input.size(), stated);
  VOK_FUZZ_CHECK(again.handlers == 0 || again.call.returned, "the second message's handler did not return");
  if (has_header) {
    EFI_STATUS expected = first == EFI_SUCCESS ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
    VOK_FUZZ_CHECK(again.status == expected, "a second message answered %llx",
                   (unsigned long long)again.status);
  } else if (!answers) {
    VOK_FUZZ_CHECK(!again.answered, "a second message that fails the buffer checks was answered");
  }
  VOK_FUZZ_CHECK(platform.PoolBlocks().size() == blocks_before, "a second message allocated");
  VOK_FUZZ_CHECK(std::memcmp(before.data(), records, sizeof(CPU_STATE_RECORD) * before.size()) == 0,
                 "a second message changed the records");
  VOK_FUZZ_CHECK(platform.SmmInstallCalls().size() == installs, "a second message installed the protocol");
  VOK_FUZZ_CHECK(platform.Traps().empty(), "a trap: %s", platform.Traps().front().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t control = data[0];
  data++;
  size--;
  bool copied = (control & kControlCopied) != 0;
  std::optional<uint64_t> stated;
  if (control & kControlStatedLength) {
    if (size < 8) return 0;
    uint64_t length = 0;
    for (int i = 7; i >= 0; i--) length = length << 8 | data[i];
    if (copied) stated = length;
    data += 8;
    size -= 8;
  }
  std::vector<uint8_t> input(data, data + size);
  bool near_mmram = (control & kControlNearMmram) != 0;
  // An empty buffer has no byte to put into MMRAM.
  bool into_mmram = near_mmram && (control & kControlIntoMmram) != 0 && !input.empty();
  bool racing = (control & kControlRacing) != 0 && !copied;

  std::optional<NearMmram> pages;
  if (near_mmram) pages.emplace(input.size());
  vok::sim::SimPlatform platform;
  platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
  if (pages) {
    uint64_t mmram = reinterpret_cast<uintptr_t>(pages->Mmram());
    platform.smram_map.push_back({mmram, mmram, 4096, 0x1A});
  }
  vok::sim::StatusCodeProtocol status_code(platform);
  if (control & kControlDebug) platform.Cmos().bytes[0xC0] = 1;
  vok::sim::SimMmCore core(platform,
                           copied ? vok::sim::MessageDelivery::kCopied : vok::sim::MessageDelivery::kInPlace);
  std::string error;
  std::string form = "host";
  if (control & kControlImage) {
    std::vector<std::string> forms = vok::sim::AvailableDriverForms();
    if (std::find(forms.begin(), forms.end(), "image") != forms.end()) form = "image";
  }
  std::unique_ptr<vok::sim::DriverForm> driver = vok::sim::MakeDriverForm(form, "standalone", &error);
  VOK_FUZZ_CHECK(driver != nullptr, "no standalone driver: %s", error.c_str());
  vok::sim::CallResult load = core.Load(*driver);
  VOK_FUZZ_CHECK(load.returned && load.status == EFI_SUCCESS, "the load gave %s", load.stop.c_str());
  platform.ProtectSmbiosTables();
  bool locked = (control & kControlLocked) != 0;
  if (locked) core.SignalReadyToLock();

  size_t blocks = platform.PoolBlocks().size();
  // Exactly the message's bytes on the heap, outside MMRAM, or flush against
  // (or one byte into) the MMRAM page.
  std::unique_ptr<uint8_t[]> heap;
  uint8_t *buffer;
  if (pages) {
    buffer = pages->Mmram() - input.size() + (into_mmram ? 1 : 0);
    if (into_mmram && input.size() != 0) {
      // The byte in MMRAM cannot be written from here: the message is one
      // byte shorter in the sender's memory, and its size says one more.
      std::memcpy(buffer, input.data(), input.size() - 1);
    } else if (!input.empty()) {
      std::memcpy(buffer, input.data(), input.size());
    }
  } else {
    heap.reset(new uint8_t[input.size() == 0 ? 1 : input.size()]);
    buffer = heap.get();
    if (!input.empty()) std::memcpy(buffer, input.data(), input.size());
  }

  // The model's view: what the handler is handed (a copying core's copy of
  // the stated length, zero past the sender's bytes), whether the driver
  // answers in it, and whether the answer reaches the sender's buffer.
  uint64_t length = stated.value_or(input.size());
  bool delivered = true;
  bool answers;
  std::vector<uint8_t> seen = input;
  if (copied) {
    uint64_t total = vok::sim::SimMmCore::kCommunicateHeaderSize + length;
    delivered = total <= vok::sim::SimMmCore::kCopyCapacity && !into_mmram;
    answers = delivered && length <= kCoreMessageLimit && length >= sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
    if (answers) seen.resize(static_cast<size_t>(length), 0);
  } else {
    answers = !into_mmram && input.size() >= sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
  }
  bool has_header = answers && input.size() >= sizeof(VOK_SMBIOS_HAND_OFF_HEADER);

  size_t table_offset = 0, table_size = 0;
  bool measured = false;
  EFI_STATUS expected =
      answers ? Model(seen.data(), seen.size(), locked, &table_offset, &table_size, &measured) : 0;

  if (racing) {
    EFI_SMM_SYSTEM_TABLE2 *smst = platform.Smst();
    g_race = Race{};
    g_race.buffer = buffer;
    g_race.size = input.size() - (into_mmram && !input.empty() ? 1 : 0);
    g_race.table_offset = answers && expected == EFI_SUCCESS ? table_offset : g_race.size;
    g_race.allocate = smst->SmmAllocatePool;
    g_race.free = smst->SmmFreePool;
    smst->SmmAllocatePool = RacingAllocatePool;
    smst->SmmFreePool = RacingFreePool;
  }
  vok::sim::CommunicateResult result = core.Communicate(gVokSmbiosHandOffGuid, buffer, input.size(), stated);
  if (racing) {
    platform.Smst()->SmmAllocatePool = g_race.allocate;
    platform.Smst()->SmmFreePool = g_race.free;
  }
  VOK_FUZZ_CHECK(result.handlers == (delivered ? 1u : 0u), "%zu handlers ran", result.handlers);
  VOK_FUZZ_CHECK(!delivered || result.call.returned, "the handler did not return: %s",
                 result.call.stop.c_str());
  VOK_FUZZ_CHECK(platform.Traps().empty(), "a trap: %s", platform.Traps().front().c_str());

  if (has_header) {
    VOK_FUZZ_CHECK(result.status == expected, "answered %llx, the model says %llx",
                   (unsigned long long)result.status, (unsigned long long)expected);
  } else if (!answers) {
    VOK_FUZZ_CHECK(!result.answered, "a message that fails the buffer checks was answered");
  }
  // Only ReturnStatus may change (but for the racing sender's own writes),
  // as far as the sender's buffer holds it.
  size_t written = input.size() - (into_mmram && !input.empty() ? 1 : 0);
  if (!racing) {
    std::vector<uint8_t> sent(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(written));
    std::vector<uint8_t> now(buffer, buffer + written);
    constexpr size_t kStatus = OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus);
    if (answers && written > kStatus) {
      size_t bytes = std::min(sizeof(EFI_STATUS), written - kStatus);
      std::memcpy(now.data() + kStatus, sent.data() + kStatus, bytes);
    }
    VOK_FUZZ_CHECK(now == sent, "the handler wrote into the message beyond ReturnStatus");
  }

  const CPU_STATE_RECORD *records = *static_cast<CPU_STATE_RECORD **>(driver->Symbol("mCpuStateRecords"));
  bool installed = platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;
  if (answers && expected == EFI_SUCCESS) {
    VOK_FUZZ_CHECK(installed, "a collected hand-off without the protocol");
    SMBIOS_TABLE_VIEW view = {seen.data() + table_offset, table_size};
    CPU_STATE_RECORD found[VOK_CPU_STATE_RECORD_COUNT];
    const UINT8 *names[VOK_CPU_STATE_RECORD_COUNT];
    WalkSmbiosStructureTable(&view, measured, found, names, VOK_CPU_STATE_RECORD_COUNT);
    size_t name_blocks = 0;
    for (int i = 0; i < VOK_CPU_STATE_RECORD_COUNT; i++) {
      CPU_STATE_RECORD loaded = records[i];
      VOK_FUZZ_CHECK((loaded.FamilyName != nullptr) == (names[i] != nullptr), "record %d: a name or none", i);
      if (names[i] != nullptr) {
        CHAR8 name[VOK_CPU_FAMILY_NAME_MAX_LENGTH + 1];
        DecodeCpuFamilyName(names[i], name);
        VOK_FUZZ_CHECK(std::strcmp(loaded.FamilyName, name) == 0, "record %d: the name", i);
        name_blocks++;
      }
      loaded.FamilyName = nullptr;
      VOK_FUZZ_CHECK(std::memcmp(&loaded, &found[i], sizeof(loaded)) == 0, "record %d: not the walk's", i);
    }
    // The copy (none for an empty table), then the names; only the copy freed.
    size_t copy_blocks = table_size != 0 ? 1 : 0;
    VOK_FUZZ_CHECK(platform.PoolBlocks().size() == blocks + copy_blocks + name_blocks, "pool calls");
    VOK_FUZZ_CHECK(copy_blocks == 0 || platform.PoolBlocks()[blocks].freed, "the table's copy is kept");
  } else {
    VOK_FUZZ_CHECK(!installed, "the protocol without a collected hand-off");
    for (size_t i = blocks; i < platform.PoolBlocks().size(); i++) {
      VOK_FUZZ_CHECK(platform.PoolBlocks()[i].freed, "a refused hand-off kept an allocation");
    }
    for (int i = 0; i < VOK_CPU_STATE_RECORD_COUNT; i++) {
      VOK_FUZZ_CHECK(records[i].FixedValue == 0 && records[i].FamilyName == nullptr,
                     "a refused hand-off filled");
    }
  }

  // A second message of the same bytes is refused and changes nothing.
  SecondMessage(core, platform, records, input, written, buffer, stated, answers, has_header, expected);
  return 0;
}
