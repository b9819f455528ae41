// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The firmware image of a run: the code image with the probes and the driver
// added to its DXE volume, built once for the same inputs and kept in the
// work folder.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "Console.h"
#include "FirmwareRun.h"
#include "FvTool/FirmwareVolume.h"
#include "Probes/ProbeProtocol.h"
#include "Probes/StandaloneMmProbe.h"

namespace vok::qemu {
namespace {

namespace fs = std::filesystem;

uint64_t Fnv1a(uint64_t hash, const uint8_t *bytes, size_t size) {
  for (size_t i = 0; i < size; i++) hash = (hash ^ bytes[i]) * 0x100000001B3ULL;
  return hash;
}

uint64_t Fnv1a(uint64_t hash, const std::vector<uint8_t> &bytes) {
  return Fnv1a(hash, bytes.data(), bytes.size());
}

// The main program's GNU build ID, found in its PT_NOTE segments.
int FindBuildId(dl_phdr_info *info, size_t, void *out) {
  auto *id = static_cast<std::vector<uint8_t> *>(out);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const uint8_t *at = reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr);
    const uint8_t *end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const uint8_t *name = at + sizeof note;
      const uint8_t *desc = name + ((note.n_namesz + 3) & ~3U);
      const uint8_t *next = desc + ((note.n_descsz + 3) & ~3U);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        id->assign(desc, desc + note.n_descsz);
        return 1;
      }
      at = next;
    }
  }
  return 1;  // only the main program, the first object listed, is looked at
}

// What identifies the program that builds the image: a changed tool (its
// volume layout, its probes' GUIDs) must not take an image an older one left
// in the cache. The build ID where the linker wrote one, else the program's
// bytes.
uint64_t ToolIdentity() {
  static const uint64_t identity = [] {
    std::vector<uint8_t> id;
    dl_iterate_phdr(FindBuildId, &id);
    if (id.empty()) {
      if (auto exe = ReadFile("/proc/self/exe")) id = std::move(*exe);
    }
    return Fnv1a(0xCBF29CE484222325ULL, id);
  }();
  return identity;
}

}  // namespace

