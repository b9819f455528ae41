// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Tests of what --batch takes from its inputs: lists that name themselves,
// folders with links back into themselves, FIFOs, sockets and files that are
// no dump inside a fleet folder, pipes named on the command line, folders and
// lists that name nothing, and the summary's counts. The cases that used to
// crash or hang the tool run the executable under a time limit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <regex>
#include <thread>

#include "ToolTestSupport.h"

namespace vok::tool {
namespace {

using namespace test;  // NOLINT: the shared helpers of the tool's tests

// Far more than a batch of a few small inputs takes.
constexpr double kTimeLimit = 20;

std::string SummaryOf(const std::string &err) {
  std::string summary;
  for (const std::string &line : Lines(err)) {
    if (line.starts_with("smm-run: batch: ")) summary += line + "\n";
  }
  return summary;
}

TEST(SmmRunBatchInputs, ListsThatNameThemselvesEndWithOneErrorLine) {
  TempFolder temp;
  std::string dump = temp.Write("a.bin", Sample3Dump());
  std::string self = temp.Path("self.txt");
  temp.WriteText("self.txt", "@" + self + "\n");
  std::string one = temp.Path("one.txt"), two = temp.Path("two.txt");
  temp.WriteText("one.txt", dump + "\n@" + two + "\n");
  temp.WriteText("two.txt", "@" + one + "\n");
  // Twenty lists, each naming the next: deeper than lists nest.
  for (int i = 0; i < 20; i++)
    temp.WriteText("deep" + std::to_string(i) + ".txt",
                   "@" + temp.Path("deep" + std::to_string(i + 1) + ".txt") + "\n");
  temp.WriteText("deep20.txt", dump + "\n");
  struct Case {
    std::string list;
    std::vector<std::string> inputs;  // the lines' inputs
    std::string error;                // the last line's error
  } cases[] = {
      {self, {"@" + self}, self + ": the list of inputs names itself (" + self + " -> " + self + ")"},
      {one,
       {dump, "@" + one},
       one + ": the lists of inputs name each other in a loop (" + one + " -> " + two + " -> " + one + ")"},
      {temp.Path("deep0.txt"),
       {"@" + temp.Path("deep16.txt")},
       temp.Path("deep16.txt") + ": lists of inputs nest deeper than 16"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    BinaryRun run = RunBinary({"--batch", "@" + c.list}, kTimeLimit);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 2);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), c.inputs.size()) << run.out;
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(ParseJson(lines[i])["input"], c.inputs[i]);
    EXPECT_EQ(ParseJson(lines.back())["error"], c.error);
    EXPECT_EQ(run.err, SummaryOf(run.err));  // nothing but the summary on standard error
  }
  // A list without end is refused, not read into memory.
  BinaryRun zero = RunBinary({"--batch", "@/dev/zero"}, kTimeLimit);
  ASSERT_FALSE(zero.timed_out);
  EXPECT_EQ(zero.exit_status, 2);
  EXPECT_EQ(ParseJson(zero.out)["error"], "/dev/zero: the list of inputs is larger than 67108864 bytes");
  // The same list twice, not inside itself, is no loop.
  std::string twice =
      temp.WriteText("twice.txt", "@" + temp.Path("deep20.txt") + "\n@" + temp.Path("deep20.txt") + "\n");
  ToolOutput run = RunTool({"--batch", "@" + twice});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(Lines(run.out).size(), 2u);
}

TEST(SmmRunBatchInputs, LinkedFolderCyclesAreWalkedOnceAndEachFileTakenOnce) {
  TempFolder temp;
  std::string dump = temp.Write("d/a.bin", Sample3Dump());
  for (const char *link : {"b", "c", "e"})
    fs::create_directory_symlink(".", temp.Path(std::string("d/") + link));
  // A link to a file in the folder, and a link to a folder outside it that links back.
  fs::create_symlink("a.bin", temp.Path("d/latest.bin"));
  temp.Write("other/z.bin", Sample2Dump());
  fs::create_directory_symlink(temp.Path("d"), temp.Path("other/back"));
  fs::create_directory_symlink(temp.Path("other"), temp.Path("d/other"));
  BinaryRun run = RunBinary({"--batch", temp.Path("d")}, kTimeLimit);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(ParseJson(lines[0])["input"], dump);
  EXPECT_EQ(ParseJson(lines[1])["input"], temp.Path("d") + "/other/z.bin");
  EXPECT_EQ(run.err,
            "smm-run: batch: 2 inputs: 2 loaded, 0 with a load error, 0 unreadable\n"
            "smm-run: batch: load status Success: 2\n"
            "smm-run: batch: skipped: 5 entries in folders (5 taken already)\n"
            "smm-run: batch: skipped " +
                temp.Path("d") +
                "/b: a folder that this walk has taken already\n"
                "smm-run: batch: skipped " +
                temp.Path("d") +
                "/c: a folder that this walk has taken already\n"
                "smm-run: batch: skipped " +
                temp.Path("d") +
                "/e: a folder that this walk has taken already\n"
                "smm-run: batch: skipped " +
                temp.Path("d") + "/latest.bin: the same file as " + dump +
                "\n"
                "smm-run: batch: skipped " +
                temp.Path("d") + "/other/back: a folder that this walk has taken already\n");
  // Each named folder is a walk of its own: named twice, it is taken twice.
  EXPECT_EQ(Lines(RunTool({"--batch", temp.Path("d"), temp.Path("d")}).out).size(), 4u);
}

