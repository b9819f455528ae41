// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The firmware's own report of a fault in SMM, as a DEBUG build of the kit's
// PiSmmCpuDxeSmm gives it: the processor state on the serial port (the SMM
// exception handler library writes there), then one message on the debug
// console that says what the page-fault handler made of the address.
#include <cstdlib>
#include <sstream>

#include "FirmwareRun.h"

namespace vok::qemu {
namespace {

constexpr const char *kMessages[] = {
    "SMM exception at access (",
    "SMM exception at execution (",
    "!!! NULL pointer access !!!",
    "SMM stack overflow!",
    "SMM shadow stack overflow!",
    "Code executed on IP(",
    "Do not support address ",
    // The restricted-access report of SMM's page-fault handler (PageTbl.c).
    "Access SMM communication forbidden address (",
};

// The hexadecimal number after `key` on the line ("RIP  - 000000000FF81234, ...").
std::optional<uint64_t> HexAfter(const std::string &line, const std::string &key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char *start = line.c_str() + at + key.size();
  char *end = nullptr;
  uint64_t value = std::strtoull(start, &end, 16);
  if (end == start) return std::nullopt;
  return value;
}

}  // namespace

bool IsFirmwareFaultMessage(const std::string &line) {
  for (const char *message : kMessages) {
    if (line.find(message) != std::string::npos) return true;
  }
  return false;
}

bool IsFirmwareFaultDump(const std::string &line) {
  return line.find("!!!! X64 Exception Type - ") != std::string::npos ||
         line.find("!!!! IA32 Exception Type - ") != std::string::npos;
}

std::string FirmwareFaultDumpLine(const std::string &console, const std::string &serial) {
  std::string line;
  for (const std::string *text : {&serial, &console}) {
    std::istringstream lines(*text);
    while (std::getline(lines, line)) {
      if (!IsFirmwareFaultDump(line)) continue;
      // From its "!!!!" on: the terminal's escape sequences before it go.
      line.erase(0, line.find("!!!! "));
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      return line;
    }
  }
  return "";
}

bool ParseFirmwareFaultReport(const std::string &console, const std::string &serial, FirmwareResult &result) {
  // The message on the debug console, else on the serial port (a platform
  // whose debug output goes there).
  std::string line, message;
  for (const std::string *text : {&console, &serial}) {
    std::istringstream lines(*text);
    while (message.empty() && std::getline(lines, line)) {
      if (IsFirmwareFaultMessage(line)) message = line;
    }
  }
  if (message.empty()) return false;
  while (!message.empty() && (message.back() == '\r' || message.back() == ' ')) message.pop_back();
  result.firmware_fault_message = message;
  // The last processor state on the serial port before the message: its
  // first line names the exception type ("CR0  - ..., CR2 - ..." gives the
  // address).
  SmmFault fault;
  std::istringstream dump(serial + "\n" + console);
  bool in_dump = false;
  while (std::getline(dump, line)) {
    if (IsFirmwareFaultDump(line)) {
      in_dump = true;
      fault = SmmFault{};
      fault.vector = static_cast<uint32_t>(HexAfter(line, "Exception Type - ").value_or(0));
    } else if (in_dump) {
      if (auto v = HexAfter(line, "ExceptionData - ")) fault.error_code = *v;
      if (auto v = HexAfter(line, "RIP  - ")) fault.rip = *v;
      if (auto v = HexAfter(line, "CR2 - ")) fault.address = *v;
    }
  }
  if (!in_dump) {
    // No processor state on the serial port: the address the message names.
    // ("... (0xFFD5000)", or "Do not support address 0x7F0000000000 by
    // processor!", the page-fault handler's words for an address beyond the
    // processor's physical address width).
    fault.vector = 14;
    if (auto v = HexAfter(message, "(0x"))
      fault.address = *v;
    else if (auto w = HexAfter(message, "address 0x"))
      fault.address = *w;
  }
  result.fault = fault;
  return true;
}

}  // namespace vok::qemu
