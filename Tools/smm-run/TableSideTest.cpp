// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Tests of the table's side of smm-run and of how its reports show what the
// table holds: strings in JSON, the columns of the text table, the warnings'
// structured fields and the OEM processor structures of type 197.
#include "ToolTestSupport.h"

namespace vok::tool {
namespace {

using namespace test;  // NOLINT: the shared helpers of the tool's tests

// Declared ahead because the socket-name test calls it before its definition.
void ExpectAlignedColumns(const std::string &text);

// Each case is checked twice: the writer's output against the literal, then the literal parsed
// back, so an expectation that is not valid JSON fails too.
TEST(SmmRunStrings, JsonKeepsUtf8AndEscapesBytesThatAreNone) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"CPU1", "\"CPU1\""},
      {"Sockel \xE2\x82\xAC 1", "\"Sockel \xE2\x82\xAC 1\""},  // U+20AC, three bytes
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},          // two bytes each
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // four bytes
      {"caf\xE9", "\"caf\\u00E9\""},                           // Latin-1, no UTF-8: the byte read as Latin-1
      {"\xE2\x82", "\"\\u00E2\\u0082\""},                      // a cut sequence
      {"\xC0\x80", "\"\\u00C0\\u0080\""},                      // an overlong NUL
      {"\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},           // a surrogate
      {"\xF4\x90\x80\x80", "\"\\u00F4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"\x80", "\"\\u0080\""},                                   // a lone continuation byte
      {"a\"b\\c\n\t\x01\x7F", "\"a\\\"b\\\\c\\n\\t\\u0001\\u007F\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonString(c.text), c.json);
    // Always a valid JSON string: the text itself when it is UTF-8, else
    // each byte that is none read as Latin-1.
    Json parsed = ParseJson(c.json);
    // The same bytes read as Latin-1 and turned into UTF-8. A byte from 0x80 up takes two: E9
    // gives C0 | 03 = C3 and 80 | 29 = A9. The shift binds tighter than the or.
    std::string latin1;
    for (unsigned char b : c.text) {
      if (b < 0x80) {
        latin1 += static_cast<char>(b);
      } else {
        latin1 += static_cast<char>(0xC0 | b >> 6);
        latin1 += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    // ASCII cases match both forms. A string that mixes a good multi-byte sequence with a stray
    // byte would match neither, so such a case needs another comparison here.
    EXPECT_TRUE(parsed == c.text || parsed == latin1) << parsed;
  }
}

TEST(SmmRunStrings, SocketNamesInUtf8ReachTheDocumentAndTheBatchLineAsTheyAre) {
  TempFolder temp;
  sim::Type4 euro = Cpu(0x400), latin1 = Cpu(0x401);
  euro.strings[0] = "Sockel \xE2\x82\xAC";
  latin1.strings[0] = "Sockel \xE9";
  std::string path = temp.Write("utf8.bin", Dump3([&](auto &t) { t.Processor(euro).Processor(latin1); }));
  ToolOutput single = RunTool({"--smbios", path, "--json"});
  ASSERT_EQ(single.exit_status, 0) << single.err;
  Json document = ParseJson(single.out);
  EXPECT_EQ(document["table"]["processors"][0]["socket"], "Sockel \xE2\x82\xAC");
  EXPECT_EQ(document["table"]["processors"][1]["socket"], "Sockel \xC3\xA9");  // the byte E9 read as Latin-1
  // The text shows UTF-8 as it is, a byte that is none as \xNN, and keeps
  // its columns, counting characters rather than bytes.
  ToolOutput text = RunTool({"--smbios", path});
  EXPECT_NE(text.out.find("\"Sockel \xE2\x82\xAC\" "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\"Sockel \\xE9\" "), std::string::npos) << text.out;
  ExpectAlignedColumns(text.out);
  ToolOutput batch = RunTool({"--batch", path});
  Json line = ParseJson(batch.out);
  EXPECT_EQ(line["table"]["processors"][0]["socket"], "Sockel \xE2\x82\xAC");
}

// The characters of a line (UTF-8 sequences count as one each).
std::vector<std::string> Characters(const std::string &line) {
  std::vector<std::string> characters;
  for (char c : line) {
    // Bytes 80 to BF continue a character and join the one before: E2 82 AC becomes one element.
    // One at the start of the line has nothing to join and stands alone.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !characters.empty()) {
      characters.back() += c;
    } else {
      characters.push_back(std::string(1, c));
    }
  }
  return characters;
}

// Every column starts where its heading starts, in every row, whatever the
// width of the cells before it.
void ExpectAlignedColumns(const std::string &text) {
  std::vector<std::string> lines = Lines(text);
  // Rows are the lines right after the heading that start with a handle. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  auto heading = std::find_if(lines.begin(), lines.end(),
                              [](const std::string &l) { return l.starts_with("  Handle  Offset  "); });
  ASSERT_NE(heading, lines.end()) << text;
  size_t rows = 0;
  for (auto row = heading + 1; row != lines.end() && row->starts_with("  0x"); ++row) {
    rows++;
    std::vector<std::string> cells = Characters(*row);
    for (const char *column : {"Populated", "Family", "MHz", "Ext", "Driver"}) {
      // A byte offset in the heading, used below as a character index in the row; the two agree as
      // long as the heading is ASCII. A missing column gives npos, which the next check catches
      // before cells is indexed.
      size_t at = heading->find(column);
      ASSERT_LT(at, cells.size()) << *row;
      // A cell that starts too far right fails the second check, one that runs over from the left
      // fails the first. An empty cell fails too, so each row needs a value in these five columns.
      EXPECT_EQ(cells[at - 1], " ") << column << " in\n" << *row;
      EXPECT_NE(cells[at], " ") << column << " in\n" << *row;
    }
  }
  // Without this a report with no rows would pass unchecked.
  EXPECT_GT(rows, 0u) << text;
}