TEST(SmmRunBatchInputs, FifosAndSocketsInAFolderAreSkippedWithANote) {
  TempFolder temp;
  std::string dump = temp.Write("fleet/a.bin", Sample3Dump());
  std::string fifo = temp.Path("fleet/b.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string socket_path = temp.Path("fleet/c.sock");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  BinaryRun run = RunBinary({"--batch", temp.Path("fleet")}, kTimeLimit);
  close(sock);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(ParseJson(lines[0])["input"], dump);
  EXPECT_EQ(run.err,
            "smm-run: batch: 1 input: 1 loaded, 0 with a load error, 0 unreadable\n"
            "smm-run: batch: load status Success: 1\n"
            "smm-run: batch: skipped: 2 entries in folders (1 FIFO, 1 socket)\n"
            "smm-run: batch: skipped " +
                fifo +
                ": a FIFO, not a file\n"
                "smm-run: batch: skipped " +
                socket_path + ": a socket, not a file\n");
}

// Named on the command line, a pipe is an input like a file.
TEST(SmmRunBatchInputs, APipeNamedOnTheCommandLineIsStillAnInput) {
  TempFolder temp;
  std::string dump = temp.Write("a.bin", Sample3Dump());
  std::string fifo = temp.Path("named.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    Bytes bytes = Sample3Dump();
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
  });
  BinaryRun batch = RunBinary({"--batch", fifo, "-"}, kTimeLimit, dump);
  writer.join();
  ASSERT_FALSE(batch.timed_out);
  EXPECT_EQ(batch.exit_status, 0) << batch.err;
  std::vector<std::string> lines = Lines(batch.out);
  ASSERT_EQ(lines.size(), 2u) << batch.out;
  EXPECT_EQ(ParseJson(lines[0])["input"], fifo);
  EXPECT_EQ(ParseJson(lines[1])["input"], "-");
  EXPECT_EQ(ParseJson(lines[1])["smbios"]["source"], kStandardInputName);
  // And --smbios of a single run.
  std::thread again([&] {
    Bytes bytes = Sample3Dump();
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
  });
  BinaryRun single = RunBinary({"--smbios", fifo, "--json"}, kTimeLimit);
  again.join();
  EXPECT_EQ(single.exit_status, 0) << single.err;
  EXPECT_EQ(ParseJson(single.out)["smbios"]["source"], fifo);
}

// A fleet folder holds dumps and what came with them: files that are plainly
// no dump are skipped with a note; a damaged dump, an empty file and a table
// without its entry point still fail.
TEST(SmmRunBatchInputs, FilesThatArePlainlyNoDumpAreSkippedAndDamagedDumpsFail) {
  TempFolder temp;
  Bytes table = sim::SampleTwoSocketServerTable();
  temp.Write("fleet/a.bin", Sample3Dump());
  temp.WriteText("fleet/README.md", "# Fleet dumps\n\nTaken with dmidecode --dump-bin.\n");
  temp.WriteText("fleet/SHA256SUMS", "5ec2a3e7f96a80ee0000000000000000  a.bin\n");
  Bytes cut = Sample3Dump();
  cut.resize(0x30);
  temp.Write("fleet/cut.bin", cut);
  temp.Write("fleet/empty.bin", {});
  temp.Write("fleet/raw.bin", table);  // a table without its entry point
  temp.Write("fleet/anchor.bin", {'_', 'S', 'M'});
  temp.Write("fleet/sysfs/smbios_entry_point",
             sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())));
  temp.Write("fleet/sysfs/DMI", table);
  temp.WriteText("fleet/nested/notes.txt", "nothing here\n");
  ToolOutput run = RunTool({"--batch", temp.Path("fleet")});
  EXPECT_EQ(run.exit_status, 2);
  std::vector<std::string> want = {"/a.bin", "/anchor.bin", "/cut.bin", "/empty.bin", "/raw.bin", "/sysfs"};
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), want.size()) << run.out;
  for (size_t i = 0; i < want.size(); i++) {
    Json line = ParseJson(lines[i]);
    EXPECT_EQ(line["input"], temp.Path("fleet") + want[i]);
    bool loads = want[i] == "/a.bin" || want[i] == "/sysfs";
    EXPECT_EQ(line.contains("error"), !loads) << lines[i];
  }
  std::string fleet = temp.Path("fleet");
  EXPECT_EQ(run.err,
            "smm-run: batch: 6 inputs: 2 loaded, 0 with a load error, 4 unreadable\n"
            "smm-run: batch: load status Success: 2\n"
            "smm-run: batch: skipped: 3 entries in folders (3 files that are no dump)\n"
            "smm-run: batch: skipped " +
                fleet +
                "/README.md: not an SMBIOS dump (no entry-point anchor, and no "
                "structure table, at its start)\n"
                "smm-run: batch: skipped " +
                fleet +
                "/SHA256SUMS: not an SMBIOS dump (no entry-point anchor, and no "
                "structure table, at its start)\n"
                "smm-run: batch: skipped " +
                fleet +
                "/nested/notes.txt: not an SMBIOS dump (no entry-point anchor, "
                "and no structure table, at its start)\n");
  // Named on the command line, a file is run whatever it holds.
  ToolOutput named = RunTool({"--batch", temp.Path("fleet/README.md")});
  EXPECT_EQ(named.exit_status, 2);
  EXPECT_TRUE(ParseJson(named.out)["error"].get<std::string>().find("unknown anchor") != std::string::npos)
      << named.out;
}

