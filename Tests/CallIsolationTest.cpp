// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What a call of the CPU data protocol may reach once start-up is over: the
// caller's record, the processor table in SMRAM and the data-extract protocol,
// nothing else. No boot or runtime service, no SMBIOS memory, no allocation,
// no port, and within the record only bytes 35 to 58 and the size.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>

#include "DriverTest.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::test {
namespace {

using sim::SmbiosTableBuilder;
using sim::Type4;

constexpr uint8_t kDebugSelectorIndex = 0xC0;
constexpr size_t kValuesStart = 35;
constexpr size_t kValuesEnd = 59;

template <typename T>
std::vector<uint8_t> BytesOf(const T &object) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&object);
  return {bytes, bytes + sizeof(T)};
}

uint32_t ValueAt(const uint8_t *record, size_t offset) {
  return record[offset] | record[offset + 1] << 8 | record[offset + 2] << 16 |
         uint32_t(record[offset + 3]) << 24;
}

// While it lives, a fault names its address first: protected SMBIOS memory or
// the moved configuration table was touched. The fault then goes on to the
// handler that was there before (the sanitizer's, the image form's, or the
// default one), which reports it in its own way.
class FaultReporter {
 public:
  FaultReporter() {
    struct sigaction action {};
    action.sa_sigaction = &Report;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &Saved());
  }
  ~FaultReporter() { sigaction(SIGSEGV, &Saved(), nullptr); }

 private:
  static struct sigaction &Saved() {
    static struct sigaction saved {};
    return saved;
  }
  static void Report(int, siginfo_t *info, void *) {
    char text[128];
    int length = std::snprintf(text, sizeof(text), "fault at %p: a call touched memory it must not reach\n",
                               info->si_addr);
    if (write(STDERR_FILENO, text, static_cast<size_t>(length)) < 0) _exit(1);
    // The faulting access runs again, under the previous handler.
    sigaction(SIGSEGV, &Saved(), nullptr);
  }
};

// The platform's own tables and counters, to show that a call left them alone.
struct PlatformSnapshot {
  std::vector<uint8_t> system_table, boot_services, runtime_services, smst;
  size_t pool_blocks, frees, locate_calls, install_calls, cmos_accesses, other_ports;
  uint64_t allocation_calls;
  bool operator==(const PlatformSnapshot &) const = default;

  static PlatformSnapshot Of(sim::SimPlatform &platform) {
    return {BytesOf(*platform.SystemTable()),
            BytesOf(*platform.BootServices()),
            BytesOf(*platform.SystemTable()->RuntimeServices),
            BytesOf(*platform.Smst()),
            platform.PoolBlocks().size(),
            platform.Frees().size(),
            platform.SmmLocateCalls().size(),
            platform.SmmInstallCalls().size(),
            platform.Cmos().trace.size(),
            platform.OtherPorts().size(),
            platform.AllocationCalls()};
  }
};

class CallIsolationTest : public DriverTest {
 protected:
  // Two sockets with different values in every field, one of them amended by type 197.
  void LoadTwoSockets(sim::SimPlatform &platform) {
    Type4 cpu1;
    cpu1.handle = 0x0400;
    cpu1.signature = 0x00050654;
    cpu1.current_speed = 2600;
    cpu1.external_clock = 100;
    Type4 cpu2 = cpu1;
    cpu2.handle = 0x0401;
    cpu2.signature = 0x00050657;
    cpu2.current_speed = 2200;
    cpu2.external_clock = 133;
    cpu2.family = 0xFE;
    cpu2.family2 = 0x0119;
    auto table =
        SmbiosTableBuilder().Processor(cpu1).Processor(cpu2).Type197(0xC500, 0x0401, 0x5A, 0x07).EndOfTable();
    platform.PlaceSmbios3(table.Bytes());
    platform.PlaceSmbios2(table.Bytes());
    // Debug messages on: a message issued by a call would show as an allocation.
    platform.Cmos().bytes[kDebugSelectorIndex] = 1;
    sim::CallResult result = platform.Load(*driver_);
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, EFI_SUCCESS);
    VOID *interface = nullptr;
    ASSERT_EQ(platform.Smst()->SmmLocateProtocol(&gEfiVokCpuStateInfoSmmProtocolGuid, nullptr, &interface),
              EFI_SUCCESS);
    protocol_ = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(interface);
  }

  // A buffer of `size` bytes in SMM pool whose last byte is just before a page that faults.
  static uint8_t *FlushPoolBuffer(sim::SimPlatform &platform, size_t size) {
    size_t rounded = (size + 7) / 8 * 8;
    VOID *block = nullptr;
    EXPECT_EQ(platform.Smst()->SmmAllocatePool(EfiRuntimeServicesData, rounded, &block), EFI_SUCCESS);
    return static_cast<uint8_t *>(block) + (rounded - size);
  }

  sim::CallResult Call(sim::SimPlatform &platform, UINT8 *record, UINT16 *size) {
    return platform.Guarded([&] { return protocol_->GetCpuSnmpVariableData(protocol_, record, size); });
  }

  EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *protocol_ = nullptr;
};

