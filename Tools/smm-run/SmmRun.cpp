#include "SmmRun.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SandboxedRun.h"

extern "C" {
#include <Protocol/VokCpuStateInfoSmm.h>
#include <Protocol/VokDataExtractSmm.h>
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

#ifndef VOK_TOOL_VERSION
#define VOK_TOOL_VERSION "0"
#endif

namespace vok::tool {
namespace {

// A decimal number, or a hex number after "0x"; nothing else, no sign, no
// leading or trailing characters.
std::optional<uint64_t> ParseNumber(const std::string &text) {
  size_t start = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    start = 2;
    base = 16;
  }
  if (start == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); i++) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The one wording of a number above what an option takes, whether it
// overflows 64 bits or not: "too large (at most N...)".
std::string TooLarge(const std::string &shown, const char *what, uint64_t most, const char *why = "") {
  return Format("%s: %stoo large (at most %llu%s)", shown.c_str(), what,
                static_cast<unsigned long long>(most), why);
}

bool IsDigits(const std::string &text) {
  size_t start = text.starts_with("0x") || text.starts_with("0X") ? 2 : 0;
  if (start == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), [&](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ||
           (start == 2 && std::isxdigit(static_cast<unsigned char>(c)));
  });
}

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
  std::vector<bool> allowed(before.size(), false);
  for (size_t i = kValuesBegin; i < kValuesEnd && i < allowed.size(); i++) allowed[i] = true;
  for (const sim::AddStringCall &add : adds) {
    if (EFI_ERROR(add.status) || add.buffer != after.data()) continue;
    for (size_t i = add.size_on_entry; i < add.size_on_entry + 2 + add.text.size() && i < allowed.size(); i++)
      allowed[i] = true;
  }
  std::vector<size_t> changed;
  for (size_t i = 0; i < before.size(); i++) {
    if (!allowed[i] && after[i] != before[i]) changed.push_back(i);
  }
  return changed;
}

}  // namespace

std::string UsageText() {
  return "usage: smm-run [options]\n"
         "       smm-run --batch [options] INPUT...\n"
         "Loads the driver on the simulated SMM platform, runs start-up, then calls its CPU data\n"
         "protocol for processors 1 and 2, and shows the table's processor structures beside the\n"
         "records. With no options it runs the bundled two-socket sample.\n"
         "\n"
         "  --smbios PATH        a `dmidecode --dump-bin` file, or a folder laid out like\n"
         "                       /sys/firmware/dmi/tables (smbios_entry_point and DMI); - reads a\n"
         "                       dump from standard input\n"
         "  --image FILE.efi     run this PE32+ image of the driver instead of the built-in one\n"
         "  --mm traditional|standalone\n"
         "                       the driver for the traditional SMM core (the default) or for\n"
         "                       Standalone MM, which gets the SMBIOS table through the hand-off\n"
         "                       (with --firmware: needs --ovmf of a Standalone MM platform)\n"
         "  --cmos INDEX=VALUE   set a CMOS byte before the load (hex with 0x, or decimal; repeatable,\n"
         "                       once per index)\n"
         "  --debug-level N      the debug selector at CMOS 0xC0 (default 1: errors)\n"
         "  --without NAME       leave a platform part out: data-extract, status-code, smbios3,\n"
         "                       smbios2 (repeatable)\n"
         "  --fail-alloc K       make the K-th SMM pool allocation fail (counted from 1)\n"
         "  --json               print the result as one JSON document\n"
         "  --firmware           run on real firmware: QEMU q35 with SMM and the firmware's own SMM core\n"
         "  --calls smi|entry    with --firmware: call the driver from SMIs after SMM is locked (smi,\n"
         "                       the default) or from an SMM driver's entry point before the lock\n"
         "  --keep DIR           with --firmware: keep the run's folder (probe log, QEMU's command\n"
         "                       line and output) in DIR; a note says where\n"
         "  --ovmf FILE          with --firmware: boot this OVMF code image (a platform's build, with\n"
         "                       OVMF_VARS.fd beside it); when it holds the driver, run that one\n"
         "  --batch              run every INPUT (a dump, a sysfs-style folder, a folder of dumps, or\n"
         "                       @FILE naming one input per line; @- reads that list from standard\n"
         "                       input) in parallel and write one JSON object per input and line,\n"
         "                       in input order; a summary goes to standard error\n"
         "                       (with --firmware each input boots in a QEMU of its own)\n"
         "  --jobs N             with --batch: N processes at a time (default: one per processor;\n"
         "                       with --firmware no more than memory holds, 512 MiB each)\n"
         "  -h, --help, --version\n"
         "\n"
         "Exit status: 0 the driver loaded, 1 the load status is an error, the driver wrote\n"
         "outside its part of the record or faulted in SMM, or a call into the driver did not\n"
         "return (a fault of the image, or an image stopped in its sandbox), 2 bad usage or input\n"
         "that cannot be read (an image that the loader refuses included). With --batch: 0 every\n"
         "input loaded, 1 a load status was an error, a driver failed after loading or an image\n"
         "was stopped, 2 an input could not be read.\n";
}