TEST(SmmRunColumns, ColumnsAreAsWideAsTheirWidestCell) {
  TempFolder temp;
  sim::Type4 disabled = Cpu(0x401, 0x43);  // populated, disabled by firmware
  sim::Type4 long_name = Cpu(0x402);
  // 28 characters, 30 with the quotes, so this cell sets the width of its column for the two
  // shorter names as well.
  long_name.strings[0] = "Processor Socket 0002 (rear)";
  std::string path = temp.Write(
      "wide.bin", Dump3([&](auto &t) { t.Processor(Cpu(0x400)).Processor(disabled).Processor(long_name); }));
  ToolOutput run = RunTool({"--smbios", path});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ExpectAlignedColumns(run.out);
  EXPECT_NE(run.out.find("\"Processor Socket 0002 (rear)\""), std::string::npos) << run.out;  // not cut
  EXPECT_NE(run.out.find(" disabled by firmware "), std::string::npos) << run.out;
  fs::path vmware = fs::path(VOK_SHARED_DIR) / "smbios-samples" / "vmware-128vcpu-smbios27.bin";
  if (!fs::exists(vmware)) GTEST_SKIP() << "no SMBIOS samples";
  ToolOutput real = RunTool({"--smbios", vmware.string()});
  ExpectAlignedColumns(real.out);
}

