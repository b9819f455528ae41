// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "SmbiosInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Host/SimPlatform/SimPlatform.h"

namespace vok::sim {
namespace {

// Loads an SMBIOS entry point and structure table from a dump file or a folder, checks them and
// puts them on the simulated platform. ReadSmbiosPath chooses the form and reads the bytes,
// ParseEntryPoint interprets the entry point, and TakeTable cuts the table out of the bytes at
// hand. A fault that leaves no usable table sets the result's error and no input; milder
// mismatches are gathered in Warnings and travel with the input. PlaceSmbiosInput is a separate
// last step for a result that has an input.
constexpr size_t kSmbios3EntryPointSize = 0x18;
// SMBIOS 2.1 firmware often gives 0x1E for the 0x1F-byte structure; every
// field that is read here lies below 0x1E.
constexpr size_t kSmbios2EntryPointMinimum = 0x1E;
// The full size, used in messages and as the bound for checks; the minimum above decides what is
// accepted.
constexpr size_t kSmbios2EntryPointSize = 0x1F;

// Cuts the result at 511 characters. Callers therefore join file names and prefixes outside it, as
// std::string, so that a long path is not shortened.
std::string Format(const char *format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// "1 byte", "2 bytes".
std::string ByteCount(size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Low byte first. The caller must make sure that both bytes exist, since the span index is not
// checked.
uint16_t Read16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// The upper half is widened to unsigned before the shift, so a set top bit does not reach a sign
// bit: 00 00 00 80 reads as 0x80000000.
uint32_t Read32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(Read16(bytes, offset)) | static_cast<uint32_t>(Read16(bytes, offset + 2))
                                                            << 16;
}

uint64_t Read64(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint64_t>(Read32(bytes, offset)) | static_cast<uint64_t>(Read32(bytes, offset + 4))
                                                            << 32;
}

// Adds modulo 256; a range with a correct checksum byte gives 0.
uint8_t Sum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
  return sum;
}

// The anchor as text, with bytes that are not printable escaped.
std::string Printable(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    // Quotes and backslashes are escaped too, because callers put the text between quotes in their
    // messages. A zero byte becomes \x00.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      text += Format("\\x%02X", byte);
    }
  }
  return text;
}

bool StartsWith(std::span<const uint8_t> bytes, std::string_view anchor) {
  // The size is compared first, so input shorter than the anchor is a plain mismatch and is not
  // read past its end.
  return bytes.size() >= anchor.size() && std::memcmp(bytes.data(), anchor.data(), anchor.size()) == 0;
}

// Whether the bytes hold a whole End-of-Table structure, walking the
// structures from the start; a structure that cannot be walked (a Length
// below 4, a string set that has not ended) ends the search.
bool HoldsEndOfTable(std::span<const uint8_t> table) {
  // Offset of the current structure. It never passes the end of the table, so the subtractions
  // from table.size() cannot wrap.
  size_t p = 0;
  while (table.size() - p >= 4) {
    uint8_t type = table[p];
    size_t length = table[p + 1];
    if (length < 4 || length > table.size() - p) return false;
    // The string set starts right after the formatted area and ends at the first pair of zero
    // bytes. For 7F 04 00 7F 00 00, q starts at 4 and finds the pair at once.
    size_t q = p + length;
    while (q + 1 < table.size() && !(table[q] == 0 && table[q + 1] == 0)) q++;
    // Tested before the type, so an End-of-Table structure without its two closing NULs does not
    // count as whole.
    if (q + 1 >= table.size()) return false;
    if (type == 127) return true;
    // Skips the two NULs; q + 1 is within the table here, so p is at most its size.
    p = q + 2;
  }
  return false;
}

// What the entry point says, before the table is looked at.
struct EntryPoint {
  EntryPointKind kind;
  uint8_t major;
  uint8_t minor;
  // The length that the entry point states for itself, not the number of bytes found.
  size_t length;
  // An offset in the file for a dump; not used when the table comes from a file of its own.
  uint64_t table_address;
  uint32_t table_length;                                   // TableMaximumSize or TableLength
  std::optional<uint16_t> structure_count = std::nullopt;  // 2.x only