TEST_P(CallIsolationTest, NoCallOutOfSmmForAnyProcessorNumber) {
  for (bool with_data_extract : {true, false}) {
    SCOPED_TRACE(with_data_extract ? "with data-extract" : "without data-extract");
    sim::SimPlatform platform;
    sim::DataExtractProtocol extract;
    if (with_data_extract) extract.InstallOn(platform);
    LoadTwoSockets(platform);
    if (HasFatalFailure()) return;

    constexpr size_t kRecordSize = 256;
    uint8_t *record = FlushPoolBuffer(platform, kRecordSize);
    auto *size = reinterpret_cast<UINT16 *>(FlushPoolBuffer(platform, sizeof(UINT16)));
    const std::vector<uint8_t> table(reinterpret_cast<const uint8_t *>(Records()),
                                     reinterpret_cast<const uint8_t *>(Records() + 2));
    const std::string name1 = Records()[0].FamilyName, name2 = Records()[1].FamilyName;

    // From here on, anything but the SMST traps and SMBIOS memory faults.
    platform.TrapNonSmmServices();
    platform.ProtectSmbiosTables();
    const PlatformSnapshot before = PlatformSnapshot::Of(platform);
    FaultReporter report_faults;

    for (int n = 0; n <= 255; n++) {
      SCOPED_TRACE("processor " + std::to_string(n));
      std::memset(record, 0x5C, kRecordSize);
      record[1] = static_cast<uint8_t>(n);
      *size = 0x1234;
      size_t calls_before = extract.calls.size();
      sim::CallResult result = Call(platform, record, size);
      ASSERT_TRUE(result.returned) << result.stop;
      ASSERT_TRUE(platform.Traps().empty()) << platform.Traps().front();
      bool valid = n == 1 || n == 2;
      EXPECT_EQ(result.status, valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
      // The only calls out of the handler are the two string additions, on this record.
      ASSERT_EQ(extract.calls.size() - calls_before, valid && with_data_extract ? 2u : 0u);
      for (size_t i = calls_before; i < extract.calls.size(); i++) {
        EXPECT_EQ(extract.calls[i].buffer, record);
        EXPECT_EQ(extract.calls[i].size, size);
      }
      if (!valid) {
        EXPECT_EQ(*size, 0x1234);
        EXPECT_TRUE(std::all_of(record + 2, record + kRecordSize, [](uint8_t b) { return b == 0x5C; }));
      }
    }

    EXPECT_TRUE(PlatformSnapshot::Of(platform) == before)
        << "a call changed a platform table or used a service";
    const auto *now = reinterpret_cast<const uint8_t *>(Records());
    EXPECT_EQ(std::vector<uint8_t>(now, now + table.size()), table) << "a call changed the processor table";
    EXPECT_EQ(Records()[0].FamilyName, name1);
    EXPECT_EQ(Records()[1].FamilyName, name2);
  }
}

// The record is 59 bytes flush against a page that faults, then 256 bytes:
// whatever it holds, a call writes the six values and *Size, and nothing else.
TEST_P(CallIsolationTest, HandlerWritesOnlyBytes35To58AndTheSize) {
  sim::SimPlatform platform;
  sim::DataExtractProtocol extract;
  extract.place = false;  // the strings are handed on but never placed
  extract.InstallOn(platform);
  LoadTwoSockets(platform);
  if (HasFatalFailure()) return;

  // The size, like the record, ends just before a faulting page; the bytes
  // before it in its block show any stray write.
  uint8_t *size_block = FlushPoolBuffer(platform, 8);
  auto *size = reinterpret_cast<UINT16 *>(size_block + 6);
  std::mt19937 random(7);

  for (size_t record_size : {kValuesEnd, size_t{256}}) {
    uint8_t *record = FlushPoolBuffer(platform, record_size);
    for (int fill = 0; fill < 66; fill++) {
      for (int n : {1, 2, 0, 3, 255}) {
        SCOPED_TRACE("record of " + std::to_string(record_size) + " bytes, fill " + std::to_string(fill) +
                     ", processor " + std::to_string(n));
        std::vector<uint8_t> original(record_size);
        for (auto &byte : original)
          byte = fill == 0 ? 0x00 : fill == 1 ? 0xFF : static_cast<uint8_t>(random());
        original[1] = static_cast<uint8_t>(n);
        std::memcpy(record, original.data(), record_size);
        uint8_t size_original[8];
        for (auto &byte : size_original) byte = static_cast<uint8_t>(random());
        std::memcpy(size_block, size_original, 8);

        sim::CallResult result = Call(platform, record, size);
        ASSERT_TRUE(result.returned) << result.stop;
        bool valid = n == 1 || n == 2;
        ASSERT_EQ(result.status, valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
        EXPECT_EQ(std::memcmp(size_block, size_original, 6), 0) << "a write beside the size";
        std::vector<uint8_t> expected = original;
        if (valid) {
          const CPU_STATE_RECORD &values = Records()[n - 1];
          const uint32_t six[] = {values.Type197Byte8, values.CurrentSpeed,  values.Stepping,
                                  values.FixedValue,   values.ExternalClock, values.ProcessorNumber};
          for (size_t i = 0; i < 6; i++) {
            for (size_t b = 0; b < 4; b++)
              expected[kValuesStart + 4 * i + b] = static_cast<uint8_t>(six[i] >> (8 * b));
          }
          EXPECT_EQ(*size, kValuesEnd);
          EXPECT_EQ(ValueAt(record, 47), 4u);
        } else {
          EXPECT_EQ(std::memcmp(size_block + 6, size_original + 6, 2), 0);
        }
        EXPECT_EQ(std::vector<uint8_t>(record, record + record_size), expected);
      }
    }
  }
  EXPECT_TRUE(platform.Traps().empty());
  // Both strings reached the data-extract protocol for every valid call.
  EXPECT_EQ(extract.calls.size(), 2u * 2 * 66 * 2);
}

// The isolation itself: what the tests above rely on does catch a touch.
TEST(CallIsolationHarnessTest, TrappedServicesAndProtectedTablesCatchEveryTouch) {
  sim::SimPlatform platform;
  platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  platform.TrapNonSmmServices();
  platform.ProtectSmbiosTables();

  // The slots hold the platform's trap functions, which take no arguments; a
  // call through the slot's own type would be a call through the wrong type.
  using Trap = EFI_STATUS(EFIAPI *)();
  EFI_BOOT_SERVICES *boot = platform.BootServices();
  sim::CallResult locate = platform.Guarded([&] { return reinterpret_cast<Trap>(boot->LocateProtocol)(); });
  EXPECT_FALSE(locate.returned);
  EXPECT_EQ(locate.stop, "trap: gBS->LocateProtocol");
  sim::CallResult free = platform.Guarded([&] { return reinterpret_cast<Trap>(boot->FreePool)(); });
  EXPECT_EQ(free.stop, "trap: gBS->FreePool");

  const volatile uint8_t *table = platform.LastTable().first;
  EXPECT_DEATH(
      {
        FaultReporter report_faults;
        (void)table[0];
      },
      "fault at");
  const volatile uint8_t *configuration =
      reinterpret_cast<const volatile uint8_t *>(platform.SystemTable()->ConfigurationTable);
  EXPECT_DEATH(
      {
        FaultReporter report_faults;
        (void)configuration[0];
      },
      "fault at");
}

}  // namespace
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(CallIsolationTest);
}  // namespace vok::test
