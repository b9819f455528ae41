// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Tests of the firmware-volume tool: the byte layout of what it builds, the
// checks of what it reads, and the edit of a compressed code image, on a
// small image built here and, when the package is installed, on the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "FvTool/FirmwareVolume.h"

namespace vok::fv {
namespace {

const Guid kFfs2 = *Guid::Parse(kFfs2Guid);
const Guid kName = *Guid::Parse("A9CE2938-90E3-405F-B522-1DA08AA6E178");
const Guid kDep = *Guid::Parse("2FEB6FDC-F47E-4B6A-B12E-55503E17AD9C");
constexpr uint32_t kAttributes = 0x0004FEFF;  // erase polarity 1, as the real volumes

uint8_t Sum8(const Bytes &b, size_t from, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + b[from + i]);
  return s;
}

Bytes Pe(size_t n, uint8_t fill) {
  return Bytes(n, fill);
}

Bytes DriverFile(const Guid &name, uint8_t type, size_t pe_size) {
  return FfsFile(name, type,
                 {DepexSection(type == kFileTypeSmm ? kSectionSmmDepex : kSectionDxeDepex, {kDep}),
                  Section(kSectionPe32, Pe(pe_size, 0x5A)), UserInterfaceSection("Probe")});
}

TEST(Guid, TextAndLayout) {
  EXPECT_EQ(kName.ToString(), "A9CE2938-90E3-405F-B522-1DA08AA6E178");
  const uint8_t expected[16] = {0x38, 0x29, 0xCE, 0xA9, 0xE3, 0x90, 0x5F, 0x40,
                                0xB5, 0x22, 0x1D, 0xA0, 0x8A, 0xA6, 0xE1, 0x78};
  EXPECT_EQ(0, std::memcmp(kName.bytes.data(), expected, 16));
  EXPECT_EQ(Guid::Parse("a9ce2938-90e3-405f-b522-1da08aa6e178"), kName);
  for (const char *bad : {"", "A9CE2938-90E3-405F-B522-1DA08AA6E17", "A9CE2938+90E3-405F-B522-1DA08AA6E178",
                          "G9CE2938-90E3-405F-B522-1DA08AA6E178"}) {
    EXPECT_FALSE(Guid::Parse(bad).has_value()) << bad;
  }
}

TEST(Sections, HeadersUiAndDependencies) {
  Bytes s = Section(kSectionPe32, Pe(5, 1));
  EXPECT_EQ(s, (Bytes{9, 0, 0, kSectionPe32, 1, 1, 1, 1, 1}));
  EXPECT_EQ(UserInterfaceSection("Ab"), (Bytes{10, 0, 0, kSectionUserInterface, 'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(DepexSection(kSectionSmmDepex, {}), (Bytes{6, 0, 0, kSectionSmmDepex, 0x06, 0x08}));
  Bytes two = DepexSection(kSectionDxeDepex, {kName, kDep});
  ASSERT_EQ(two.size(), 4u + 17 + 17 + 1 + 1);
  EXPECT_EQ(two[4], 0x02);
  EXPECT_EQ(0, std::memcmp(&two[5], kName.bytes.data(), 16));
  EXPECT_EQ(two[21], 0x02);
  EXPECT_EQ(two[38], 0x03);  // AND after the second PUSH
  EXPECT_EQ(two[39], 0x08);
}

TEST(FfsFile, HeaderChecksumsStateAndNoTrailingPadding) {
  Bytes file = DriverFile(kName, kFileTypeSmm, 7);
  // Sections at data offsets 0 (depex, 21 bytes), 24 (PE32, 11 bytes), 36 (UI, 16 bytes): 52 bytes of data.
  ASSERT_EQ(file.size(), 24u + 52);
  EXPECT_EQ(file[20] | (file[21] << 8) | (file[22] << 16), static_cast<int>(file.size()));
  EXPECT_EQ(file[18], kFileTypeSmm);
  EXPECT_EQ(file[19], 0);
  EXPECT_EQ(file[17], 0xAA);  // no data checksum: the fixed value
  EXPECT_EQ(file[23], 0xF8);  // header and data valid, inverted for erase polarity 1
  EXPECT_EQ(static_cast<uint8_t>(Sum8(file, 0, 24) - file[17] - file[23]), 0);
  auto sections = ParseSections(ByteView(file).subspan(24), nullptr);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[1].offset, 24u);
  EXPECT_EQ((*sections)[2].offset + (*sections)[2].size, file.size() - 24);  // nothing after the last section
  EXPECT_EQ(FfsFile(kName, kFileTypeDriver, {}, false)[23], 0x07);
}

TEST(Volume, BuildParseAndAppendAligned) {
  std::string error;
  auto volume = BuildVolume(kFfs2, 0x4000, kAttributes, {DriverFile(kName, kFileTypeDriver, 7)}, &error);
  ASSERT_TRUE(volume.has_value()) << error;
  auto info = ParseVolume(*volume, &error);
  ASSERT_TRUE(info.has_value()) << error;
  EXPECT_EQ(info->length, 0x4000u);
  EXPECT_TRUE(info->ErasePolarity());
  EXPECT_EQ(info->files_offset, 72u);
  ASSERT_EQ(info->files.size(), 1u);
  EXPECT_EQ(info->files[0].size % 8, 4u);  // so the next file needs alignment
  size_t free_before = info->free_offset;
  EXPECT_EQ(free_before % 8, 0u);

  ASSERT_TRUE(AppendFiles(*volume, {DriverFile(kDep, kFileTypeSmm, 9)}, &error)) << error;
  info = ParseVolume(*volume, &error);
  ASSERT_TRUE(info.has_value()) << error;
  ASSERT_EQ(info->files.size(), 2u);
  EXPECT_EQ(info->files[1].offset, free_before);
  EXPECT_EQ(info->files[1].name, kDep);
  EXPECT_EQ(info->files[1].type, kFileTypeSmm);
  EXPECT_EQ((*volume)[info->files[1].offset - 1], 0xFF);  // the alignment gap stays erased

  Bytes before = *volume;
  EXPECT_FALSE(AppendFiles(*volume, {DriverFile(kName, kFileTypeSmm, 0x4000)}, &error));
  EXPECT_NE(error.find("no room"), std::string::npos) << error;
  EXPECT_EQ(*volume, before);
}

// The a-priori list gets GUIDs at its end: the old file is marked deleted
// (EFI_FILE_DELETED, state bit 0x10, inverted under erase polarity 1) and a
// new one with the old GUIDs and then the new ones follows at the free space.
TEST(Volume, ExtendAprioriDeletesTheOldListAndAddsTheLongerOne) {
  const Guid apriori = *Guid::Parse(kAprioriFileGuid);
  Bytes old_list(kName.bytes.begin(), kName.bytes.end());
  std::string error;
  auto volume = BuildVolume(kFfs2, 0x4000, kAttributes,
                            {FfsFile(apriori, kFileTypeFreeform, {Section(kSectionRaw, old_list)}),
                             DriverFile(kName, kFileTypeSmm, 9)},
                            &error);
  ASSERT_TRUE(volume) << error;
  ASSERT_TRUE(ExtendApriori(*volume, {kDep}, &error)) << error;
  auto info = ParseVolume(*volume, &error);
  ASSERT_TRUE(info) << error;
  ASSERT_EQ(info->files.size(), 3u);
  EXPECT_EQ(info->files[0].name, apriori);
  EXPECT_EQ(info->files[0].state, static_cast<uint8_t>(~0x17));  // header, data valid; deleted
  EXPECT_EQ(info->files[1].state, static_cast<uint8_t>(~0x07));
  const FileInfo &list = info->files[2];
  EXPECT_EQ(list.name, apriori);
  EXPECT_EQ(list.type, kFileTypeFreeform);
  EXPECT_EQ(list.state, static_cast<uint8_t>(~0x07));
  ASSERT_EQ(list.size, 24u + 4u + 32u);
  Bytes expected(kName.bytes.begin(), kName.bytes.end());
  expected.insert(expected.end(), kDep.bytes.begin(), kDep.bytes.end());
  EXPECT_EQ(Bytes(volume->begin() + static_cast<std::ptrdiff_t>(list.offset + 28),
                  volume->begin() + static_cast<std::ptrdiff_t>(list.offset + list.size)),
            expected);

  // A volume without a list gets one with the new GUIDs alone.
  auto bare = BuildVolume(kFfs2, 0x4000, kAttributes, {DriverFile(kName, kFileTypeSmm, 9)}, &error);
  ASSERT_TRUE(bare) << error;
  ASSERT_TRUE(ExtendApriori(*bare, {kDep}, &error)) << error;
  info = ParseVolume(*bare, &error);
  ASSERT_TRUE(info) << error;
  ASSERT_EQ(info->files.size(), 2u);
  EXPECT_EQ(info->files[1].name, apriori);
  EXPECT_EQ(info->files[1].size, 24u + 4u + 16u);

  // No room: the volume is left as it was.
  auto probe = BuildVolume(kFfs2, 0x1000, kAttributes, {DriverFile(kName, kFileTypeSmm, 0xE00)}, &error);
  ASSERT_TRUE(probe) << error;
  size_t free_bytes = 0x1000 - ParseVolume(*probe, &error)->free_offset;
  // 32 bytes left, less than the 44 of the new list.
  auto full = BuildVolume(kFfs2, 0x1000, kAttributes,
                          {DriverFile(kName, kFileTypeSmm, 0xE00 + free_bytes - 32)}, &error);
  ASSERT_TRUE(full) << error;
  ASSERT_EQ(0x1000 - ParseVolume(*full, &error)->free_offset, 32u);
  Bytes before = *full;
  EXPECT_FALSE(ExtendApriori(*full, {kDep}, &error));
  EXPECT_EQ(*full, before);
}

TEST(Volume, RejectsEachBrokenField) {
  auto valid = BuildVolume(kFfs2, 0x2000, kAttributes, {DriverFile(kName, kFileTypeDriver, 3)}, nullptr);
  ASSERT_TRUE(valid.has_value());
  struct Mutation {
    const char *what;
    std::function<void(Bytes &)> apply;
    const char *message;
  };
  const Mutation mutations[] = {
      {"signature", [](Bytes &b) { b[40] = 'X'; }, "no _FVH"},
      {"length beyond the data", [](Bytes &b) { b[34] = 0x10; }, "does not fit"},
      {"header checksum", [](Bytes &b) { b[50] ^= 1; }, "header checksum"},
      {"file system",
       [](Bytes &b) {
         b[16] ^= 1;
         b[50] ^= 1;  // the header checksum still right
       },
       "FFS2/FFS3"},
      {"file size past the end", [](Bytes &b) { b[72 + 22] = 0x10; }, "size that does not fit"},
      {"file header checksum", [](Bytes &b) { b[72 + 16] ^= 1; }, "wrong header checksum"},
      {"truncated", [](Bytes &b) { b.resize(40); }, "shorter"},
  };
  for (const Mutation &m : mutations) {
    Bytes bytes = *valid;
    m.apply(bytes);
    if (std::string(m.what) == "file size past the end") {
      // Keep the header checksum right so that the size check is what fails.
      bytes[72 + 16] = static_cast<uint8_t>(bytes[72 + 16] - 0x10);
    }
    std::string error;
    EXPECT_FALSE(ParseVolume(bytes, &error).has_value()) << m.what;
    EXPECT_NE(error.find(m.message), std::string::npos) << m.what << ": " << error;
  }
}

TEST(Lzma, RoundTripWithTheRealSizeAndProperties) {
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  std::string error;
  auto packed = LzmaCompress(data, 1u << 20, 1, &error);
  ASSERT_TRUE(packed.has_value()) << error;
  EXPECT_EQ((*packed)[0], 0x5D);  // (pb 2 * 5 + lp 0) * 9 + lc 3
  EXPECT_EQ((*packed)[3], 0x10);  // dictionary 1 MiB
  uint64_t size = 0;
  for (int i = 0; i < 8; i++) size |= static_cast<uint64_t>((*packed)[5 + i]) << (8 * i);
  EXPECT_EQ(size, data.size());
  auto unpacked = LzmaDecompress(*packed, &error);
  ASSERT_TRUE(unpacked.has_value()) << error;
  EXPECT_EQ(*unpacked, data);
  (*packed)[5] ^= 1;  // a wrong size is caught
  EXPECT_FALSE(LzmaDecompress(*packed, &error).has_value());
}

// A small code image of the real shape: an outer volume with one volume-image
// file holding an LZMA section of [raw, PEI volume, DXE volume], then more
// bytes after the outer volume.
Bytes SmallCodeImage() {
  Bytes pei = *BuildVolume(kFfs2, 0x2000, kAttributes, {DriverFile(kDep, 0x04, 40)}, nullptr);
  Bytes dxe = *BuildVolume(kFfs2, 0x8000, kAttributes,
                           {FfsFile(kName, kFileTypeDxeCore, {Section(kSectionPe32, Pe(300, 3))})}, nullptr);
  Bytes stream = Section(kSectionRaw, Bytes(8, 0));
  for (const Bytes *v : {&pei, &dxe}) {
    stream.resize((stream.size() + 3) & ~size_t{3}, 0);
    Bytes s = Section(kSectionVolumeImage, *v);
    stream.insert(stream.end(), s.begin(), s.end());
  }
  Bytes body(20, 0);
  const Guid lzma = *Guid::Parse(kLzmaSectionGuid);
  std::memcpy(body.data(), lzma.bytes.data(), 16);
  body[16] = 0x18;
  body[18] = 0x01;
  Bytes packed = *LzmaCompress(stream, 1u << 20, 1, nullptr);
  body.insert(body.end(), packed.begin(), packed.end());
  Bytes file = FfsFile(*Guid::Parse("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"), kFileTypeVolumeImage,
                       {Section(kSectionGuidDefined, body)});
  Bytes image = *BuildVolume(kFfs2, 0x6000, kAttributes, {file}, nullptr);
  image.insert(image.end(), 0x1000, 0xC3);  // what follows the outer volume stays as it is
  return image;
}

void ExpectFilesAddedAtTheFreeSpace(const Bytes &before, const Bytes &after, size_t added) {
  std::string error;
  auto old_layout = ParseCodeImage(before, &error);
  ASSERT_TRUE(old_layout.has_value()) << error;
  auto new_layout = ParseCodeImage(after, &error);
  ASSERT_TRUE(new_layout.has_value()) << error;
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(new_layout->outer.length, old_layout->outer.length);
  EXPECT_EQ(new_layout->decompressed.size(), old_layout->decompressed.size());
  EXPECT_EQ(new_layout->dxe.length, old_layout->dxe.length);
  ASSERT_EQ(new_layout->dxe.files.size(), old_layout->dxe.files.size() + added);
  EXPECT_EQ(new_layout->dxe.files[old_layout->dxe.files.size()].offset, old_layout->dxe.free_offset);
  // Every other section of the stream is unchanged.
  for (size_t i = 0; i < old_layout->inner_sections.size(); i++) {
    if (i == old_layout->dxe_section) continue;
    const SectionInfo &s = old_layout->inner_sections[i];
    EXPECT_TRUE(std::equal(old_layout->decompressed.begin() + s.offset,
                           old_layout->decompressed.begin() + s.offset + s.size,
                           new_layout->decompressed.begin() + s.offset))
        << "section " << i;
  }
  EXPECT_TRUE(std::equal(before.begin() + old_layout->outer.length, before.end(),
                         after.begin() + old_layout->outer.length));
}

TEST(CodeImage, AddsFilesToTheDxeVolumeAndRebuildsTheSizes) {
  Bytes image = SmallCodeImage();
  std::string error;
  auto layout = ParseCodeImage(image, &error);
  ASSERT_TRUE(layout.has_value()) << error;
  EXPECT_EQ(layout->dxe_section, 2u);
  EXPECT_EQ(layout->dxe.length, 0x8000u);
  EXPECT_EQ(layout->dictionary_size, 1u << 20);

  auto edited = AddFilesToDxeVolume(
      image, {DriverFile(kDep, kFileTypeDriver, 500), DriverFile(kName, kFileTypeSmm, 1001)}, 1, &error);
  ASSERT_TRUE(edited.has_value()) << error;
  ExpectFilesAddedAtTheFreeSpace(image, *edited, 2);
  auto after = ParseCodeImage(*edited, &error);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->dxe.files.back().type, kFileTypeSmm);
  EXPECT_EQ(after->dxe.files.back().name, kName);

  EXPECT_FALSE(AddFilesToDxeVolume(image, {DriverFile(kName, kFileTypeSmm, 0x9000)}, 1, &error).has_value());
  EXPECT_NE(error.find("no room"), std::string::npos) << error;
}

// A file of the volume moved behind added ones: deleted where it was, the
// same bytes (state valid) where the empty entry is; the dispatch order of a
// core that reads the volume in order.
TEST(CodeImage, MovesAFileBehindTheAddedOnes) {
  const Guid standalone = *Guid::Parse("6C1E5E6A-7C77-4F55-A04B-8A11908D3A2C");
  std::string error;
  Bytes original = DriverFile(standalone, kFileTypeMmStandalone, 333);
  auto image = AddFilesToDxeVolume(SmallCodeImage(), {original}, 1, &error);
  ASSERT_TRUE(image.has_value()) << error;
  auto edited = AddFilesToDxeVolume(
      *image, {DriverFile(kDep, kFileTypeMmStandalone, 200), {}, DriverFile(kDep, kFileTypeDriver, 50)}, 1,
      &error, {}, {standalone});
  ASSERT_TRUE(edited.has_value()) << error;
  ExpectFilesAddedAtTheFreeSpace(*image, *edited, 3);
  auto layout = ParseCodeImage(*edited, &error);
  ASSERT_TRUE(layout.has_value()) << error;
  const std::vector<FileInfo> &files = layout->dxe.files;
  ASSERT_EQ(files.size(), 5u);
  auto state = [](const FileInfo &f) { return static_cast<uint8_t>(~f.state); };  // erase polarity 1
  EXPECT_EQ(files[1].name, standalone);
  EXPECT_NE(state(files[1]) & 0x10, 0) << "the old place is marked deleted";
  EXPECT_EQ(files[3].name, standalone);
  EXPECT_EQ(state(files[3]) & 0x10, 0);
  const SectionInfo &dxe = layout->inner_sections[layout->dxe_section];
  const uint8_t *volume = layout->decompressed.data() + dxe.offset + dxe.header_size;
  EXPECT_TRUE(std::equal(original.begin(), original.end(), volume + files[3].offset));
  EXPECT_EQ(files[2].name, kDep);
  EXPECT_EQ(files[4].type, kFileTypeDriver);

  // A file that is not there, or an empty entry without a file to move.
  EXPECT_FALSE(AddFilesToDxeVolume(*image, {{}}, 1, &error, {}, {kDep}).has_value());
  EXPECT_NE(error.find("no file"), std::string::npos) << error;
  EXPECT_FALSE(AddFilesToDxeVolume(*image, {{}}, 1, &error).has_value());
  EXPECT_FALSE(AddFilesToDxeVolume(*image, {}, 1, &error, {}, {standalone}).has_value());
}

std::optional<Bytes> ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Debian code image with the SMM core: its layout as the firmware run
// relies on it, and an edit that both this tool and UEFIExtract parse.
// A real PE32 image to add: the one of the first SMM driver already there.
Bytes FirstSmmDriverImage(const CodeImageLayout &layout) {
  const SectionInfo &dxe = layout.inner_sections[layout.dxe_section];
  ByteView volume = ByteView(layout.decompressed).subspan(dxe.offset + dxe.header_size);
  for (const FileInfo &f : layout.dxe.files) {
    if (f.type != kFileTypeSmm) continue;
    ByteView data = volume.subspan(f.offset + f.header_size, f.size - f.header_size);
    auto sections = ParseSections(data, nullptr);
    for (const SectionInfo &s : sections.value_or(std::vector<SectionInfo>{})) {
      if (s.type == kSectionPe32)
        return Bytes(data.begin() + s.offset + s.header_size, data.begin() + s.offset + s.size);
    }
  }
  return {};
}

TEST(RealCodeImage, LayoutEditAndUefiExtract) {
  auto image = ReadWhole(VOK_OVMF_CODE);
  if (!image) GTEST_SKIP() << "no code image at " << VOK_OVMF_CODE << " (package ovmf)";
  std::string error;
  auto layout = ParseCodeImage(*image, &error);
  ASSERT_TRUE(layout.has_value()) << error;
  EXPECT_TRUE(layout->outer.ErasePolarity());
  EXPECT_EQ(layout->dxe.length, 0xC00000u);
  EXPECT_GT(layout->dxe.length - layout->dxe.free_offset, 0x100000u);
  size_t smm_files = 0;
  for (const FileInfo &f : layout->dxe.files) smm_files += f.type == kFileTypeSmm;
  EXPECT_GT(smm_files, 0u) << "this code image has no SMM drivers";

  Bytes pe = FirstSmmDriverImage(*layout);
  ASSERT_GT(pe.size(), 0x100u);
  Bytes file = FfsFile(
      kName, kFileTypeSmm,
      {DepexSection(kSectionSmmDepex, {kDep}), Section(kSectionPe32, pe), UserInterfaceSection("Probe")});
  auto edited = AddFilesToDxeVolume(*image, {file}, 0, &error);
  ASSERT_TRUE(edited.has_value()) << error;
  ExpectFilesAddedAtTheFreeSpace(*image, *edited, 1);

  if (std::string(VOK_UEFIEXTRACT).empty())
    GTEST_SKIP() << "UEFIExtract not installed (package uefitool-cli)";
  auto dir = std::filesystem::temp_directory_path() / ("vok-fv-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "edited.fd";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(edited->data()), edited->size());
  std::string command = std::string(VOK_UEFIEXTRACT) + " " + path.string() + " report > " +
                        (dir / "messages.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  auto report = ReadWhole((dir / "edited.fd.report.txt").string());
  auto messages = ReadWhole((dir / "messages.txt").string());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(report.has_value());
  std::string text(report->begin(), report->end());
  EXPECT_NE(text.find(kName.ToString() + " | Probe"), std::string::npos);
  EXPECT_EQ(std::string(messages->begin(), messages->end()), "") << "UEFIExtract complained";
}

}  // namespace
}  // namespace vok::fv
