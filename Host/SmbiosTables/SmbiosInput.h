// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Reading an SMBIOS table that a machine published: a `dmidecode --dump-bin`
// file (the entry point at offset 0, the structure table at the offset that
// the entry point's table address gives) or a folder laid out like
// /sys/firmware/dmi/tables (the entry point in `smbios_entry_point`, the
// table in `DMI`).
//
// The files are untrusted input. Every function here checks what it reads
// against the bytes it holds, never exits or prints, and hands back either a
// table ready to be placed on the simulated platform or one line that names
// the file and says what is wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vok::sim {

class SimPlatform;

enum class EntryPointKind { kSmbios3, kSmbios2 };

struct SmbiosInput {
  std::string source;  // the file or folder it came from, as named
  EntryPointKind kind = EntryPointKind::kSmbios3;
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  // The table bytes that the input holds, at most table_length of them.
  std::vector<uint8_t> table;
  // What the entry point gives: TableMaximumSize (3.0) or TableLength (2.x).
  // The platform places this many bytes; for a 3.0 table whose input holds
  // fewer (but its End-of-Table structure), the rest is zero.
  uint32_t table_length = 0;
  // A 2.x entry point's Number of SMBIOS Structures (offset 0x1C); the
  // driver does not read it, it walks TableLength.
  std::optional<uint16_t> structure_count;
  // Findings that do not stop a run: checksum mismatches (the driver does not
  // check them) and notes on how the table was placed.
  std::vector<std::string> warnings;
  // The kind of each warning, in the same order: "entry-point-checksum",
  // "intermediate-anchor" or "intermediate-checksum".
  std::vector<std::string> warning_codes;
  // The facts of each warning, in the same order, for a program to read: the
  // sum of a checksum, the anchor that was found.
  struct Fact {
    std::string key;
    std::optional<uint64_t> number;  // a number, or else the text
    std::string text;
  };
  std::vector<std::vector<Fact>> warning_facts;
  std::vector<std::string> notes;

  std::string EntryPointName() const { return kind == EntryPointKind::kSmbios3 ? "3.0" : "2.x"; }
};

// Either an input or the reason why there is none.
struct SmbiosReadResult {
  std::optional<SmbiosInput> input;
  std::string error;  // "NAME: what is wrong", one line; empty on success

  explicit operator bool() const { return input.has_value(); }
};

// The most table bytes the simulated platform places, and the largest file
// read as a table or dump.
inline constexpr size_t kMaxTableBytes = 16u << 20;
inline constexpr size_t kMaxInputFileBytes = kMaxTableBytes + 4096;

// A dump file's bytes; `name` is used in messages.
SmbiosReadResult ParseSmbiosDump(std::span<const uint8_t> file, std::string_view name);

// An entry point and a table held apart, as the sysfs folder holds them; the
// entry point's table address is a physical address and is not used.
SmbiosReadResult ParseSmbiosEntryPointAndTable(std::span<const uint8_t> entry_point,
                                               std::string_view entry_name, std::span<const uint8_t> table,
                                               std::string_view table_name);

// A path: a dump file, or a folder with `smbios_entry_point` and `DMI`.
SmbiosReadResult ReadSmbiosPath(const std::string &path);

// Reads at most `limit` bytes of a file; an error names the path.
struct FileBytes {
  std::vector<uint8_t> bytes;
  std::string error;
};
FileBytes ReadFileBytes(const std::string &path, size_t limit);

// Places the table on the platform under its own kind of entry point, unless
// that kind is left out. Returns false when nothing was placed.
bool PlaceSmbiosInput(SimPlatform &platform, const SmbiosInput &input, bool with_smbios3, bool with_smbios2);

}  // namespace vok::sim
