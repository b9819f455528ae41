// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run --mm standalone --firmware: the code image it needs and the jobs
// it refuses, without booting (the runs themselves are the edk2-platform
// tests on the kit's Standalone MM OVMF).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Runner/FirmwareRun.h"

namespace vok::qemu {
namespace {

struct ToolOutput {
  int exit_status = -1;
  std::string output;  // standard output and error
};

ToolOutput SmmRun(const std::string &arguments) {
  ToolOutput run;
  std::string command = std::string(SMM_RUN_BINARY) + " " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A code image with a traditional SMM core holds no standalone driver: the
// run names what it looked for instead of booting it.
TEST(StandaloneFirmware, ACodeImageWithoutTheStandaloneDriverIsRefused) {
  FirmwareSetup setup = DefaultSetup();
  const std::string image = setup.code_image;
  if (!std::filesystem::exists(image)) GTEST_SKIP() << "no " << image << " (package ovmf)";
  setup.standalone_mm = true;
  std::string why = UsePlatformCodeImage(setup, image);
  EXPECT_NE(why.find("holds no MM_STANDALONE file 6C1E5E6A-7C77-4F55-A04B-8A11908D3A2C"), std::string::npos)
      << why;
  ToolOutput run = SmmRun("--mm standalone --firmware --ovmf " + image);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.output.find("holds no MM_STANDALONE file"), std::string::npos) << run.output;
  // The same image is fine for the traditional run.
  FirmwareSetup traditional = DefaultSetup();
  EXPECT_EQ(UsePlatformCodeImage(traditional, image), "");
}

TEST(StandaloneFirmware, RefusesWhatItCannotHold) {
  struct Case {
    const char *arguments;
    const char *reason;
  };
  const Case cases[] = {
      {"--mm standalone --firmware", "needs --ovmf FILE"},
      {"--mm standalone --firmware --ovmf /nonexistent/code.fd --calls entry", "SMIs only"},
      {"--mm standalone --firmware --ovmf /nonexistent/code.fd --without smbios3", "not held on firmware"},
      {"--mm standalone --firmware --ovmf /nonexistent/code.fd --image /nonexistent/driver.efi",
       "the platform's own standalone driver"},
  };
  for (const Case &c : cases) {
    ToolOutput run = SmmRun(c.arguments);
    EXPECT_EQ(run.exit_status, 2) << c.arguments;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.arguments << ": " << run.output;
  }
}

}  // namespace
}  // namespace vok::qemu
