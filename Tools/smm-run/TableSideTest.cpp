// Tests of the table's side of smm-run and of how its reports show what the
// table holds: strings in JSON, the columns of the text table, the warnings'
// structured fields and the OEM processor structures of type 197.
#include "ToolTestSupport.h"

namespace vok::tool {
namespace {

using namespace test;  // NOLINT: the shared helpers of the tool's tests

TEST(SmmRunStrings, JsonKeepsUtf8AndReplacesBytesThatAreNone) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"CPU1", "\"CPU1\""},
      {"Sockel \xE2\x82\xAC 1", "\"Sockel \xE2\x82\xAC 1\""},    // U+20AC, three bytes
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},            // two bytes each
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},              // four bytes
      {"caf\xE9", "\"caf\\uFFFD\""},                             // Latin-1, no UTF-8
      {"\xE2\x82", "\"\\uFFFD\\uFFFD\""},                        // a cut sequence
      {"\xC0\x80", "\"\\uFFFD\\uFFFD\""},                        // an overlong NUL
      {"\xED\xA0\x80", "\"\\uFFFD\\uFFFD\\uFFFD\""},             // a surrogate
      {"\xF4\x90\x80\x80", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},  // above U+10FFFF
      {"\x80", "\"\\uFFFD\""},                                   // a lone continuation byte
      {"a\"b\\c\n\t\x01\x7F", "\"a\\\"b\\\\c\\n\\t\\u0001\\u007F\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonString(c.text), c.json);
    Json parsed = ParseJson(c.json);  // always a valid JSON string
    if (c.json.find("FFFD") == std::string::npos) {
      EXPECT_EQ(parsed, c.text);
    }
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
  EXPECT_EQ(document["table"]["processors"][1]["socket"], "Sockel \xEF\xBF\xBD");
  ToolOutput batch = RunTool({"--batch", path});
  Json line = ParseJson(batch.out);
  EXPECT_EQ(line["table"]["processors"][0]["socket"], "Sockel \xE2\x82\xAC");
}

}  // namespace
}  // namespace vok::tool