// What each warning carries for a program, beside its words.
TEST(SmmRunWarnings, EveryWarningCarriesItsFacts) {
  struct Case {
    const char *name;
    Bytes dump;
    std::string code;
    Json facts;  // the keys beside code and text, exactly
  } cases[] = {
      {"two left out, one of them populated",
       Dump3([](auto &t) {
         // Two records take 0x400 and 0x401. Of the two structures that remain, 0x402 has status 0
         // and counts as empty, 0x403 has the default status and counts as populated, hence 2 = 1
         // + 1.
         t.Processor(Cpu(0x400)).Processor(Cpu(0x401)).Processor(Cpu(0x402, 0x00)).Processor(Cpu(0x403));
       }),
       "processors-left-out",
       {{"structures", 4},
        {"recorded", 2},
        {"left_out", 2},
        {"left_out_populated", 1},
        {"left_out_empty", 1},
        {"left_out_without_status", 0},
        {"handles", {"0x0402", "0x0403"}}}},
      {"one processor",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)); }),
       "empty-record",
       {{"processor", 2}, {"structures", 1}, {"all_zero", true}}},
      {"unpopulated",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401, 0x00)); }),
       "unpopulated-socket",
       {{"processor", 2}, {"handle", "0x0401"}, {"status", 0}, {"current_speed", 2400}}},
      {"no name",
       Dump3([](auto &t) { t.Processor(Cpu(0x400, 0x41, 0x16)).Processor(Cpu(0x401)); }),
       "empty-family-name",
       {{"processor", 1}, {"handle", "0x0400"}, {"family", 0x16}, {"family2", 0xB3}}},
      {"broken",
       Dump3([](auto &t) {
         // A header with Length 0 gives no way to find the next structure. The expected offset
         // 0x3F is where the first processor ends, counted from the start of the table; in the
         // file it is 0x5F, behind the 0x20 bytes of entry point.
         t.Processor(Cpu(0x400)).Raw({7, 0, 0, 0, 0, 0}).Processor(Cpu(0x401));
       }),
       "table-broken",
       {{"offset", 0x3F}, {"why", "its Length is 0, less than the 4-byte header"}}},
      {"checksum",
       [] {
         Bytes d = Sample3Dump();
         // Byte 5 is the checksum of the 3.0 entry point, whose bytes sum to 0 modulo 256; one
         // more makes the sum 1.
         d[5]++;
         return d;
       }(),
       "entry-point-checksum",
       {{"sum", 1}}},
      {"anchor",
       [] {
         Bytes d = Sample2Dump();
         d[0x10] = 'X';
         return d;
       }(),
       "intermediate-anchor",
       {{"anchor", "XDMI_"}}},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.smbios_path = temp.Write("table.bin", c.dump);
    RunResult run = RunDriver(options);
    ASSERT_TRUE(run.report) << run.error;
    Json document = ParseJson(FormatJson(*run.report));
    // Stays null when no warning has the code, and null equals none of the expected objects, so a
    // missing warning fails below.
    Json found;
    // Taken by value because keys are erased from it. What remains must equal the facts key for
    // key, so a key added to a warning has to be added to its case. If a code occurs twice, the
    // last one counts.
    for (Json warning : document["warnings"]) {
      if (warning["code"] != c.code) continue;
      EXPECT_TRUE(warning["text"].is_string());
      warning.erase("code");
      warning.erase("text");
      found = warning;
    }
    EXPECT_EQ(found, c.facts) << document["warnings"].dump(2);
  }
}

