// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What the firmware tests share: the check that QEMU starts a machine with
// SMM here, the fixture that skips without it, and small table builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Runner/FirmwareRun.h"

namespace vok::qemu::test {

// "" when QEMU starts a q35 machine with SMM here; checked once.
inline const std::string &QemuProblem() {
  static const std::string problem = CheckQemu(DefaultSetup());
  return problem;
}

// Tests that boot QEMU skip where it cannot start a machine with SMM, but
// fail under CI=true: CI installs QEMU (scripts/setup), so a QEMU missing
// there is a broken setup, not a machine without it.
class QemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QemuProblem().empty()) return;
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "CI=true and QEMU cannot start a q35 machine with SMM: " << QemuProblem();
    GTEST_SKIP() << "QEMU cannot start a q35 machine with SMM here: " << QemuProblem();
  }
};

inline std::vector<uint8_t> Structure(const std::function<void(sim::SmbiosTableBuilder &)> &build) {
  sim::SmbiosTableBuilder b;
  build(b);
  return b.Bytes();
}

inline sim::Type4 Cpu(uint16_t handle, uint16_t speed, uint32_t signature) {
  sim::Type4 cpu;
  cpu.handle = handle;
  cpu.current_speed = speed;
  cpu.signature = signature;
  cpu.strings = {handle == 0x0400 ? "CPU1" : "CPU2", "Vok Silicon", "Vok Xeon-class"};
  return cpu;
}

}  // namespace vok::qemu::test
