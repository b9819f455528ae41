// The fixture of the acceptance tests: a fresh simulated platform for each
// test, and the driver in each of its forms (the same test bodies run against
// the host-linked driver and the PE32+ image).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Host/DriverForms.h"
#include "Host/SimPlatform.h"
#include "Host/SmbiosBuilder.h"

extern "C" {
#include "Include/Guid/SmBios.h"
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