// On the real four-socket and eight-slot tables the left-out sockets differ:
// empty on the one, partly populated on the other; the facts say so.
TEST(SmmRunWarnings, LeftOutSocketsOfRealTablesAreCountedByWhatTheyHold) {
  fs::path folder = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no SMBIOS samples at " << folder;
  struct Case {
    const char *file;
    // The last two add up to the first, and two more processors have records: on the eight-slot
    // table 2 recorded + 2 populated + 4 empty = 8.
    int left_out, populated, empty;
    const char *words;
  } cases[] = {
      {"vmware-4sock-smbios231-badversion.bin", 2, 0, 2, "(handles 0x0006, 0x0007): both empty sockets"},
      {"dell-poweredge-8450-8slot-4empty-smbios21.bin", 6, 2, 4, ": 2 hold a processor, 4 are empty"},
      {"vmware-128vcpu-smbios27.bin", 126, 126, 0, " and 118 more): each holds a processor"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Options options;
    options.smbios_path = (folder / c.file).string();
    RunResult run = RunDriver(options);
    ASSERT_TRUE(run.report);
    Json document = ParseJson(FormatJson(*run.report));
    // The expectations sit inside the loop and would be skipped if the warning were absent; this
    // flag makes that a failure.
    bool seen = false;
    for (const Json &warning : document["warnings"]) {
      if (warning["code"] != "processors-left-out") continue;
      seen = true;
      EXPECT_EQ(warning["left_out"], c.left_out);
      EXPECT_EQ(warning["left_out_populated"], c.populated);
      EXPECT_EQ(warning["left_out_empty"], c.empty);
      // The JSON lists every handle even where the sentence is cut short: with 126 left out, the
      // text names 8 and counts the other 118.
      EXPECT_EQ(warning["handles"].size(), static_cast<size_t>(c.left_out));
      EXPECT_TRUE(warning["text"].get<std::string>().ends_with(c.words)) << warning["text"];
    }
    EXPECT_TRUE(seen);
  }
}

// --- Type 197 ----------------------------------------------------------------

struct Taken197 {
  // Counted from 1, while report.processors is indexed from 0.
  int record;
  // Whether the record ended up with that field from the structure. The two can differ: with
  // handle 0 ahead of the only processor, record 1 keeps byte 8 but has its own number.
  bool byte8, number;
};

// The cases pin down how order matters: a structure reaches the records that carry its handle when
// it is met, and a later one for the same handle takes over. Each run compares the driver's
// records, the reasons in the report and the warnings in the JSON.
TEST(SmmRunType197, EachStructureBesideItsProcessorWithWhatTheRecordsTookOrWhyNone) {
  struct Case {
    const char *name;
    Bytes dump;
    // For each type-197 structure in table order: what the records took, or why not.
    std::vector<std::pair<std::vector<Taken197>, std::string>> expected;
    // Byte 8 and number of record 1, then of record 2. A record that took nothing shows 0 and its
    // own position, hence 0, 1, 0, 2 where the structure is ignored.
    std::vector<uint32_t> record_values;  // Type197Byte8 and ProcessorNumber of records 1 and 2
  } cases[] = {
      {"after its processor",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Type197(0xC500, 0x400, 7, 9).Processor(Cpu(0x401)); }),
       {{{{1, true, true}}, ""}},
       {7, 9, 0, 2}},
      {"before its processor",
       Dump3([](auto &t) { t.Type197(0xC500, 0x400, 7, 9).Processor(Cpu(0x400)).Processor(Cpu(0x401)); }),
       {{{}, "before-its-processor"}},
       {0, 1, 0, 2}},
      {"replaced by a later one",
       Dump3([](auto &t) {
         // Both structures match record 1, and the second overwrites 1, 2 with 3, 4. The first is
         // then reported as replaced, as nothing of it is left.
         t.Processor(Cpu(0x400))
             .Type197(0xC500, 0x400, 1, 2)
             .Type197(0xC501, 0x400, 3, 4)
             .Processor(Cpu(0x401));
       }),
       {{{}, "replaced"}, {{{1, true, true}}, ""}},
       {3, 4, 0, 2}},
      {"naming a processor left out",
       Dump3([](auto &t) {
         t.Processor(Cpu(0x400)).Processor(Cpu(0x401)).Processor(Cpu(0x402)).Type197(0xC500, 0x402, 7, 9);
       }),
       {{{}, "left-out"}},
       {0, 1, 0, 2}},
      {"naming no processor",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401)).Type197(0xC500, 0x999, 7, 9); }),
       {{{}, "no-such-processor"}},
       {0, 1, 0, 2}},
      {"handle 0 before the only processor",
       Dump3([](auto &t) { t.Type197(0xC500, 0, 7, 9).Processor(Cpu(0x400)); }),
       {{{{1, true, false}, {2, true, true}}, ""}},
       {7, 1, 7, 9}},
      {"handle 0 after both processors",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401)).Type197(0xC500, 0, 7, 9); }),
       {{{}, "no-record"}},
       {0, 1, 0, 2}},
      {"two processors with one handle",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x400)).Type197(0xC500, 0x400, 7, 9); }),
       {{{{1, true, true}, {2, true, true}}, ""}},
       {7, 9, 7, 9}},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.smbios_path = temp.Write("table.bin", c.dump);
    RunResult run = RunDriver(options);
    ASSERT_TRUE(run.report && run.report->table) << run.error;
    const RunReport &report = *run.report;
    // The driver's records, as the protocol gave them.
    ASSERT_EQ(report.processors.size(), 2u);
    // With handle 0 ahead of the only processor, both records show byte 8 as 7 and record 2 keeps
    // the number 9, but record 1 ends with its own number 1.
    EXPECT_EQ(
        (std::vector<uint32_t>{report.processors[0].type197_byte8, report.processors[0].processor_number,
                               report.processors[1].type197_byte8, report.processors[1].processor_number}),
        c.record_values);
    const std::vector<TableType197> &oem = report.table->type197;
    // The indexes into c.expected below rely on equal sizes, so this has to be an ASSERT.
    ASSERT_EQ(oem.size(), c.expected.size());
    size_t ignored = 0;
    for (size_t i = 0; i < oem.size(); i++) {
      const auto &[taken, reason] = c.expected[i];
      ASSERT_EQ(oem[i].taken.size(), taken.size()) << i;
      for (size_t t = 0; t < taken.size(); t++) {
        EXPECT_EQ(oem[i].taken[t].record, taken[t].record);
        EXPECT_EQ(oem[i].taken[t].type197_byte8, taken[t].byte8);
        EXPECT_EQ(oem[i].taken[t].processor_number, taken[t].number);
      }
      // An empty reason means that some record took a value; in the cases above a structure has
      // either takers or a reason, not both.
      EXPECT_EQ(oem[i].ignored, reason);
      ignored += reason.empty() ? 0 : 1;
    }
    // One warning for each structure that the driver ignores, with its facts.
    Json document = ParseJson(FormatJson(report));
    size_t warnings = 0;
    for (const Json &warning : document["warnings"]) {
      if (warning["code"] != "type197-ignored") continue;
      warnings++;
      EXPECT_EQ(warning["handle"], warning["handle"].get<std::string>());
      EXPECT_TRUE(warning["reason"].is_string());
      EXPECT_NE(warning["text"].get<std::string>().find("gives no record anything: "), std::string::npos);
    }
    EXPECT_EQ(warnings, ignored);
    EXPECT_EQ(document["table"]["type197"].size(), oem.size());
    // In the text, beside the processor it names.
    std::string text = FormatText(report);
    EXPECT_NE(text.find("Type 197:   " + std::to_string(oem.size()) + " in the table"), std::string::npos)
        << text;
    ExpectAlignedColumns(text);
  }
}

