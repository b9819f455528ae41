// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The table's side of a run: the tool's own walk of the structure table, as a
// careful reader would walk it, the Type 4 structures it finds, and the
// warnings that come from setting them beside the driver's records. None of
// this reaches the platform or the driver: it reads the input's bytes and the
// finished report only.
#include <algorithm>
#include <cstdio>

#include "SmmRun.h"

extern "C" {
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace vok::tool {
namespace {

uint16_t Read16(const std::vector<uint8_t> &bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The name that the driver's name tables give a family code (none: no name,
// the driver keeps a null name and hands an empty string on).
std::optional<std::string> DriverFamilyName(uint8_t family, std::optional<uint16_t> family2) {
  if (family == 0 || family == 0xFC || family == 0xFD || family == 0xFF) return std::nullopt;
  // 0xFE: the Family 2 code names it, when the structure has one.
  if (family == 0xFE && !family2) return std::nullopt;
  const UINT8 *encoded = LookUpCpuFamilyName(family, family2.value_or(0));
  if (encoded == nullptr) return std::nullopt;
  CHAR8 name[VOK_CPU_FAMILY_NAME_MAX_LENGTH + 1];
  DecodeCpuFamilyName(encoded, name);
  return std::string(name);
}

// String number `index` (from 1) of the structure whose string set starts at `at`.
std::string StructureString(const std::vector<uint8_t> &table, size_t at, size_t end, uint8_t index) {
  if (index == 0) return "";
  for (uint8_t n = 1; at < end && table[at] != 0; n++) {
    size_t stop = at;
    while (stop < end && table[stop] != 0) stop++;
    if (n == index)
      return std::string(table.begin() + static_cast<std::ptrdiff_t>(at),
                         table.begin() + static_cast<std::ptrdiff_t>(stop));
    at = stop + 1;
  }
  return "";
}

// How many strings the string set that starts at `at` holds.
size_t StringCount(const std::vector<uint8_t> &table, size_t at, size_t end) {
  size_t count = 0;
  while (at < end && table[at] != 0) {
    while (at < end && table[at] != 0) at++;
    at++;
    count++;
  }
  return count;
}

std::string HandleText(uint16_t handle) {
  return Format("0x%04X", handle);
}

std::string HandleList(const std::vector<const TableProcessor *> &processors, size_t most) {
  std::string text;
  for (size_t i = 0; i < processors.size() && i < most; i++) {
    text += (i == 0 ? "" : ", ") + HandleText(processors[i]->handle);
  }
  if (processors.size() > most) text += Format(" and %zu more", processors.size() - most);
  return text;
}

}  // namespace

std::vector<Warning> InputWarnings(const sim::SmbiosInput &input) {
  std::vector<Warning> warnings;
  for (size_t i = 0; i < input.warnings.size(); i++) {
    Warning warning{i < input.warning_codes.size() ? input.warning_codes[i] : "input", input.warnings[i], {}};
    if (i < input.warning_facts.size()) {
      for (const sim::SmbiosInput::Fact &fact : input.warning_facts[i])
        warning.fields.push_back(
            {fact.key, fact.number ? std::to_string(*fact.number) : JsonString(fact.text)});
    }
    warnings.push_back(std::move(warning));
  }
  // A version that no SMBIOS release has (2.x ended at 2.8; 2.x entry
  // points go on with version 3 tables), or one that does not go with the
  // entry point: the 3.0 entry point came with version 3.0. The driver reads
  // no version.
  bool smbios3 = input.kind == sim::EntryPointKind::kSmbios3;
  std::string why;
  if (smbios3 && input.major_version < 3) {
    why = "but the 3.0 entry point came with SMBIOS 3.0, so a table behind it is of version 3.0 or later";
  } else if (!smbios3 && (input.major_version < 2 || input.major_version > 3 ||
                          (input.major_version == 2 && input.minor_version > 8))) {
    why = "which no SMBIOS release has";
  }
  if (!why.empty() && input.source != "bundled sample") {
    warnings.push_back(
        {"version",
         input.source + ": " +
             Format("the %s entry point gives SMBIOS version %u.%u, %s; the driver does not read it",
                    smbios3 ? "3.0" : "2.x", input.major_version, input.minor_version, why.c_str()),
         {{"entry_point", JsonString(smbios3 ? "3.0" : "2.x")},
          {"version", JsonString(Format("%u.%u", input.major_version, input.minor_version))}}});
  }
  return warnings;
}

TableReport ReadTableSide(const sim::SmbiosInput &input) {
  TableReport table;
  table.version = Format("%u.%u", input.major_version, input.minor_version);
  table.entry_point_count = input.structure_count;
  const std::vector<uint8_t> &bytes = input.table;
  bool smbios3 = input.kind == sim::EntryPointKind::kSmbios3;
  // The walk that a structure-by-structure reader makes (and --firmware,
  // which passes the table to QEMU that way): a structure needs its 4-byte
  // header, a Length of at least 4 and a string set that ends inside the
  // table. A 3.0 table ends at its End-of-Table structure; the driver walks a
  // 2.x table to its TableLength, so the walk goes on past it there, as long
  // as structures follow.
  size_t p = 0;
  while (p < bytes.size()) {
    if (table.end_of_table) {
      // After a 2.x End-of-Table: zeros are padding, the driver finds nothing in them.
      if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.end(),
                      [](uint8_t b) { return b == 0; }))
        break;
    }
    size_t length = p + 4 <= bytes.size() ? bytes[p + 1] : 0;
    size_t q = p + length;
    while (length >= 4 && q + 1 < bytes.size() && !(bytes[q] == 0 && bytes[q + 1] == 0)) q++;
    if (length < 4 || q + 1 >= bytes.size()) {
      // Past a 2.x End-of-Table this is trailing data, not a broken table.
      if (table.end_of_table) break;
      table.broken_at = p;
      if (p + 4 > bytes.size()) {
        table.broken_why =
            Format("only %zu bytes are left, fewer than a structure's 4-byte header", bytes.size() - p);
      } else if (length < 4) {
        table.broken_why = Format("its Length is %zu, less than the 4-byte header", length);
      } else {
        table.broken_why = "its string set does not end inside the table";
      }
      break;
    }
    uint8_t type = bytes[p];
    table.structures++;
    if (!table.end_of_table) table.structures_to_end = table.structures;
    if (type == 4) {
      TableProcessor cpu;
      cpu.offset = p;
      cpu.length = static_cast<uint8_t>(length);
      cpu.handle = Read16(bytes, p + 2);
      cpu.after_end_of_table = table.end_of_table;
      auto field8 = [&](size_t at) -> std::optional<uint8_t> {
        if (at + 1 > length) return std::nullopt;
        return bytes[p + at];
      };
      auto field16 = [&](size_t at) -> uint16_t { return at + 2 <= length ? Read16(bytes, p + at) : 0; };
      cpu.structure_index = table.structures - 1;
      cpu.socket_index = field8(0x04).value_or(0);
      cpu.strings = StringCount(bytes, p + length, q);
      cpu.socket = StructureString(bytes, p + length, q, cpu.socket_index);
      cpu.family = field8(0x06).value_or(0);
      if (length >= 0x2A) cpu.family2 = Read16(bytes, p + 0x28);
      cpu.stepping = field8(0x08).value_or(0) & 0x0F;
      cpu.external_clock = field16(0x12);
      cpu.max_speed = field16(0x14);
      cpu.current_speed = field16(0x16);
      cpu.status = field8(0x18);
      cpu.family_name = DriverFamilyName(cpu.family, cpu.family2);
      table.processors.push_back(std::move(cpu));
    }
    if (type == 197) {
      TableType197 oem;
      oem.offset = p;
      oem.length = static_cast<uint8_t>(length);
      oem.handle = Read16(bytes, p + 2);
      // The driver reads offsets 4 to 9 whatever the Length says; so does
      // this walk, within the table.
      auto at = [&](size_t offset) -> uint8_t { return p + offset < bytes.size() ? bytes[p + offset] : 0; };
      oem.processor_handle = static_cast<uint16_t>(at(4) | at(5) << 8);
      oem.byte8 = at(8);
      oem.byte9 = at(9);
      oem.after_end_of_table = table.end_of_table;
      table.type197.push_back(oem);
    }
    if (type == 127) {
      table.end_of_table = true;
      if (smbios3) break;
    }
    p = q + 2;
  }
  return table;
}

namespace {

std::string JsonHandle(uint16_t handle) {
  return JsonString(HandleText(handle));
}

std::string JsonHandles(const std::vector<const TableProcessor *> &processors) {
  std::string out = "[";
  for (size_t i = 0; i < processors.size(); i++)
    out += (i == 0 ? "" : ", ") + JsonHandle(processors[i]->handle);
  return out + "]";
}

std::string Number(uint64_t value) {
  return std::to_string(value);
}

// Goes through the Type 4 and type-197 structures in table order as the
// driver does, with its records, and sets down what each record holds from
// which type-197 structure at the end; where the driver's records say
// otherwise (its walk went where this one could not), they win.
void AttributeType197(TableReport &table, const RunReport &report) {
  if (table.type197.empty() || report.processors.empty()) return;
  struct Record {
    uint16_t handle = 0;
    int byte8_from = -1;   // the type-197 structure whose byte 8 it holds
    int number_from = -1;  // the one whose byte 9 is its ProcessorNumber (-1: its position)
  };
  std::vector<Record> records(report.processors.size());
  size_t next_record = 0, cpu = 0, oem = 0;
  while (cpu < table.processors.size() || oem < table.type197.size()) {
    bool type4 = oem == table.type197.size() ||
                 (cpu < table.processors.size() && table.processors[cpu].offset < table.type197[oem].offset);
    if (type4) {
      if (next_record < records.size()) {
        records[next_record].handle = table.processors[cpu].handle;
        records[next_record].number_from = -1;
        next_record++;
      }
      cpu++;
      continue;
    }
    for (Record &record : records) {
      if (record.handle == table.type197[oem].processor_handle) {
        record.byte8_from = static_cast<int>(oem);
        record.number_from = static_cast<int>(oem);
      }
    }
    oem++;
  }
  for (size_t r = 0; r < records.size(); r++) {
    const ProcessorReport &held = report.processors[r];
    if (!held.call.returned || EFI_ERROR(held.call.status)) continue;
    for (size_t i = 0; i < table.type197.size(); i++) {
      TableType197 &oem197 = table.type197[i];
      bool byte8 = records[r].byte8_from == static_cast<int>(i) && held.type197_byte8 == oem197.byte8;
      bool number = records[r].number_from == static_cast<int>(i) && held.processor_number == oem197.byte9;
      if (byte8 || number) oem197.taken.push_back({held.number, byte8, number});
    }
  }
  // Why a structure gave nothing.
  for (size_t i = 0; i < table.type197.size(); i++) {
    TableType197 &oem197 = table.type197[i];
    for (size_t c = 0; c < table.processors.size() && !oem197.processor; c++) {
      if (table.processors[c].handle == oem197.processor_handle) oem197.processor = c;
    }
    if (!oem197.taken.empty()) continue;
    const TableType197 *later = nullptr;
    for (size_t j = i + 1; j < table.type197.size() && later == nullptr; j++) {
      if (table.type197[j].processor_handle == oem197.processor_handle) later = &table.type197[j];
    }
    const TableProcessor *named = oem197.processor ? &table.processors[*oem197.processor] : nullptr;
    bool recorded = named != nullptr && named->recorded_as != 0;
    if (named != nullptr && recorded && named->offset > oem197.offset) {
      oem197.ignored = "before-its-processor";
      oem197.ignored_why = Format(
          "it comes before the processor structure it names (handle 0x%04X at table offset 0x%zX), and the "
          "driver amends only the records that it has filled already",
          named->handle, named->offset);
    } else if (later != nullptr && recorded) {
      oem197.ignored = "replaced";
      oem197.ignored_why = Format(
          "a later type-197 structure (at table offset 0x%zX) names the same handle, and the driver keeps "
          "the bytes of the later one",
          later->offset);
    } else if (named != nullptr && !recorded) {
      oem197.ignored = "left-out";
      oem197.ignored_why = Format(
          "it names the processor structure with handle 0x%04X, which the driver leaves out", named->handle);
    } else if (named == nullptr && oem197.processor_handle != 0) {
      oem197.ignored = "no-such-processor";
      oem197.ignored_why =
          Format("no processor structure has the handle 0x%04X that it names", oem197.processor_handle);
    } else {
      oem197.ignored = "no-record";
      oem197.ignored_why =
          Format("no record holds the handle 0x%04X when the driver meets it", oem197.processor_handle);
    }
  }
}

}  // namespace

void AddTableSide(RunReport &report, TableReport table) {
  const std::string &source = report.smbios_source;
  auto warn = [&](const char *code, const std::string &text, std::vector<WarningField> fields) {
    report.warnings.push_back({code, source + ": " + text, std::move(fields)});
  };
  // The driver fills its records from the first Type 4 structures in table
  // order; where the walks agree, record N is the N-th structure. A record's
  // handle, when the driver form shows it, must then match.
  std::vector<const TableProcessor *> left_out;
  for (size_t i = 0; i < table.processors.size(); i++) {
    TableProcessor &cpu = table.processors[i];
    if (i < report.processors.size()) {
      const ProcessorReport &record = report.processors[i];
      bool filled = record.fixed_value == 4;
      bool same = !record.handle || *record.handle == cpu.handle;
      if (filled && same) cpu.recorded_as = record.number;
    }
    if (cpu.recorded_as == 0) left_out.push_back(&cpu);
  }
  AttributeType197(table, report);

  if (table.broken_at) {
    warn("table-broken",
         Format("the structure at table offset 0x%zX cannot be sized (%s), so the table cannot be walked to "
                "its end (--firmware refuses it); the driver walks on, and what it records past that point "
                "comes from bytes that are no whole structure",
                *table.broken_at, table.broken_why.c_str()),
         {{"offset", Number(*table.broken_at)}, {"why", JsonString(table.broken_why)}});
  }
  size_t in_table = table.processors.size();
  if (in_table > report.processors.size() && !report.processors.empty()) {
    size_t populated = 0, unknown = 0;
    for (const TableProcessor *cpu : left_out) {
      if (!cpu->status) unknown++;
      if (cpu->Populated()) populated++;
    }
    size_t empty = left_out.size() - populated - unknown;
    std::string sockets;
    if (populated == left_out.size()) {
      sockets = left_out.size() == 1   ? "it holds a processor"
                : left_out.size() == 2 ? "both hold processors"
                                       : "each holds a processor";
    } else if (empty == left_out.size()) {
      sockets = left_out.size() == 1   ? "an empty socket"
                : left_out.size() == 2 ? "both empty sockets"
                                       : "all empty sockets";
    } else {
      sockets = Format("%zu %s a processor, %zu %s empty", populated, populated == 1 ? "holds" : "hold",
                       empty, empty == 1 ? "is" : "are");
      if (unknown != 0) sockets += Format(", %zu %s no Status byte", unknown, unknown == 1 ? "has" : "have");
    }
    warn("processors-left-out",
         Format("the table has %zu processor structures; the driver records %zu and leaves out %zu (handles "
                "%s): %s",
                in_table, report.processors.size(), left_out.size(), HandleList(left_out, 8).c_str(),
                sockets.c_str()),
         {{"structures", Number(in_table)},
          {"recorded", Number(in_table - left_out.size())},
          {"left_out", Number(left_out.size())},
          {"left_out_populated", Number(populated)},
          {"left_out_empty", Number(empty)},
          {"left_out_without_status", Number(unknown)},
          {"handles", JsonHandles(left_out)}});
  }
  for (const ProcessorReport &record : report.processors) {
    if (!record.call.returned || EFI_ERROR(record.call.status)) continue;
    size_t index = static_cast<size_t>(record.number - 1);
    const TableProcessor *cpu = nullptr;
    for (const TableProcessor &c : table.processors) {
      if (c.recorded_as == record.number) cpu = &c;
    }
    bool all_zero = record.fixed_value == 0 && record.current_speed == 0 && record.external_clock == 0 &&
                    record.stepping == 0 && record.processor_number == 0 && record.type197_byte8 == 0;
    if (record.fixed_value == 0 && index >= in_table && !table.broken_at) {
      warn("empty-record",
           Format("processor %d's record is %s: the table has %s, so no structure fills it", record.number,
                  all_zero ? "all zero" : "empty but for its type-197 bytes",
                  in_table == 0   ? "no processor structure"
                  : in_table == 1 ? "only one processor structure"
                                  : Format("only %zu processor structures", in_table).c_str()),
           {{"processor", Number(static_cast<uint64_t>(record.number))},
            {"structures", Number(in_table)},
            {"all_zero", all_zero ? "true" : "false"}});
    }
    if (cpu == nullptr) {
      if (record.fixed_value == 4) {
        warn(
            "record-without-structure",
            Format("processor %d's record%s comes from no processor structure that a walk of the table finds",
                   record.number,
                   record.handle ? (" (handle " + HandleText(*record.handle) + ")").c_str() : ""),
            {{"processor", Number(static_cast<uint64_t>(record.number))},
             {"handle", record.handle ? JsonHandle(*record.handle) : "null"}});
      }
      continue;
    }
    std::string socket = cpu->socket.empty() ? "" : ", \"" + cpu->socket + "\"";
    if (!cpu->status) {
      warn("status-absent",
           Format(
               "processor %d (handle 0x%04X%s): its structure is only %u bytes long and holds no Status byte "
               "(at 0x18), so the table does not say whether the socket is populated; the driver records it "
               "like a processor, at %u MHz",
               record.number, cpu->handle, socket.c_str(), cpu->length, cpu->current_speed),
           {{"processor", Number(static_cast<uint64_t>(record.number))},
            {"handle", JsonHandle(cpu->handle)},
            {"length", Number(cpu->length)},
            {"current_speed", Number(cpu->current_speed)}});
    } else if (!cpu->Populated()) {
      warn("unpopulated-socket",
           Format(
               "processor %d (handle 0x%04X%s) is a socket that the table marks unpopulated (Status 0x%02X); "
               "the driver records it like a processor, at %u MHz",
               record.number, cpu->handle, socket.c_str(), *cpu->status, cpu->current_speed),
           {{"processor", Number(static_cast<uint64_t>(record.number))},
            {"handle", JsonHandle(cpu->handle)},
            {"status", Number(*cpu->status)},
            {"current_speed", Number(cpu->current_speed)}});
    }
    if (!cpu->family_name || cpu->family_name->empty()) {
      std::string code = Format("0x%02X", cpu->family);
      if (cpu->family == 0xFE && cpu->family2) code += Format(" with Family 2 code 0x%04X", *cpu->family2);
      warn("empty-family-name",
           Format("processor %d (handle 0x%04X): family code %s %s, so the driver hands on an empty name",
                  record.number, cpu->handle, code.c_str(),
                  cpu->family_name ? "has an empty name in the driver's table"
                                   : "has no name in the driver's tables"),
           {{"processor", Number(static_cast<uint64_t>(record.number))},
            {"handle", JsonHandle(cpu->handle)},
            {"family", Number(cpu->family)},
            {"family2", cpu->family2 ? Number(*cpu->family2) : "null"}});
    }
  }
  // Where a reader that decodes structure by structure (dmidecode) parts
  // from the driver: a 2.x count that is not the table's, a string number
  // past the string set. The driver reads neither; the tool says so.
  if (table.entry_point_count && *table.entry_point_count != table.structures_to_end) {
    size_t count = *table.entry_point_count;
    size_t within = 0;
    for (const TableProcessor &cpu : table.processors) within += cpu.structure_index < count ? 1 : 0;
    std::string what =
        count < table.structures_to_end
            ? Format(
                  "a reader that stops at the count (dmidecode) decodes only the first %zu, with %zu of the "
                  "%zu processor structures, while the driver walks all of TableLength",
                  count, within, table.processors.size())
            : Format(
                  "a reader that trusts the count (dmidecode) looks for %zu more %s than there %s, "
                  "while the driver walks TableLength",
                  count - table.structures_to_end,
                  count - table.structures_to_end == 1 ? "structure" : "structures",
                  count - table.structures_to_end == 1 ? "is" : "are");
    warn("structure-count",
         Format("the 2.x entry point counts %zu structures, but the walk finds %zu%s; %s", count,
                table.structures_to_end,
                table.end_of_table ? " up to and with the End-of-Table structure" : "", what.c_str()),
         {{"count", Number(count)},
          {"walked", Number(table.structures_to_end)},
          {"processors_within_count", Number(within)}});
  }
  for (const TableProcessor &cpu : table.processors) {
    if (cpu.socket_index == 0 || cpu.socket_index <= cpu.strings) continue;
    warn(
        "socket-string-missing",
        Format("the processor structure with handle 0x%04X names string %u as its SocketDesignation, but its "
               "string set holds %zu; the tool shows \"\" where dmidecode shows <BAD INDEX> (the driver does "
               "not read it)",
               cpu.handle, cpu.socket_index, cpu.strings),
        {{"handle", JsonHandle(cpu.handle)},
         {"index", Number(cpu.socket_index)},
         {"strings", Number(cpu.strings)}});
  }
  for (const TableType197 &oem : table.type197) {
    if (oem.ignored.empty()) continue;
    warn("type197-ignored",
         Format("the type-197 structure at table offset 0x%zX (handle 0x%04X) gives no record anything: %s",
                oem.offset, oem.handle, oem.ignored_why.c_str()),
         {{"handle", JsonHandle(oem.handle)},
          {"offset", Number(oem.offset)},
          {"processor_handle", JsonHandle(oem.processor_handle)},
          {"reason", JsonString(oem.ignored)}});
  }
  report.table = std::move(table);
}

}  // namespace vok::tool
