// Tests of smm-run: the bundled default, the two input layouts, bad input,
// the JSON document against the text report, and the real SMBIOS samples.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SmmRun.h"

namespace vok::tool {
namespace {

namespace fs = std::filesystem;

// --- A small JSON reader, enough to read the tool's document back ----------

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
  const Json &operator[](const std::string &key) const { return std::get<JsonObject>(value).at(key); }
  const Json &operator[](size_t index) const { return std::get<JsonArray>(value).at(index); }
  const JsonObject &Object() const { return std::get<JsonObject>(value); }
  const JsonArray &Array() const { return std::get<JsonArray>(value); }
  const std::string &String() const { return std::get<std::string>(value); }
  double Number() const { return std::get<double>(value); }
  bool Bool() const { return std::get<bool>(value); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string &text) : text_(text) {}

  // The document, or nothing when the text is not one whole JSON value.
  std::optional<Json> Document() {
    std::optional<Json> value = Value();
    Space();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void Space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) at_++;
  }
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      at_++;
      return true;
    }
    return false;
  }
  bool Word(const std::string &word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  std::optional<std::string> StringValue() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      char e = text_[at_++];
      static const std::map<char, char> kEscapes = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                    {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
      if (e == 'u') {
        if (at_ + 4 > text_.size()) return std::nullopt;
        unsigned code = std::stoul(text_.substr(at_, 4), nullptr, 16);
        at_ += 4;
        if (code > 0xFF) return std::nullopt;  // the tool escapes single bytes only
        out += static_cast<char>(code);
      } else if (kEscapes.contains(e)) {
        out += kEscapes.at(e);
      } else {
        return std::nullopt;
      }
    }
    if (at_ >= text_.size()) return std::nullopt;
    at_++;
    return out;
  }
  std::optional<Json> Value() {
    Space();
    if (at_ >= text_.size()) return std::nullopt;
    char c = text_[at_];
    if (c == '{') {
      at_++;
      JsonObject object;
      if (Take('}')) return Json{object};
      do {
        std::optional<std::string> key = StringValue();
        if (!key || !Take(':')) return std::nullopt;
        std::optional<Json> value = Value();
        if (!value || object.contains(*key)) return std::nullopt;
        object.emplace(*key, std::move(*value));
      } while (Take(','));
      if (!Take('}')) return std::nullopt;
      return Json{object};
    }
    if (c == '[') {
      at_++;
      JsonArray array;
      if (Take(']')) return Json{array};
      do {
        std::optional<Json> value = Value();
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
      return Json{array};
    }
    if (c == '"') {
      std::optional<std::string> text = StringValue();
      if (!text) return std::nullopt;
      return Json{*text};
    }
    if (Word("true")) return Json{true};
    if (Word("false")) return Json{false};
    if (Word("null")) return Json{nullptr};
    size_t end = at_;
    while (end < text_.size() &&
           (std::isdigit(static_cast<unsigned char>(text_[end])) || text_[end] == '-' || text_[end] == '.' ||
            text_[end] == 'e' || text_[end] == 'E' || text_[end] == '+')) {
      end++;
    }
    if (end == at_) return std::nullopt;
    double number = std::stod(text_.substr(at_, end - at_));
    at_ = end;
    return Json{number};
  }

  const std::string &text_;
  size_t at_ = 0;
};

Json ParseJson(const std::string &text) {
  std::optional<Json> document = JsonReader(text).Document();
  EXPECT_TRUE(document.has_value()) << "not one JSON document:\n" << text;
  return document.value_or(Json{JsonObject{}});
}

std::vector<std::string> Keys(const Json &json) {
  std::vector<std::string> keys;
  for (const auto &[key, value] : json.Object()) keys.push_back(key);
  return keys;
}

// --- Input files --------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

