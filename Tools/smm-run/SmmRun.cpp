#include "SmmRun.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "Host/DriverForms/DriverForms.h"
#include "Host/DriverForms/ImageDriver.h"
#include "Host/DriverForms/PeLoader.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"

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

std::string Format(const char *format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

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

uint32_t RecordValue(const std::vector<uint8_t> &buffer, size_t offset) {
  return static_cast<uint32_t>(buffer[offset]) | static_cast<uint32_t>(buffer[offset + 1]) << 8 |
         static_cast<uint32_t>(buffer[offset + 2]) << 16 | static_cast<uint32_t>(buffer[offset + 3]) << 24;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (uint8_t byte : bytes) text += Format("%02X", byte);
  return text;
}

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes and bytes above ASCII (the driver's strings are
        // ASCII; anything else is shown by its code) are escaped.
        if (c < 0x20 || c >= 0x7F) {
          out += Format("\\u%04X", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A string for the text report: quoted, with bytes that are not printable escaped.
std::string Quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += Format("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string UsageText() {
  return "usage: smm-run [options]\n"
         "Loads the driver on the simulated SMM platform, runs start-up, then calls its CPU data\n"
         "protocol for processors 1 and 2. With no options it runs the bundled two-socket sample.\n"
         "\n"
         "  --smbios PATH        a `dmidecode --dump-bin` file, or a folder laid out like\n"
         "                       /sys/firmware/dmi/tables (smbios_entry_point and DMI)\n"
         "  --image FILE.efi     run this PE32+ image of the driver instead of the built-in one\n"
         "  --cmos INDEX=VALUE   set a CMOS byte before the load (hex with 0x, or decimal; repeatable)\n"
         "  --debug-level N      the debug selector at CMOS 0xC0 (default 1: errors)\n"
         "  --without NAME       leave a platform part out: data-extract, status-code, smbios3,\n"
         "                       smbios2 (repeatable)\n"
         "  --fail-alloc K       make the K-th SMM pool allocation fail (counted from 1)\n"
         "  --json               print the result as one JSON document\n"
         "  --firmware           run on real firmware: QEMU q35 with SMM and the firmware's own SMM core\n"
         "  --help, --version\n"
         "\n"
         "Exit status: 0 the driver loaded, 1 the load status is an error, 2 bad usage or input\n"
         "that cannot be read.\n";
}

std::string VersionText() {
  return std::string("smm-run ") + VOK_TOOL_VERSION + "\n";
}

ParsedArguments ParseArguments(const std::vector<std::string> &arguments) {
  ParsedArguments parsed;
  auto bad = [&](const std::string &why) {
    parsed.action = ParsedArguments::Action::kBadUsage;
    parsed.error = why;
    return parsed;
  };
  for (size_t i = 0; i < arguments.size(); i++) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    bool takes_value = name == "--smbios" || name == "--image" || name == "--cmos" ||
                       name == "--debug-level" || name == "--without" || name == "--fail-alloc";
    if (takes_value && !value) {
      if (i + 1 >= arguments.size()) return bad(name + " needs a value");
      value = arguments[++i];
    } else if (!takes_value && value) {
      return bad(name + " takes no value");
    }

    if (name == "--help") {
      parsed.action = ParsedArguments::Action::kHelp;
      return parsed;
    } else if (name == "--version") {
      parsed.action = ParsedArguments::Action::kVersion;
      return parsed;
    } else if (name == "--json") {
      parsed.options.json = true;
    } else if (name == "--firmware") {
      parsed.options.firmware = true;
    } else if (name == "--smbios") {
      if (value->empty()) return bad("--smbios needs a path");
      parsed.options.smbios_path = *value;
    } else if (name == "--image") {
      if (value->empty()) return bad("--image needs a path");
      parsed.options.image_path = *value;
    } else if (name == "--cmos") {
      size_t equals = value->find('=');
      if (equals == std::string::npos) return bad("--cmos takes INDEX=VALUE, not '" + *value + "'");
      std::optional<uint64_t> index = ParseNumber(value->substr(0, equals));
      std::optional<uint64_t> byte = ParseNumber(value->substr(equals + 1));
      if (!index) return bad("--cmos " + *value + ": the index is not a number");
      if (!byte) return bad("--cmos " + *value + ": the value is not a number");
      if (*index > 255) return bad("--cmos " + *value + ": the index is above 255 (CMOS has 256 bytes)");
      if (*byte > 255) return bad("--cmos " + *value + ": the value is above 255 (a CMOS byte)");
      parsed.options.cmos[static_cast<uint8_t>(*index)] = static_cast<uint8_t>(*byte);
    } else if (name == "--debug-level") {
      std::optional<uint64_t> level = ParseNumber(*value);
      if (!level) return bad("--debug-level " + *value + ": not a number");
      if (*level > 255) return bad("--debug-level " + *value + ": above 255 (the selector is one CMOS byte)");
      parsed.options.cmos[kDebugSelectorIndex] = static_cast<uint8_t>(*level);
    } else if (name == "--without") {
      if (*value == "data-extract") {
        parsed.options.without_data_extract = true;
      } else if (*value == "status-code") {
        parsed.options.without_status_code = true;
      } else if (*value == "smbios3") {
        parsed.options.without_smbios3 = true;
      } else if (*value == "smbios2") {
        parsed.options.without_smbios2 = true;
      } else {
        return bad("--without " + *value + ": unknown (data-extract, status-code, smbios3 or smbios2)");
      }
    } else if (name == "--fail-alloc") {
      std::optional<uint64_t> k = ParseNumber(*value);
      if (!k || *k == 0)
        return bad("--fail-alloc " + *value + ": needs a number from 1 (the first allocation)");
      parsed.options.fail_allocation = *k;
    } else if (name.starts_with("-")) {
      return bad("unknown option '" + name + "'");
    } else {
      return bad("unexpected argument '" + name + "'");
    }
  }
  return parsed;
}

std::string CallStatusName(const sim::CallResult &call) {
  if (!call.returned) return "did not return: " + call.stop;
  return sim::StatusName(call.status);
}

RunResult RunDriver(const Options &options) {
  RunResult result;

  // Everything that can be wrong with the input is found before the run.
  sim::SmbiosInput input;
  if (options.smbios_path) {
    sim::SmbiosReadResult read = sim::ReadSmbiosPath(*options.smbios_path);
    if (!read) {
      result.error = read.error;
      return result;
    }
    input = std::move(*read.input);
  } else {
    input.source = "bundled sample";
    input.kind = sim::EntryPointKind::kSmbios3;
    input.table = sim::SampleTwoSocketServerTable();
    input.table_length = static_cast<uint32_t>(input.table.size());
  }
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
  } else {
    std::string error;
    driver = sim::MakeDriverForm("host", &error);
    if (driver == nullptr) {
      result.error = error;
      return result;
    }
  }

  RunReport report;
  report.driver = driver->Name();
  if (options.image_path) report.image_path = *options.image_path;
  report.smbios_source = input.source;
  report.entry_point = input.EntryPointName();
  report.table_length = input.table_length;
  report.warnings = input.warnings;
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

  report.load = platform.Load(*driver);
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
  result.report = std::move(report);
  return result;
}

std::string FormatText(const RunReport &report) {
  std::string out;
  out += "Driver:     " +
         (report.image_path ? *report.image_path + " (PE32+ image)" : std::string("built-in (host-linked)")) +
         "\n";
  out += "SMBIOS:     " + report.smbios_source +
         Format(" (%s entry point, table %u bytes)", report.entry_point.c_str(), report.table_length) +
         (report.table_published ? "" : ", not published") + "\n";
  out += "CMOS:      ";
  for (auto [index, value] : report.cmos) out += Format(" 0x%02X=0x%02X", index, value);
  out += "\n";
  if (!report.left_out.empty()) {
    out += "Left out:  ";
    for (const auto &name : report.left_out) out += " " + name;
    out += "\n";
  }
  if (report.fail_allocation != 0) {
    out += Format("Fail alloc: SMM pool allocation %llu (the run made %llu%s)\n",
                  static_cast<unsigned long long>(report.fail_allocation),
                  static_cast<unsigned long long>(report.allocation_calls),
                  report.fail_allocation > report.allocation_calls ? ", so none failed" : "");
  }
  out += "Load:       " + CallStatusName(report.load);
  if (report.load.returned)
    out += Format(" (0x%016llX)", static_cast<unsigned long long>(report.load.status));
  out += "\n";
  out += std::string("Protocol:   ") + (report.protocol_installed ? "installed" : "not installed") + "\n";
  out += "Messages:   " + std::to_string(report.messages.size()) +
         (report.messages.empty() ? "" : ", as the serial log shows them") + "\n";
  for (const auto &message : report.messages) {
    std::string text = message.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = 0;
    do {
      size_t end = text.find('\n', start);
      out += "  " + text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
      start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
  }
  for (const auto &p : report.processors) {
    out += Format("Processor %d: ", p.number) + CallStatusName(p.call) + "\n";
    if (p.handle) out += Format("  Handle           0x%04X\n", *p.handle);
    out += Format("  Type197Byte8     %u (0x%02X)\n", p.type197_byte8, p.type197_byte8);
    out += Format("  CurrentSpeed     %u MHz\n", p.current_speed);
    out += Format("  Stepping         %u\n", p.stepping);
    out += Format("  FixedValue       %u\n", p.fixed_value);
    out += Format("  ExternalClock    %u MHz\n", p.external_clock);
    out += Format("  ProcessorNumber  %u\n", p.processor_number);
    out += Format("  Size             %u\n", p.size);
    if (p.strings.empty()) out += "  Strings          none\n";
    for (const auto &s : p.strings) {
      out += Format("  String %-9llu %s", static_cast<unsigned long long>(s.code), Quoted(s.text).c_str());
      // The protocol's refusal (a full record, a string too long) shows here.
      if (EFI_ERROR(s.status)) out += " (not placed: " + sim::StatusName(s.status) + ")";
      out += "\n";
    }
    for (size_t offset = 0; offset < p.record.size(); offset += 16) {
      out += offset == 0 ? "  Record           " : "                   ";
      out += Format("%02zX:", offset);
      for (size_t i = offset; i < offset + 16 && i < p.record.size(); i++)
        out += Format(" %02X", p.record[i]);
      out += "\n";
    }
  }
  return out;
}

std::string FormatJson(const RunReport &report) {
  std::string out = "{\n";
  out += "  \"smbios\": {\"source\": " + JsonString(report.smbios_source) +
         ", \"entry_point\": " + JsonString(report.entry_point) +
         ", \"table_length\": " + std::to_string(report.table_length) + "},\n";
  out += "  \"load_status\": {\"name\": " + JsonString(CallStatusName(report.load)) + ", \"value\": " +
         (report.load.returned
              ? JsonString(Format("0x%016llX", static_cast<unsigned long long>(report.load.status)))
              : std::string("null")) +
         "},\n";
  out += std::string("  \"protocol_installed\": ") + (report.protocol_installed ? "true" : "false") + ",\n";
  out += "  \"messages\": [";
  for (size_t i = 0; i < report.messages.size(); i++) {
    const auto &m = report.messages[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"level\": " + JsonString(Format("0x%08X", m.level)) +
           ", \"format\": " + JsonString(m.format) + ", \"text\": " + JsonString(m.text) + "}";
  }
  out += report.messages.empty() ? "],\n" : "\n  ],\n";
  out += "  \"processors\": [";
  for (size_t i = 0; i < report.processors.size(); i++) {
    const auto &p = report.processors[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"number\": " + std::to_string(p.number) +
           ", \"status\": " + JsonString(CallStatusName(p.call)) + ", \"size\": " + std::to_string(p.size) +
           ",\n";
    out += Format(
        "     \"values\": {\"Type197Byte8\": %u, \"CurrentSpeed\": %u, \"Stepping\": %u, \"FixedValue\": %u, "
        "\"ExternalClock\": %u, \"ProcessorNumber\": %u},\n",
        p.type197_byte8, p.current_speed, p.stepping, p.fixed_value, p.external_clock, p.processor_number);
    out += "     \"strings\": [";
    for (size_t s = 0; s < p.strings.size(); s++) {
      out += std::string(s == 0 ? "" : ", ") + "{\"code\": " + std::to_string(p.strings[s].code) +
             ", \"text\": " + JsonString(p.strings[s].text) + "}";
    }
    out += "],\n";
    out += "     \"record_hex\": " + JsonString(Hex(p.record)) + "}";
  }
  out += report.processors.empty() ? "]\n" : "\n  ]\n";
  out += "}\n";
  return out;
}

namespace {
FirmwareRunner g_firmware_runner = nullptr;
}  // namespace

void SetFirmwareRunner(FirmwareRunner runner) {
  g_firmware_runner = runner;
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
  if (parsed.options.firmware && g_firmware_runner == nullptr) {
    output.exit_status = 2;
    output.err =
        "smm-run: --firmware: this build has no firmware runner (it needs the firmware preset's images)\n";
    return output;
  }
  RunResult run = parsed.options.firmware ? g_firmware_runner(parsed.options) : RunDriver(parsed.options);
  if (!run.report) {
    output.exit_status = 2;
    output.err = "smm-run: " + run.error + "\n";
    return output;
  }
  for (const auto &warning : run.report->warnings) output.err += "smm-run: warning: " + warning + "\n";
  for (const auto &note : run.report->notes) output.err += "smm-run: note: " + note + "\n";
  output.out = parsed.options.json ? FormatJson(*run.report) : FormatText(*run.report);
  output.exit_status = run.report->Loaded() ? 0 : 1;
  return output;
}

}  // namespace vok::tool
