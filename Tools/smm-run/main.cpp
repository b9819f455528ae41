// smm-run: runs the driver on the simulated SMM platform; see SmmRun.h.
#include <cstdio>
#include <string>
#include <vector>

#include "SmmRun.h"

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  vok::tool::ToolOutput output = vok::tool::RunTool(arguments);
  std::fputs(output.err.c_str(), stderr);
  std::fputs(output.out.c_str(), stdout);
  return output.exit_status;
}
