// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The runs of smm-run: the driver on the simulated platform (RunDriver), the
// choice between it and the firmware run (RunSelected), and a whole run of
// the tool as its two streams and exit status (RunTool). The command line is
// in Arguments.cpp, the reading of --smbios in Input.cpp.
#include "SmmRun.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Host/DriverForms/DriverForms.h"
#include "Host/DriverForms/ImageDriver.h"
#include "Host/DriverForms/PeLoader.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimMmCore.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SandboxedRun.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
#include <Protocol/VokDataExtractSmm.h>
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace vok::tool {
namespace {

// Puts a little-endian value together byte by byte, because the values start at odd offsets such
// as 35 and a 32-bit load there would be unaligned. The offset is not checked: offset + 3 must lie
// inside the buffer.
uint32_t RecordValue(const std::vector<uint8_t> &buffer, size_t offset) {
  return static_cast<uint32_t>(buffer[offset]) | static_cast<uint32_t>(buffer[offset + 1]) << 8 |
         static_cast<uint32_t>(buffer[offset + 2]) << 16 | static_cast<uint32_t>(buffer[offset + 3]) << 24;
}

// The bytes of a record that the driver itself writes: the six values.
constexpr size_t kValuesBegin = 35, kValuesEnd = 59;

// The offsets at which a call changed the record outside the six values and
// outside what the data-extract protocol placed (code, length and text of
// each string it accepted into this record).
std::vector<size_t> WritesOutside(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                                  const std::vector<sim::AddStringCall> &adds) {
  // Marks the bytes that may differ and then compares the rest. Both records must have the same
  // size, as one index runs over the two.
  std::vector<bool> allowed(before.size(), false);
  for (size_t i = kValuesBegin; i < kValuesEnd && i < allowed.size(); i++) allowed[i] = true;
  for (const sim::AddStringCall &add : adds) {
    // A string that was refused, or that went into another buffer, explains no change in this
    // record, so its bytes stay forbidden.
    if (EFI_ERROR(add.status) || add.buffer != after.data()) continue;
    // The code and the length take a byte each before the text: "CPU1" added at size 59 allows
    // bytes 59 to 64.
    for (size_t i = add.size_on_entry; i < add.size_on_entry + 2 + add.text.size() && i < allowed.size(); i++)
      allowed[i] = true;
  }
  std::vector<size_t> changed;
  for (size_t i = 0; i < before.size(); i++) {
    // A byte that was overwritten with the value it already had cannot be seen here. RunDriver
    // therefore makes the call twice, on fills that differ in every bit.
    if (!allowed[i] && after[i] != before[i]) changed.push_back(i);
  }
  return changed;
}

// An argument longer than this is shown cut in a message: its start and
// its length, so that a 100 kB argument does not fill the terminal.
constexpr size_t kMaxShownArgument = 200;
constexpr size_t kShownStart = 80;

std::string ClipArguments(std::string message, const std::vector<std::string> &arguments) {
  for (const std::string &argument : arguments) {
    size_t equals = argument.find('=');
    for (const std::string &text :
         {argument, equals == std::string::npos ? std::string() : argument.substr(equals + 1)}) {
      if (text.size() <= kMaxShownArgument) continue;
      std::string shown = text.substr(0, kShownStart) + Format("... (%zu bytes)", text.size());
      for (size_t at = message.find(text); at != std::string::npos;
           at = message.find(text, at + shown.size()))
        message.replace(at, text.size(), shown);
    }
  }
  return message;
}

}  // namespace

std::string CallStatusName(const sim::CallResult &call) {
  if (!call.returned) return "did not return: " + call.stop;
  return sim::StatusName(call.status);
}
RunResult RunDriver(const Options &options) {
  RunResult result;
  // The image's child locks itself down while the inputs are read.
  if (options.image_path) StartSandbox();

  // Everything that can be wrong with the input is found before the run.
  sim::SmbiosReadResult read = LoadSmbiosInput(options);
  if (!read) {
    result.error = read.error;
    return result;
  }
  sim::SmbiosInput input = std::move(*read.input);
  std::unique_ptr<sim::DriverForm> driver;
  std::vector<std::string> image_notes;
  if (options.image_path) {
    // The image is input too: refused here, before the run, when it is not a
    // PE32+ EFI driver image that the loader can map.
    const std::string &path = *options.image_path;
    sim::FileBytes file = sim::ReadFileBytes(path, kMaxImageBytes);
    if (!file.error.empty()) {
      result.error = file.error;
      return result;
    }
    std::string why;
    std::optional<sim::PeHeaders> headers = sim::ParsePeHeaders(file.bytes, &why);
    if (!headers || !sim::CheckEfiDriverImage(*headers, &why)) {
      result.error = path + ": " + why;
      return result;
    }
    // Every refusal of the loader is found here too, so that each is bad
    // input (exit 2) rather than a load that did not return.
    if (sim::MappedImage::Load(file.bytes, &why) == nullptr) {
      result.error = path + ": " + why;
      return result;
    }
    std::unique_ptr<sim::ImageDriver> image = sim::ImageDriver::Open(path, &why);
    if (image == nullptr) {
      result.error = path + ": " + why;
      return result;
    }
    if (!image->HasSymbols()) {
      image_notes.push_back(path +
                            ": no linker map beside the image, so the driver's processor table (the handles) "
                            "is not shown");
    }
    driver = std::move(image);
    // The image is code from outside: it runs in a locked-down child.
    return RunSandboxed(options, input, static_cast<sim::ImageDriver &>(*driver), image_notes);
  } else {
    std::string error;
    driver = sim::MakeDriverForm("host", options.mm, &error);
    if (driver == nullptr) {
      result.error = error;
      return result;
    }
  }

  result.report = RunPrepared(options, input, *driver, image_notes);
  return result;
}

RunReport RunPrepared(const Options &options, const sim::SmbiosInput &input, sim::DriverForm &form,
                      const std::vector<std::string> &image_notes) {
  sim::DriverForm *driver = &form;
  RunReport report;
  report.driver = driver->Name();
  if (options.image_path) report.image_path = *options.image_path;
  report.smbios_source = input.source;
  report.entry_point = input.EntryPointName();
  report.table_length = input.table_length;
  report.warnings = InputWarnings(input);
  report.notes = input.notes;
  report.notes.insert(report.notes.end(), image_notes.begin(), image_notes.end());
  report.cmos = options.cmos;
  if (!report.cmos.contains(kDebugSelectorIndex)) report.cmos[kDebugSelectorIndex] = kDefaultDebugSelector;

  sim::SimPlatform platform;
  report.table_published =
      sim::PlaceSmbiosInput(platform, input, !options.without_smbios3, !options.without_smbios2);
  if (options.without_smbios3) report.left_out.push_back("smbios3");
  if (options.without_smbios2) report.left_out.push_back("smbios2");
  if (!report.table_published) {
    report.notes.push_back("the table has a " + report.entry_point +
                           " entry point, which is left out: the platform publishes no SMBIOS table");
  }

  sim::DataExtractProtocol data_extract;
  data_extract.capacity = kRecordBufferSize;
  if (options.without_data_extract) {
    report.left_out.push_back("data-extract");
  } else {
    data_extract.InstallOn(platform);
  }
  if (options.without_status_code) report.left_out.push_back("status-code");
  sim::StatusCodeProtocol status_code(platform, options.without_status_code
                                                    ? sim::StatusCodeProtocol::kAbsent
                                                    : sim::StatusCodeProtocol::kInstalled);

  for (auto [index, value] : report.cmos) platform.Cmos().bytes[index] = value;
  report.fail_allocation = options.fail_allocation;
  if (options.fail_allocation != 0) platform.FailAllocation(options.fail_allocation);

  report.mm = options.mm;
  std::optional<sim::SimMmCore> core;
  if (options.mm == "standalone") {
    // The MM core loads the driver without boot services; the companion's
    // hand-off, at end of DXE, brings the table.
    core.emplace(platform);
    report.load = core->Load(*driver);
    if (report.Loaded()) report.hand_off = core->HandOff().status;
    // The driver is ready only with its table: a hand-off that was refused
    // (no table included) is the run's load status, as the traditional
    // driver's collector fails its load, so both forms give one outcome.
    if (report.Loaded() && EFI_ERROR(*report.hand_off)) report.load.status = *report.hand_off;
  } else {
    report.load = platform.Load(*driver);
  }
  report.protocol_installed = platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid) != nullptr;

  if (report.Loaded() && report.protocol_installed) {
    for (int number = 1; number <= 2; number++) {
      ProcessorReport processor;
      processor.number = number;
      void *records_symbol = driver->Symbol("mCpuStateRecords");
      void *count_symbol = driver->Symbol("mCpuStateRecordCount");
      if (records_symbol != nullptr && count_symbol != nullptr) {
        auto *records = *static_cast<CPU_STATE_RECORD **>(records_symbol);
        UINT8 count = *static_cast<UINT8 *>(count_symbol);
        if (records != nullptr && number <= count) processor.handle = records[number - 1].Handle;
      }
      std::vector<uint8_t> buffer(kRecordBufferSize, 0);
      buffer[1] = static_cast<uint8_t>(number);
      UINT16 size = 0;
      data_extract.calls.clear();
      processor.call = platform.Guarded([&]() -> EFI_STATUS {
        void *interface = nullptr;
        EFI_STATUS status =
            platform.Smst()->SmmLocateProtocol(&gEfiVokCpuStateInfoSmmProtocolGuid, nullptr, &interface);
        if (EFI_ERROR(status)) return status;
        auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(interface);
        return protocol->GetCpuSnmpVariableData(protocol, buffer.data(), &size);
      });
      processor.size = size;
      processor.type197_byte8 = RecordValue(buffer, 35);
      processor.current_speed = RecordValue(buffer, 39);
      processor.stepping = RecordValue(buffer, 43);
      processor.fixed_value = RecordValue(buffer, 47);
      processor.external_clock = RecordValue(buffer, 51);
      processor.processor_number = RecordValue(buffer, 55);
      for (const sim::AddStringCall &call : data_extract.calls) {
        processor.strings.push_back({call.code, call.text, call.status});
      }
      processor.record.assign(buffer.begin(), buffer.begin() + std::min<size_t>(size, buffer.size()));
      report.processors.push_back(std::move(processor));
    }
  }
  // Every debug message of the run, start-up and requests alike, as the
  // platform's serial log shows it.
  for (const sim::DebugMessage &message : status_code.DebugMessages()) {
    report.messages.push_back({message.level, message.format, message.text});
  }
  report.allocation_calls = platform.AllocationCalls();
  if (report.fail_allocation > report.allocation_calls) {
    report.notes.push_back(
        Format("--fail-alloc %llu: the run made only %llu SMM pool allocations, so none failed",
               static_cast<unsigned long long>(report.fail_allocation),
               static_cast<unsigned long long>(report.allocation_calls)));
  }
  // Each call once more, on a record filled with a pattern and then with its
  // inverse, so that a byte the driver changed outside its values and the
  // placed strings shows whatever value it wrote; the report above keeps the
  // zero-filled calls.
  if (report.Loaded() && report.protocol_installed) {
    for (int number = 1; number <= 2; number++) {
      for (bool inverse : {false, true}) {
        std::vector<uint8_t> buffer(kRecordBufferSize);
        for (size_t i = 0; i < buffer.size(); i++) {
          auto pattern = static_cast<uint8_t>(0x3C + 0x65 * i);
          buffer[i] = inverse ? static_cast<uint8_t>(~pattern) : pattern;
        }
        buffer[1] = static_cast<uint8_t>(number);
        const std::vector<uint8_t> before = buffer;
        UINT16 size = 0;
        data_extract.calls.clear();
        platform.Guarded([&]() -> EFI_STATUS {
          void *interface = nullptr;
          EFI_STATUS status =
              platform.Smst()->SmmLocateProtocol(&gEfiVokCpuStateInfoSmmProtocolGuid, nullptr, &interface);
          if (EFI_ERROR(status)) return status;
          auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(interface);
          return protocol->GetCpuSnmpVariableData(protocol, buffer.data(), &size);
        });
        std::vector<size_t> outside = WritesOutside(before, buffer, data_extract.calls);
        if (outside.empty()) continue;
        std::string bytes;
        for (size_t k = 0; k < outside.size() && k < 4; k++) {
          size_t at = outside[k];
          bytes += Format("%s%zu (0x%02X to 0x%02X)", k == 0 ? "" : ", ", at, before[at], buffer[at]);
        }
        if (outside.size() > 4) bytes += Format(" and %zu more", outside.size() - 4);
        report.warnings.push_back(
            {"record-written-outside",
             Format("processor %d: the driver changed the record outside bytes 35 to 58 and the strings the "
                    "data-extract protocol placed, on a record filled with %s: byte %s",
                    number, inverse ? "the inverse pattern" : "a pattern", bytes.c_str()),
             {}});
        report.driver_failed = true;
        break;
      }
    }
  }
  // The table's side is read from the input alone, after the run.
  if (options.table_side) AddTableSide(report, ReadTableSide(input));
  return report;
}

