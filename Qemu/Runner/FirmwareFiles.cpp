// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "FirmwareFiles.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

// The path from the build tree's top (its CMakeCache.txt) to the firmware
// build, and the driver image's file name there.
#ifndef VOK_QEMU_FIRMWARE_DIR_FROM_BUILD
#define VOK_QEMU_FIRMWARE_DIR_FROM_BUILD "../firmware"
#endif
#ifndef VOK_QEMU_DRIVER_IMAGE_NAME
#define VOK_QEMU_DRIVER_IMAGE_NAME "VokCpuStateInfoSmm.efi"
#endif

namespace vok::qemu {
namespace fs = std::filesystem;

namespace {

// This one image stands for the whole set when a folder is tested.
constexpr const char *kMarker = "VokSmbiosMarkerDxe.efi";

// With the error_code overload a missing or unreadable folder gives false instead of an exception.
bool Holds(const fs::path &dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kMarker, ec);
}

}  // namespace

std::string ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

std::string FirmwareFilesDir() {
  fs::path exe_dir = ExecutableDir();
  if (exe_dir.empty()) return "";
  // A program in /usr/bin looks in /usr/lib/smm-run.
  fs::path installed = exe_dir.parent_path() / "lib" / "smm-run";
  if (Holds(installed)) return installed.string();
  std::error_code ec;
  for (fs::path dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) {
      // Folds the ".." textually: /src/build with the default "../firmware" becomes /src/firmware.
      fs::path built = (dir / VOK_QEMU_FIRMWARE_DIR_FROM_BUILD).lexically_normal();
      // The nearest CMakeCache.txt decides; without the marker there, the search does not go on to
      // folders further up.
      return Holds(built) ? built.string() : "";
    }
    // The root is its own parent, so without this test the loop would not end.
    if (dir == dir.parent_path()) break;
  }
  return "";
}

std::string DriverImageName() {
  return VOK_QEMU_DRIVER_IMAGE_NAME;
}

std::string FirmwareCacheDir() {
  // A relative value is passed over, as it would make the cache depend on the current folder.
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return (fs::path(cache) / "smm-run").string();
  }
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return (fs::path(home) / ".cache" / "smm-run").string();
  }
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  // The user ID in the name keeps users who share the temporary folder apart.
  return (temporary / ("smm-run-" + std::to_string(getuid()))).string();
}

std::string MakeRunDir() {
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  std::string pattern = (temporary / "smm-run-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder for its owner only, so pattern then
  // holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace vok::qemu
