// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The firmware tests' temporary folder: a run that fails keeps its folder for
// the user to read (the probe log, QEMU's command line), and these tests make
// runs fail on purpose. Each test program therefore gets a folder of its own
// under $TMPDIR as its TMPDIR, removed with everything in it at the end, so
// that no run folder is left behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class TempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *outer = getenv("TMPDIR");
    std::string pattern =
        std::string(outer != nullptr && *outer != '\0' ? outer : "/tmp") + "/vok-tests-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;  // the runs then use $TMPDIR itself
    folder_ = pattern;
    setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string folder_;
};

// Registered before gtest_main's RUN_ALL_TESTS.
[[maybe_unused]] ::testing::Environment *const kTempFolder =
    ::testing::AddGlobalTestEnvironment(new TempFolder);

}  // namespace