  const char *EntryPointName() const { return kind == EntryPointKind::kSmbios3 ? "3.0" : "2.x"; }
};

// Checks an entry point that starts at the first byte of `bytes`, whose size
// bounds it. On failure, sets *error.
struct Warnings {
  std::vector<std::string> texts;
  std::vector<std::string> codes;
  std::vector<std::vector<SmbiosInput::Fact>> facts;
  // Appends to all three lists together, so that the same index in each belongs to one warning.
  // The fact is wrapped in a list of one.
  void Add(const char *code, std::string text, SmbiosInput::Fact fact) {
    codes.push_back(code);
    texts.push_back(std::move(text));
    facts.push_back({std::move(fact)});
  }
};

// Returns nullopt with *error set when the anchor or a length makes the entry point unusable.
// Wrong checksums and a wrong intermediate anchor only add to *warnings.
std::optional<EntryPoint> ParseEntryPoint(std::span<const uint8_t> bytes, std::string_view name,
                                          Warnings *warnings, std::string *error) {
  std::string prefix = std::string(name) + ": ";
  // The two anchors cannot be confused: the fourth character is '3' in one and '_' in the other.
  bool smbios3 = StartsWith(bytes, "_SM3_");
  if (!smbios3 && !StartsWith(bytes, "_SM_")) {
    // Reached only when neither known anchor matches. Fewer than 4 bytes are called too short;
    // otherwise at most 5 bytes are quoted, and the min keeps a 4-byte input from being read
    // beyond its end.
    if (StartsWith(bytes, "_DMI_")) {
      // The entry point of the legacy DMI era, before SMBIOS 2.1: the driver
      // looks only for the 2.x and 3.0 entry points' tables.
      *error =
          prefix +
          "a legacy DMI entry point (\"_DMI_\", no \"_SM_\" or \"_SM3_\" anchor), from before SMBIOS 2.1: "
          "the driver finds no SMBIOS table on such a machine, since it takes the table from an SMBIOS "
          "entry point only";
    } else if (bytes.size() < 4) {
      *error = prefix + ByteCount(bytes.size()) + (bytes.size() == 1 ? " is" : " are") +
               " too short for an SMBIOS entry point";
    } else {
      *error = prefix + "unknown anchor \"" + Printable(bytes.first(std::min<size_t>(bytes.size(), 5))) +
               "\" (an SMBIOS entry point starts with \"_SM3_\" or \"_SM_\")";
    }
    return std::nullopt;
  }
  const char *kind = smbios3 ? "3.0" : "2.x";
  // For 3.0 both values are 24. For 2.x, 30 bytes are accepted although messages name the full 31.
  size_t minimum = smbios3 ? kSmbios3EntryPointSize : kSmbios2EntryPointMinimum;
  size_t nominal = smbios3 ? kSmbios3EntryPointSize : kSmbios2EntryPointSize;
  if (bytes.size() < minimum) {
    *error = prefix + ByteCount(bytes.size()) + (bytes.size() == 1 ? " is" : " are") +
             Format(" too short for an SMBIOS %s entry point (%zu bytes)", kind, nominal);
    return std::nullopt;
  }
  // The two kinds keep the same facts at different offsets. The size check above covers every
  // read: the last byte used is 0x17 for 3.0 and, with the structure count further down, 0x1D for
  // 2.x.
  EntryPoint ep = smbios3 ? EntryPoint{EntryPointKind::kSmbios3, bytes[7],           bytes[8], bytes[6],
                                       Read64(bytes, 0x10),      Read32(bytes, 0x0C)}
                          : EntryPoint{EntryPointKind::kSmbios2, bytes[6],           bytes[7], bytes[5],
                                       Read32(bytes, 0x18),      Read16(bytes, 0x16)};
  // Keeps the stated length between the minimum and the bytes present, so the checksum below can
  // take that many bytes. For 2.x, 0x1E passes and 0x1D does not.
  if (ep.length < minimum || ep.length > bytes.size()) {
    *error = prefix + Format(
                          "entry-point length 0x%02zX does not fit (an SMBIOS %s entry point takes 0x%02zX "
                          "bytes, %zu %s there)",
                          ep.length, kind, nominal, bytes.size(), bytes.size() == 1 ? "is" : "are");
    return std::nullopt;
  }
  // Sums the length the entry point states, not the nominal size.
  if (uint8_t sum = Sum(bytes.first(ep.length)); sum != 0) {
    warnings->Add("entry-point-checksum",
                  prefix + Format("entry-point checksum does not match (the bytes sum to 0x%02X, not 0); "
                                  "the driver does not check it",
                                  sum),
                  {"sum", sum, ""});
  }
  // The 3.0 form has no intermediate part and no structure count, so structure_count stays empty.
  if (smbios3) {
    return ep;
  }
  ep.structure_count = Read16(bytes, 0x1C);
  // The intermediate entry point at 0x10 is 15 bytes, whatever the outer length says.
  if (!StartsWith(bytes.subspan(0x10), "_DMI_")) {
    // The text shows the five bytes escaped, while the fact keeps them raw.
    warnings->Add(
        "intermediate-anchor",
        prefix + "intermediate anchor is \"" + Printable(bytes.subspan(0x10, 5)) +
            "\", not \"_DMI_\"; the driver does not check it",
        {"anchor", std::nullopt, std::string(reinterpret_cast<const char *>(bytes.data()) + 0x10, 5)});
  } else if (uint8_t sum = Sum(bytes.subspan(0x10, std::min(bytes.size(), kSmbios2EntryPointSize) - 0x10));
             sum != 0) {
    // Sums up to 15 bytes from 0x10. When only 30 bytes exist in all, the min reduces that to 14,
    // so the sum does not run past the end. It is looked at only if the anchor matched.
    warnings->Add("intermediate-checksum",
                  prefix + Format("intermediate checksum does not match (the bytes sum to 0x%02X, not 0); "
                                  "the driver does not check it",
                                  sum),
                  {"sum", sum, ""});
  }
  return ep;
}