std::string VersionText() {
  return std::string("smm-run ") + VOK_TOOL_VERSION + "\n";
}

ParsedArguments ParseArguments(const std::vector<std::string> &arguments) {
  ParsedArguments parsed;
  Options &options = parsed.options;
  auto bad = [&](const std::string &why) {
    parsed.action = ParsedArguments::Action::kBadUsage;
    parsed.error = why;
    return parsed;
  };
  // Options that a second mention would otherwise silently override.
  std::map<std::string, std::string> given;
  std::optional<std::string> debug_level_text, selector_cmos_text;
  std::vector<std::string> without_given;
  for (size_t i = 0; i < arguments.size(); i++) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "-h") name = "--help";
    bool takes_value = name == "--smbios" || name == "--image" || name == "--cmos" ||
                       name == "--debug-level" || name == "--without" || name == "--fail-alloc" ||
                       name == "--jobs" || name == "--calls" || name == "--keep" || name == "--ovmf" ||
                       name == "--mm";
    if (takes_value && !value) {
      if (i + 1 >= arguments.size()) return bad(name + " needs a value");
      value = arguments[++i];
    } else if (!takes_value && value) {
      return bad(name + " takes no value");
    }
    bool repeatable = name == "--cmos" || name == "--without";
    if (name.starts_with("--") && !repeatable) {
      std::string shown = value ? name + " " + *value : name;
      if (auto [at, fresh] = given.emplace(name, shown); !fresh)
        return bad(shown + ": " + name + " is given twice (first as " + at->second + ")");
    }

    if (name == "--help") {
      parsed.action = ParsedArguments::Action::kHelp;
      return parsed;
    } else if (name == "--version") {
      parsed.action = ParsedArguments::Action::kVersion;
      return parsed;
    } else if (name == "--json") {
      options.json = true;
    } else if (name == "--firmware") {
      options.firmware = true;
    } else if (name == "--calls") {
      if (*value != "smi" && *value != "entry") return bad("--calls " + *value + ": unknown (smi or entry)");
      options.calls = *value;
    } else if (name == "--keep") {
      if (value->empty()) return bad("--keep needs a folder");
      options.keep_dir = *value;
    } else if (name == "--ovmf") {
      if (value->empty()) return bad("--ovmf needs a path");
      options.ovmf_path = *value;
    } else if (name == "--mm") {
      if (*value != "traditional" && *value != "standalone") {
        return bad("--mm " + *value + ": unknown (traditional or standalone)");
      }
      options.mm = *value;
    } else if (name == "--batch") {
      options.batch = true;
    } else if (name == "--smbios") {
      if (value->empty()) return bad("--smbios needs a path");
      options.smbios_path = *value;
    } else if (name == "--image") {
      if (value->empty()) return bad("--image needs a path");
      options.image_path = *value;
    } else if (name == "--cmos") {
      size_t equals = value->find('=');
      if (equals == std::string::npos) return bad("--cmos takes INDEX=VALUE, not '" + *value + "'");
      std::optional<uint64_t> index = ParseNumber(value->substr(0, equals));
      std::optional<uint64_t> byte = ParseNumber(value->substr(equals + 1));
      std::string shown = "--cmos " + *value;
      if (!index && IsDigits(value->substr(0, equals)))
        return bad(TooLarge(shown, "the index is ", 255, ": CMOS has 256 bytes"));
      if (!index) return bad(shown + ": the index is not a number");
      if (!byte && IsDigits(value->substr(equals + 1)))
        return bad(TooLarge(shown, "the value is ", 255, ": a CMOS byte"));
      if (!byte) return bad(shown + ": the value is not a number");
      if (*index > 255) return bad(TooLarge(shown, "the index is ", 255, ": CMOS has 256 bytes"));
      if (*byte > 255) return bad(TooLarge(shown, "the value is ", 255, ": a CMOS byte"));
      auto cmos_index = static_cast<uint8_t>(*index);
      if (options.cmos.contains(cmos_index) && !(cmos_index == kDebugSelectorIndex && debug_level_text)) {
        return bad(Format("--cmos %s: CMOS 0x%02X is set twice", value->c_str(), cmos_index));
      }
      if (cmos_index == kDebugSelectorIndex) selector_cmos_text = *value;
      options.cmos[cmos_index] = static_cast<uint8_t>(*byte);
    } else if (name == "--debug-level") {
      std::optional<uint64_t> level = ParseNumber(*value);
      if ((!level && IsDigits(*value)) || (level && *level > 255))
        return bad(TooLarge("--debug-level " + *value, "", 255, ": the selector is one CMOS byte"));
      if (!level) return bad("--debug-level " + *value + ": not a number");
      debug_level_text = *value;
      options.cmos[kDebugSelectorIndex] = static_cast<uint8_t>(*level);
    } else if (name == "--without") {
      if (*value != "data-extract" && *value != "status-code" && *value != "smbios3" && *value != "smbios2")
        return bad("--without " + *value + ": unknown (data-extract, status-code, smbios3 or smbios2)");
      if (std::find(without_given.begin(), without_given.end(), *value) != without_given.end())
        return bad("--without " + *value + ": given twice");
      without_given.push_back(*value);
      options.without_data_extract |= *value == "data-extract";
      options.without_status_code |= *value == "status-code";
      options.without_smbios3 |= *value == "smbios3";
      options.without_smbios2 |= *value == "smbios2";
    } else if (name == "--fail-alloc") {
      std::optional<uint64_t> k = ParseNumber(*value);
      if (!k && IsDigits(*value)) return bad(TooLarge("--fail-alloc " + *value, "", UINT64_MAX));
      if (!k) return bad("--fail-alloc " + *value + ": not a number (the K-th allocation, counted from 1)");
      if (*k == 0) return bad("--fail-alloc 0: allocations are counted from 1 (the first allocation)");
      options.fail_allocation = *k;
    } else if (name == "--jobs") {
      std::optional<uint64_t> jobs = ParseNumber(*value);
      if ((!jobs && IsDigits(*value)) || (jobs && *jobs > 1024))
        return bad(TooLarge("--jobs " + *value, "", 1024, " processes"));
      if (!jobs || *jobs == 0)
        return bad("--jobs " + *value + ": needs a number of processes from 1 to 1024");
      options.jobs = static_cast<unsigned>(*jobs);
    } else if (!name.starts_with("-") || name == "-") {
      options.batch_inputs.push_back(name);
    } else if (name.starts_with("-")) {
      return bad("unknown option '" + name + "'");
    }
  }
  if (debug_level_text && selector_cmos_text) {
    return bad("--debug-level " + *debug_level_text + " and --cmos " + *selector_cmos_text +
               " both set the debug selector at CMOS 0xC0");
  }
  if (options.batch) {
    if (options.smbios_path) return bad("--batch takes its inputs as arguments, not through --smbios");
    if (options.batch_inputs.empty()) return bad("--batch needs at least one input");
  } else if (!options.batch_inputs.empty()) {
    return bad("unexpected argument '" + options.batch_inputs.front() +
               "' (inputs as arguments go with --batch)");
  } else if (options.jobs != 0) {
    return bad("--jobs goes with --batch");
  }
  if (options.calls && !options.firmware) return bad("--calls goes with --firmware");
  if (options.keep_dir && !options.firmware) return bad("--keep goes with --firmware");
  if (options.ovmf_path && !options.firmware) return bad("--ovmf goes with --firmware");
  if (options.mm == "standalone" && options.firmware && !options.ovmf_path) {
    return bad(
        "--mm standalone --firmware needs --ovmf FILE, the code image of a Standalone MM platform "
        "(scripts/edk2-platform's standalone variant): the default firmware's SMM core is a traditional one");
  }
  return parsed;
}

