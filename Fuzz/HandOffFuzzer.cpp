// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Fuzz target: the Standalone MM driver's SMBIOS hand-off, as a hostile DXE
// sender would reach it.
//
// Input: one control byte, then the message (VOK_SMBIOS_HAND_OFF_HEADER, the
// entry point, the table). The host-linked standalone driver is loaded on the
// simulated MM core with the bundled sample published in the configuration
// table, which is then made to fault, so that a read of anything but the
// message is a crash. The message lies in a heap buffer of exactly its size
// (a read past it is a sanitizer finding). Control bit 0 makes the core copy
// messages into MMRAM (as the kit's current Standalone MM core does); bit 1
// signals ready-to-lock before the message; bit 2 enables debug messages.
//
// Properties: the answer is the one a model of the checks gives (kind,
// lengths, the entry point's table length against the message's); on
// EFI_SUCCESS the protocol is installed and the records are what the walk
// core gives for the table bytes the entry point names, each name copied,
// the table's copy freed; on any other answer (or none) nothing was
// collected, allocated or installed. A second hand-off of the same message
// is refused and changes nothing. Nothing traps.
#include <cstring>
#include <memory>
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
  *table_offset = sizeof(header) + entry_length;
  *table_size = named;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t control = data[0];
  std::vector<uint8_t> input(data + 1, data + size);

  vok::sim::SimPlatform platform;
  platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
  vok::sim::StatusCodeProtocol status_code(platform);
  if (control & kControlDebug) platform.Cmos().bytes[0xC0] = 1;
  vok::sim::SimMmCore core(platform, (control & kControlCopied) ? vok::sim::MessageDelivery::kCopied
                                                                : vok::sim::MessageDelivery::kInPlace);
  std::string error;
  std::unique_ptr<vok::sim::DriverForm> driver = vok::sim::MakeDriverForm("host", "standalone", &error);
  VOK_FUZZ_CHECK(driver != nullptr, "no standalone driver: %s", error.c_str());
  vok::sim::CallResult load = core.Load(*driver);
  VOK_FUZZ_CHECK(load.returned && load.status == EFI_SUCCESS, "the load gave %s", load.stop.c_str());
  platform.ProtectSmbiosTables();
  bool locked = (control & kControlLocked) != 0;
  if (locked) core.SignalReadyToLock();

  size_t blocks = platform.PoolBlocks().size();
  // Exactly the message's bytes on the heap, outside MMRAM.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[input.size() == 0 ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
  vok::sim::CommunicateResult result = core.Communicate(gVokSmbiosHandOffGuid, buffer.get(), input.size());
  VOK_FUZZ_CHECK(result.call.returned, "the handler did not return: %s", result.call.stop.c_str());
  VOK_FUZZ_CHECK(platform.Traps().empty(), "a trap: %s", platform.Traps().front().c_str());

  size_t table_offset = 0, table_size = 0;
  bool measured = false;
  // A copying core refuses a message larger than its buffer before any handler.
  bool delivered = !(control & kControlCopied) || input.size() <= vok::sim::SimMmCore::kCopyCapacity;
  bool has_header = delivered && input.size() >= sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
  EFI_STATUS expected =
      has_header ? Model(input.data(), input.size(), locked, &table_offset, &table_size, &measured) : 0;
  // Only ReturnStatus may change, and only when there is a header.
  if (has_header) {
    std::memcpy(buffer.get() + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus),
                input.data() + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus), sizeof(EFI_STATUS));
    VOK_FUZZ_CHECK(result.status == expected, "answered %llx, the model says %llx",
                   (unsigned long long)result.status, (unsigned long long)expected);
  }
  VOK_FUZZ_CHECK(input.empty() || std::memcmp(buffer.get(), input.data(), input.size()) == 0,
                 "the handler wrote into the message beyond ReturnStatus");

  const CPU_STATE_RECORD *records = *static_cast<CPU_STATE_RECORD **>(driver->Symbol("mCpuStateRecords"));
  bool installed = platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;
  if (has_header && expected == EFI_SUCCESS) {
    VOK_FUZZ_CHECK(installed, "a collected hand-off without the protocol");
    SMBIOS_TABLE_VIEW view = {input.data() + table_offset, table_size};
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
    return 0;
  }

  // A second hand-off of the same message is refused and changes nothing.
  std::vector<CPU_STATE_RECORD> before(records, records + VOK_CPU_STATE_RECORD_COUNT);
  size_t blocks_before = platform.PoolBlocks().size();
  std::memcpy(buffer.get(), input.data(), input.size());
  vok::sim::CommunicateResult again = core.Communicate(gVokSmbiosHandOffGuid, buffer.get(), input.size());
  VOK_FUZZ_CHECK(again.status == EFI_ALREADY_STARTED, "a second hand-off answered %llx",
                 (unsigned long long)again.status);
  VOK_FUZZ_CHECK(platform.PoolBlocks().size() == blocks_before, "a second hand-off allocated");
  VOK_FUZZ_CHECK(std::memcmp(before.data(), records, sizeof(CPU_STATE_RECORD) * before.size()) == 0,
                 "a second hand-off changed the records");
  VOK_FUZZ_CHECK(platform.SmmInstallCalls().size() == 1, "the protocol installed twice");
  return 0;
}