std::optional<std::string> BuildFirmware(const FirmwareSetup &setup, std::string *error, double *seconds) {
  auto start = Clock::now();
  struct Piece {
    const std::string *path;
    const char *what;
  };
  // A code image that holds the driver already gets the probes only.
  std::vector<Piece> pieces = {
      {&setup.code_image, "code image"},       {&setup.marker_image, "marker driver"},
      {&setup.pre_probe_image, "pre-probe"},   {&setup.driver_image, "driver image"},
      {&setup.post_probe_image, "post-probe"}, {&setup.smi_caller_image, "SMI caller"}};
  if (setup.driver_in_code_image) pieces.erase(pieces.begin() + 3);
  // Standalone MM: the MM_STANDALONE pre-probe and the caller only. The core
  // dispatches from PEI, before DXE has a protocol or a table: no marker, and
  // the post-probe's work (naming hidden entry points back, the entry-point
  // calls) has no place there.
  if (setup.standalone_mm) {
    pieces = {{&setup.code_image, "code image"},
              {&setup.standalone_pre_probe_image, "Standalone MM pre-probe"},
              {&setup.smi_caller_image, "SMI caller"}};
  }
  std::vector<std::vector<uint8_t>> contents;
  uint64_t hash = ToolIdentity() ^ setup.compression_level ^ (setup.driver_in_code_image ? 1ULL << 32 : 0) ^
                  (setup.standalone_mm ? 1ULL << 33 : 0);
  for (const Piece &p : pieces) {
    auto bytes = ReadFile(*p.path);
    if (!bytes) {
      *error = std::string("cannot read the ") + p.what + " " + *p.path;
      return std::nullopt;
    }
    // Each driver must be an x86-64 PE32+ image: "MZ", then "PE\0\0", machine 0x8664, magic 0x20B.
    if (p.path != &setup.code_image) {
      const std::vector<uint8_t> &b = *bytes;
      size_t pe = b.size() >= 0x40
                      ? (b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | static_cast<size_t>(b[0x3F]) << 24)
                      : 0;
      bool ok = b.size() >= 0x40 && b[0] == 'M' && b[1] == 'Z' && pe + 26 <= b.size() && b[pe] == 'P' &&
                b[pe + 1] == 'E' && b[pe + 2] == 0 && b[pe + 3] == 0 && b[pe + 4] == 0x64 &&
                b[pe + 5] == 0x86 && b[pe + 24] == 0x0B && b[pe + 25] == 0x02;
      if (!ok) {
        *error = std::string("the ") + p.what + " " + *p.path + " is not an x86-64 PE32+ image";
        return std::nullopt;
      }
    }
    hash = Fnv1a(hash, *bytes);
    contents.push_back(std::move(*bytes));
  }
  std::error_code ec;
  fs::create_directories(setup.work_dir, ec);
  std::string path = (fs::path(setup.work_dir) / ("firmware-" + Hex64(hash) + ".fd")).string();
  // One build at a time: tests that start together wait for the first one's image.
  struct BuildLock {
    int fd;
    explicit BuildLock(const std::string &file) : fd(open(file.c_str(), O_RDWR | O_CREAT, 0644)) {
      if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~BuildLock() {
      if (fd >= 0) close(fd);
    }
  } lock((fs::path(setup.work_dir) / "build.lock").string());
  if (fs::exists(path)) {
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);  // in use: kept by the clean-up below
    if (seconds) *seconds = Since(start);
    return path;
  }
  using fv::Guid;
  const Guid ready = *Guid::Parse(VOK_SMBIOS_READY_PROTOCOL_GUID_TEXT);
  auto driver_file = [&](const char *guid, uint8_t type, const char *name, const std::vector<uint8_t> &pe,
                         std::vector<Guid> depex) {
    uint8_t depex_type = type == fv::kFileTypeSmm || type == fv::kFileTypeMmStandalone ? fv::kSectionSmmDepex
                                                                                       : fv::kSectionDxeDepex;
    return fv::FfsFile(*Guid::Parse(guid), type,
                       {fv::DepexSection(depex_type, depex), fv::Section(fv::kSectionPe32, pe),
                        fv::UserInterfaceSection(name)});
  };
  // The order in the volume is the order of dispatch among drivers that become
  // ready together: the pre-probe, the driver, the post-probe.
  size_t next = 1;
  auto piece = [&]() -> const std::vector<uint8_t> & { return contents[next++]; };
  std::vector<fv::Bytes> files;
  std::vector<Guid> moved;
  if (setup.standalone_mm) {
    // The pre-probe, then the platform's driver taken out of its place and
    // put after it (an empty entry marks where): both depend on nothing, and
    // the core dispatches such drivers in volume order, so the pre-probe's
    // protocols and load watch are there before the driver's constructors.
    files.push_back(driver_file(VOK_STANDALONE_PRE_PROBE_FILE_GUID_TEXT, fv::kFileTypeMmStandalone,
                                "VokPreProbeStandaloneMm", piece(), {}));
    files.push_back({});
    moved.push_back(*Guid::Parse(VOK_STANDALONE_DRIVER_FILE_GUID_TEXT));
    files.push_back(
        driver_file(VOK_SMI_CALLER_FILE_GUID_TEXT, fv::kFileTypeDriver, "VokSmiCallerDxe", piece(), {}));
  } else {
    files.push_back(
        driver_file(VOK_MARKER_FILE_GUID_TEXT, fv::kFileTypeDriver, "VokSmbiosMarkerDxe", piece(), {}));
    files.push_back(
        driver_file(VOK_PRE_PROBE_FILE_GUID_TEXT, fv::kFileTypeSmm, "VokPreProbeSmm", piece(), {ready}));
    if (!setup.driver_in_code_image) {
      files.push_back(
          driver_file(VOK_DRIVER_FILE_GUID_TEXT, fv::kFileTypeSmm, "VokCpuStateInfoSmm", piece(), {ready}));
    }
    files.push_back(
        driver_file(VOK_POST_PROBE_FILE_GUID_TEXT, fv::kFileTypeSmm, "VokPostProbeSmm", piece(), {ready}));
    files.push_back(
        driver_file(VOK_SMI_CALLER_FILE_GUID_TEXT, fv::kFileTypeDriver, "VokSmiCallerDxe", piece(), {}));
  }
  // The platform's own driver is dispatched as soon as its dependencies hold,
  // not after the marker: the pre-probe goes to the end of the volume's
  // a-priori list, so that the SMM core dispatches it (with the platform's
  // own a-priori SMM drivers before it) ahead of every other SMM driver.
  std::vector<Guid> apriori;
  if (setup.driver_in_code_image && !setup.standalone_mm)
    apriori.push_back(*Guid::Parse(VOK_PRE_PROBE_FILE_GUID_TEXT));
  auto image = fv::AddFilesToDxeVolume(contents[0], files, setup.compression_level, error, apriori, moved);
  if (!image) return std::nullopt;
  std::string temporary = path + ".tmp" + std::to_string(getpid());
  if (!WriteFile(temporary, *image)) {
    *error = "cannot write " + temporary;
    return std::nullopt;
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    *error = "cannot rename " + temporary + ": " + ec.message();
    return std::nullopt;
  }
  // Images of other inputs that nobody has used for a day go.
  for (const fs::directory_entry &entry : fs::directory_iterator(setup.work_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("firmware-", 0) == 0 && entry.path() != fs::path(path) &&
        fs::last_write_time(entry.path(), ec) < fs::file_time_type::clock::now() - std::chrono::hours(24)) {
      fs::remove(entry.path(), ec);
    }
  }
  if (seconds) *seconds = Since(start);
  return path;
}

}  // namespace vok::qemu