TEST(SmmRunType197, TheTextShowsWhatTheRecordTook) {
  TempFolder temp;
  std::string path = temp.Write("t.bin", Dump3([](auto &t) {
                                  // The first structure comes before the processor it names and is
                                  // ignored; the second follows it and is taken. Both name 0x400,
                                  // so one row has to show the two side by side.
                                  t.Type197(0xC4FF, 0x400, 1, 1)
                                      .Processor(Cpu(0x400))
                                      .Type197(0xC500, 0x400, 0x21, 5)
                                      .Processor(Cpu(0x401));
                                }));
  ToolOutput run = RunTool({"--smbios", path});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("Type 197:   2 in the table, 1 taken by the records, 1 ignored\n"),
            std::string::npos)
      << run.out;
  std::string row;
  for (const std::string &line : Lines(run.out)) {
    if (line.starts_with("  0x0400 ")) row = line;
  }
  // The entries stand in table order, joined by a semicolon, with byte 8 in hexadecimal and the
  // number in decimal.
  EXPECT_NE(
      row.find("0xC4FF: ignored (before-its-processor); 0xC500: Type197Byte8 0x21, ProcessorNumber 5  "),
      std::string::npos)
      << row;
  EXPECT_TRUE(row.ends_with("processor 1")) << row;
  // Warnings go to standard error while the exit status stays 0.
  EXPECT_NE(run.err.find("the type-197 structure at table offset 0x"), std::string::npos) << run.err;
  // One that names no processor structure has a line of its own.
  std::string zero =
      temp.Write("zero.bin", Dump3([](auto &t) { t.Type197(0xC500, 0, 7, 9).Processor(Cpu(0x400)); }));
  // Handle 0 belongs to no processor row, so the structure is shown apart. It stands first in the
  // table, hence offset 0x0000, and processor 1 lists byte 8 alone because its number did not come
  // from here.
  ToolOutput apart = RunTool({"--smbios", zero});
  EXPECT_NE(
      apart.out.find("Type 197:   1 in the table, 1 taken by the records, 0 ignored, 1 naming no processor "
                     "structure\n"
                     "Type 197:   at 0x0000, naming handle 0x0000: 0xC500: processor 1's Type197Byte8 0x07; "
                     "processor 2's Type197Byte8 0x07, ProcessorNumber 9\n"),
      std::string::npos)
      << apart.out;
  // This looks at the first run again, not at the one with handle 0.
  EXPECT_NE(run.err.find("it comes before the processor structure it names (handle 0x0400"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace vok::tool
