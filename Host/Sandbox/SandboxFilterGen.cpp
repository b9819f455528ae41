// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// sandbox_filter_gen OUT: writes the sandbox filter's program, as
// libseccomp builds it for the default limits, as a C++ header that the
// sandbox compiles in (SandboxFilter.h).
#include <cinttypes>
#include <cstdio>

#include "Sandbox.h"
#include "SandboxFilter.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sandbox_filter_gen OUT\n");
    return 2;
  }
  const uint64_t largest = vok::sandbox::Limits{}.largest_mapping_bytes;
  vok::sandbox::FilterProgram program = vok::sandbox::BuildFilterProgram(largest);
  if (!program.error.empty()) {
    std::fprintf(stderr, "sandbox_filter_gen: %s\n", program.error.c_str());
    return 1;
  }
  std::FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out,
               "// Written by sandbox_filter_gen: the sandbox filter's program as libseccomp built it.\n"
               "#pragma once\n"
               "#include <linux/filter.h>\n"
               "#include <cstdint>\n"
               "namespace vok::sandbox::prebuilt {\n"
               "constexpr uint64_t kLargestMapping = %" PRIu64
               "u;\n"
               "constexpr sock_filter kProgram[] = {\n",
               largest);
  for (const sock_filter &instruction : program.code)
    std::fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", instruction.code, instruction.jt, instruction.jf,
                 instruction.k);
  std::fprintf(out, "};\n}  // namespace vok::sandbox::prebuilt\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