class TempFolder {
 public:
  TempFolder() {
    static int serial = 0;
    path_ = fs::path(::testing::TempDir()) /
            ("smm-run-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string Write(const std::string &name, const Bytes &bytes) const {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  std::string Path(const std::string &name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

Bytes Concat(Bytes entry_point, const Bytes &table) {
  entry_point.resize(0x20, 0);
  entry_point.insert(entry_point.end(), table.begin(), table.end());
  return entry_point;
}

// The bundled sample as `dmidecode --dump-bin` writes it.
Bytes Sample3Dump() {
  Bytes table = sim::SampleTwoSocketServerTable();
  return Concat(sim::Smbios3EntryPoint(0x20, static_cast<uint32_t>(table.size())), table);
}
Bytes Sample2Dump() {
  Bytes table = sim::SampleTwoSocketServerTable();
  return Concat(sim::Smbios2EntryPoint(0x20, static_cast<uint16_t>(table.size()), 20), table);
}

void Put32(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

bool OneLine(const std::string &text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

// --- The bundled default ----------------------------------------------------------

TEST(SmmRunTool, BundledDefaultLoadsAndReportsBothProcessors) {
  ToolOutput run = RunTool({});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Load:       Success (0x0000000000000000)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Protocol:   installed\n"), std::string::npos);

  RunResult result = RunDriver(Options{});
  ASSERT_TRUE(result.report) << result.error;
  const RunReport &report = *result.report;
  EXPECT_EQ(report.smbios_source, "bundled sample");
  EXPECT_EQ(report.entry_point, "3.0");
  EXPECT_EQ(report.cmos.at(kDebugSelectorIndex), kDefaultDebugSelector);
  ASSERT_EQ(report.processors.size(), 2u);
  struct Expected {
    uint16_t handle;
    uint32_t type197_byte8, processor_number;
  } expected[] = {{0x0400, 0x11, 1}, {0x0401, 0x12, 2}};
  for (size_t i = 0; i < 2; i++) {
    const ProcessorReport &p = report.processors[i];
    SCOPED_TRACE(p.number);
    EXPECT_EQ(p.number, static_cast<int>(i + 1));
    EXPECT_TRUE(p.call.returned);
    EXPECT_EQ(p.call.status, EFI_SUCCESS);
    EXPECT_EQ(p.handle, expected[i].handle);
    EXPECT_EQ(p.type197_byte8, expected[i].type197_byte8);
    EXPECT_EQ(p.current_speed, 2600u);
    EXPECT_EQ(p.stepping, 4u);
    EXPECT_EQ(p.fixed_value, 4u);
    EXPECT_EQ(p.external_clock, 100u);
    EXPECT_EQ(p.processor_number, expected[i].processor_number);
    std::string name = "Intel(R) Xeon(R) processor";
    ASSERT_EQ(p.strings.size(), 2u);
    EXPECT_EQ(p.strings[0].code, 18u);
    EXPECT_EQ(p.strings[0].text, name);
    EXPECT_EQ(p.strings[1].code, 19u);
    EXPECT_EQ(p.strings[1].text, "");
    // 59 bytes of values, then each string as the data-extract protocol
    // places it: code, length, text.
    EXPECT_EQ(p.size, 59 + 2 + name.size() + 2);
    ASSERT_EQ(p.record.size(), p.size);
    EXPECT_EQ(p.record[1], i + 1);
    auto placed = sim::DecodeRecordStrings(p.record.data(), p.size);
    decltype(placed) want = {{18, name}, {19, ""}};
    EXPECT_EQ(placed, want);
  }
}

// --- The options ---------------------------------------------------------------------

TEST(SmmRunTool, OptionsReachThePlatform) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string load;
    bool protocol;
    uint16_t size;  // of processor 1's record, when the protocol is there
  } cases[] = {
      {{"--without", "data-extract"}, 0, "Success", true, 59},
      {{"--without=smbios2"}, 0, "Success", true, 89},
      {{"--without", "smbios3"}, 1, "Not Found", false, 0},
      // The first pool allocation is the SMRAM range list, the second the
      // processor table, the third processor 1's name copy.
      {{"--fail-alloc", "2"}, 1, "Out of Resources", false, 0},
      {{"--fail-alloc", "3"}, 0, "Success", true, 63},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ParsedArguments parsed = ParseArguments(c.arguments);
    ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
    RunResult result = RunDriver(parsed.options);
    ASSERT_TRUE(result.report);
    EXPECT_EQ(CallStatusName(result.report->load), c.load);
    EXPECT_EQ(result.report->protocol_installed, c.protocol);
    ASSERT_EQ(result.report->processors.size(), c.protocol ? 2u : 0u);
    if (c.protocol) EXPECT_EQ(result.report->processors[0].size, c.size);
    EXPECT_EQ(RunTool(c.arguments).exit_status, c.exit_status);
  }
  // An allocation that the run never makes fails nothing, and the tool says so.
  ToolOutput beyond = RunTool({"--fail-alloc", "1000"});
  EXPECT_EQ(beyond.exit_status, 0);
  EXPECT_TRUE(beyond.err.starts_with("smm-run: note: --fail-alloc 1000: the run made only ")) << beyond.err;
  EXPECT_NE(beyond.out.find("Fail alloc: SMM pool allocation 1000 (the run made "), std::string::npos);
}

TEST(SmmRunTool, DebugMessagesAsTheSerialLogShowsThem) {
  const std::string kConstructor =
      "VokRekMsgLibSmmConstructor: Failed to located gEfiVokDataExtractSmmProtocolGuid Status = Not Found\n";
  const std::string kCollector = "FillSnmpVariableData: Get System Configuration table returns Not Found";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> texts;
  } cases[] = {
      {{}, {}},
      {{"--without", "data-extract"}, {kConstructor}},
      {{"--without", "data-extract", "--without", "smbios3"}, {kConstructor, kCollector}},
      {{"--without", "smbios3", "--debug-level", "0"}, {}},
      {{"--without", "smbios3", "--without", "status-code"}, {}},
      // Selector 9 takes the mask from CMOS 0xC4 to 0xC7: here DEBUG_ERROR.
      {{"--without", "smbios3", "--debug-level", "9", "--cmos", "0xC7=0x80"}, {kCollector}},
      {{"--without", "smbios3", "--debug-level", "9"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ParsedArguments parsed = ParseArguments(c.arguments);
    ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
    RunResult result = RunDriver(parsed.options);
    ASSERT_TRUE(result.report);
    std::vector<std::string> texts;
    for (const MessageReport &m : result.report->messages) {
      EXPECT_EQ(m.level, 0x80000000u);
      EXPECT_TRUE(m.format.starts_with("%a: ")) << m.format;
      texts.push_back(m.text);
    }
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(SmmRunTool, CmosSettingsInOrderWithDebugLevelAsSelector) {
  ParsedArguments parsed =
      ParseArguments({"--cmos", "0x10=0xAB", "--debug-level", "9", "--cmos=196=70", "--cmos", "0x10=7"});
  ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
  std::map<uint8_t, uint8_t> expected = {{0x10, 7}, {0xC0, 9}, {0xC4, 70}};
  EXPECT_EQ(parsed.options.cmos, expected);
  RunResult result = RunDriver(parsed.options);
  ASSERT_TRUE(result.report);
  EXPECT_EQ(result.report->cmos, expected);
}

TEST(SmmRunTool, HelpAndVersion) {
  ToolOutput help = RunTool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char *option : {"--smbios", "--image", "--cmos", "--debug-level", "--without", "--fail-alloc",
                             "--json", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  ToolOutput version = RunTool({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(version.out.starts_with("smm-run ")) << version.out;
}

TEST(SmmRunTool, BadUsageIsOneLineAndExitTwo) {
  const std::vector<std::string> cases[] = {
      {"--cmos", "256=1"},      {"--cmos", "0x100=1"},    {"--cmos", "1=256"},
      {"--cmos", "12"},         {"--cmos", "x=1"},        {"--cmos", "1=-1"},
      {"--debug-level", "256"}, {"--debug-level", "one"}, {"--without", "smm"},
      {"--fail-alloc", "0"},    {"--fail-alloc", "-1"},   {"--smbios"},
      {"--json=yes"},           {"--frobnicate"},         {"extra"},
      {"--smbios", ""},
  };
  for (const auto &arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ToolOutput run = RunTool(arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: ")) << run.err;
  }
  EXPECT_NE(RunTool({"--cmos", "256=1"}).err.find("above 255"), std::string::npos);
}

// The PE32+ image of the firmware build, when this build was given one.
std::optional<std::string> FirmwareImage() {
  std::string path = VOK_FIRMWARE_IMAGE;
  if (path.empty() || !fs::is_regular_file(path)) return std::nullopt;
  return path;
}

TEST(SmmRunImage, ImageGivesTheSameResultAsTheBuiltInDriver) {
  std::optional<std::string> image = FirmwareImage();
  if (!image) GTEST_SKIP() << "no PE32+ image in this build";
  std::vector<std::vector<std::string>> runs = {
      {},
      {"--without", "data-extract"},
      {"--without", "smbios3"},
      {"--fail-alloc", "1"},
      {"--fail-alloc", "3"},
      {"--without", "smbios3", "--debug-level", "9", "--cmos", "0xC7=0x80"}};
  fs::path samples = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  if (fs::is_directory(samples)) {
    for (const auto &entry : fs::directory_iterator(samples)) {
      if (entry.path().extension() == ".bin") runs.push_back({"--smbios", entry.path().string()});
    }
  }
  for (const auto &arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    std::vector<std::string> built_in = arguments, from_image = arguments;
    built_in.push_back("--json");
    from_image.insert(from_image.end(), {"--json", "--image", *image});
    ToolOutput a = RunTool(built_in);
    ToolOutput b = RunTool(from_image);
    EXPECT_EQ(b.exit_status, a.exit_status);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, a.err);
  }
  // The text report names the image; the handles come from its linker map.
  ToolOutput text = RunTool({"--image", *image});
  EXPECT_TRUE(text.out.starts_with("Driver:     " + *image + " (PE32+ image)\n")) << text.out;
  EXPECT_NE(text.out.find("  Handle           0x0401\n"), std::string::npos);
}

TEST(SmmRunImage, ImageWithoutItsMapRunsWithoutHandles) {
  std::optional<std::string> image = FirmwareImage();
  if (!image) GTEST_SKIP() << "no PE32+ image in this build";
  TempFolder temp;
  std::ifstream in(*image, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string lone = temp.Write("Lone.efi", bytes);
  ToolOutput run = RunTool({"--image", lone});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err,
            "smm-run: note: " + lone +
                ": no linker map beside the image, so the driver's processor table (the handles) is not "
                "shown\n");
  EXPECT_EQ(run.out.find("Handle"), std::string::npos);
  EXPECT_NE(run.out.find("  CurrentSpeed     2600 MHz\n"), std::string::npos);
}

// Without its map the loader cannot tell the image's dead loop from other
// code: the load (the SMRAM range list's allocation fails) ends once it has
// taken the loader's processor-time budget, and is reported as not returned.
TEST(SmmRunImage, ADeadLoopOfAnImageWithoutItsMapEndsAfterTheBudget) {
  std::optional<std::string> image = FirmwareImage();
  if (!image) GTEST_SKIP() << "no PE32+ image in this build";
  TempFolder temp;
  std::ifstream in(*image, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string lone = temp.Write("Lone.efi", bytes);
  ToolOutput mapped = RunTool({"--image", *image, "--fail-alloc", "1"});
  ToolOutput run = RunTool({"--image", lone, "--fail-alloc", "1"});
  EXPECT_EQ(mapped.exit_status, 1);
  EXPECT_NE(mapped.out.find("\nLoad:       did not return: CpuDeadLoop\n"), std::string::npos) << mapped.out;
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(
      run.out.find("\nLoad:       did not return: no return within the processor-time budget of 2000 ms: "
                   "in image at +0x"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nProtocol:   not installed\n"), std::string::npos) << run.out;
}

TEST(SmmRunImage, BadImageIsOneLineNamingTheFileAndExitTwo) {
  TempFolder temp;
  std::optional<std::string> image = FirmwareImage();
  Bytes pe;
  if (image) {
    std::ifstream in(*image, std::ios::binary);
    pe.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char *name;
    std::optional<Bytes> file;  // none: no file
    bool needs_image;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"empty", Bytes{}, false},
      {"an SMBIOS dump", Sample3Dump(), false},
      {"the image cut after its headers", pe.empty() ? Bytes{} : Cut(pe, 0x200), true},
      {"the image with another machine",
       [&] {
         if (pe.size() < 0x40) return Bytes{};
         Bytes bytes = pe;
         uint32_t pe_offset = bytes[0x3C] | bytes[0x3D] << 8;
         bytes[pe_offset + 4] = 0x4C;  // i386
         bytes[pe_offset + 5] = 0x01;
         return bytes;
       }(),
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_image && !image) continue;
    std::string path = c.file ? temp.Write("Driver.efi", *c.file) : temp.Path("Missing.efi");
    ToolOutput run = RunTool({"--image", path});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: " + path + ": ")) << run.err;
  }
}

TEST(SmmRunTool, ReadmeShowsTheRealOutputOfTheDefaultRun) {
  std::ifstream in(fs::path(VOK_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(in) << "no README.md";
  std::stringstream readme;
  readme << in.rdbuf();
  std::string text = readme.str();
  const std::string start = "$ scripts/run\n";
  size_t begin = text.find(start);
  ASSERT_NE(begin, std::string::npos) << "the README shows no run of scripts/run";
  begin += start.size();
  size_t end = text.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(begin, end - begin), RunTool({}).out);
}

// --- Dump files and sysfs-style folders --------------------------------------------

TEST(SmmRunInput, DumpFileAndFolderOfTheSameTableGiveTheSameResult) {
  TempFolder temp;
  Bytes table = sim::SampleTwoSocketServerTable();
  struct Case {
    const char *name;
    Bytes dump;
    Bytes entry_point;  // as the folder holds it, with a physical table address
    const char *entry_kind;
  } cases[] = {
      {"3.0", Sample3Dump(), sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())), "3.0"},
      {"2.x", Sample2Dump(), sim::Smbios2EntryPoint(0x000F0000, static_cast<uint16_t>(table.size()), 20),
       "2.x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dump = temp.Write(std::string(c.name) + ".bin", c.dump);
    temp.Write(std::string(c.name) + "/smbios_entry_point", c.entry_point);
    std::string folder = temp.Write(std::string(c.name) + "/DMI", table);
    folder = folder.substr(0, folder.size() - 4);

    ToolOutput from_dump = RunTool({"--smbios", dump, "--json"});
    ToolOutput from_folder = RunTool({"--smbios", folder, "--json"});
    ASSERT_EQ(from_dump.exit_status, 0) << from_dump.err;
    ASSERT_EQ(from_folder.exit_status, 0) << from_folder.err;
    EXPECT_EQ(from_dump.err, "");
    EXPECT_EQ(from_folder.err, "");
    Json a = ParseJson(from_dump.out);
    Json b = ParseJson(from_folder.out);
    EXPECT_EQ(a["smbios"]["source"].String(), dump);
    EXPECT_EQ(b["smbios"]["source"].String(), folder);
    EXPECT_EQ(a["smbios"]["entry_point"].String(), c.entry_kind);
    EXPECT_EQ(a["smbios"]["table_length"].Number(), static_cast<double>(table.size()));

    // Apart from the source, the two documents are the same, and the same as
    // the bundled run.
    auto without_source = [](std::string text, const std::string &source) {
      size_t at = text.find(source);
      if (at != std::string::npos) text.replace(at, source.size(), "SOURCE");
      return text;
    };
    EXPECT_EQ(without_source(from_dump.out, dump), without_source(from_folder.out, folder));
    std::string bundled = RunTool({"--json"}).out;
    if (std::string(c.entry_kind) == "3.0") {
      EXPECT_EQ(without_source(from_dump.out, dump), without_source(bundled, "bundled sample"));
    }
  }
}

TEST(SmmRunInput, UnusualButWholeTablesRunWithoutComplaint) {
  Bytes table = sim::SampleTwoSocketServerTable();
  auto with_checksum = [](Bytes dump, size_t checksum, size_t length) {
    dump[checksum] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + dump[i]);
    dump[checksum] = static_cast<uint8_t>(-sum);
    return dump;
  };
  struct Case {
    const char *name;
    Bytes dump;
    uint32_t table_length;
    uint32_t current_speed;  // of processor 1
  } cases[] = {
      {"3.0, table maximum size 0", Concat(sim::Smbios3EntryPoint(0x20, 0), {}), 0, 0},
      {"2.x, table length 0", Concat(sim::Smbios2EntryPoint(0x20, 0, 0), {}), 0, 0},
      {"3.0, bytes after the table",
       Concat(sim::Smbios3EntryPoint(0x20, static_cast<uint32_t>(table.size())),
              [&] {
                Bytes t = table;
                t.resize(t.size() + 100, 0xEE);
                return t;
              }()),
       static_cast<uint32_t>(table.size()), 2600},
      // SMBIOS 2.1 firmware that gives the entry point's length as 0x1E.
      {"2.x, entry-point length 0x1E",
       [&] {
         Bytes dump = Sample2Dump();
         dump[5] = 0x1E;
         return with_checksum(dump, 4, 0x1E);
       }(),
       static_cast<uint32_t>(table.size()), 2600},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("input.bin", c.dump);
    ToolOutput run = RunTool({"--smbios", path, "--json"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    Json json = ParseJson(run.out);
    EXPECT_EQ(json["smbios"]["table_length"].Number(), c.table_length);
    EXPECT_EQ(json["load_status"]["name"].String(), "Success");
    EXPECT_EQ(json["processors"][0]["values"]["CurrentSpeed"].Number(), c.current_speed);
  }
}

TEST(SmmRunInput, ShortSmbios3TableIsPaddedWithANote) {
  // dmidecode writes a 3.0 table only up to its End-of-Table structure, even
  // when the entry point allows more.
  TempFolder temp;
  Bytes dump = Sample3Dump();
  uint32_t present = static_cast<uint32_t>(dump.size() - 0x20);
  Bytes ep = sim::Smbios3EntryPoint(0x20, present + 1000);
  std::copy(ep.begin(), ep.end(), dump.begin());
  std::string path = temp.Write("short.bin", dump);

  ToolOutput run = RunTool({"--smbios", path, "--json"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  EXPECT_TRUE(run.err.starts_with("smm-run: note: " + path + ": holds " + std::to_string(present) +
                                  " of the " + std::to_string(present + 1000)))
      << run.err;
  Json json = ParseJson(run.out);
  EXPECT_EQ(json["smbios"]["table_length"].Number(), present + 1000.0);
  EXPECT_EQ(json["processors"][0]["values"]["CurrentSpeed"].Number(), 2600);
}

TEST(SmmRunInput, ChecksumMismatchIsAWarningAndTheRunGoesOn) {
  TempFolder temp;
  struct Case {
    const char *name;
    Bytes dump;
    std::function<void(Bytes &)> mangle;
    const char *warning;
  } cases[] = {
      {"3.0", Sample3Dump(), [](Bytes &d) { d[0x05]++; }, "entry-point checksum does not match"},
      {"2.x", Sample2Dump(), [](Bytes &d) { d[0x04]++; }, "entry-point checksum does not match"},
      // The structure count, which the driver does not read, with the outer
      // checksum kept right.
      {"2.x intermediate", Sample2Dump(),
       [](Bytes &d) {
         d[0x1C]++;
         d[0x04]--;
       },
       "intermediate checksum does not match"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("table.bin", c.dump);
    ToolOutput clean = RunTool({"--smbios", path});
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    c.mangle(c.dump);
    temp.Write("table.bin", c.dump);
    ToolOutput mangled = RunTool({"--smbios", path});
    EXPECT_EQ(mangled.exit_status, 0);
    EXPECT_EQ(mangled.out, clean.out);
    EXPECT_TRUE(OneLine(mangled.err)) << mangled.err;
    EXPECT_NE(mangled.err.find("warning: " + path + ": " + c.warning), std::string::npos) << mangled.err;
  }
}

TEST(SmmRunInput, BadInputIsOneLineNamingTheFileAndExitTwo) {
  struct Case {
    const char *name;
    std::function<Bytes()> dump;  // the dump file's bytes; null: no file at all
    const char *expected;         // part of the message
  } cases[] = {
      {"missing", nullptr, "cannot read: No such file or directory"},
      {"empty", [] { return Bytes{}; }, "too short for an SMBIOS entry point"},
      {"short 3.0 entry point", [] { return Cut(Sample3Dump(), 20); },
       "too short for an SMBIOS 3.0 entry point"},
      {"short 2.x entry point", [] { return Cut(Sample2Dump(), 0x18); },
       "too short for an SMBIOS 2.x entry point"},
      {"unknown anchor",
       [] {
         Bytes d = Sample3Dump();
         std::copy_n("_DMI_", 5, d.begin());
         return d;
       },
       "unknown anchor \"_DMI_\""},
      {"3.0 entry-point length below its size",
       [] {
         Bytes d = Sample3Dump();
         d[6] = 0x10;
         return d;
       },
       "entry-point length 0x10 does not fit"},
      {"2.x entry-point length below its size",
       [] {
         Bytes d = Sample2Dump();
         d[5] = 0x14;
         return d;
       },
       "entry-point length 0x14 does not fit"},
      {"file that ends after the entry point", [] { return Cut(Sample3Dump(), 0x18); },
       "table address 0x20 is not an offset in the file after the entry point (the file holds 24 bytes); a "
       "lone "
       "entry point is read from its folder"},
      {"2.x table longer than the file",
       [] {
         Bytes d = Sample2Dump();
         d.resize(d.size() - 1);
         return d;
       },
       "only 982 of them are there"},
      {"3.0 table cut before its End-of-Table",
       [] {
         Bytes d = Sample3Dump();
         d.resize(d.size() - 3);
         return d;
       },
       "end before an End-of-Table structure"},
      {"table address beyond the file",
       [] {
         Bytes d = Sample3Dump();
         Put32(d, 0x10, 0x10000);
         return d;
       },
       "table address 0x10000 is not an offset in the file"},
      {"table address inside the entry point",
       [] {
         Bytes d = Sample2Dump();
         Put32(d, 0x18, 0x10);
         return d;
       },
       "table address 0x10 is not an offset in the file"},
      {"table maximum size beyond what is placed",
       [] {
         Bytes d = Sample3Dump();
         Put32(d, 0x0C, 0xFFFFFFFF);
         return d;
       },
       "table maximum size 4294967295 is more than"},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.dump ? temp.Write("input.bin", c.dump()) : temp.Path("missing.bin");
    ToolOutput run = RunTool({"--smbios", path});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    // Warnings of a mangled entry point do not come before the error.
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: " + path + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    // The reader itself reports the same without a file.
    if (c.dump) {
      Bytes bytes = c.dump();
      sim::SmbiosReadResult read = sim::ParseSmbiosDump(bytes, "name");
      EXPECT_FALSE(read);
      EXPECT_NE(read.error.find(c.expected), std::string::npos) << read.error;
    }
  }
}

TEST(SmmRunInput, BadFolderNamesTheFileInside) {
  TempFolder temp;
  Bytes table = sim::SampleTwoSocketServerTable();
  struct Case {
    const char *name;
    std::optional<Bytes> entry_point;
    std::optional<Bytes> dmi;
    const char *file;
    const char *expected;
  } cases[] = {
      {"no entry point", std::nullopt, table, "smbios_entry_point", "cannot open"},
      {"no table", sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())), std::nullopt,
       "DMI", "cannot open"},
      {"table shorter than 2.x length",
       sim::Smbios2EntryPoint(0xF0000, static_cast<uint16_t>(table.size() + 5), 20), table, "DMI",
       "only 983 of them are there"},
      {"entry point longer than its file",
       [] {
         Bytes ep = sim::Smbios3EntryPoint(0x7AE3A000, 983);
         ep[6] = 0x20;
         return ep;
       }(),
       table, "smbios_entry_point", "entry-point length 0x20 does not fit"},
  };
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = temp.Path("tables" + std::to_string(serial++));
    fs::create_directories(folder);
    if (c.entry_point)
      temp.Write(folder.substr(folder.rfind('/') + 1) + "/smbios_entry_point", *c.entry_point);
    if (c.dmi) temp.Write(folder.substr(folder.rfind('/') + 1) + "/DMI", *c.dmi);
    ToolOutput run = RunTool({"--smbios", folder + "/"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: " + folder + "/" + c.file + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
}

// --- JSON against the text report -----------------------------------------------------

// The text report as key and value per line, by section ("" before the first
// processor, "Processor N" after).
std::map<std::string, std::map<std::string, std::string>> TextFields(const std::string &text) {
  std::map<std::string, std::map<std::string, std::string>> fields;
  std::istringstream lines(text);
  std::string line, section, last_key;
  while (std::getline(lines, line)) {
    bool indented = line.starts_with("  ");
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string rest = line.substr(start);
    if (!indented && rest.starts_with("Processor ")) {
      section = rest.substr(0, rest.find(':'));
      fields[section]["Status"] = rest.substr(rest.find(':') + 2);
      continue;
    }
    // "Key: value" at the top, "Key  value" or "String CODE value" inside a
    // processor; a record line carries on the record.
    std::string key, value;
    if (!indented) {
      key = rest.substr(0, rest.find(':'));
      value = rest.substr(rest.find(':') + 1);
    } else if (rest.starts_with("String ")) {
      size_t after_code = rest.find(' ', 7);
      key = "String " + rest.substr(7, after_code - 7);
      value = rest.substr(after_code);
    } else if (!section.empty() && rest.size() > 3 && rest[2] == ':' && last_key == "Record") {
      key = "Record";
      value = rest.substr(3);
      fields[section][key] += value;
      continue;
    } else {
      key = rest.substr(0, rest.find(' '));
      value = rest.substr(rest.find(' '));
      if (key == "Record") value = value.substr(value.find(':') + 1);
    }
    value = value.substr(std::min(value.find_first_not_of(' '), value.size()));
    fields[indented ? section : ""][key] = value;
    last_key = key;
  }
  return fields;
}

std::string Spaced(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
  return out;
}

TEST(SmmRunJson, DocumentHasExactlyTheKeysAndMatchesTheTextRun) {
  const std::vector<std::string> runs[] = {{},
                                           {"--without", "data-extract"},
                                           {"--without", "smbios3"},
                                           {"--debug-level", "0x0"},
                                           {"--fail-alloc", "1"}};
  for (const auto &arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ToolOutput text_run = RunTool(arguments);
    std::vector<std::string> json_arguments = arguments;
    json_arguments.push_back("--json");
    ToolOutput json_run = RunTool(json_arguments);
    EXPECT_EQ(json_run.exit_status, text_run.exit_status);
    EXPECT_EQ(json_run.err, text_run.err);
    Json json = ParseJson(json_run.out);
    auto text = TextFields(text_run.out);

    using Names = std::vector<std::string>;
    EXPECT_EQ(Keys(json), (Names{"load_status", "messages", "processors", "protocol_installed", "smbios"}));
    EXPECT_EQ(Keys(json["smbios"]), (Names{"entry_point", "source", "table_length"}));
    EXPECT_EQ(Keys(json["load_status"]), (Names{"name", "value"}));
    EXPECT_EQ(text[""]["SMBIOS"],
              json["smbios"]["source"].String() + " (" + json["smbios"]["entry_point"].String() +
                  " entry point, table " +
                  std::to_string(static_cast<int>(json["smbios"]["table_length"].Number())) + " bytes)" +
                  (arguments == std::vector<std::string>{"--without", "smbios3"} ? ", not published" : ""));
    if (json["load_status"]["value"].IsNull()) {
      // A load that never returned has no status, only the reason.
      EXPECT_TRUE(json["load_status"]["name"].String().starts_with("did not return: "));
      EXPECT_EQ(text[""]["Load"], json["load_status"]["name"].String());
    } else {
      EXPECT_EQ(text[""]["Load"],
                json["load_status"]["name"].String() + " (" + json["load_status"]["value"].String() + ")");
      EXPECT_TRUE(json["load_status"]["value"].String().starts_with("0x"));
    }
    EXPECT_EQ(text[""]["Protocol"], json["protocol_installed"].Bool() ? "installed" : "not installed");
    size_t messages = json["messages"].Array().size();
    EXPECT_EQ(text[""]["Messages"],
              std::to_string(messages) + (messages == 0 ? "" : ", as the serial log shows them"));
    for (const Json &message : json["messages"].Array()) {
      EXPECT_EQ(Keys(message), (Names{"format", "level", "text"}));
      EXPECT_TRUE(message["level"].String().starts_with("0x"));
      std::string line = message["text"].String();
      while (line.ends_with("\n")) line.pop_back();
      EXPECT_NE(text_run.out.find("\n  " + line + "\n"), std::string::npos) << line;
    }

    EXPECT_EQ(json["processors"].Array().size(), json["protocol_installed"].Bool() ? 2u : 0u);
    for (const Json &p : json["processors"].Array()) {
      EXPECT_EQ(Keys(p), (Names{"number", "record_hex", "size", "status", "strings", "values"}));
      EXPECT_EQ(Keys(p["values"]), (Names{"CurrentSpeed", "ExternalClock", "FixedValue", "ProcessorNumber",
                                          "Stepping", "Type197Byte8"}));
      auto &section = text["Processor " + std::to_string(static_cast<int>(p["number"].Number()))];
      EXPECT_EQ(section["Status"], p["status"].String());
      EXPECT_EQ(section["Size"], std::to_string(static_cast<int>(p["size"].Number())));
      for (const char *key :
           {"Type197Byte8", "CurrentSpeed", "Stepping", "FixedValue", "ExternalClock", "ProcessorNumber"}) {
        std::string value = std::to_string(static_cast<uint32_t>(p["values"][key].Number()));
        EXPECT_EQ(section[key].substr(0, section[key].find(' ')), value) << key;
      }
      EXPECT_EQ(p["record_hex"].String().size(), 2 * static_cast<size_t>(p["size"].Number()));
      EXPECT_EQ(section["Record"], Spaced(p["record_hex"].String()));
      size_t strings = 0;
      for (const Json &s : p["strings"].Array()) {
        EXPECT_EQ(Keys(s), (Names{"code", "text"}));
        EXPECT_EQ(section["String " + std::to_string(static_cast<int>(s["code"].Number()))],
                  "\"" + s["text"].String() + "\"");
        strings++;
      }
      if (strings == 0) EXPECT_EQ(section["Strings"], "none");
    }
  }
}

TEST(SmmRunJson, TheExecutableWritesTheSameDocument) {
  // main() over the library: standard output, standard error and the exit status.
  std::string command = std::string("'") + SMM_RUN_BINARY + "' --json --without smbios3 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof(chunk), pipe)) out.append(chunk, got);
  int status = pclose(pipe);
  ToolOutput in_process = RunTool({"--json", "--without", "smbios3"});
  EXPECT_EQ(out, in_process.err + in_process.out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// --- The real samples -------------------------------------------------------------------

// What EXPECTED.md lists for one sample's Type 4 structures, in table order.
struct ExpectedProcessor {
  uint16_t handle;
  uint8_t family;
  uint32_t stepping, external_clock, current_speed;
};

std::map<std::string, std::vector<ExpectedProcessor>> ReadExpected(const fs::path &file) {
  std::map<std::string, std::vector<ExpectedProcessor>> samples;
  std::ifstream in(file);
  std::string line, sample;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      sample = line.substr(3);
      samples[sample];
      continue;
    }
    // | # | Handle | Len | Family @06 | Family2 @28 | ID[0..3] | Stepping | Ext clock | Current speed | ...
    if (sample.empty() || !line.starts_with("| ") || line.size() < 3 || !std::isdigit(line[2])) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) {
      size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    if (cells.size() < 9) continue;
    samples[sample].push_back(
        {static_cast<uint16_t>(std::stoul(cells[1], nullptr, 16)),
         static_cast<uint8_t>(std::stoul(cells[3], nullptr, 16)), static_cast<uint32_t>(std::stoul(cells[6])),
         static_cast<uint32_t>(std::stoul(cells[7])), static_cast<uint32_t>(std::stoul(cells[8]))});
  }
  return samples;
}

// The family names of the codes in the samples, in the wording of the
// SMBIOS Reference Specification, which is what the driver reports.
const std::map<uint8_t, std::string> kFamilyNames = {
    {0x01, "Other"},
    {0x02, "Unknown"},
    {0x0C, "Pentium(R) Pro processor"},
    {0x6B, ""},  // a code that the name table leaves without a name
    {0xB0, "Pentium(R) III Xeon(TM) processor"},
    {0xB3, "Intel(R) Xeon(R) processor"},
    {0xC6, "Intel(R) Core(TM) i7 processor"},
};

TEST(SmmRunSamples, EveryRealTableGivesWhatDmidecodeDecodes) {
  fs::path folder = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no SMBIOS samples at " << folder;
  auto expected = ReadExpected(folder / "EXPECTED.md");
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  for (const fs::path &file : files) {
    std::string name = file.filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.contains(name)) << "EXPECTED.md has no section for it";
    Options options;
    options.smbios_path = file.string();
    RunResult result = RunDriver(options);
    ASSERT_TRUE(result.report) << result.error;
    const RunReport &report = *result.report;
    EXPECT_TRUE(report.Loaded()) << CallStatusName(report.load);
    ASSERT_EQ(report.processors.size(), 2u);
    for (const ProcessorReport &p : report.processors) {
      EXPECT_TRUE(p.call.returned) << p.call.stop;
      EXPECT_EQ(p.call.status, EFI_SUCCESS);
    }
    const auto &rows = expected.at(name);
    if (rows.empty()) {
      // dmidecode decodes no processor from a broken table (the hyperv one);
      // what the driver makes of it is only required to be a clean load.
      continue;
    }
    for (size_t i = 0; i < 2; i++) {
      const ProcessorReport &p = report.processors[i];
      SCOPED_TRACE(p.number);
      ExpectedProcessor want = i < rows.size() ? rows[i] : ExpectedProcessor{0, 0, 0, 0, 0};
      EXPECT_EQ(p.handle, want.handle);
      EXPECT_EQ(p.current_speed, want.current_speed);
      EXPECT_EQ(p.external_clock, want.external_clock);
      EXPECT_EQ(p.stepping, want.stepping);
      EXPECT_EQ(p.fixed_value, i < rows.size() ? 4u : 0u);
      std::string family;
      if (want.family != 0) {
        ASSERT_TRUE(kFamilyNames.contains(want.family)) << "add the name of family code " << int{want.family};
        family = kFamilyNames.at(want.family);
      }
      ASSERT_FALSE(p.strings.empty());
      EXPECT_EQ(p.strings[0].code, 18u);
      EXPECT_EQ(p.strings[0].text, family);
    }
  }
}

}  // namespace
}  // namespace vok::tool
