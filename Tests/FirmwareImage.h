// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The PE32+ image of the firmware build, for the tests that look at the file
// itself. They skip when this build was configured without one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace vok::test {

inline std::string FirmwareImagePath() {
  return VOK_FIRMWARE_IMAGE;
}

inline std::optional<std::vector<uint8_t>> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fills *bytes with the image, or skips the test when no image was built.
#define VOK_REQUIRE_FIRMWARE_IMAGE(bytes)                                                    \
  do {                                                                                       \
    std::error_code vok_error;                                                               \
    if (!std::filesystem::is_regular_file(::vok::test::FirmwareImagePath(), vok_error)) {    \
      GTEST_SKIP() << "no PE32+ image was built (VOK_FIRMWARE_IMAGE is empty or missing)";   \
    }                                                                                        \
    auto vok_read = ::vok::test::ReadFile(::vok::test::FirmwareImagePath());                 \
    ASSERT_TRUE(vok_read.has_value()) << "cannot read " << ::vok::test::FirmwareImagePath(); \
    bytes = std::move(*vok_read);                                                            \
  } while (0)

}  // namespace vok::test