namespace {
// Null means that this build cannot run firmware. It is a plain pointer without a lock, so it
// should be set once, before runs start.
FirmwareRunner g_firmware_runner = nullptr;
}  // namespace

FirmwareRunner SetFirmwareRunner(FirmwareRunner runner) {
  FirmwareRunner previous = g_firmware_runner;
  g_firmware_runner = runner;
  return previous;
}

bool HasFirmwareRunner() {
  return g_firmware_runner != nullptr;
}

RunResult RunSelected(const Options &options) {
  if (!options.firmware) return RunDriver(options);
  RunResult result;
  if (g_firmware_runner == nullptr) {
    result.error = "--firmware: this build has no firmware runner (it needs the firmware preset's images)";
    return result;
  }
  result = g_firmware_runner(options);
  PruneFirmwareCache(FirmwareCacheFolder());
  // The runner's refusals name the file; the reason the system gave is added.
  if (!result.report && options.ovmf_path &&
      result.error.find("cannot read the code image") != std::string::npos) {
    int fd = open(options.ovmf_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result.error += std::string(": ") + std::strerror(errno);
    } else {
      close(fd);
    }
  }
  if (!result.report && options.keep_dir &&
      result.error.find(std::strerror(ENAMETOOLONG)) != std::string::npos) {
    result.error += " (the run's folder is made in --keep " + *options.keep_dir +
                    ", and a path of its files is too long there)";
  }
  return result;
}