// Takes the table bytes that `available` holds for the entry point.
SmbiosReadResult TakeTable(const EntryPoint &ep, Warnings warnings, std::span<const uint8_t> available,
                           std::string_view source, std::string_view table_name, std::string_view where) {
  // available starts at the first table byte and may be longer or shorter than the entry point
  // says. Its relation to table_length decides between a cut table, an error and, for 3.0, a
  // partial table with a note.
  SmbiosReadResult result;
  std::string prefix = std::string(table_name) + ": ";
  SmbiosInput input;
  input.source = source;
  input.kind = ep.kind;
  input.major_version = ep.major;
  input.minor_version = ep.minor;
  input.table_length = ep.table_length;
  input.structure_count = ep.structure_count;
  input.warnings = std::move(warnings.texts);
  input.warning_codes = std::move(warnings.codes);
  input.warning_facts = std::move(warnings.facts);

  // Applies to the stated size, so a 3.0 maximum above the limit is refused even if the real table
  // is small.
  if (ep.table_length > kMaxTableBytes) {
    result.error = prefix + Format(
                                "the entry point's table maximum size %u is more than the %zu bytes that the "
                                "simulated platform places",
                                ep.table_length, kMaxTableBytes);
    return result;
  }
  // Takes exactly the stated number of bytes and drops the rest: of 0x800 bytes available for a
  // length of 0x600, the first 0x600 are kept. A length of 0 gives an empty table.
  if (available.size() >= ep.table_length) {
    auto table = available.first(ep.table_length);
    input.table.assign(table.begin(), table.end());
    result.input = std::move(input);
    return result;
  }
  // A 2.x entry point states the exact length, so fewer bytes mean a truncated table.
  if (ep.kind == EntryPointKind::kSmbios2) {
    result.error = prefix + Format("the entry point gives a table of %s%s, but only %zu of them %s there",
                                   ByteCount(ep.table_length).c_str(), std::string(where).c_str(),
                                   available.size(), available.size() == 1 ? "is" : "are");
    return result;
  }
  // A 3.0 entry point gives only an upper bound, and dumps hold the table up
  // to its End-of-Table structure: that is a whole table.
  if (!HoldsEndOfTable(available)) {
    result.error = prefix + Format(
                                "the entry point allows a table of up to %s%s; the %s there %s "
                                "before an End-of-Table structure",
                                ByteCount(ep.table_length).c_str(), std::string(where).c_str(),
                                ByteCount(available.size()).c_str(), available.size() == 1 ? "ends" : "end");
    return result;
  }
  // Keeps all available bytes, while input.table_length stays at the stated maximum. With 1500
  // bytes for a maximum of 4096, the table has 1500 bytes and table_length is 4096.
  input.table.assign(available.begin(), available.end());
  input.notes.push_back(prefix +
                        Format("holds %zu of the %u table bytes that the entry point allows, up to the "
                               "End-of-Table structure; the rest is placed as zeros",
                               available.size(), ep.table_length));
  result.input = std::move(input);
  return result;
}

}  // namespace

