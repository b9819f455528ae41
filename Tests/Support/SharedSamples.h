// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The shared SMBIOS samples in the tests: a test that needs them skips when
// the folder is not there, as in a clone without it, but fails under CI=true,
// where a missing folder means a broken checkout rather than a choice.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vok::test {

// CI=true: the samples must be there.
inline bool SamplesRequired() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace vok::test

// In a test body: skips (or under CI=true fails) the test when the samples
// folder or file `path` does not exist.
#define VOK_NEED_SAMPLES(path)                                                                  \
  if (!std::filesystem::exists(path)) {                                                         \
    if (::vok::test::SamplesRequired()) GTEST_FAIL() << "CI=true and no samples at " << (path); \
    GTEST_SKIP() << "no samples at " << (path);                                                 \
  }

// Where a test only adds the samples to its cases when they are there: under
// CI=true a missing folder is a failure of the test.
#define VOK_EXPECT_SAMPLES(path)                                          \
  if (!std::filesystem::exists(path) && ::vok::test::SamplesRequired()) { \
    ADD_FAILURE() << "CI=true and no samples at " << (path);              \
  }
