// smm-run: loads the driver on the simulated SMM platform with the bundled
// two-socket sample table and prints the load status and both records.
#include <cstdio>

#include "Host/DriverForms.h"
#include "Host/SimPlatform.h"
#include "Host/SmbiosBuilder.h"

extern "C" {
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

int main() {
  vok::sim::SimPlatform platform;
  platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
  vok::sim::HostLinkedDriver driver;
  vok::sim::CallResult result = platform.Load(driver);
  if (!result.returned) {
    std::printf("load did not return: %s\n", result.stop.c_str());
    return 1;
  }
  std::printf("load status: %s (0x%016llX)\n", vok::sim::StatusName(result.status).c_str(),
              static_cast<unsigned long long>(result.status));
  auto *records = *static_cast<CPU_STATE_RECORD **>(driver.Symbol("mCpuStateRecords"));
  for (int i = 0; records != nullptr && i < 2; i++) {
    const CPU_STATE_RECORD &r = records[i];
    std::printf("processor %d: handle 0x%04X family \"%s\" speed %u MHz clock %u MHz stepping %u fixed %u number %u "
                "type197 0x%02X\n",
                i + 1, r.Handle, r.FamilyName ? r.FamilyName : "(null)", r.CurrentSpeed, r.ExternalClock, r.Stepping,
                r.FixedValue, r.ProcessorNumber, r.Type197Byte8);
  }
  return EFI_ERROR(result.status) ? 1 : 0;
}
