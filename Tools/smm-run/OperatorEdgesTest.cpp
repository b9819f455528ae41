// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// smm-run at the edges that a fleet's scripts meet: a report that cannot be
// written, file names that hold control bytes or no UTF-8, tables where the
// tool and other readers part, and the messages of common mistakes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ToolTestSupport.h"

namespace vok::tool::test {
namespace {

// The executable with its standard output on `out_path`, or closed when
// that is empty; gives the exit status and what it wrote to standard error.
std::pair<int, std::string> RunWithStdout(const std::vector<std::string> &arguments,
                                          const std::string &out_path) {
  int err[2];
  if (pipe(err) != 0) return {-1, "pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    if (out_path.empty()) {
      close(1);
    } else {
      int out = open(out_path.c_str(), O_WRONLY);
      dup2(out, 1);
      close(out);
    }
    std::vector<char *> argv = {const_cast<char *>(SMM_RUN_BINARY)};
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(SMM_RUN_BINARY, argv.data());
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(SmmRunOutput, AReportThatCannotBeWrittenIsAFailureWithOneLine) {
  struct Case {
    const char *where;  // "" : standard output closed
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"/dev/full", {}},
      {"/dev/full", {"--json"}},
      {"/dev/full", {"--help"}},
      {"", {}},
      {"", {"--json"}},
      {"", {"--version"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(*c.where ? c.where : "closed") + " " +
                 (c.arguments.empty() ? "" : c.arguments.front()));
    auto [status, err] = RunWithStdout(c.arguments, c.where);
    EXPECT_EQ(status, 2);
    std::vector<std::string> lines = Lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_TRUE(lines[0].starts_with("smm-run: standard output")) << err;
  }
}

}  // namespace
}  // namespace vok::tool::test