SmbiosReadResult ParseSmbiosDump(std::span<const uint8_t> file, std::string_view name) {
  SmbiosReadResult result;
  Warnings warnings;
  // The whole file is passed, so the length check inside is bounded by the file and not by where
  // the table begins. The next check deals with a length that reaches into the table.
  std::optional<EntryPoint> ep = ParseEntryPoint(file, name, &warnings, &result.error);
  if (!ep) return result;
  // A dump's table address is the table's offset in the file. An entry-point
  // length larger than any entry point of its kind that runs into a table
  // placed right after a whole entry point is the length's fault.
  size_t nominal = ep->kind == EntryPointKind::kSmbios3 ? kSmbios3EntryPointSize : kSmbios2EntryPointSize;
  // Take a 3.0 dump with length 0x30 and its table at 0x20: 0x30 is above the nominal 0x18, and
  // 0x20 lies between the two, so the length is blamed. Without this test the next one would blame
  // the table address.
  if (ep->length > nominal && ep->table_address >= nominal && ep->table_address < ep->length) {
    result.error =
        std::string(name) + ": " +
        Format(
            "entry-point length 0x%02zX is more than an SMBIOS %s entry point takes (0x%02zX bytes) "
            "and runs into the table at offset 0x%llX",
            ep->length, ep->EntryPointName(), nominal, static_cast<unsigned long long>(ep->table_address));
    return result;
  }
  // An address equal to the file size passes and leaves an empty span, which TakeTable then
  // judges.
  if (ep->table_address < ep->length || ep->table_address > file.size()) {
    result.error = std::string(name) + ": " +
                   Format(
                       "table address 0x%llX is not an offset in the file after the entry point (the file "
                       "holds %s)",
                       static_cast<unsigned long long>(ep->table_address), ByteCount(file.size()).c_str());
    // The file holds an entry point and nothing else, so the message adds how such a file is meant
    // to be read.
    if (file.size() == ep->length) {
      // An entry point alone, as sysfs holds it next to the table.
      result.error += "; a lone entry point is read from its folder, next to the DMI table file";
    }
    return result;
  }
  // The address is known to be at most file.size(), so the conversion loses nothing.
  size_t offset = static_cast<size_t>(ep->table_address);
  return TakeTable(*ep, std::move(warnings), file.subspan(offset), name, name,
                   Format(" at offset 0x%zX", offset));
}

