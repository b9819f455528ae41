// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The reports of a run: the text that a person reads and the JSON document
// (pretty, or on one line for --batch) that a program reads. Both hold the
// same facts; docs/smm-run-fields.md describes every field.
#include <algorithm>
#include <cstdio>

#include "SmmRun.h"

namespace vok::tool {
namespace {

// Renders a RunReport by appending piece after piece to one string, with no state kept between
// calls. FormatText and FormatJson each walk the report in a fixed order and hand its table part
// to TableText, which lines up its rows through Columns, or to TableJson. Escaped and JsonString
// both lean on Utf8Sequence to tell whole characters from stray bytes. FormatJsonLine works on the
// text that FormatJson returns, so it depends on that layout: line breaks between values, followed
// by indentation made of spaces.
std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (uint8_t byte : bytes) text += Format("%02X", byte);
  return text;
}

// The length of the well-formed UTF-8 sequence that starts at `at` (of two
// to four bytes), or 0 when the byte there starts none. The second byte's
// range rules out overlong forms, surrogates and code points above U+10FFFF.
size_t Utf8Sequence(const std::string &text, size_t at) {
  // Where char is signed, a byte such as 0xC2 would be negative and miss every range below, hence
  // the cast.
  auto c = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could start nothing but overlong forms,
  // so they all leave length at 0.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would
    // spell one that fits in two.
    if (c == 0xE0) low = 0xA0;
    // ED 9F BF is U+D7FF, the last code point before the surrogates, which would begin at ED A0
    // 80.
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // F0 90 80 80 is U+10000, the first code point that needs four bytes.
    if (c == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point there is.
    if (c == 0xF4) high = 0x8F;
  }
  // A sequence cut off by the end of the string counts as none, which also keeps the loop below
  // inside the text: E2 82 at the very end needs three bytes and gives 0.
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t k = 1; k < length; k++) {
    auto next = static_cast<unsigned char>(text[at + k]);
    // The narrowed range holds for the second byte alone; later bytes may be anything from 0x80 to
    // 0xBF.
    if (k == 1 ? next < low || next > high : next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

// A string for the text report: UTF-8 as it is, and every byte that is not
// printable (controls, C1 controls, bytes that are no UTF-8) as \xNN; with
// `quoted`, in quotes, with quotes and backslashes escaped too. Unquoted (a
// file name in a message line) a backslash stays as it is, since the
// messages' own escapes (an anchor's bytes) use it.
std::string Escaped(const std::string &text, bool quoted) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // ASCII gets length 0 as well and so falls through to the tests below, which decide on it byte
    // by byte.
    size_t length = c >= 0x80 ? Utf8Sequence(text, i) : 0;
    // U+0080 to U+009F are controls: C2 80 to C2 9F.
    bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    // A C1 control is well-formed but still goes to the byte path, once for each of its bytes. C2
    // 85 comes out as \xC2\x85: the first round moves on by one, and 85 on its own starts no
    // sequence.
    if (length != 0 && !c1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    // This test comes before the printable case, which would otherwise let a quote end the quoted
    // string early.
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Always two hex digits, so a digit of the text that follows cannot be taken for part of the
      // escape when \xNN is read as two digits.
      out += Format("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
    i++;
  }
  return out;
}

std::string Quoted(const std::string &text) {
  return "\"" + Escaped(text, true) + "\"";
}

// Well-formedness is the whole test here: C1 controls pass, although Escaped would write them as
// \xNN. JsonBytesField relies on this to decide whether the text alone can give the bytes back.
bool IsUtf8(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    size_t length = Utf8Sequence(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// How many columns a cell takes: one for each character (the cells hold
// ASCII and whole UTF-8 sequences), so no continuation byte counts.
size_t Width(const std::string &cell) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them. The two
  // bytes C3 A9 therefore count as one column.
  return static_cast<size_t>(std::count_if(
      cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The result already carries its JSON quotes, so it goes straight into the document; passing it
// through JsonString would quote it twice.
std::string HandleText(uint16_t handle) {
  return Format("\"0x%04X\"", handle);
}

// The CPU status of a Type 4 Status byte, bits 0 to 2.
std::string CpuStatusName(uint8_t status) {
  // The mask drops the upper bits, so a Status of 0x41 gives 1, \"enabled\". Values 5 and 6 are
  // the ones left for the default case.
  switch (status & 7) {
    case 0:
      return "unknown";
    case 1:
      return "enabled";
    case 2:
      return "disabled by user";
    case 3:
      return "disabled by firmware";
    case 4:
      return "idle";
    case 7:
      return "other";
    default:
      return Format("reserved (%u)", status & 7);
  }
}

// The firmware form is tested first because it can come with an image path too, and would
// otherwise read like a plain image run. Paths are escaped so that a control character in one
// cannot break the line.
std::string DriverLine(const RunReport &report) {
  if (report.driver == "firmware") {
    return report.image_path ? "firmware, " + EscapeForLine(*report.image_path) + " (PE32+ image)"
                             : "firmware";
  }
  if (report.image_path) return EscapeForLine(*report.image_path) + " (PE32+ image)";
  return "built-in (host-linked)";
}

// What the records took from a type-197 structure, for the text table:
// the values that it gave them, or why it gave none.
std::string TakenText(const TableType197 &oem, int row_record) {
  // The handle leads in both outcomes, so that a reader can tell several structures in one cell
  // apart.
  if (oem.taken.empty()) return Format("0x%04X: ignored (%s)", oem.handle, oem.ignored.c_str());
  std::string what;
  for (const TableType197::Taken &taken : oem.taken) {
    // Each entry names one record and the values it took. With both flags set, byte8 0x12 and
    // byte9 3, this gives \"Type197Byte8 0x12, ProcessorNumber 3\".
    std::string values;
    if (taken.type197_byte8) values += Format("Type197Byte8 0x%02X", oem.byte8);
    if (taken.processor_number)
      values += Format("%sProcessorNumber %u", values.empty() ? "" : ", ", oem.byte9);
    // A record other than the row's own is named, or its values would seem to belong to this row:
    // on row 1, record 2 taking byte9 3 reads \"processor 2's ProcessorNumber 3\". A caller
    // without a row passes 0, so any non-zero record gets named.
    if (taken.record != row_record) values = Format("processor %d's ", taken.record) + values;
    what += (what.empty() ? "" : "; ") + values;
  }
  return Format("0x%04X: %s", oem.handle, what.c_str());
}

// Columns as wide as their widest cell (and at least their usual width), so
// that a long cell moves only the columns after it in every row alike.
std::string Columns(const std::vector<std::vector<std::string>> &rows, const std::vector<size_t> &least,
                    const std::vector<size_t> &gaps) {
  // The least widths are a starting point that cells can push up but not down. Both least and gaps
  // need an entry for each cell that has another after it, as the second pass indexes them without
  // a check.
  std::vector<size_t> widths = least;
  for (const auto &row : rows) {
    for (size_t c = 0; c < row.size() && c < widths.size(); c++)
      widths[c] = std::max(widths[c], Width(row[c]));
  }
  std::string out;
  for (const auto &row : rows) {
    std::string line = "  ";
    for (size_t c = 0; c < row.size(); c++) {
      line += row[c];
      // The last cell gets no padding, so lines end without trailing blanks. The subtraction
      // cannot go below zero, because the width is the maximum over this same column: a 6-wide
      // cell in a column of 8 with a gap of 2 gets 4 spaces.
      if (c + 1 < row.size()) line += std::string(widths[c] - Width(row[c]) + gaps[c], ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string TableText(const TableReport &table) {
  std::string out =
      Format("Table:      SMBIOS %s, %zu structures, ", table.version.c_str(), table.structures);
  // A walk that broke off is reported before anything else, so the other two endings stand just
  // for walks that got through.
  if (table.broken_at) {
    out += Format("walked up to offset 0x%zX, where a structure cannot be sized\n", *table.broken_at);
  } else if (table.end_of_table) {
    out += "walked to the End-of-Table structure\n";
  } else {
    out += "walked to the end, no End-of-Table structure\n";
  }
  // A recorded_as of 0 means that no record was made from the structure; any other value is the
  // number of the processor record.
  size_t recorded = 0;
  for (const auto &cpu : table.processors) recorded += cpu.recorded_as != 0 ? 1 : 0;
  out += Format("Type 4:     %zu in the table, %zu recorded, %zu left out\n", table.processors.size(),
                recorded, table.processors.size() - recorded);
  // This flag adds the Type 197 heading, cell, width and gap further down. All four must stay
  // under it, or the cells would shift against their headings.
  bool oem = !table.type197.empty();
  if (oem) {
    // One structure can feed several records but counts once as taken. The count of those apart
    // overlaps with taken and ignored and is no third share of the total.
    size_t taken = 0, apart = 0;
    for (const auto &s : table.type197) {
      taken += s.taken.empty() ? 0 : 1;
      apart += s.processor ? 0 : 1;
    }
    out += Format("Type 197:   %zu in the table, %zu taken by the records, %zu ignored", table.type197.size(),
                  taken, table.type197.size() - taken);
    if (apart != 0) out += Format(", %zu naming no processor structure", apart);
    out += "\n";
    // Those that belong to no row (a handle that no Type 4 structure has,
    // handle 0) on lines of their own.
    for (const auto &s : table.type197) {
      if (s.processor) continue;
      out += Format("Type 197:   at 0x%04zX, naming handle 0x%04X: ", s.offset, s.processor_handle) +
             TakenText(s, 0) + "\n";
    }
  }
  // The summary lines stand without a table when there is no row to show, and the structures of
  // type 197 have been printed by then.
  if (table.processors.empty()) return out;
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Handle", "Offset", "Socket", "Populated", "CPU status", "Family", "MHz", "Max", "Ext"});
  if (oem) rows.back().push_back("Type 197");
  rows.back().push_back("Driver");
  // The order of the cells must match the headings above and the widths below. The index matters
  // as well, since the type-197 structures refer to processors by it.
  for (size_t i = 0; i < table.processors.size(); i++) {
    const TableProcessor &cpu = table.processors[i];
    std::vector<std::string> row = {Format("0x%04X", cpu.handle),
                                    Format("0x%04zX", cpu.offset),
                                    Quoted(cpu.socket),
                                    cpu.status ? (cpu.Populated() ? "yes" : "no") : "unknown",
                                    cpu.status ? CpuStatusName(*cpu.status) : "-",
                                    Format("0x%02X", cpu.family),
                                    std::to_string(cpu.current_speed),
                                    std::to_string(cpu.max_speed),
                                    std::to_string(cpu.external_clock)};
    if (oem) {
      std::string cell;
      for (const TableType197 &s : table.type197) {
        // The processor field is optional, and an empty one equals no index, so structures that
        // name no processor stay out of the rows; they had their own lines above. Several
        // structures for one row share its cell.
        if (s.processor == i) cell += (cell.empty() ? "" : "; ") + TakenText(s, cpu.recorded_as);
      }
      row.push_back(cell.empty() ? "-" : cell);
    }
    // The plain \"left out\" is the last resort, used when the position after the End-of-Table
    // structure does not explain it.
    row.push_back(cpu.recorded_as != 0     ? Format("processor %d", cpu.recorded_as)
                  : cpu.after_end_of_table ? "left out (after End-of-Table)"
                                           : "left out");
    rows.push_back(std::move(row));
  }
  // Nine entries for the nine columns from Handle to Ext; the optional Type 197 column and then
  // Driver add theirs below in the same order as the headings.
  std::vector<size_t> least = {6, 6, 16, 10, 12, 7, 5, 5, 6}, gaps = {2, 2, 1, 1, 1, 1, 1, 1, 1};
  if (oem) {
    least.push_back(8);
    gaps.push_back(2);
  }
  // Driver is the last column and needs no padding; its zero entries keep both lists as long as a
  // row.
  least.push_back(0);
  gaps.push_back(0);
  out += Columns(rows, least, gaps);
  return out;
}

std::string OptionalNumber(const std::optional<uint64_t> &value) {
  return value ? std::to_string(*value) : std::string("null");
}

// The indentation is cut to fit the \"table\" member of FormatJson, and the object ends without a
// line break, so the caller adds the comma and the break itself.
std::string TableJson(const TableReport &table) {
  std::string out = "{\"version\": " + JsonString(table.version) +
                    ", \"structures\": " + std::to_string(table.structures) +
                    ", \"end_of_table\": " + (table.end_of_table ? "true" : "false") + ", \"broken\": ";
  // Offset and reason travel together in one object, and a null in its place tells a program that
  // the walk did not break off.
  out += table.broken_at ? "{\"offset\": " + std::to_string(*table.broken_at) +
                               ", \"why\": " + JsonString(table.broken_why) + "}"
                         : std::string("null");
  out += ",\n    \"processors\": [";
  std::string left_out;
  for (size_t i = 0; i < table.processors.size(); i++) {
    const TableProcessor &cpu = table.processors[i];
    // The separator goes in front of each element, so no comma trails the last one. Wrapping it in
    // std::string is needed because two plain literals cannot be added.
    out += std::string(i == 0 ? "\n" : ",\n") + "      {\"handle\": " + HandleText(cpu.handle) +
           ", \"offset\": " + std::to_string(cpu.offset) + ", \"length\": " + std::to_string(cpu.length) +
           ", \"socket\": " + JsonString(cpu.socket) + ", \"status\": " +
           OptionalNumber(cpu.status ? std::optional<uint64_t>(*cpu.status) : std::nullopt) +
           ", \"populated\": " + (cpu.status ? (cpu.Populated() ? "true" : "false") : "null") +
           ", \"cpu_status\": " + (cpu.status ? JsonString(CpuStatusName(*cpu.status)) : "null") +
           ",\n       \"family\": " + std::to_string(cpu.family) + ", \"family2\": " +
           OptionalNumber(cpu.family2 ? std::optional<uint64_t>(*cpu.family2) : std::nullopt) +
           ", \"family_name\": " + (cpu.family_name ? JsonString(*cpu.family_name) : "null") +
           ", \"current_speed\": " + std::to_string(cpu.current_speed) +
           ", \"max_speed\": " + std::to_string(cpu.max_speed) +
           ", \"external_clock\": " + std::to_string(cpu.external_clock) +
           ", \"stepping\": " + std::to_string(cpu.stepping) +
           ", \"after_end_of_table\": " + (cpu.after_end_of_table ? "true" : "false") +
           ", \"recorded_as\": " + (cpu.recorded_as != 0 ? std::to_string(cpu.recorded_as) : "null") + "}";
    // Collected during the same pass, since the list of handles goes out after the array that this
    // loop is still writing.
    if (cpu.recorded_as == 0) left_out += (left_out.empty() ? "" : ", ") + HandleText(cpu.handle);
  }
  // An empty array closes on the same line as \"[]\"; a filled one gets its bracket on a line of
  // its own.
  out += table.processors.empty() ? "]" : "\n    ]";
  out += ",\n    \"left_out\": [" + left_out + "]";
  out += ",\n    \"type197\": [";
  for (size_t i = 0; i < table.type197.size(); i++) {
    const TableType197 &oem = table.type197[i];
    // Built ahead of the structure's own text, because it lands in the middle of the expression
    // below.
    std::string taken;
    for (const TableType197::Taken &t : oem.taken) {
      taken += std::string(taken.empty() ? "" : ", ") + "{\"record\": " + std::to_string(t.record) +
               ", \"Type197Byte8\": " + (t.type197_byte8 ? "true" : "false") +
               ", \"ProcessorNumber\": " + (t.processor_number ? "true" : "false") + "}";
    }
    // Here processor_index counts from 0 in the \"processors\" array above, while the record
    // numbers inside \"taken\" are those of the report's processor records.
    out += std::string(i == 0 ? "\n" : ",\n") + "      {\"handle\": " + HandleText(oem.handle) +
           ", \"offset\": " + std::to_string(oem.offset) + ", \"length\": " + std::to_string(oem.length) +
           ", \"processor_handle\": " + HandleText(oem.processor_handle) +
           ", \"processor_index\": " + (oem.processor ? std::to_string(*oem.processor) : "null") +
           ", \"byte8\": " + std::to_string(oem.byte8) + ", \"byte9\": " + std::to_string(oem.byte9) +
           ", \"after_end_of_table\": " + (oem.after_end_of_table ? "true" : "false") +
           ",\n       \"taken\": [" + taken + "], \"ignored\": " +
           (oem.ignored.empty() ? std::string("null")
                                : "{\"reason\": " + JsonString(oem.ignored) +
                                      ", \"why\": " + JsonString(oem.ignored_why) + "}") +
           "}";
  }
  // The second brace ends the object opened at the top of this function.
  out += table.type197.empty() ? "]}" : "\n    ]}";
  return out;
}

}  // namespace

// UTF-8 passes as it is; quotes, backslashes and control characters are
// escaped; a byte that is not part of a well-formed UTF-8 sequence (a table
// in Latin-1, a cut string) is escaped by its value, \u00NN, which reads it
// as Latin-1 and keeps it, so that the document is always valid UTF-8 and
// JSON and loses no byte.
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // JSON would accept a raw 0x7F, but it is a control character too and is escaped along
          // with those below 0x20.
          if (c < 0x20 || c == 0x7F) {
            out += Format("\\u%04X", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t length = Utf8Sequence(text, i);
    bool whole = length != 0;
    if (whole) {
      out.append(text, i, length);
      i += length;
    } else {
      out += Format("\\u%04X", c);
      i++;
    }
  }
  return out + "\"";
}

// Gives a complete extra member with its leading comma, or nothing for UTF-8 text, so it has to
// follow another member directly. With the key \"image\" and the bytes 41 E9 it returns ,
// \"image_hex\": \"41E9\".
std::string JsonBytesField(const std::string &key, const std::string &text) {
  if (IsUtf8(text)) return "";
  return ", " + JsonString(key + "_hex") + ": " +
         JsonString(Hex(std::vector<uint8_t>(text.begin(), text.end())));
}

std::string EscapeForLine(const std::string &text) {
  return Escaped(text, false);
}

std::string FormatText(const RunReport &report) {
  std::string out;
  out += "Driver:     " + DriverLine(report) + "\n";
  // This line appears for a standalone run alone. An empty hand_off means that the hand-off did
  // not take place, which differs from one that was sent and refused.
  if (report.mm == "standalone") {
    out += "MM:         Standalone MM, SMBIOS hand-off " +
           (report.hand_off ? sim::StatusName(*report.hand_off)
                            : std::string("not sent (the driver did not load)")) +
           "\n";
  }
  out += "SMBIOS:     " + EscapeForLine(report.smbios_source) +
         Format(" (%s entry point, table %u bytes)", report.entry_point.c_str(), report.table_length) +
         (report.table_published ? "" : ", not published") + "\n";
  // One space shorter than the labels above, because every value brings a leading space; the
  // \"Left out\" label works the same way.
  out += "CMOS:      ";
  for (auto [index, value] : report.cmos) out += Format(" 0x%02X=0x%02X", index, value);
  out += "\n";
  if (!report.left_out.empty()) {
    out += "Left out:  ";
    for (const auto &name : report.left_out) out += " " + name;
    out += "\n";
  }
  // Zero stands for no failure requested. A number beyond the calls that were made was not
  // reached: asking for allocation 50 in a run of 12 adds \"so none failed\".
  if (report.fail_allocation != 0) {
    out += Format("Fail alloc: SMM pool allocation %llu (the run made %llu%s)\n",
                  static_cast<unsigned long long>(report.fail_allocation),
                  static_cast<unsigned long long>(report.allocation_calls),
                  report.fail_allocation > report.allocation_calls ? ", so none failed" : "");
  }
  out += "Load:       " + CallStatusName(report.load);
  if (report.load.returned)
    out += Format(" (0x%016llX)", static_cast<unsigned long long>(report.load.status));
  out += "\n";
  out += std::string("Protocol:   ") + (report.protocol_installed ? "installed" : "not installed") + "\n";
  out += "Messages:   " + std::to_string(report.messages.size()) +
         (report.messages.empty() ? "" : ", as the serial log shows them") + "\n";
  for (const auto &message : report.messages) {
    // Works on a copy, as the breaks at the end are cut off; they would otherwise show as blank
    // lines.
    std::string text = message.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = 0;
    // Splits the text so that each of its lines gets the indentation. For \"a\\nb\" the first
    // round finds the break at 1 and goes on from 2, and the second finds none and ends the loop.
    // Running the body first means that an empty message still takes up a line, which keeps the
    // lines in step with the count above.
    do {
      size_t end = text.find('\n', start);
      out += "  " + text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
      start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
  }
  for (const auto &p : report.processors) {
    out += Format("Processor %d: ", p.number) + CallStatusName(p.call) + "\n";
    // A record without a handle has no such line, rather than one with a made-up zero.
    if (p.handle) out += Format("  Handle           0x%04X\n", *p.handle);
    out += Format("  Type197Byte8     %u (0x%02X)\n", p.type197_byte8, p.type197_byte8);
    out += Format("  CurrentSpeed     %u MHz\n", p.current_speed);
    out += Format("  Stepping         %u\n", p.stepping);
    out += Format("  FixedValue       %u\n", p.fixed_value);
    out += Format("  ExternalClock    %u MHz\n", p.external_clock);
    out += Format("  ProcessorNumber  %u\n", p.processor_number);
    out += Format("  Size             %u\n", p.size);
    if (p.strings.empty()) out += "  Strings          none\n";
    for (const auto &s : p.strings) {
      // The code is padded to nine places, so that the text starts in the same column as the
      // values above it.
      out += Format("  String %-9llu %s", static_cast<unsigned long long>(s.code), Quoted(s.text).c_str());
      // The protocol's refusal (a full record, a string too long) shows here.
      if (EFI_ERROR(s.status)) out += " (not placed: " + sim::StatusName(s.status) + ")";
      out += "\n";
    }
    // Sixteen bytes a line, each line led by its offset in hex. A record of 20 bytes gives a full
    // line at 00 and four bytes at 10; an empty record prints nothing.
    for (size_t offset = 0; offset < p.record.size(); offset += 16) {
      out += offset == 0 ? "  Record           " : "                   ";
      out += Format("%02zX:", offset);
      for (size_t i = offset; i < offset + 16 && i < p.record.size(); i++)
        out += Format(" %02X", p.record[i]);
      out += "\n";
    }
  }
  if (report.table) out += TableText(*report.table);
  return out;
}

// Whoever adds a member must put line breaks between values and indent with spaces, because
// FormatJsonLine takes out just those.
std::string FormatJson(const RunReport &report) {
  std::string out = "{\n";
  out += "  \"schema_version\": " + std::to_string(kJsonSchemaVersion) + ",\n";
  out += "  \"driver\": {\"form\": " + JsonString(report.driver) +
         ", \"image\": " + (report.image_path ? JsonString(*report.image_path) : std::string("null")) +
         (report.image_path ? JsonBytesField("image", *report.image_path) : std::string()) +
         // A traditional run's document is as it was before --mm.
         (report.mm == "standalone"
              ? ", \"mm\": \"standalone\", \"hand_off\": " +
                    (report.hand_off ? JsonString(sim::StatusName(*report.hand_off)) : "null")
              : std::string()) +
         "},\n";
  // Unlike most optional values here, which show as null, this member is absent when it is not
  // set; the phases below depend on it as well.
  if (report.calls) out += "  \"calls\": " + JsonString(*report.calls) + ",\n";
  if (report.calls && *report.calls == "smi") {
    std::string phases;
    for (const std::string &phase : report.call_phases)
      phases += (phases.empty() ? "" : ", ") + JsonString(phase);
    out += "  \"call_phases\": [" + phases + "],\n";
  }
  out += "  \"smbios\": {\"source\": " + JsonString(report.smbios_source) +
         JsonBytesField("source", report.smbios_source) +
         ", \"entry_point\": " + JsonString(report.entry_point) +
         ", \"table_length\": " + std::to_string(report.table_length) +
         ", \"published\": " + (report.table_published ? "true" : "false") + "},\n";
  out += "  \"cmos\": [";
  bool first = true;
  // The entries come as pairs without an index, so a flag marks the first one.
  for (auto [index, value] : report.cmos) {
    out += Format("%s{\"index\": %u, \"value\": %u}", first ? "" : ", ", index, value);
    first = false;
  }
  out += "],\n  \"left_out\": [";
  for (size_t i = 0; i < report.left_out.size(); i++)
    out += (i == 0 ? "" : ", ") + JsonString(report.left_out[i]);
  out += "],\n  \"fail_allocation\": ";
  out += report.fail_allocation == 0 ? std::string("null")
                                     : Format("{\"allocation\": %llu, \"allocations_made\": %llu}",
                                              static_cast<unsigned long long>(report.fail_allocation),
                                              static_cast<unsigned long long>(report.allocation_calls));
  out += ",\n";
  // The value is a string, which keeps all 64 bits even for readers that hold JSON numbers as
  // doubles. It is null when the call did not return and so has no status.
  out += "  \"load_status\": {\"name\": " + JsonString(CallStatusName(report.load)) + ", \"value\": " +
         (report.load.returned
              ? JsonString(Format("0x%016llX", static_cast<unsigned long long>(report.load.status)))
              : std::string("null")) +
         "},\n";
  out += std::string("  \"protocol_installed\": ") + (report.protocol_installed ? "true" : "false") + ",\n";
  out += "  \"messages\": [";
  for (size_t i = 0; i < report.messages.size(); i++) {
    const auto &m = report.messages[i];
    // The text goes in whole, with the line breaks at its end that FormatText cuts off.
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"level\": " + JsonString(Format("0x%08X", m.level)) +
           ", \"format\": " + JsonString(m.format) + ", \"text\": " + JsonString(m.text) + "}";
  }
  out += report.messages.empty() ? "],\n" : "\n  ],\n";
  out += "  \"processors\": [";
  for (size_t i = 0; i < report.processors.size(); i++) {
    const auto &p = report.processors[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"number\": " + std::to_string(p.number) +
           ", \"handle\": " + (p.handle ? HandleText(*p.handle) : std::string("null")) +
           ", \"status\": " + JsonString(CallStatusName(p.call)) + ", \"size\": " + std::to_string(p.size) +
           ",\n";
    // Format receives the values by position, so the arguments must keep the order of the names in
    // the string.
    out += Format(
        "     \"values\": {\"Type197Byte8\": %u, \"CurrentSpeed\": %u, \"Stepping\": %u, \"FixedValue\": %u, "
        "\"ExternalClock\": %u, \"ProcessorNumber\": %u},\n",
        p.type197_byte8, p.current_speed, p.stepping, p.fixed_value, p.external_clock, p.processor_number);
    out += "     \"strings\": [";
    for (size_t s = 0; s < p.strings.size(); s++) {
      out += std::string(s == 0 ? "" : ", ") + "{\"code\": " + std::to_string(p.strings[s].code) +
             ", \"text\": " + JsonString(p.strings[s].text) +
             ", \"status\": " + JsonString(sim::StatusName(p.strings[s].status)) + "}";
    }
    out += "],\n";
    // Two digits for each byte without separators, so the string is twice as long as the record.
    out += "     \"record_hex\": " + JsonString(Hex(p.record)) + "}";
  }
  out += report.processors.empty() ? "],\n" : "\n  ],\n";
  out += "  \"table\": " + (report.table ? TableJson(*report.table) : std::string("null")) + ",\n";
  out += "  \"warnings\": [";
  for (size_t i = 0; i < report.warnings.size(); i++) {
    const Warning &warning = report.warnings[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"code\": " + JsonString(warning.code) +
           ", \"text\": " + JsonString(warning.text);
    // The key is escaped here, but field.json goes in as it stands. It must already be one valid
    // JSON value, quotes included.
    for (const WarningField &field : warning.fields) out += ", " + JsonString(field.key) + ": " + field.json;
    out += "}";
  }
  out += report.warnings.empty() ? "],\n" : "\n  ],\n";
  out += "  \"notes\": [";
  for (size_t i = 0; i < report.notes.size(); i++) {
    out += std::string(i == 0 ? "\n" : ",\n") + "    " + JsonString(report.notes[i]);
  }
  out += report.notes.empty() ? "]\n" : "\n  ]\n";
  out += "}\n";
  return out;
}

std::string FormatJsonLine(const RunReport &report) {
  // Every line break of the document lies between values (strings escape
  // theirs), so dropping each with the indentation after it gives one line.
  std::string pretty = FormatJson(report), line;
  // Characters are dropped and none added in the loop, so the pretty length is enough room.
  line.reserve(pretty.size());
  for (size_t i = 0; i < pretty.size(); i++) {
    if (pretty[i] != '\n') {
      line += pretty[i];
      continue;
    }
    while (i + 1 < pretty.size() && pretty[i + 1] == ' ') i++;
  }
  // The break at the end of the document was dropped with the others, so one is put back to end
  // the line.
  return line + "\n";
}

}  // namespace vok::tool