ToolOutput RunTool(const std::vector<std::string> &arguments) {
  ToolOutput output;
  ParsedArguments parsed = ParseArguments(arguments);
  switch (parsed.action) {
    case ParsedArguments::Action::kHelp:
      output.out = UsageText();
      return output;
    case ParsedArguments::Action::kVersion:
      output.out = VersionText();
      return output;
    case ParsedArguments::Action::kBadUsage:
      output.exit_status = 2;
      output.err =
          "smm-run: " + EscapeForLine(ClipArguments(parsed.error, arguments)) + " (see smm-run --help)\n";
      return output;
    case ParsedArguments::Action::kRun:
      break;
  }
  if (parsed.options.batch) {
    // In a process of its own the batch writes as it goes; here its two
    // streams are collected in memory files.
    int out = memfd_create("smm-run-out", MFD_CLOEXEC), err = memfd_create("smm-run-err", MFD_CLOEXEC);
    output.exit_status = RunBatch(parsed.options, out, err);
    auto collect = [](int fd) {
      std::string text;
      lseek(fd, 0, SEEK_SET);
      char chunk[65536];
      for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(got));
      close(fd);
      return text;
    };
    output.out = collect(out);
    output.err = collect(err);
    return output;
  }
  RunResult run = RunSelected(parsed.options);
  if (!run.report) {
    output.exit_status = run.image_stopped ? 1 : run.emulator_fault ? 3 : 2;
    output.err = "smm-run: " + EscapeForLine(ClipArguments(run.error, arguments)) + "\n";
    return output;
  }
  for (const auto &warning : run.report->warnings)
    output.err += "smm-run: warning: " + EscapeForLine(ClipArguments(warning.text, arguments)) + "\n";
  for (const auto &note : run.report->notes)
    output.err += "smm-run: note: " + EscapeForLine(ClipArguments(note, arguments)) + "\n";
  output.out = parsed.options.json ? FormatJson(*run.report) : FormatText(*run.report);
  output.exit_status =
      run.report->Loaded() && run.report->CallsReturned() && !run.report->driver_failed ? 0 : 1;
  return output;
}

}  // namespace vok::tool
