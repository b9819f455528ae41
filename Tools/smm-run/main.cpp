// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run: runs the driver on the simulated SMM platform; see SmmRun.h.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SmmRun.h"

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  vok::tool::ParsedArguments parsed = vok::tool::ParseArguments(arguments);
  if (parsed.action == vok::tool::ParsedArguments::Action::kRun && parsed.options.batch) {
    return vok::tool::RunBatch(parsed.options, STDOUT_FILENO, STDERR_FILENO);
  }
  vok::tool::ToolOutput output = vok::tool::RunTool(arguments);
  std::fputs(output.err.c_str(), stderr);
  std::fputs(output.out.c_str(), stdout);
  return output.exit_status;
}