// A mistyped fleet path must not pass a pipeline: a folder or a list that
// names no input is an error object and exit status 2.
TEST(SmmRunBatchInputs, FoldersAndListsThatNameNothingAreErrors) {
  TempFolder temp;
  std::string dump = temp.Write("a.bin", Sample3Dump());
  fs::create_directories(temp.Path("empty"));
  temp.WriteText("docs/README", "see the wiki\n");
  std::string empty_list = temp.WriteText("empty.txt", "");
  std::string comments = temp.WriteText("comments.txt", "# none yet\n\n   \n");
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {temp.Path("empty"), temp.Path("empty") + ": the folder holds no SMBIOS dump"},
      {temp.Path("docs"),
       temp.Path("docs") + ": the folder holds no SMBIOS dump (1 entry skipped, named in the summary)"},
      {"@" + empty_list, empty_list + ": the list of inputs names no input"},
      {"@" + comments, comments + ": the list of inputs names no input"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    ToolOutput run = RunTool({"--batch", dump, c.input});
    EXPECT_EQ(run.exit_status, 2);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    Json line = ParseJson(lines[1]);
    EXPECT_EQ(line["input"], c.input);
    EXPECT_EQ(line["error"], c.error);
    EXPECT_TRUE(
        run.err.starts_with("smm-run: batch: 2 inputs: 1 loaded, 0 with a load error, 1 unreadable\n"))
        << run.err;
  }
}

// The summary in words, one count per line in fixed places: the fields a
// pipeline cuts out are the same whatever the numbers.
TEST(SmmRunBatchInputs, TheSummaryCountsInWordsAndInFixedPlaces) {
  TempFolder temp;
  std::string one = temp.Write("one.bin", Dump3([](auto &t) { t.Processor(Cpu(0x400)); }));
  std::string three =
      temp.Write("three.bin",
                 Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401)).Processor(Cpu(0x402)); }));
  ToolOutput run = RunTool({"--batch", one});
  EXPECT_EQ(run.err,
            "smm-run: batch: 1 input: 1 loaded, 0 with a load error, 0 unreadable\n"
            "smm-run: batch: load status Success: 1\n"
            "smm-run: batch: warning empty-record: 1 time in 1 input\n");
  run = RunTool({"--batch", one, one, three});
  EXPECT_EQ(run.err,
            "smm-run: batch: 3 inputs: 3 loaded, 0 with a load error, 0 unreadable\n"
            "smm-run: batch: load status Success: 3\n"
            "smm-run: batch: warning empty-record: 2 times in 2 inputs\n"
            "smm-run: batch: warning processors-left-out: 1 time in 1 input\n");
  // What a pipeline reads: awk '$3 == "warning" { print $4, $5, $8 }'.
  std::regex warning_line(R"(smm-run: batch: warning ([a-z0-9-]+): ([0-9]+) times? in ([0-9]+) inputs?)");
  std::map<std::string, std::pair<int, int>> counts;
  for (const std::string &line : Lines(run.err)) {
    std::smatch match;
    if (std::regex_match(line, match, warning_line))
      counts[match[1]] = {std::stoi(match[2]), std::stoi(match[3])};
  }
  EXPECT_EQ(counts, (std::map<std::string, std::pair<int, int>>{{"empty-record", {2, 2}},
                                                                {"processors-left-out", {1, 1}}}));
}

}  // namespace
}  // namespace vok::tool
