// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The firmware run's image cache: each build of the tool (and each --ovmf
// or --image) makes an image of its own there, a few MB each. After each
// firmware run the most recently used ones stay and the rest go.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "SmmRun.h"

namespace vok::tool {

namespace fs = std::filesystem;

std::string FirmwareCacheFolder() {
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return (fs::path(cache) / "smm-run").string();
  }
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return (fs::path(home) / ".cache" / "smm-run").string();
  }
  return "";  // the run then keeps its images in a temporary folder of its own
}

size_t PruneFirmwareCache(const std::string &folder) {
  if (folder.empty()) return 0;
  std::error_code ec;
  struct Image {
    fs::path path;
    fs::file_time_type used;
  };
  std::vector<Image> images;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("firmware-") || !name.ends_with(".fd") || !entry.is_regular_file(ec)) continue;
    // The run touches the image it boots, so the time is its last use.
    fs::file_time_type used = fs::last_write_time(entry.path(), ec);
    if (!ec) images.push_back({entry.path(), used});
  }
  std::sort(images.begin(), images.end(), [](const Image &a, const Image &b) { return a.used > b.used; });
  auto recent = fs::file_time_type::clock::now() - std::chrono::seconds(kFirmwareImageGraceSeconds);
  size_t removed = 0;
  for (size_t i = kKeptFirmwareImages; i < images.size(); i++) {
    if (images[i].used > recent) continue;  // another run may be about to boot it
    if (fs::remove(images[i].path, ec)) removed++;
  }
  return removed;
}

}  // namespace vok::tool
