// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The fixture of the acceptance tests: a fresh simulated platform for each
// test, and the driver in each of its forms (the same test bodies run against
// the host-linked driver and the PE32+ image).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"

extern "C" {
#include <Guid/SmBios.h>
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace vok::test {

class DriverTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string error;
    driver_ = sim::MakeDriverForm(GetParam(), &error);
    ASSERT_NE(driver_, nullptr) << error;
  }

  sim::CallResult Load() { return platform_.Load(*driver_); }

  // A module global of the loaded driver, by name.
  template <typename T>
  T &Global(const char *name) {
    void *address = driver_->Symbol(name);
    if (address == nullptr) {
      ADD_FAILURE() << "the driver form has no symbol " << name;
      static T dummy{};
      return dummy;
    }
    return *static_cast<T *>(address);
  }

  // The processor table as the driver left it (null before the module entry).
  const CPU_STATE_RECORD *Records() { return Global<CPU_STATE_RECORD *>("mCpuStateRecords"); }

  // Loads a fresh copy of this test's driver form on another platform, for
  // tests that run each case on a platform of its own.
  std::pair<std::unique_ptr<sim::DriverForm>, sim::CallResult> LoadFresh(sim::SimPlatform &platform) {
    std::string error;
    std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(GetParam(), &error);
    if (driver == nullptr) {
      ADD_FAILURE() << error;
      return {nullptr, sim::CallResult{}};
    }
    sim::CallResult result = platform.Load(*driver);
    return {std::move(driver), result};
  }

  // The processor table that a form of the driver left.
  static const CPU_STATE_RECORD *RecordsOf(sim::DriverForm &driver) {
    return *static_cast<CPU_STATE_RECORD **>(driver.Symbol("mCpuStateRecords"));
  }

  sim::SimPlatform platform_;
  std::unique_ptr<sim::DriverForm> driver_;
};

inline std::string FormName(const ::testing::TestParamInfo<std::string> &info) {
  return info.param;
}

#define VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(Suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Forms, Suite, ::testing::ValuesIn(::vok::sim::AvailableDriverForms()), \
                           ::vok::test::FormName)

}  // namespace vok::test