SmbiosReadResult ParseSmbiosEntryPointAndTable(std::span<const uint8_t> entry_point,
                                               std::string_view entry_name, std::span<const uint8_t> table,
                                               std::string_view table_name) {
  SmbiosReadResult result;
  Warnings warnings;
  std::optional<EntryPoint> ep = ParseEntryPoint(entry_point, entry_name, &warnings, &result.error);
  if (!ep) return result;
  // The table file begins with the first structure, so the entry point's table address plays no
  // part and there is no offset to mention in messages.
  return TakeTable(*ep, std::move(warnings), table, entry_name, table_name, "");
}

// Gives either the whole content or an error, never a partial content. A file of exactly limit
// bytes is accepted.
FileBytes ReadFileBytes(const std::string &path, size_t limit) {
  FileBytes result;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = path + ": cannot open: " + std::strerror(errno);
    return result;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  // Reads until read returns 0, since one call may deliver less than was asked for.
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      // A signal interrupted the call before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      // The message is built before close, which could change errno.
      result.error = path + ": cannot read: " + std::strerror(errno);
      close(fd);
      return result;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    // Checked after each chunk, so an endless source is stopped at most one chunk beyond the
    // limit.
    if (bytes.size() > limit) {
      result.error = path + Format(": more than %zu bytes, too large for an SMBIOS table", limit);
      close(fd);
      return result;
    }
  }
  close(fd);
  result.bytes = std::move(bytes);
  return result;
}

SmbiosReadResult ReadSmbiosPath(const std::string &path) {
  SmbiosReadResult result;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    result.error = path + ": cannot read: " + std::strerror(errno);
    return result;
  }
  // A folder is expected to hold the files smbios_entry_point and DMI, as sysfs lays them out; any
  // other path is read as a single dump.
  if (S_ISDIR(info.st_mode)) {
    // Trailing slashes are removed so that names in messages look regular: "/a/b//" becomes
    // "/a/b". The root folder keeps its single slash.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string entry_name = folder + "/smbios_entry_point";
    std::string table_name = folder + "/DMI";
    // The stated entry-point length is one byte, at most 255, so 4096 bytes is ample.
    FileBytes entry = ReadFileBytes(entry_name, 4096);
    if (!entry.error.empty()) {
      result.error = entry.error;
      return result;
    }
    FileBytes table = ReadFileBytes(table_name, kMaxInputFileBytes);
    if (!table.error.empty()) {
      result.error = table.error;
      return result;
    }
    result = ParseSmbiosEntryPointAndTable(entry.bytes, entry_name, table.bytes, table_name);
    // The parser named the entry-point file as the source; the path the caller gave replaces it.
    if (result.input) result.input->source = path;
    return result;
  }
  FileBytes file = ReadFileBytes(path, kMaxInputFileBytes);
  if (!file.error.empty()) {
    result.error = file.error;
    return result;
  }
  return ParseSmbiosDump(file.bytes, path);
}

// Returns false, with nothing placed, when the flag for the input's own kind is off. The input is
// not converted to the other kind.
bool PlaceSmbiosInput(SimPlatform &platform, const SmbiosInput &input, bool with_smbios3, bool with_smbios2) {
  // An entry point may give a table of 0 bytes; the platform copies from the
  // vector's storage, so it gets one that has some.
  const std::vector<uint8_t> kNoBytes = {0};
  // Binds a reference without copying the table. For an empty table only the storage changes: the
  // length passed on is still input.table_length.
  const std::vector<uint8_t> &table = input.table.empty() ? kNoBytes : input.table;
  if (input.kind == EntryPointKind::kSmbios3) {
    if (!with_smbios3) return false;
    platform.PlaceSmbios3(table, input.table_length);
    return true;
  }
  if (!with_smbios2) return false;
  // A parsed 2.x length comes from a 16-bit field, so it fits. An input filled in by hand must
  // respect that range.
  platform.PlaceSmbios2(table, static_cast<uint16_t>(input.table_length));
  return true;
}

}  // namespace vok::sim
