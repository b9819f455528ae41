// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "FirmwareVolume.h"

#include <lzma.h>

#include <cstdio>
#include <cstring>

namespace vok::fv {
namespace {

constexpr size_t kVolumeHeaderFixed = 56;  // up to the block map
constexpr size_t kFileHeader = 24;
// A large file has the 24-byte header followed by a 64-bit size, hence 32 bytes.
constexpr size_t kFileHeader2 = 32;
constexpr uint8_t kFileAttributeLarge = 0x01;
constexpr uint8_t kFixedFileChecksum = 0xAA;
// Header under construction, header valid, data valid.
constexpr uint8_t kFileStateValid = 0x07;
// One property byte, four bytes of dictionary size and eight bytes of uncompressed size: 1 + 4 + 8
// = 13.
constexpr size_t kLzmaHeader = 13;

// The readers assemble little-endian values byte by byte, so neither host byte order nor alignment
// matters. They do no bounds check; the caller must have made sure that the bytes exist.
uint16_t Read16(ByteView b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t Read24(ByteView b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
}
uint32_t Read32(ByteView b, size_t at) {
  return Read16(b, at) | (static_cast<uint32_t>(Read16(b, at + 2)) << 16);
}
uint64_t Read64(ByteView b, size_t at) {
  return Read32(b, at) | (static_cast<uint64_t>(Read32(b, at + 4)) << 32);
}

// Counterparts of the readers: little-endian, unaligned, and the caller provides the room.
void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
void Put32(uint8_t *p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(uint8_t *p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Rounds up by clearing the low bits, which works only for a power of two. With alignment 8, 0x95
// becomes 0x9C and then 0x98; an aligned value stays as it is.
size_t Align(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

Guid GuidAt(ByteView b, size_t at) {
  Guid g;
  std::memcpy(g.bytes.data(), b.data() + at, 16);
  return g;
}

// Returns false so that functions returning bool can end with it in one statement. A null error
// pointer just drops the message.
bool Fail(std::string *error, const std::string &message) {
  if (error != nullptr) *error = message;
  return false;
}

// Sum modulo 256; a header whose checksum byte is right sums to 0.
uint8_t Sum8(ByteView b) {
  uint8_t sum = 0;
  for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
  return sum;
}

// Masks to the low four bits, so a caller may pass a whole byte to get its lower digit.
char Hex(int v) {
  return "0123456789ABCDEF"[v & 0xF];
}

std::string HexValue(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  uint8_t raw[16];
  size_t n = 0;
  // Two digits make one byte. The dashes sit at 8, 13, 18 and 23, where a pair would otherwise
  // begin, so the index steps over them: 6, 8 to 9, 11, 13 to 14, and so on, up to 34.
  for (size_t i = 0; i < text.size(); i += 2) {
    if (text[i] == '-') i++;
    int value = 0;
    for (size_t k = 0; k < 2; k++) {
      char c = text[i + k];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    raw[n++] = static_cast<uint8_t>(value);
  }
  // The text is big-endian in its first three groups; the layout is not.
  Guid g;
  // Maps stored position to text position: text starting 00112233 is stored as 33 22 11 00. The
  // two 16-bit groups are swapped likewise and the last eight bytes keep their order.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; i++) g.bytes[i] = raw[order[i]];
  return g;
}

std::string Guid::ToString() const {
  // The same table serves both directions because it only swaps pairs within a group, which makes
  // it its own inverse.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  for (int i = 0; i < 16; i++) {
    // Byte counts before each dash: 4, then 2, 2 and 2, leaving 6 for the last group.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += Hex(bytes[order[i]] >> 4);
    text += Hex(bytes[order[i]]);
  }
  return text;
}

// Checks the volume header first, then walks the files from the first one to the free space. One
// bad file header rejects the whole volume, since the position of the next file depends on its
// size. Deleted files are listed too; callers that care must look at the state.
std::optional<VolumeInfo> ParseVolume(ByteView volume, std::string *error) {
  // 56 fixed bytes plus one 8-byte block map entry, the least a header can hold; the fixed-offset
  // reads below rely on this.
  if (volume.size() < kVolumeHeaderFixed + 8) {
    Fail(error, "volume: shorter than its header");
    return std::nullopt;
  }
  if (std::memcmp(volume.data() + 40, "_FVH", 4) != 0) {
    Fail(error, "volume: no _FVH signature");
    return std::nullopt;
  }
  VolumeInfo info;
  info.file_system = GuidAt(volume, 16);
  info.length = Read64(volume, 32);
  info.attributes = Read32(volume, 44);
  info.header_length = Read16(volume, 48);
  uint16_t ext_offset = Read16(volume, 52);
  // The buffer may be longer than the volume, but not shorter. The header length must also fit,
  // because the checksum loop below reads that many bytes.
  if (info.length > volume.size() || info.length < info.header_length ||
      info.header_length < kVolumeHeaderFixed + 8) {
    Fail(error, "volume: length " + HexValue(info.length) + " or header length does not fit");
    return std::nullopt;
  }
  // The 16-bit words of the header, checksum field included, must add up to 0 modulo 0x10000.
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < info.header_length; i += 2) sum = static_cast<uint16_t>(sum + Read16(volume, i));
  if (sum != 0) {
    Fail(error, "volume: header checksum is wrong");
    return std::nullopt;
  }
  if (!(info.file_system == *Guid::Parse(kFfs2Guid)) && !(info.file_system == *Guid::Parse(kFfs3Guid))) {
    Fail(error, "volume: not an FFS2/FFS3 file system (" + info.file_system.ToString() + ")");
    return std::nullopt;
  }
  // From here on, bounds are those of the stated volume length, so trailing bytes of the buffer
  // are not taken for files.
  ByteView fv = volume.first(info.length);
  size_t p = info.header_length;
  // Zero means that there is no extended header. Otherwise files begin after it rather than after
  // the block map; its fixed part is 20 bytes, a 16-byte GUID and the 32-bit size read below.
  if (ext_offset != 0) {
    if (ext_offset + 20 > fv.size()) {
      Fail(error, "volume: extended header out of bounds");
      return std::nullopt;
    }
    uint32_t ext_size = Read32(fv, ext_offset + 16);
    if (ext_size > fv.size() - ext_offset) {
      Fail(error, "volume: extended header size out of bounds");
      return std::nullopt;
    }
    p = ext_offset + ext_size;
  }
  // Files start at multiples of 8 counted from the start of the volume, not from the end of the
  // header.
  p = Align(p, 8);
  info.files_offset = p;
  const uint8_t erased = info.ErasePolarity() ? 0xFF : 0x00;
  while (true) {
    // Too little is left for another header. Aligning the previous end can carry p past the
    // volume, so the free offset is capped at its length.
    if (p + kFileHeader > fv.size()) {
      info.free_offset = std::min(p, fv.size());
      break;
    }
    // A header made up wholly of erased bytes marks the start of the free space. The erased value
    // follows the polarity, 0xFF or 0x00.
    bool header_erased = true;
    for (size_t i = 0; i < kFileHeader; i++) header_erased = header_erased && fv[p + i] == erased;
    if (header_erased) {
      info.free_offset = p;
      break;
    }
    FileInfo file;
    file.name = GuidAt(fv, p);
    file.type = fv[p + 18];
    file.attributes = fv[p + 19];
    file.state = fv[p + 23];
    file.offset = p;
    file.header_size = kFileHeader;
    file.size = Read24(fv, p + 20);
    // A large file keeps its size in the 64-bit field after the normal header, and the 24-bit
    // field read above is ignored.
    if ((file.attributes & kFileAttributeLarge) != 0) {
      if (p + kFileHeader2 > fv.size()) {
        Fail(error, "volume: large file header out of bounds at " + HexValue(p));
        return std::nullopt;
      }
      file.header_size = kFileHeader2;
      file.size = Read64(fv, p + 24);
    }
    // The lower bound also guarantees that the walk advances: a size of 0 would otherwise leave p
    // in place forever.
    if (file.size < file.header_size || file.size > fv.size() - p) {
      Fail(error, "volume: file at " + HexValue(p) + " has a size that does not fit");
      return std::nullopt;
    }
    // The header checksum covers the header with the file checksum and state taken as 0.
    uint8_t header_sum =
        static_cast<uint8_t>(Sum8(fv.subspan(p, file.header_size)) - fv[p + 17] - fv[p + 23]);
    if (header_sum != 0) {
      Fail(error, "volume: file " + file.name.ToString() + " has a wrong header checksum");
      return std::nullopt;
    }
    info.files.push_back(file);
    p = Align(p + file.size, 8);
  }
  return info;
}

// Walks sections laid end to end, each starting at a multiple of 4 from the start of data. Empty
// data gives an empty list, not an error. Offsets in the result are relative to data, so callers
// add the position of data themselves.
std::optional<std::vector<SectionInfo>> ParseSections(ByteView data, std::string *error) {
  std::vector<SectionInfo> sections;
  size_t q = 0;
  while (q < data.size()) {
    if (data.size() - q < 4) {
      Fail(error, "sections: header out of bounds at " + HexValue(q));
      return std::nullopt;
    }
    SectionInfo s;
    s.offset = q;
    s.type = data[q + 3];
    s.size = Read24(data, q);
    s.header_size = 4;
    // All ones in the 24-bit size is a marker: the real size is in the next 32 bits and the header
    // grows to 8 bytes.
    if (s.size == 0xFFFFFF) {
      if (data.size() - q < 8) {
        Fail(error, "sections: extended header out of bounds at " + HexValue(q));
        return std::nullopt;
      }
      s.size = Read32(data, q + 4);
      s.header_size = 8;
    }
    // Sizes include the header, so one below the header size is malformed and could stall the
    // loop.
    if (s.size < s.header_size || s.size > data.size() - q) {
      Fail(error, "sections: section at " + HexValue(q) + " has a size that does not fit");
      return std::nullopt;
    }
    sections.push_back(s);
    // The last section needs no padding; the aligned offset may then lie past the end, which
    // simply ends the loop.
    q = Align(q + s.size, 4);
  }
  return sections;
}

// Puts a section header before body. The result has no padding at its end; whoever joins sections
// must align the next one.
Bytes Section(uint8_t type, ByteView body) {
  Bytes out;
  // A total of exactly 0xFFFFFF would read as the marker, so it already takes the long form: a
  // body of 0xFFFFFB bytes gets an 8-byte header and a size of 0x1000003.
  if (body.size() + 4 < 0xFFFFFF) {
    out.resize(4);
    Put24(out.data(), static_cast<uint32_t>(body.size() + 4));
  } else {
    out.resize(8);
    Put24(out.data(), 0xFFFFFF);
    Put32(out.data() + 4, static_cast<uint32_t>(body.size() + 8));
  }
  out[3] = type;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Widens each byte to a 16-bit character with a zero high byte, which suits ASCII names, and ends
// with a 16-bit zero. "Ab" becomes 41 00 62 00 00 00, a section of 10 bytes.
Bytes UserInterfaceSection(std::string_view name) {
  Bytes body;
  for (char c : name) {
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(0);
  }
  body.push_back(0);
  body.push_back(0);
  return Section(kSectionUserInterface, body);
}

// Writes a dependency expression that holds when all listed protocols are present. It is in
// postfix form: for A, B, C it is push A, push B, and, push C, and, end. That is 3 * 17 + 2 + 1 =
// 54 bytes. An empty list becomes plain true.
Bytes DepexSection(uint8_t type, const std::vector<Guid> &all_of) {
  constexpr uint8_t kPush = 0x02, kAnd = 0x03, kTrue = 0x06, kEnd = 0x08;
  Bytes body;
  for (size_t i = 0; i < all_of.size(); i++) {
    body.push_back(kPush);
    body.insert(body.end(), all_of[i].bytes.begin(), all_of[i].bytes.end());
    if (i > 0) body.push_back(kAnd);
  }
  if (all_of.empty()) body.push_back(kTrue);
  body.push_back(kEnd);
  return Section(type, body);
}

// Joins finished sections into one file with the 24-byte header. erase_polarity must be that of
// the volume the file will go into, because the state byte is stored inverted when erased bits are
// 1.
Bytes FfsFile(const Guid &name, uint8_t type, const std::vector<Bytes> &sections, bool erase_polarity) {
  Bytes data;
  for (const Bytes &s : sections) {
    // Pads before each section rather than after it, so the file size ends exactly with the last
    // section.
    data.resize(Align(data.size(), 4), 0);
    data.insert(data.end(), s.begin(), s.end());
  }
  Bytes file(kFileHeader, 0);
  std::memcpy(file.data(), name.bytes.data(), 16);
  file[18] = type;
  file[19] = 0;
  Put24(file.data() + 20, static_cast<uint32_t>(kFileHeader + data.size()));
  // Must come after name, type, attributes and size, and before bytes 17 and 23 are set: the
  // checksum counts those two as 0, as they still are here.
  file[16] = static_cast<uint8_t>(0x100 - Sum8(file));
  file[17] = kFixedFileChecksum;
  // With polarity 1, 0x07 is stored as 0xF8; ParseVolume leaves the byte out of the header sum
  // either way.
  file[23] = erase_polarity ? static_cast<uint8_t>(~kFileStateValid) : kFileStateValid;
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Makes an erased volume with a header and no extended header, then lets AppendFiles place the
// files. Each file must be complete, such as FfsFile returns, with the same polarity as
// attributes.
std::optional<Bytes> BuildVolume(const Guid &file_system, uint64_t length, uint32_t attributes,
                                 const std::vector<Bytes> &files, std::string *error) {
  constexpr uint32_t kBlock = 0x1000;
  // 56 fixed bytes, one block map entry and an 8-byte terminator: 72. The terminator is the part
  // of the zeroed header that is not written below. As 72 is a multiple of 8, the first file
  // follows directly.
  constexpr uint16_t kHeaderLength = kVolumeHeaderFixed + 16;
  // The second test is what rejects a length of 0, which passes as a multiple of the block size.
  if (length % kBlock != 0 || length < kHeaderLength) {
    Fail(error, "volume: length must be a positive multiple of 4 KiB");
    return std::nullopt;
  }
  const uint8_t erased = (attributes & kErasePolarity) != 0 ? 0xFF : 0x00;
  Bytes volume(length, erased);
  std::memset(volume.data(), 0, kHeaderLength);
  std::memcpy(volume.data() + 16, file_system.bytes.data(), 16);
  Put64(volume.data() + 32, length);
  std::memcpy(volume.data() + 40, "_FVH", 4);
  Put32(volume.data() + 44, attributes);
  Put16(volume.data() + 48, kHeaderLength);
  volume[55] = 2;  // revision
  Put32(volume.data() + 56, static_cast<uint32_t>(length / kBlock));
  Put32(volume.data() + 60, kBlock);
  // Summed while the checksum field is still 0; storing the negated sum then makes the whole
  // header add up to 0, which ParseVolume requires.
  uint16_t sum = 0;
  for (size_t i = 0; i < kHeaderLength; i += 2) sum = static_cast<uint16_t>(sum + Read16(volume, i));
  Put16(volume.data() + 50, static_cast<uint16_t>(0x10000 - sum));
  if (!AppendFiles(volume, files, error)) return std::nullopt;
  return volume;
}

// Places files one after another in the free space. It works on a copy, so a failure part way
// leaves volume untouched. The size of volume does not change, and bytes beyond the stated volume
// length are left alone.
bool AppendFiles(Bytes &volume, const std::vector<Bytes> &files, std::string *error) {
  std::optional<VolumeInfo> info = ParseVolume(volume, error);
  if (!info) return false;
  const uint8_t erased = info->ErasePolarity() ? 0xFF : 0x00;
  size_t p = info->free_offset;
  // Anything but erased bytes after the last file means data that the file walk did not account
  // for, which appending would overwrite.
  for (size_t i = p; i < info->length; i++) {
    if (volume[i] != erased)
      return Fail(error, "volume: the free space at " + HexValue(i) + " is not erased");
  }
  Bytes copy(volume.begin(), volume.begin() + static_cast<std::ptrdiff_t>(info->length));
  for (const Bytes &file : files) {
    p = Align(p, 8);
    // An empty entry fails here as well, being shorter than a header. The min keeps the
    // subtraction from wrapping when alignment has moved p past the end.
    if (file.size() < kFileHeader || file.size() > info->length - std::min<size_t>(p, info->length)) {
      return Fail(error, "volume: no room for a file of " + HexValue(file.size()) + " bytes at " +
                             HexValue(p) + " (volume of " + HexValue(info->length) + " bytes)");
    }
    // Alignment gaps between files keep the erased value because the copy started out with it
    // there.
    std::memcpy(copy.data() + p, file.data(), file.size());
    p += file.size();
  }
  std::memcpy(volume.data(), copy.data(), copy.size());
  return true;
}

// Writes a new a priori file holding the old entries followed by guids, then marks the old file
// deleted. Files cannot grow in place, so the old one keeps its space and the new one needs free
// space for the full list. volume changes only on success.
bool ExtendApriori(Bytes &volume, const std::vector<Guid> &guids, std::string *error) {
  std::optional<VolumeInfo> info = ParseVolume(volume, error);
  if (!info) return false;
  const Guid apriori = *Guid::Parse(kAprioriFileGuid);
  const uint8_t deleted_state = 0x10;  // EFI_FILE_DELETED
  Bytes list;
  std::optional<size_t> old_file;
  for (const FileInfo &file : info->files) {
    // State bits are stored inverted under polarity 1; undo that so that a set bit means the same
    // in both cases.
    uint8_t state = info->ErasePolarity() ? static_cast<uint8_t>(~file.state) : file.state;
    if (!(file.name == apriori) || (state & deleted_state) != 0) continue;
    ByteView data = ByteView(volume).subspan(file.offset + file.header_size, file.size - file.header_size);
    std::optional<std::vector<SectionInfo>> sections = ParseSections(data, error);
    if (!sections) return false;
    for (const SectionInfo &section : *sections) {
      if (section.type != kSectionRaw) continue;
      ByteView body = data.subspan(section.offset + section.header_size, section.size - section.header_size);
      // Whole GUIDs only: a body of 40 bytes yields 32, dropping the 8 left over.
      list.insert(list.end(), body.begin(),
                  body.begin() + static_cast<std::ptrdiff_t>(body.size() / 16 * 16));
    }
    old_file = file.offset;
    break;
  }
  // Old entries stay in front, so the additions come after them in the a priori order.
  for (const Guid &guid : guids) list.insert(list.end(), guid.bytes.begin(), guid.bytes.end());
  Bytes copy = volume;
  if (!AppendFiles(copy,
                   {FfsFile(apriori, kFileTypeFreeform, {Section(kSectionRaw, list)}, info->ErasePolarity())},
                   error)) {
    return false;
  }
  if (old_file) {
    uint8_t &state = copy[*old_file + 23];
    // Marking sets the bit in the logical state, which under polarity 1 means clearing the stored
    // one: 0xF8 becomes 0xE8. No checksum needs updating, since the state is not part of it.
    state = info->ErasePolarity() ? static_cast<uint8_t>(state & ~deleted_state) : state | deleted_state;
  }
  volume = std::move(copy);
  return true;
}

// Decodes a stream in the .lzma format in one call, into a buffer of the size its header states.
std::optional<Bytes> LzmaDecompress(ByteView data, std::string *error) {
  if (data.size() < kLzmaHeader) {
    Fail(error, "lzma: shorter than its header");
    return std::nullopt;
  }
  uint64_t size = Read64(data, 5);
  // Bounds the allocation below to 1 GiB. The all-ones value that stands for an unknown size is
  // rejected by this too.
  if (size > (uint64_t{1} << 30)) {
    Fail(error, "lzma: uncompressed size " + HexValue(size) + " is not plausible");
    return std::nullopt;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) {
    Fail(error, "lzma: decoder set-up failed");
    return std::nullopt;
  }
  Bytes out(size);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  size_t produced = out.size() - stream.avail_out;
  lzma_end(&stream);
  // LZMA_OK is accepted because the decoder may fill the output without reporting the end of the
  // stream; the byte count decides.
  if ((ret != LZMA_STREAM_END && ret != LZMA_OK) || produced != size) {
    Fail(error, "lzma: the stream does not decode to its stated size (code " + std::to_string(ret) + ")");
    return std::nullopt;
  }
  return out;
}

// Produces a .lzma stream with the given dictionary size, and with the uncompressed size filled in
// afterwards.
std::optional<Bytes> LzmaCompress(ByteView data, uint32_t dictionary_size, uint32_t level,
                                  std::string *error) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, level) != 0) {
    Fail(error, "lzma: unknown preset");
    return std::nullopt;
  }
  // Set after the preset call, which fills the whole structure and would overwrite these choices.
  // lc 3, lp 0 and pb 2 give the property byte (2 * 5 + 0) * 9 + 3 = 0x5D.
  options.dict_size = dictionary_size;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) {
    Fail(error, "lzma: encoder set-up failed");
    return std::nullopt;
  }
  // Room for data that does not shrink: 1 MiB of input gets 0x181000 bytes. The encoder is called
  // once, so running out of room shows up as a result other than LZMA_STREAM_END.
  Bytes out(data.size() + data.size() / 2 + 4096);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  size_t produced = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) {
    Fail(error, "lzma: compression failed (code " + std::to_string(ret) + ")");
    return std::nullopt;
  }
  out.resize(produced);
  // The encoder writes "size unknown"; the firmware's decoder sizes its output from this field.
  Put64(out.data() + 5, data.size());
  return out;
}

// Descends from the outer volume to its first volume-image file, the LZMA section in it, the
// decompressed sections and the volume with the DXE core. The layout owns the decompressed bytes;
// its outer offsets refer to image, its inner ones to those bytes.
std::optional<CodeImageLayout> ParseCodeImage(ByteView image, std::string *error) {
  CodeImageLayout layout;
  std::optional<VolumeInfo> outer = ParseVolume(image, error);
  if (!outer) return std::nullopt;
  layout.outer = *outer;
  bool found = false;
  for (size_t i = 0; i < outer->files.size() && !found; i++) {
    if (outer->files[i].type == kFileTypeVolumeImage) {
      layout.image_file = i;
      found = true;
    }
  }
  if (!found) {
    Fail(error, "code image: the outer volume holds no volume-image file");
    return std::nullopt;
  }
  const FileInfo &file = outer->files[layout.image_file];
  ByteView file_data = image.subspan(file.offset + file.header_size, file.size - file.header_size);
  std::optional<std::vector<SectionInfo>> sections = ParseSections(file_data, error);
  if (!sections) return std::nullopt;
  const Guid lzma_guid = *Guid::Parse(kLzmaSectionGuid);
  const SectionInfo *lzma = nullptr;
  for (const SectionInfo &s : *sections) {
    // 20 bytes follow the section header: the GUID, a 16-bit data offset and 16-bit attributes.
    // The size test must precede the GUID comparison, which reads them.
    if (s.type == kSectionGuidDefined && s.size >= s.header_size + 20 &&
        GuidAt(file_data, s.offset + s.header_size) == lzma_guid) {
      lzma = &s;
    }
  }
  if (lzma == nullptr) {
    Fail(error, "code image: the volume-image file holds no LZMA section");
    return std::nullopt;
  }
  // Counted from the start of the section, header included; with a 4-byte header the smallest
  // valid value is 24.
  uint16_t data_offset = Read16(file_data, lzma->offset + lzma->header_size + 16);
  if (data_offset < lzma->header_size + 20 || data_offset > lzma->size) {
    Fail(error, "code image: the LZMA section's data offset does not fit");
    return std::nullopt;
  }
  layout.lzma_section_offset = file.offset + file.header_size + lzma->offset;
  ByteView compressed = file_data.subspan(lzma->offset + data_offset, lzma->size - data_offset);
  if (compressed.size() < kLzmaHeader) {
    Fail(error, "code image: the LZMA data is shorter than its header");
    return std::nullopt;
  }
  // Kept so that AddFilesToDxeVolume can recompress with the same dictionary size.
  layout.dictionary_size = Read32(compressed, 1);
  std::optional<Bytes> decompressed = LzmaDecompress(compressed, error);
  if (!decompressed) return std::nullopt;
  layout.decompressed = std::move(*decompressed);
  std::optional<std::vector<SectionInfo>> inner = ParseSections(layout.decompressed, error);
  if (!inner) return std::nullopt;
  layout.inner_sections = *inner;
  found = false;
  for (size_t i = 0; i < inner->size() && !found; i++) {
    const SectionInfo &s = (*inner)[i];
    if (s.type != kSectionVolumeImage) continue;
    ByteView body = ByteView(layout.decompressed).subspan(s.offset + s.header_size, s.size - s.header_size);
    // A section that does not parse as a volume is passed over, not treated as failure, so its
    // message must not reach the caller.
    std::string ignored;
    std::optional<VolumeInfo> volume = ParseVolume(body, &ignored);
    if (!volume) continue;
    for (const FileInfo &f : volume->files) {
      if (f.type == kFileTypeDxeCore) {
        layout.dxe_section = i;
        layout.dxe = *volume;
        found = true;
      }
    }
  }
  if (!found) {
    Fail(error, "code image: no volume inside the LZMA section holds a DXE core");
    return std::nullopt;
  }
  return layout;
}

// Returns a copy of the first file of that name not marked deleted, and marks the original deleted
// in volume. Its space is not reclaimed, so appending the copy uses free space again.
std::optional<Bytes> TakeOutFile(Bytes &volume, const Guid &name, std::string *error) {
  std::optional<VolumeInfo> info = ParseVolume(volume, error);
  if (!info) return std::nullopt;
  const uint8_t deleted_state = 0x10;  // EFI_FILE_DELETED
  for (const FileInfo &file : info->files) {
    uint8_t state = info->ErasePolarity() ? static_cast<uint8_t>(~file.state) : file.state;
    if (!(file.name == name) || (state & deleted_state) != 0) continue;
    // Copied before the mark is set, so the copy still has its live state.
    Bytes copy(volume.begin() + static_cast<std::ptrdiff_t>(file.offset),
               volume.begin() + static_cast<std::ptrdiff_t>(file.offset + file.size));
    // The state is outside both checksums: the file stays valid as it is.
    state |= deleted_state;
    volume[file.offset + 23] = info->ErasePolarity() ? static_cast<uint8_t>(~state) : state;
    return copy;
  }
  Fail(error, "volume: no file " + name.ToString() + " to move");
  return std::nullopt;
}

// Returns a new image with files added to the DXE volume; image itself is not modified. An empty
// entry in files is a place for the next file named in moved, so that the order of added and moved
// files can be chosen. The numbers of empty entries and moved names must match.
std::optional<Bytes> AddFilesToDxeVolume(ByteView image, const std::vector<Bytes> &files, uint32_t level,
                                         std::string *error, const std::vector<Guid> &apriori,
                                         const std::vector<Guid> &moved) {
  std::optional<CodeImageLayout> layout = ParseCodeImage(image, error);
  if (!layout) return std::nullopt;
  const FileInfo &image_file = layout->outer.files[layout->image_file];
  // The recompressed file may differ in size, and the outer volume is erased from its offset to
  // the end, so nothing may follow it.
  if (layout->image_file + 1 != layout->outer.files.size()) {
    Fail(error, "code image: files follow the volume-image file; moving them is not supported");
    return std::nullopt;
  }
  // FfsFile writes zero attributes and the short header; a file with anything else would not come
  // back the same.
  if (image_file.attributes != 0 || image_file.header_size != kFileHeader) {
    Fail(error, "code image: the volume-image file has attributes this tool does not rebuild");
    return std::nullopt;
  }

  // The DXE volume keeps its size: the files go into its free space.
  const SectionInfo &dxe = layout->inner_sections[layout->dxe_section];
  Bytes volume(layout->decompressed.begin() + static_cast<std::ptrdiff_t>(dxe.offset + dxe.header_size),
               layout->decompressed.begin() + static_cast<std::ptrdiff_t>(dxe.offset + dxe.size));
  std::vector<Bytes> placed = files;
  size_t next_moved = 0;
  for (Bytes &file : placed) {
    if (!file.empty()) continue;
    if (next_moved == moved.size()) {
      Fail(error, "volume: more places for moved files than files to move");
      return std::nullopt;
    }
    std::optional<Bytes> taken = TakeOutFile(volume, moved[next_moved++], error);
    if (!taken) return std::nullopt;
    file = std::move(*taken);
  }
  if (next_moved != moved.size()) {
    Fail(error, "volume: a file to move has no place");
    return std::nullopt;
  }
  // Moved files were marked deleted above, so the volume does not end up with two live copies of
  // them. The a priori file comes last and takes its space from what these files leave.
  if (!AppendFiles(volume, placed, error)) return std::nullopt;
  if (!apriori.empty() && !ExtendApriori(volume, apriori, error)) return std::nullopt;
  Bytes stream = layout->decompressed;
  // AppendFiles and ExtendApriori keep the size of the volume, so it fits back exactly and the
  // section headers around it remain right.
  std::memcpy(stream.data() + dxe.offset + dxe.header_size, volume.data(), volume.size());

  std::optional<Bytes> compressed = LzmaCompress(stream, layout->dictionary_size, level, error);
  if (!compressed) return std::nullopt;

  // The GUID-defined section again: its GUID, data offset and attributes, then the data.
  ByteView old_section = image.subspan(layout->lzma_section_offset);
  size_t old_header = Read24(old_section, 0) == 0xFFFFFF ? 8 : 4;
  uint16_t attributes = Read16(old_section, old_header + 18);
  // The data offset has to be known before Section adds the header, so this repeats Section's own
  // size test; the two must stay in step. The offset becomes 24 or 28.
  size_t new_header = compressed->size() + 4 + 20 < 0xFFFFFF ? 4 : 8;
  Bytes body(20, 0);
  std::memcpy(body.data(), old_section.data() + old_header, 16);
  Put16(body.data() + 16, static_cast<uint16_t>(new_header + 20));
  Put16(body.data() + 18, attributes);
  body.insert(body.end(), compressed->begin(), compressed->end());
  Bytes section = Section(kSectionGuidDefined, body);
  Bytes file = FfsFile(image_file.name, kFileTypeVolumeImage, {section}, layout->outer.ErasePolarity());

  // The outer volume: the new file where the old one was, erased space after it.
  const uint8_t erased = layout->outer.ErasePolarity() ? 0xFF : 0x00;
  // The room runs from the old file's offset to the end of the outer volume, so the old file's
  // space counts as available.
  if (file.size() > layout->outer.length - image_file.offset) {
    Fail(error, "code image: the compressed volume (" + HexValue(file.size()) +
                    " bytes) does not fit the outer volume");
    return std::nullopt;
  }
  // Starts from the whole image, so the outer header, earlier files and bytes after the outer
  // volume carry over unchanged.
  Bytes out(image.begin(), image.end());
  // Clears leftovers of a longer old file, which would otherwise lie in the free space and make
  // ParseVolume or AppendFiles fail.
  std::memset(out.data() + image_file.offset, erased, layout->outer.length - image_file.offset);
  std::memcpy(out.data() + image_file.offset, file.data(), file.size());
  return out;
}

// Formats a layout as indented text for people to read. It indexes the outer file list directly,
// so it needs a layout that ParseCodeImage completed.
std::string DescribeCodeImage(const CodeImageLayout &layout) {
  std::string text;
  auto volume_line = [&](const std::string &indent, const VolumeInfo &v) {
    text += indent + "volume " + v.file_system.ToString() + " length " + HexValue(v.length) + " attributes " +
            HexValue(v.attributes) + (v.ErasePolarity() ? " (erase polarity 1)" : "") + "\n";
    text += indent + "  " + std::to_string(v.files.size()) + " files; free space " + HexValue(v.free_offset) +
            ".." + HexValue(v.length) + " (" + HexValue(v.length - v.free_offset) + " bytes)\n";
  };
  volume_line("", layout.outer);
  const FileInfo &f = layout.outer.files[layout.image_file];
  text += "  volume-image file " + f.name.ToString() + " at " + HexValue(f.offset) + ", " + HexValue(f.size) +
          " bytes; LZMA section at " + HexValue(layout.lzma_section_offset) + ", dictionary " +
          HexValue(layout.dictionary_size) + ", " + HexValue(layout.decompressed.size()) +
          " bytes decompressed\n";
  for (size_t i = 0; i < layout.inner_sections.size(); i++) {
    const SectionInfo &s = layout.inner_sections[i];
    text += "    section type " + HexValue(s.type) + " at " + HexValue(s.offset) + ", " + HexValue(s.size) +
            " bytes" + (i == layout.dxe_section ? " (DXE volume)" : "") + "\n";
  }
  volume_line("    ", layout.dxe);
  return text;
}

}  // namespace vok::fv
