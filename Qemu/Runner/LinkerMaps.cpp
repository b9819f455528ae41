// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The functions of an image's linker map, by RVA: lld-link's map (the
// project's own PE32+ images) or GNU ld's (the kit's GCC build of the driver,
// linked at 0 so that its addresses are the PE image's RVAs).
#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <vector>

#include "FirmwareRun.h"
#include "Host/DriverForms/PeLoader.h"

namespace vok::qemu {
namespace {

// A C++ name as lld-link's map gives it, without the decoration of its type:
// "?HangForControl@@YAXXZ" is HangForControl.
std::string PlainMsvcName(const std::string &name) {
  if (name.empty() || name[0] != '?') return name;
  size_t end = name.find('@', 1);
  return name.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// An Itanium-mangled name without its parameters ("_ZL9ReadFieldPK..." is
// ReadField); a C name, and a suffix of the compiler's (".constprop.0"), as
// they are.
std::string PlainGnuName(const std::string &name) {
  if (name.rfind("_Z", 0) != 0) return name;
  size_t dot = name.find('.');
  std::string mangled = name.substr(0, dot);
  int status = 0;
  char *text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) {
    std::free(text);
    return name;
  }
  std::string plain(text);
  std::free(text);
  size_t paren = plain.find('(');
  if (paren != std::string::npos) plain.resize(paren);
  return dot == std::string::npos ? plain : plain + name.substr(dot);
}

bool IsHexNumber(const std::string &word) {
  if (word.size() < 3 || word[0] != '0' || word[1] != 'x') return false;
  for (size_t i = 2; i < word.size(); i++) {
    if (!std::isxdigit(static_cast<unsigned char>(word[i]))) return false;
  }
  return true;
}

std::vector<std::string> Words(const std::string &line) {
  std::istringstream fields(line);
  return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

// GNU ld's memory map: in the output section .text, each input section
// ".text.NAME" (function sections) with its address and size, on its line or
// the next, and each global symbol's line (address, name).
std::map<uint32_t, std::string> ParseGnuMap(const std::string &text) {
  std::map<uint32_t, std::string> functions;
  std::istringstream lines(text);
  std::string line, output_section, pending;
  bool in_map = false;
  auto add = [&](const std::string &address, const std::string &size, const std::string &name) {
    uint64_t at = std::strtoull(address.c_str(), nullptr, 16);
    if (name.empty() || (!size.empty() && std::strtoull(size.c_str(), nullptr, 16) == 0)) return;
    functions.emplace(static_cast<uint32_t>(at), PlainGnuName(name));
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Linker script and memory map", 0) == 0) {
      in_map = true;
      continue;
    }
    if (!in_map || line.empty()) continue;
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (line[0] != ' ') {  // an output section: ".text  0x... 0x..."
      output_section = words[0];
      pending.clear();
      continue;
    }
    if (output_section != ".text") continue;
    if (words[0].rfind(".text.", 0) == 0) {
      pending.clear();
      if (words.size() >= 3 && IsHexNumber(words[1]) && IsHexNumber(words[2]))
        add(words[1], words[2], words[0].substr(6));
      else if (words.size() == 1)
        pending = words[0].substr(6);
      continue;
    }
    if (!pending.empty() && words.size() >= 2 && IsHexNumber(words[0]) && IsHexNumber(words[1])) {
      add(words[0], words[1], pending);
      pending.clear();
      continue;
    }
    pending.clear();
    // "                0x0000000000001048                GetCpuSnmpVariableData"
    if (words.size() == 2 && IsHexNumber(words[0]) && words[1].find_first_of("=()*") == std::string::npos)
      add(words[0], "", words[1]);
  }
  return functions;
}

}  // namespace

std::map<uint32_t, std::string> ParseImageFunctions(const std::string &map_text) {
  if (map_text.find("Linker script and memory map") != std::string::npos) return ParseGnuMap(map_text);
  std::map<uint32_t, std::string> functions;
  for (const auto &[name, rva] : sim::ParseLinkerMap(map_text)) functions[rva] = PlainMsvcName(name);
  return functions;
}

}  // namespace vok::qemu
