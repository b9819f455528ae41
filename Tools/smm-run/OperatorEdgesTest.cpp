// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// smm-run at the edges that a fleet's scripts meet: a report that cannot be
// written, file names that hold control bytes or no UTF-8, tables where the
// tool and other readers part, and the messages of common mistakes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>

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
  for (ssize_t got; (got = read(err[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(got));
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
      {"/dev/full", {}}, {"/dev/full", {"--json"}}, {"/dev/full", {"--help"}},
      {"", {}},          {"", {"--json"}},          {"", {"--version"}},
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

// The environment variable set for the scope of one case.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

bool HasFirmwareRun() {
  BinaryRun run = RunBinary({"--firmware", "--smbios", "/nonexistent/smm-run-probe"}, 30);
  return run.err.find("no firmware runner") == std::string::npos;
}

Bytes ManyProcessors(int count) {
  return Dump3([&](sim::SmbiosTableBuilder &t) {
    for (int i = 0; i < count; i++) t.Processor(Cpu(static_cast<uint16_t>(0x400 + i)));
  });
}

// A table that the simulated run reads (with a table-broken warning) but
// that cannot be passed to QEMU structure by structure.
Bytes BrokenTable() {
  return Dump3([](sim::SmbiosTableBuilder &t) {
    t.Processor(Cpu(0x400)).Raw({0x01, 0x02, 0x00, 0x00, 0, 0});
  });
}

TEST(SmmRunFirmwareBatch, LimitsOfTheFirmwarePathAreNotUnreadableInput) {
  if (!HasFirmwareRun()) GTEST_SKIP() << "this build has no firmware run";
  TempFolder temp;
  std::string many = temp.Write("many.bin", ManyProcessors(128));
  std::string broken = temp.Write("broken.bin", BrokenTable());
  std::string empty = temp.Write("empty.bin", {});
  struct Case {
    std::vector<std::string> inputs;
    int exit_status;
    std::vector<std::string> kinds;  // error_kind of each line
  };
  const Case cases[] = {
      {{many}, 3, {"firmware"}},
      {{broken}, 3, {"firmware"}},
      {{many, broken}, 3, {"firmware", "firmware"}},
      {{many, empty}, 2, {"firmware", "unreadable"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inputs.size());
    std::vector<std::string> arguments = {"--batch", "--firmware", "--jobs", "2"};
    arguments.insert(arguments.end(), c.inputs.begin(), c.inputs.end());
    BinaryRun run = RunBinary(arguments, 60);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), c.kinds.size()) << run.out;
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(ParseJson(lines[i])["error_kind"], c.kinds[i]);
    size_t firmware = std::count(c.kinds.begin(), c.kinds.end(), std::string("firmware"));
    size_t unreadable = c.kinds.size() - firmware;
    EXPECT_NE(run.err.find(Format("loaded, 0 with a load error, %zu unreadable", unreadable)),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(Format("smm-run: batch: not run on firmware: %zu input", firmware)),
              std::string::npos)
        << run.err;
  }
  // The single run is unchanged: the table is refused (exit 2).
  EXPECT_EQ(RunBinary({"--firmware", "--smbios", many}, 60).exit_status, 2);
}

// The emulator's own fault at the first SMI (QEMU's, not the driver's) has an
// exit status of its own in a single run, and is a limit of the firmware
// path in a batch; a stand-in for the firmware runner gives that result.
RunResult EmulatorFaultRun(const Options &) {
  RunResult result;
  result.error = "--firmware: the emulator's own fault stopped the boot";
  result.emulator_fault = true;
  return result;
}

TEST(SmmRunFirmware, TheEmulatorsOwnFaultHasAnExitStatusOfItsOwn) {
  TempFolder temp;
  std::string one = temp.Write("one.bin", Sample3Dump());
  ScopedEnv cache("XDG_CACHE_HOME", temp.Path("cache"));
  FirmwareRunner previous = SetFirmwareRunner(&EmulatorFaultRun);
  ToolOutput single = RunTool({"--firmware", "--smbios", one});
  int out = memfd_create("batch-out", 0);
  int err = memfd_create("batch-err", 0);
  ParsedArguments parsed = ParseArguments({"--batch", "--firmware", "--jobs", "1", one});
  int batch_status = RunBatch(parsed.options, out, err);
  SetFirmwareRunner(previous);

  EXPECT_EQ(single.exit_status, 3);
  EXPECT_EQ(single.out, "");
  EXPECT_NE(single.err.find("the emulator's own fault stopped the boot"), std::string::npos) << single.err;
  EXPECT_EQ(batch_status, 3);
  std::string line(4096, '\0');
  line.resize(static_cast<size_t>(pread(out, line.data(), line.size(), 0)));
  close(out);
  close(err);
  EXPECT_EQ(ParseJson(line)["error_kind"], "firmware") << line;
}

TEST(SmmRunFirmwareBatch, QemuMissingIsOneFailureBeforeTheFirstBoot) {
  if (!HasFirmwareRun()) GTEST_SKIP() << "this build has no firmware run";
  TempFolder temp;
  std::string one = temp.Write("one.bin", Sample3Dump());
  std::string two = temp.Write("two.bin", Sample2Dump());
  std::string many = temp.Write("many.bin", ManyProcessors(16));
  ScopedEnv path("PATH", temp.Path("no-programs-here"));
  ScopedEnv cache("XDG_CACHE_HOME", temp.Path("cache"));
  for (const char *jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    BinaryRun run = RunBinary({"--batch", "--firmware", "--jobs", jobs, many, one, two, one}, 60);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_TRUE(lines[0].starts_with("smm-run: --firmware: QEMU cannot start a machine with SMM")) << run.err;
    EXPECT_NE(lines[0].find("before its first boot"), std::string::npos) << run.err;
  }
}

// A name as a shell script of a fleet may meet it: a newline, an escape
// sequence, a byte that is no UTF-8.
TEST(SmmRunNames, FileNamesAreEscapedInLinesAndKeptInJson) {
  TempFolder temp;
  const std::string odd = "dump\n\x1B[31mred\xFF.bin";
  std::string good = temp.Write(odd, Sample3Dump());
  std::string bad = temp.Write("bad" + odd, {});
  auto no_raw_bytes = [](const std::string &text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\x1B' || c == '\xFF'; });
  };
  // The error line: one line, the name escaped.
  BinaryRun error = RunBinary({"--smbios", bad}, 30);
  EXPECT_EQ(error.exit_status, 2);
  EXPECT_EQ(Lines(error.err).size(), 1u) << error.err;
  EXPECT_NE(error.err.find("dump\\x0A\\x1B[31mred\\xFF.bin"), std::string::npos) << error.err;
  EXPECT_TRUE(no_raw_bytes(error.err));
  // The text report's SMBIOS line.
  BinaryRun text = RunBinary({"--smbios", good}, 30);
  EXPECT_EQ(text.exit_status, 0);
  EXPECT_NE(text.out.find("SMBIOS:     " + temp.Path("dump\\x0A\\x1B[31mred\\xFF.bin (3.0")),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(no_raw_bytes(text.out));
  // JSON: the string as before, and the bytes beside it.
  auto hex = [](const std::string &name) {
    std::string digits;
    for (unsigned char c : name) digits += Format("%02X", c);
    return digits;
  };
  Json json = ParseJson(RunBinary({"--smbios", good, "--json"}, 30).out);
  EXPECT_EQ(json["smbios"]["source_hex"], hex(good));
  Json plain = ParseJson(RunBinary({"--json"}, 30).out);
  EXPECT_FALSE(plain["smbios"].contains("source_hex"));
  BinaryRun batch = RunBinary({"--batch", "--jobs", "1", good, bad}, 60);
  std::vector<std::string> lines = Lines(batch.out);
  ASSERT_EQ(lines.size(), 2u) << batch.out;
  EXPECT_EQ(ParseJson(lines[0])["input_hex"], hex(good));
  EXPECT_EQ(ParseJson(lines[1])["input_hex"], hex(bad));
  EXPECT_EQ(ParseJson(lines[1])["error_kind"], "unreadable");
  // A name with only a newline is UTF-8: its JSON string gives it back.
  std::string newline = temp.Write("new\nline.bin", Sample3Dump());
  Json kept = ParseJson(Lines(RunBinary({"--batch", newline}, 30).out).at(0));
  EXPECT_EQ(kept["input"], newline);
  EXPECT_FALSE(kept.contains("input_hex"));
}

// A 2.x dump of two processor structures and an End-of-Table (three
// structures), whose entry point counts `count`.
Bytes Dump2WithCount(uint16_t count) {
  sim::SmbiosTableBuilder builder;
  builder.Processor(Cpu(0x400)).Processor(Cpu(0x401)).EndOfTable();
  return Concat(sim::Smbios2EntryPoint(0x20, static_cast<uint16_t>(builder.Size()), count), builder.Bytes());
}

const Json *FindWarning(const Json &document, const std::string &code) {
  for (const Json &warning : document["warnings"]) {
    if (warning["code"] == code) return &warning;
  }
  return nullptr;
}

TEST(SmmRunTable, WhereTheToolAndAStructureByStructureReaderPart) {
  TempFolder temp;
  struct Case {
    const char *name;
    Bytes dump;
    const char *code;  // nullptr: no such warning
    Json facts;
  };
  Bytes bad_socket = Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401)); });
  bad_socket[0x20 + 0x04] = 5;  // the first structure's SocketDesignation: string 5 of 3
  const Case cases[] = {
      {"count 1 of 3",
       Dump2WithCount(1),
       "structure-count",
       {{"count", 1}, {"walked", 3}, {"processors_within_count", 1}}},
      {"count 200 of 3",
       Dump2WithCount(200),
       "structure-count",
       {{"count", 200}, {"walked", 3}, {"processors_within_count", 2}}},
      {"count 3 of 3", Dump2WithCount(3), nullptr, {}},
      {"socket string 5 of 3",
       bad_socket,
       "socket-string-missing",
       {{"handle", "0x0400"}, {"index", 5}, {"strings", 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("table.bin", c.dump);
    ToolOutput json = RunTool({"--smbios", path, "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    Json document = ParseJson(json.out);
    // The driver's run is as it was: both records filled.
    ASSERT_EQ(document["processors"].size(), 2u);
    for (const Json &p : document["processors"]) EXPECT_EQ(p["values"]["FixedValue"], 4);
    for (const char *code : {"structure-count", "socket-string-missing"}) {
      const Json *warning = FindWarning(document, code);
      if (c.code == nullptr || std::string(code) != c.code) {
        EXPECT_EQ(warning, nullptr) << code;
        continue;
      }
      ASSERT_NE(warning, nullptr) << json.out;
      for (auto &[key, value] : c.facts.items()) EXPECT_EQ((*warning)[key], value) << key;
      EXPECT_NE((*warning)["text"].get<std::string>().find("dmidecode"), std::string::npos);
      // The same warning on standard error in a text run.
      ToolOutput text = RunTool({"--smbios", path});
      EXPECT_NE(text.err.find("smm-run: warning: " + (*warning)["text"].get<std::string>()),
                std::string::npos)
          << text.err;
    }
  }
  Json bad = ParseJson(RunTool({"--smbios", temp.Write("socket.bin", bad_socket), "--json"}).out);
  EXPECT_EQ(bad["table"]["processors"][0]["socket"], "");
}

TEST(SmmRunMessages, CommonMistakesGetAMessageThatHelps) {
  TempFolder temp;
  temp.Write("fleet/one.bin", Sample3Dump());
  temp.Write("copied/DMI", sim::SampleTwoSocketServerTable());
  Bytes legacy = {'_', 'D', 'M', 'I', '_', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string dmi = temp.Write("legacy.bin", legacy);
  std::string huge(100000, 'x');
  bool firmware = HasFirmwareRun();
  struct Case {
    std::vector<std::string> arguments;
    bool stdin_closed;
    std::string expected;  // in the one line on standard error
    bool needs_firmware = false;
  };
  const Case cases[] = {
      {{"--smbios", temp.Path("fleet")}, false, "a folder of dumps goes with --batch (smm-run --batch "},
      {{"--smbios", "-"}, true, "standard input: closed, so --smbios - has no dump to read"},
      {{"--smbios", temp.Path("copied")}, false, "holds DMI but no smbios_entry_point beside it"},
      {{"--smbios", temp.Path("copied/DMI")}, false, "a DMI table file without smbios_entry_point beside it"},
      {{"--batch", temp.Path("copied")}, false, "a DMI table file without smbios_entry_point beside it"},
      {{"--smbios", dmi}, false, "a legacy DMI entry point (\"_DMI_\", no"},
      {{"--smbios", dmi}, false, "the driver finds no SMBIOS table on such a machine"},
      {{"--batch", temp.Path("")}, false, "legacy DMI entry point"},
      {{"--smbios", "/nonexistent/" + huge}, false, "xxxxxxxxxx... (100013 bytes)"},
      {{"--cmos", huge}, false, "... (100000 bytes)"},
      {{"--cmos=" + huge}, false, "... (100000 bytes)"},
      {{"--firmware", "--ovmf", temp.Path("none.fd")}, false, "none.fd: No such file or directory", true},
      {{"--firmware", "--keep", temp.Path(std::string(300, 'k'))},
       false,
       "(the run's folder is made in --keep ",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments.back().substr(0, 100));
    if (c.needs_firmware && !firmware) continue;
    BinaryRun run = RunBinary(c.arguments, 60, c.stdin_closed ? "" : "/dev/null");
    EXPECT_EQ(run.exit_status, 2);
    std::string err = run.err;
    if (c.arguments.front() == "--batch") {
      EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(Lines(err).size(), 1u) << err.substr(0, 2000);
    EXPECT_LT(err.size(), 1000u);
    EXPECT_NE(err.find(c.expected), std::string::npos) << err.substr(0, 2000);
  }
}

// A message's text ends its lines in \n, in both simulated forms, and the
// fields document says so (the serial port's \r\n is the print library's).
TEST(SmmRunMessages, LineEndsOfAMessageAreThoseTheDocumentGives) {
  std::vector<std::vector<std::string>> runs = {
      {"--without", "data-extract", "--json", "--debug-level", "10"}};
  std::string image = VOK_FIRMWARE_IMAGE;
  if (!image.empty() && fs::is_regular_file(image)) {
    runs.push_back({"--image", image, "--without", "data-extract", "--json", "--debug-level", "10"});
  }
  for (const auto &arguments : runs) {
    SCOPED_TRACE(arguments.front());
    ToolOutput run = RunTool(arguments);
    Json document = ParseJson(run.out);
    ASSERT_FALSE(document["messages"].empty()) << run.out;
    for (const Json &message : document["messages"]) {
      std::string text = message["text"];
      EXPECT_TRUE(text.ends_with("\n")) << text;
      EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    }
  }
  std::ifstream in(fs::path(VOK_SOURCE_DIR) / "docs" / "smm-run-fields.md");
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t row = doc.find("| `Messages:` |");
  ASSERT_NE(row, std::string::npos);
  std::string line = doc.substr(row, doc.find('\n', row) - row);
  EXPECT_NE(line.find("its lines ending in `\\n`"), std::string::npos) << line;
  EXPECT_NE(line.find("never holds a `\\r`"), std::string::npos) << line;
}

// The firmware image cache keeps the most recently used images only.
TEST(SmmRunFirmwareCache, AFirmwareRunKeepsTheNewestImagesAndRemovesTheRest) {
  bool firmware = HasFirmwareRun();
  for (bool through_the_tool : {false, true}) {
    SCOPED_TRACE(through_the_tool ? "smm-run --firmware" : "PruneFirmwareCache");
    if (through_the_tool && !firmware) continue;
    TempFolder temp;
    std::string cache = temp.Path("cache/smm-run");
    fs::create_directories(cache);
    auto now = fs::file_time_type::clock::now();
    std::vector<std::string> images;
    // Used 1 to 7 days ago, the first the most recently.
    for (int age = 1; age <= 7; age++) {
      std::string name = Format("firmware-%016x.fd", age);
      temp.WriteText("cache/smm-run/" + name, "image");
      fs::last_write_time(fs::path(cache) / name, now - std::chrono::hours(24 * age));
      images.push_back(name);
    }
    temp.WriteText("cache/smm-run/firmware-0000000000000000.fd", "in use by a run of another build");
    temp.WriteText("cache/smm-run/build.lock", "");
    if (through_the_tool) {
      ScopedEnv xdg("XDG_CACHE_HOME", temp.Path("cache"));
      // Refused before any boot; the cache is pruned all the same.
      EXPECT_EQ(RunBinary({"--firmware", "--fail-alloc", "1"}, 60).exit_status, 2);
    } else {
      EXPECT_EQ(PruneFirmwareCache(cache), 4u);
    }
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(cache)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The one used now and the 3 used most recently before it stay.
    std::vector<std::string> expected = {"build.lock", "firmware-0000000000000000.fd", images[0], images[1],
                                         images[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
}  // namespace vok::tool::test
