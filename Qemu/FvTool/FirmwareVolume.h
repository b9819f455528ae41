// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Reading and writing PI firmware volumes: the volume header, FFS files and
// their sections, the LZMA GUID-defined section, and the one edit the
// firmware run needs: adding FFS files to the free space of the DXE volume
// that a compressed code image holds.
//
// Every reader takes the input as untrusted: each length is checked against
// the bytes that are left before it is used, and a failure returns a message
// and changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vok::fv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A GUID in its UEFI byte layout (Data1..Data3 little-endian).
struct Guid {
  std::array<uint8_t, 16> bytes{};

  // "8C8CE578-8A3D-4F1C-9935-896185C32DD3", either case.
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const Guid &) const = default;
};

inline constexpr std::string_view kFfs2Guid = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
inline constexpr std::string_view kFfs3Guid = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A";
inline constexpr std::string_view kLzmaSectionGuid = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";
// The name of a volume's a-priori file: a raw section of file GUIDs that the
// DXE core, and the SMM core for the SMM drivers of the volume, dispatch
// first and in that order, whatever their dependencies say.
inline constexpr std::string_view kAprioriFileGuid = "FC510EE7-FFDC-11D4-BD41-0080C73C8881";

// FFS file types.
inline constexpr uint8_t kFileTypeRaw = 0x01;
inline constexpr uint8_t kFileTypeFreeform = 0x02;
inline constexpr uint8_t kFileTypeDxeCore = 0x05;
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypeApplication = 0x09;
inline constexpr uint8_t kFileTypeSmm = 0x0A;
inline constexpr uint8_t kFileTypeMmStandalone = 0x0E;
inline constexpr uint8_t kFileTypeVolumeImage = 0x0B;
inline constexpr uint8_t kFileTypePad = 0xF0;

// Section types.
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionVolumeImage = 0x17;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionSmmDepex = 0x1C;

// The volume attribute bit that says erased flash reads as 1.
inline constexpr uint32_t kErasePolarity = 0x00000800;

struct FileInfo {
  Guid name;
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;  // as stored
  size_t offset = 0;  // from the start of the volume
  size_t size = 0;    // header included
  size_t header_size = 0;
};

struct VolumeInfo {
  Guid file_system;
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t header_length = 0;
  size_t files_offset = 0;  // where the first file starts
  size_t free_offset = 0;   // the first byte of the free space at the end
  std::vector<FileInfo> files;
  bool ErasePolarity() const { return (attributes & kErasePolarity) != 0; }
};

struct SectionInfo {
  uint8_t type = 0;
  size_t offset = 0;  // from the start of the span that was parsed
  size_t size = 0;    // header included
  size_t header_size = 0;
};

// Parses a volume header and walks its files up to the free space.
std::optional<VolumeInfo> ParseVolume(ByteView volume, std::string *error);
// Walks the sections of a file's data (or of a decompressed section stream).
std::optional<std::vector<SectionInfo>> ParseSections(ByteView data, std::string *error);

// --- Building -------------------------------------------------------------

// One section: the 4-byte header (or the 8-byte extended one) and the body.
Bytes Section(uint8_t type, ByteView body);
// A user-interface section: the name as UTF-16 with its terminator.
Bytes UserInterfaceSection(std::string_view name);
// A dependency expression of type kSectionDxeDepex or kSectionSmmDepex: every
// GUID must be installed (PUSH each, AND them, END); no GUID gives TRUE END.
Bytes DepexSection(uint8_t type, const std::vector<Guid> &all_of);
// An FFS file from sections, each 4-byte aligned, nothing after the last:
// header and data checksums, the state of a valid file under the polarity.
Bytes FfsFile(const Guid &name, uint8_t type, const std::vector<Bytes> &sections, bool erase_polarity = true);
// A whole volume of `length` bytes holding the files, 8-byte aligned, and
// erased space after them; a one-entry block map of 4 KiB blocks.
std::optional<Bytes> BuildVolume(const Guid &file_system, uint64_t length, uint32_t attributes,
                                 const std::vector<Bytes> &files, std::string *error);

// Adds files at the start of a volume's free space, each 8-byte aligned.
// Fails, leaving the volume unchanged, when they do not fit.
bool AppendFiles(Bytes &volume, const std::vector<Bytes> &files, std::string *error);

// Adds GUIDs at the end of the volume's a-priori list: the a-priori file, if
// there is one, is marked deleted (its state only, which no checksum covers)
// and a new one with its GUIDs and then these is added to the free space.
// Fails, leaving the volume unchanged, when it does not fit.
bool ExtendApriori(Bytes &volume, const std::vector<Guid> &guids, std::string *error);

// --- LZMA ---------------------------------------------------------------------

// The GUID-defined LZMA section's data: 5 property bytes, the 64-bit
// uncompressed size, the stream.
std::optional<Bytes> LzmaDecompress(ByteView data, std::string *error);
// Compresses with lc3 lp0 pb2 and the given dictionary size, writing the real
// size into the header. `level` is the preset (0 fastest .. 9).
std::optional<Bytes> LzmaCompress(ByteView data, uint32_t dictionary_size, uint32_t level,
                                  std::string *error);

// --- The compressed code image ---------------------------------------------

// Where the parts of a code image lie: an outer volume holding one
// volume-image file that holds one LZMA section; inside it, a section stream
// with the volumes; the DXE volume is the one that holds the DXE core.
struct CodeImageLayout {
  VolumeInfo outer;
  size_t image_file = 0;           // index in outer.files
  size_t lzma_section_offset = 0;  // in the image, of the GUID-defined section
  Bytes decompressed;              // the section stream
  std::vector<SectionInfo> inner_sections;
  size_t dxe_section = 0;  // index in inner_sections
  VolumeInfo dxe;
  uint32_t dictionary_size = 0;
};

std::optional<CodeImageLayout> ParseCodeImage(ByteView image, std::string *error);

// A copy of the code image with the files added to the DXE volume (and, when
// `apriori` names any, those GUIDs added to its a-priori list), the LZMA
// section compressed again and every size above it rebuilt. The image keeps
// its length; the outer volume's free space absorbs a change of the
// compressed size.
//
// Each file that `moved` names is taken out of its place (marked deleted
// there) and added again where `files` holds an empty entry, in order: so a
// file of the volume can be dispatched after files added before it.
std::optional<Bytes> AddFilesToDxeVolume(ByteView image, const std::vector<Bytes> &files, uint32_t level,
                                         std::string *error, const std::vector<Guid> &apriori = {},
                                         const std::vector<Guid> &moved = {});

// Marks the volume's file of that name deleted and gives a copy of it (its
// state valid), or fails when the volume has no such file.
std::optional<Bytes> TakeOutFile(Bytes &volume, const Guid &name, std::string *error);

// A readable listing of the layout, for the command-line tool.
std::string DescribeCodeImage(const CodeImageLayout &layout);

}  // namespace vok::fv
