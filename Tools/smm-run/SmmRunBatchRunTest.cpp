// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run --batch as whole processes: on a terminal, where the progress bar
// and the JSON lines share the screen, and with --firmware, where each input
// boots in a QEMU of its own.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace vok::tool::test {
namespace {

// A shell command's standard output and exit status.
std::pair<int, std::string> Shell(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What a terminal shows of raw output: each line as the last carriage
// return left it, with the erase-to-end-of-line sequences taken out.
std::vector<std::string> Screen(const std::string &raw) {
  std::vector<std::string> shown;
  for (std::string line : Lines(raw)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (size_t at = line.rfind('\r'); at != std::string::npos) line = line.substr(at + 1);
    for (size_t at; (at = line.find("\033[K")) != std::string::npos;) line.erase(at, 3);
    shown.push_back(line);
  }
  return shown;
}

// Standard output and standard error on one terminal (script's pseudo-
// terminal): every JSON line stands alone on the screen, with none of the
// progress bar before it, and the bar is gone when the summary comes.
TEST(SmmRunBatchOnATerminal, TheProgressBarNeverMixesIntoTheJsonLines) {
  if (Shell("command -v script >/dev/null").first != 0) GTEST_SKIP() << "no script(1) for a pseudo-terminal";
  TempFolder temp;
  std::string inputs;
  for (int i = 0; i < 40; i++)
    inputs += " '" + temp.Write("d" + std::to_string(i) + ".bin", Sample3Dump()) + "'";
  std::string typescript = temp.Path("typescript");
  auto [status, out] = Shell("script -qec \"'" + std::string(SMM_RUN_BINARY) + "' --batch --jobs 2" + inputs +
                             "\" '" + typescript + "' >/dev/null; echo $?");
  ASSERT_EQ(out, "0\n");
  std::ifstream in(typescript, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t json_lines = 0;
  for (const std::string &line : Screen(raw)) {
    if (line.find("schema_version") == std::string::npos) {
      EXPECT_TRUE(line.find("smm-run: [") == std::string::npos || line.starts_with("smm-run: ["))
          << "the bar mixed into: " << line;
      continue;
    }
    json_lines++;
    EXPECT_TRUE(line.starts_with("{\"schema_version\"")) << line;
    EXPECT_EQ(line.find("smm-run: ["), std::string::npos) << line;
  }
  EXPECT_EQ(json_lines, 40u);
  EXPECT_NE(raw.find("smm-run: batch: 40 inputs: 40 loaded"), std::string::npos) << raw;
}

// --- --batch --firmware -----------------------------------------------------------

bool FirmwareRunHere(std::string *why) {
  BinaryRun probe = RunBinary({"--firmware", "--smbios", "/nonexistent/smm-run-probe"}, 30);
  if (probe.err.find("no firmware runner") != std::string::npos) {
    *why = "this build has no firmware runner";
    return false;
  }
  if (Shell("command -v qemu-system-x86_64 >/dev/null").first != 0) {
    *why = "no qemu-system-x86_64";
    return false;
  }
  return true;
}

// A document without what differs from one boot to the next: the input's
// name, and the notes, which hold the boot's times.
Json Comparable(Json document) {
  document.erase("input");
  document.erase("notes");
  return document;
}

// Two inputs, each booted in its own QEMU, two at a time: the same JSON
// Lines as the simulated batch gives (one per input, in input order, with the
// input after the version), each line the document of that input's own
// --firmware --json run, and the batch's summary.
TEST(SmmRunBatchFirmware, EachInputBootsAndGivesTheDocumentOfItsOwnRun) {
  std::string why;
  if (!FirmwareRunHere(&why)) GTEST_SKIP() << why;
  TempFolder temp;
  std::string three = temp.Write("sample3.bin", Sample3Dump());
  std::string two = temp.Write("sample2.bin", Sample2Dump());
  std::string broken = temp.WriteText("broken.bin", "_SM3_ not a dump");
  BinaryRun batch = RunBinary({"--batch", "--firmware", "--jobs", "2", three, broken, two}, 240);
  ASSERT_FALSE(batch.timed_out);
  EXPECT_EQ(batch.exit_status, 2) << batch.err;  // the unreadable input
  std::vector<std::string> lines = Lines(batch.out);
  ASSERT_EQ(lines.size(), 3u) << batch.out << batch.err;
  std::vector<std::string> inputs = {three, broken, two};
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(inputs[i]);
    Json line = ParseJson(lines[i]);
    EXPECT_EQ(line["input"], inputs[i]);
    EXPECT_TRUE(
        lines[i].starts_with("{\"schema_version\": " + std::to_string(kJsonSchemaVersion) + ", \"input\": "))
        << lines[i];
    if (inputs[i] == broken) {
      EXPECT_TRUE(line.contains("error")) << lines[i];
      continue;
    }
    EXPECT_EQ(line["driver"]["form"], "firmware") << lines[i];
    BinaryRun single = RunBinary({"--firmware", "--json", "--smbios", inputs[i]}, 120);
    ASSERT_EQ(single.exit_status, 0) << single.err;
    Json alone = ParseJson(single.out);
    EXPECT_EQ(Comparable(line), Comparable(alone));
    EXPECT_EQ(line["notes"].size(), alone["notes"].size());
  }
  EXPECT_NE(batch.err.find("smm-run: batch: 3 inputs: 2 loaded, 0 with a load error, 1 unreadable\n"),
            std::string::npos)
      << batch.err;
}

// SIGTERM to the batch alone: its workers stop their QEMUs and remove their
// run folders, and the batch ends by the signal, leaving nothing behind.
TEST(SmmRunBatchFirmware, SigtermLeavesNoRunFolderBehind) {
  std::string why;
  if (!FirmwareRunHere(&why)) GTEST_SKIP() << why;
  TempFolder temp;
  std::string tmp = temp.Path("tmp");
  fs::create_directories(tmp);
  std::string inputs;
  for (int i = 0; i < 2; i++)
    inputs += " '" + temp.Write("d" + std::to_string(i) + ".bin", Sample3Dump()) + "'";
  // Started, then signalled once both workers have made their run folders.
  std::string script = temp.WriteText("run.sh", "TMPDIR='" + tmp + "' '" + std::string(SMM_RUN_BINARY) +
                                                    "' --batch --firmware --jobs 2" + inputs +
                                                    " >/dev/null 2>&1 &\n"
                                                    "pid=$!\n"
                                                    "for i in $(seq 1200); do [ \"$(ls -A '" +
                                                    tmp +
                                                    "' | wc -l)\" -ge 2 ] && break; sleep 0.05; done\n"
                                                    "ls -A '" +
                                                    tmp +
                                                    "' | wc -l\n"
                                                    "sleep 0.5\n"
                                                    "kill -TERM $pid\n"
                                                    "wait $pid\n"
                                                    "echo $?\n"
                                                    "ls -A '" +
                                                    tmp + "' | wc -l\n");
  auto [status, out] = Shell("bash '" + script + "'");
  EXPECT_EQ(out, "2\n143\n0\n");
}

}  // namespace
}  // namespace vok::tool::test
