// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Tests of smm-run --mm: the Standalone MM driver on the simulated MM core
// prints the same records as the traditional driver for the same table and
// settings, and the JSON names the form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "SmmRun.h"

namespace vok::tool {
namespace {

using Json = nlohmann::json;

// Parsing runs with exceptions off, so malformed text comes back as a discarded value and is
// reported together with the text that failed, instead of ending the test by a throw.
Json Parse(const std::string &text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(document.is_discarded()) << text;
  return document;
}

// The JSON of a run without the keys that name the form.
Json WithoutForm(Json document) {
  // Erasing a key that is absent does nothing, so the same call serves the traditional document,
  // which has neither key. The document is a copy, and the caller's stays whole.
  document["driver"].erase("mm");
  document["driver"].erase("hand_off");
  return document;
}

// Runs the tool twice with the same arguments, adding --mm standalone to the second run alone. The
// form's keys are checked before WithoutForm strips them, because the final comparison can no
// longer see them. The hand-off must be Success, so arguments that withhold both entry points do
// not belong here.
void ExpectSameRun(const std::vector<std::string> &arguments) {
  std::vector<std::string> traditional = arguments;
  traditional.insert(traditional.end(), {"--json"});
  std::vector<std::string> standalone = traditional;
  standalone.insert(standalone.end(), {"--mm", "standalone"});
  ToolOutput t = RunTool(traditional);
  ToolOutput s = RunTool(standalone);
  EXPECT_EQ(t.exit_status, s.exit_status);
  Json tj = Parse(t.out);
  Json sj = Parse(s.out);
  EXPECT_FALSE(tj["driver"].contains("mm"));
  EXPECT_FALSE(tj["driver"].contains("hand_off"));
  EXPECT_EQ(sj["driver"]["mm"], "standalone");
  EXPECT_EQ(sj["driver"]["hand_off"], "Success");
  EXPECT_EQ(WithoutForm(tj), WithoutForm(sj));
}

TEST(SmmRunMm, StandaloneGivesTheTraditionalRunOnTheSample) {
  ExpectSameRun({});
  ExpectSameRun({"--without", "data-extract"});
  ExpectSameRun({"--without", "smbios2"});
  ExpectSameRun({"--without", "status-code"});
  // Selector 9 takes the message mask from CMOS 0xC4 to 0xC7, so this run covers both forms
  // reading the same CMOS settings.
  ExpectSameRun({"--debug-level", "9", "--cmos", "0xC4=0xFF", "--cmos", "0xC7=0xFF"});
}

TEST(SmmRunMm, StandaloneGivesTheTraditionalRunOnEveryRealTable) {
  std::filesystem::path folder = std::filesystem::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no SMBIOS samples";
  size_t samples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".bin") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ExpectSameRun({"--smbios", entry.path().string()});
    samples++;
  }
  // A folder without a .bin file would compare nothing, so the count turns that into a failure.
  EXPECT_GT(samples, 0u);
}

TEST(SmmRunMm, TextNamesTheFormAndTheHandOff) {
  ToolOutput run = RunTool({"--mm", "standalone"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("\nMM:         Standalone MM, SMBIOS hand-off Success\n"), std::string::npos)
      << run.out;
  // Naming the traditional form must give the very text of a run without --mm.
  EXPECT_EQ(RunTool({"--mm", "traditional"}).out, RunTool({}).out);
}

// Without a table both forms give the same outcome: the traditional driver's
// load fails with Not Found, the standalone one's hand-off is answered Not
// Found, which is the run's load status; both exit 1.
TEST(SmmRunMm, WithoutATableBothFormsFailWithNotFound) {
  ToolOutput standalone =
      RunTool({"--mm", "standalone", "--without", "smbios3", "--without", "smbios2", "--json"});
  ToolOutput traditional = RunTool({"--without", "smbios3", "--without", "smbios2", "--json"});
  Json document = Parse(standalone.out);
  EXPECT_EQ(document["load_status"]["name"], "Not Found");
  EXPECT_EQ(document["protocol_installed"], false);
  EXPECT_EQ(document["driver"]["hand_off"], "Not Found");
  EXPECT_EQ(Parse(traditional.out)["load_status"]["name"], "Not Found");
  EXPECT_EQ(standalone.exit_status, 1);
  EXPECT_EQ(traditional.exit_status, 1);
  // The rest as well, but for the traditional collector's message, which
  // names the configuration table that the standalone driver never reads.
  Json t = WithoutForm(Parse(traditional.out));
  Json s = WithoutForm(document);
  t.erase("messages");
  s.erase("messages");
  EXPECT_EQ(s, t);
}

// A batch counts neither form as loaded on a platform without SMBIOS.
TEST(SmmRunMm, ABatchCountsNeitherFormAsLoadedWithoutATable) {
  std::filesystem::path folder = std::filesystem::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no SMBIOS samples";
  std::string input;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin") input = entry.path().string();
  }
  ASSERT_FALSE(input.empty());
  for (const char *mm : {"traditional", "standalone"}) {
    SCOPED_TRACE(mm);
    ToolOutput run = RunTool(
        {"--batch", "--jobs", "1", "--mm", mm, "--without", "smbios3", "--without", "smbios2", input});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("1 input: 0 loaded, 1 with a load error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("load status Not Found: 1"), std::string::npos) << run.err;
  }
}

TEST(SmmRunMm, BadMmIsBadUsage) {
  EXPECT_EQ(RunTool({"--mm", "hybrid"}).exit_status, 2);
  EXPECT_EQ(RunTool({"--mm", "standalone", "--firmware"}).exit_status, 2);
}

}  // namespace
}  // namespace vok::tool
