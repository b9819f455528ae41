// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// GetCpuSnmpVariableData through the installed protocol, against two floors
// on the same record and the same do-nothing AddString: the conforming floor,
// a handler with only what the contract needs (checks, record selection,
// null-name substitution, two direct AddString calls), called through a
// pointer as the protocol's member is; and the naive floor, the six stores
// and the two calls inline in the loop.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "Benchmarks.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace vok::bench {
namespace {

constexpr size_t kRecordBytes = 256;

// A platform with the bundled sample and the do-nothing data-extract
// protocol, and the driver loaded on it.
struct LoadedSample {
  sim::SimPlatform platform;
  std::unique_ptr<sim::DriverForm> driver;
  EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *protocol = nullptr;

  explicit LoadedSample(const std::string &form) : driver(MakeForm(form)) {
    platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, NoOpDataExtract());
    sim::CallResult load = platform.Load(*driver);
    if (!load.returned || load.status != EFI_SUCCESS) throw std::runtime_error("the sample did not load");
    protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
        platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
    if (protocol == nullptr) throw std::runtime_error("no CPU data protocol");
  }
};

void Handler(benchmark::State &state, const std::string &form) {
  LoadedSample loaded(form);
  alignas(64) UINT8 record[kRecordBytes] = {};
  record[1] = 1;
  UINT16 size = 0;
  EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *protocol = loaded.protocol;
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol);
    EFI_STATUS status = protocol->GetCpuSnmpVariableData(protocol, record, &size);
    benchmark::DoNotOptimize(status);
  }
  if (size != 59) state.SkipWithError("the handler did not set the size");
}

void HandlerFloor(benchmark::State &state) {
  LoadedSample loaded("host");
  alignas(64) UINT8 record[kRecordBytes] = {};
  record[1] = 1;
  UINT16 size = 0;
  CHAR8 empty[] = "";
  const CPU_STATE_RECORD *records = LoadedRecords(*loaded.driver);
  EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *extract = NoOpDataExtract();
  for (auto _ : state) {
    // Opaque to the compiler: the record is read and the calls are made
    // through the pointers every time, as the driver does.
    benchmark::DoNotOptimize(records);
    benchmark::DoNotOptimize(extract);
    HandlerFloorBody(records, extract, record, &size, empty);
    benchmark::ClobberMemory();
  }
}

void ConformingFloor(benchmark::State &state) {
  LoadedSample loaded("host");
  alignas(64) UINT8 record[kRecordBytes] = {};
  record[1] = 1;
  UINT16 size = 0;
  CHAR8 empty[] = "";
  g_conforming_floor = {LoadedRecords(*loaded.driver), VOK_CPU_STATE_RECORD_COUNT, NoOpDataExtract(), empty};
  using Member = EFI_STATUS(EFIAPI *)(EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *, UINT8 *, UINT16 *);
  Member member = ConformingFloorHandler;
  EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *protocol = loaded.protocol;
  for (auto _ : state) {
    benchmark::DoNotOptimize(member);
    benchmark::DoNotOptimize(protocol);
    EFI_STATUS status = member(protocol, record, &size);
    benchmark::DoNotOptimize(status);
  }
  if (size != 59) state.SkipWithError("the floor did not set the size");
}

// Context for the image form's times: one call of a function that returns
// at once, beside the caller or placed below 4 GiB as the loaded image is,
// far more than 2 GiB away from this program's code.
__attribute__((noinline)) int ReturnAtOnce() {
  return 0;
}

void Call(benchmark::State &state, bool far) {
  using Function = int (*)();
  Function function = ReturnAtOnce;
  void *page = nullptr;
  if (far) {
    page = mmap(reinterpret_cast<void *>(0x40000000), 4096, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (page == MAP_FAILED) {
      state.SkipWithError("no page below 4 GiB");
      return;
    }
    const uint8_t code[] = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
    std::memcpy(page, code, sizeof(code));
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    std::memcpy(&function, &page, sizeof(function));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(function);
    benchmark::DoNotOptimize(function());
  }
  if (page != nullptr) munmap(page, 4096);
}

}  // namespace

void RegisterHandlerBenchmarks(const std::vector<std::string> &forms) {
  for (const std::string &form : forms) {
    benchmark::RegisterBenchmark(("handler/" + form).c_str(), Handler, form);
  }
  benchmark::RegisterBenchmark("handler/floor", HandlerFloor);
  benchmark::RegisterBenchmark("handler/conforming_floor", ConformingFloor);
  benchmark::RegisterBenchmark("context/call_near", Call, false);
  benchmark::RegisterBenchmark("context/call_far", Call, true);
}

}  // namespace vok::bench
