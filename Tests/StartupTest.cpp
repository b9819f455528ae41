// Start-up: the constructor phase, its preconditions, the module entry and the
// load status the platform sees.
#include "DriverTest.h"

namespace vok::test {
namespace {

class StartupTest : public DriverTest {};

TEST_P(StartupTest, LoadsOnTheSampleServer) {
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  sim::CallResult result = Load();
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(platform_.Traps().empty());
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(StartupTest);
}  // namespace vok::test