std::string CallStatusName(const sim::CallResult &call) {
  if (!call.returned) return "did not return: " + call.stop;
  return sim::StatusName(call.status);
}

sim::SmbiosReadResult LoadSmbiosInput(const Options &options) {
  sim::SmbiosReadResult read;
  if (!options.smbios_path) {
    sim::SmbiosInput input;
    input.source = "bundled sample";
    input.kind = sim::EntryPointKind::kSmbios3;
    // As the bundled sample's dump would give it (see sim::Smbios3EntryPoint).
    input.major_version = 3;
    input.minor_version = 2;
    input.table = sim::SampleTwoSocketServerTable();
    input.table_length = static_cast<uint32_t>(input.table.size());
    read.input = std::move(input);
    return read;
  }
  if (*options.smbios_path == "-") {
    sim::FileBytes file = sim::ReadFileBytes("/dev/stdin", sim::kMaxInputFileBytes);
    if (!file.error.empty()) {
      read.error = kStandardInputName + file.error.substr(file.error.find(':'));
      return read;
    }
    read = sim::ParseSmbiosDump(file.bytes, kStandardInputName);
    return read;
  }
  return sim::ReadSmbiosPath(*options.smbios_path);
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
    if (report.Loaded() && !core->HandOffMessage().empty()) report.hand_off = core->HandOff().status;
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
FirmwareRunner g_firmware_runner = nullptr;
}  // namespace

void SetFirmwareRunner(FirmwareRunner runner) {
  g_firmware_runner = runner;
}

bool HasFirmwareRunner() {
  return g_firmware_runner != nullptr;
}

RunResult RunSelected(const Options &options) {
  if (!options.firmware) return RunDriver(options);
  if (g_firmware_runner == nullptr) {
    RunResult result;
    result.error = "--firmware: this build has no firmware runner (it needs the firmware preset's images)";
    return result;
  }
  return g_firmware_runner(options);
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
      output.err = "smm-run: " + parsed.error + " (see smm-run --help)\n";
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
    output.exit_status = run.image_stopped ? 1 : 2;
    output.err = "smm-run: " + run.error + "\n";
    return output;
  }
  for (const auto &warning : run.report->warnings) output.err += "smm-run: warning: " + warning.text + "\n";
  for (const auto &note : run.report->notes) output.err += "smm-run: note: " + note + "\n";
  output.out = parsed.options.json ? FormatJson(*run.report) : FormatText(*run.report);
  output.exit_status =
      run.report->Loaded() && run.report->CallsReturned() && !run.report->driver_failed ? 0 : 1;
  return output;
}

}  // namespace vok::tool
