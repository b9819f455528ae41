// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Fuzz target: the command-line tool's SMBIOS input reader, over bytes.
//
// Input: one control byte, then the file bytes. Control bit 0 picks the form:
// 0, a dump file (entry point at offset 0, the table where its address
// points); 1, a sysfs-style folder, whose entry-point file is the next
// `control >> 1` bytes and whose table file is the rest.
//
// Checked for every input: the reader gives either an input or one line of
// error that names the file; an input's kind is its anchor's, its table bytes
// are the file's own and no more than the entry point gives, within the bytes
// the platform places. An input with a table of at most kMaxLoadedTable bytes
// is then placed as smm-run places it and loaded: start-up must succeed.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Host/DriverForms/HostLinkedDriver.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosInput.h"

namespace {

// Larger tables are read and checked, but not loaded: a load walks every byte
// the entry point allows, and a 16 MiB walk per input would starve the search.
constexpr uint32_t kMaxLoadedTable = 256u << 10;

bool OneLineNaming(const std::string &text, std::string_view name) {
  return text.rfind(std::string(name) + ": ", 0) == 0 && text.find('\n') == std::string::npos;
}

bool Starts(std::span<const uint8_t> bytes, const char *anchor) {
  size_t length = std::strlen(anchor);
  return bytes.size() >= length && std::memcmp(bytes.data(), anchor, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);

  vok::sim::SmbiosReadResult result;
  std::span<const uint8_t> entry_point = rest;
  std::span<const uint8_t> table_file;
  const bool folder = (control & 1) != 0;
  if (folder) {
    size_t split = std::min<size_t>(control >> 1, rest.size());
    entry_point = rest.first(split);
    table_file = rest.subspan(split);
    result = vok::sim::ParseSmbiosEntryPointAndTable(entry_point, "smbios_entry_point", table_file, "DMI");
  } else {
    result = vok::sim::ParseSmbiosDump(rest, "dump");
  }

  if (!result.input) {
    VOK_FUZZ_CHECK(!result.error.empty(), "neither an input nor an error");
    VOK_FUZZ_CHECK(OneLineNaming(result.error, "dump") || OneLineNaming(result.error, "smbios_entry_point") ||
                       OneLineNaming(result.error, "DMI"),
                   "the error is not one line naming the file: %s", result.error.c_str());
    return 0;
  }
  VOK_FUZZ_CHECK(result.error.empty(), "an input with an error: %s", result.error.c_str());
  const vok::sim::SmbiosInput &input = *result.input;
  for (const auto &line : input.warnings) {
    VOK_FUZZ_CHECK(line.find('\n') == std::string::npos, "a warning of more than one line");
  }
  const bool smbios3 = Starts(entry_point, "_SM3_");
  VOK_FUZZ_CHECK(smbios3 || Starts(entry_point, "_SM_"), "an input from an entry point without an anchor");
  VOK_FUZZ_CHECK(
      input.kind == (smbios3 ? vok::sim::EntryPointKind::kSmbios3 : vok::sim::EntryPointKind::kSmbios2),
      "the kind is not the anchor's");
  VOK_FUZZ_CHECK(input.table_length <= vok::sim::kMaxTableBytes, "a table of %u bytes", input.table_length);
  VOK_FUZZ_CHECK(input.table.size() <= input.table_length, "%zu table bytes, more than the entry point's %u",
                 input.table.size(), input.table_length);
  if (!smbios3) {
    VOK_FUZZ_CHECK(input.table.size() == input.table_length, "a 2.x table cut short");
  }

  // The table bytes are the file's own, from where the table starts.
  std::span<const uint8_t> source = table_file;
  if (!folder) {
    uint64_t address;
    std::memcpy(&address, rest.data() + (smbios3 ? 0x10 : 0x18), smbios3 ? 8 : 4);
    if (!smbios3) address &= 0xFFFFFFFFu;
    VOK_FUZZ_CHECK(address <= rest.size(), "the table starts past the file");
    source = rest.subspan(static_cast<size_t>(address));
  }
  VOK_FUZZ_CHECK(input.table.size() <= source.size() &&
                     std::equal(input.table.begin(), input.table.end(), source.begin()),
                 "the table bytes are not the file's");

  if (input.table_length > kMaxLoadedTable) return 0;
  vok::sim::SimPlatform platform;
  VOK_FUZZ_CHECK(vok::sim::PlaceSmbiosInput(platform, input, true, true), "the input was not placed");
  vok::sim::HostLinkedDriver driver;
  vok::sim::CallResult load = platform.Load(driver);
  VOK_FUZZ_CHECK(load.returned && load.status == EFI_SUCCESS && platform.Traps().empty(),
                 "the load of a read input failed: %s %s", load.stop.c_str(),
                 vok::sim::StatusName(load.status).c_str());
  return 0;
}
