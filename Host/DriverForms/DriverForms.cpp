// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DriverForms.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "HostLinkedDriver.h"
#include "HostLinkedStandaloneDriver.h"
#include "ImageDriver.h"

// The path from the build tree's top (its CMakeCache.txt) to the image this
// build was configured with; "" when it has none.
#ifndef VOK_FIRMWARE_IMAGE_FROM_BUILD
#define VOK_FIRMWARE_IMAGE_FROM_BUILD ""
#endif

namespace vok::sim {
namespace {

// Turns a form name and an MM core name into a driver object, and settles which image file the
// "image" form opens. Image lookups go through FirmwareImage, and the standalone path is derived
// from its result. The chosen path is process-wide state read afresh on each call, so a later
// SetFirmwareImage changes what later calls open but not drivers already made.
std::optional<std::string> &ChosenImage() {
  static std::optional<std::string> chosen;
  return chosen;
}

bool IsFile(const std::string &path) {
  std::error_code error;
  // The error_code overload makes a path that cannot be examined count as no file instead of
  // throwing.
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The configured image, found from the running program: in the build tree
// that holds the executable (the first folder above it with a
// CMakeCache.txt). "" outside a build tree or when the build has no image.
std::string ConfiguredImage() {
  namespace fs = std::filesystem;
  // Worked out once per process, since neither the configured path nor the running executable
  // changes.
  static const std::string found = [] {
    std::string relative = VOK_FIRMWARE_IMAGE_FROM_BUILD;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (relative.empty() || error) return std::string();
    // With the program at /b/bin/tool, CMakeCache.txt in /b and a relative path of fw/x.efi, the
    // walk tries /b/bin, then /b, and gives /b/fw/x.efi.
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (fs::is_regular_file(dir / "CMakeCache.txt", error))
        return (dir / relative).lexically_normal().string();
      // The root is its own parent, so without this the walk would never end.
      if (dir == dir.parent_path()) break;
    }
    return std::string();
  }();
  return found;
}

}  // namespace

void SetFirmwareImage(const std::string &path) {
  ChosenImage() = path;
}

std::string FirmwareImage() {
  // Tests whether a path was set, not whether it is non-empty: an empty choice still hides the
  // environment and the configured image.
  if (ChosenImage()) return *ChosenImage();
  if (const char *from_environment = std::getenv("VOK_FIRMWARE_IMAGE"); from_environment != nullptr) {
    return from_environment;
  }
  return ConfiguredImage();
}

std::vector<std::string> AvailableDriverForms() {
  std::vector<std::string> forms = {"host"};
  if (IsFile(FirmwareImage())) forms.push_back("image");
  return forms;
}

std::unique_ptr<DriverForm> MakeDriverForm(const std::string &name, std::string *error) {
  if (name == "host") {
    return std::make_unique<HostLinkedDriver>();
  }
  if (name == "image") {
    std::string path = FirmwareImage();
    // Only an empty path is caught here; a named file that cannot be read gets its error from
    // ImageDriver::Open.
    if (path.empty()) {
      *error =
          "no PE32+ image: none was built (configure with VOK_FIRMWARE_IMAGE, or set it in the environment)";
      return nullptr;
    }
    return ImageDriver::Open(path, error);
  }
  *error = "unknown driver form '" + name + "'";
  return nullptr;
}

std::vector<std::string> MmForms() {
  return {"traditional", "standalone"};
}

std::string StandaloneFirmwareImage() {
  std::string traditional = FirmwareImage();
  if (traditional.empty()) return "";
  return (std::filesystem::path(traditional).parent_path() / "VokCpuStateInfoStandaloneMm.efi").string();
}

std::unique_ptr<DriverForm> MakeDriverForm(const std::string &name, const std::string &mm,
                                           std::string *error) {
  if (mm == "traditional") return MakeDriverForm(name, error);
  // Checked before the form name, so when both are unknown the error names the MM form.
  if (mm != "standalone") {
    *error = "unknown MM form '" + mm + "' (traditional or standalone)";
    return nullptr;
  }
  if (name == "host") {
    return std::make_unique<HostLinkedStandaloneDriver>();
  }
  if (name == "image") {
    std::string path = StandaloneFirmwareImage();
    // The path is only derived from the traditional image's folder, so the file may be absent even
    // when that image exists.
    if (!IsFile(path)) {
      *error = "no Standalone MM PE32+ image: " + (path.empty() ? std::string("none was built") : path);
      return nullptr;
    }
    return ImageDriver::Open(path, error);
  }
  *error = "unknown driver form '" + name + "'";
  return nullptr;
}

}  // namespace vok::sim
