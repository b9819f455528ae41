// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// One function per type lists its fields, for writing and reading alike.
#include "ReportWire.h"

#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

namespace vok::tool {
namespace {

// Turns a RunRequest or a RunReport into a string of bytes and back, with one set of Io overloads
// for both directions; the reading flag of Wire picks which. An overload for a structure passes
// its members to Fields, which calls Io on each in turn until numbers reach Raw. The bytes hold no
// names or type tags, and numbers go in their memory form, so both sides must agree on field
// order, type sizes and byte order. Once ok turns false it stays so, and the Decode functions then
// return nothing.
struct Wire {
  bool reading = false;
  std::string *out = nullptr;
  const std::string *in = nullptr;
  size_t at = 0;
  bool ok = true;

  // Valid while reading, when in is set. The subtraction cannot wrap, because at moves forward
  // just after a check against this value.
  size_t Left() const { return in->size() - at; }
  void Raw(void *data, size_t size) {
    if (size == 0) return;  // an empty vector's data() may be null
    if (!reading) {
      out->append(static_cast<const char *>(data), size);
      return;
    }
    // Comparing with what is left, rather than adding size to at, cannot overflow. On failure the
    // target is zeroed, so a count read from a cut input is 0 and not an indeterminate value.
    if (!ok || size > Left()) {
      ok = false;
      std::memset(data, 0, size);
      return;
    }
    std::memcpy(data, in->data() + at, size);
    at += size;
  }
};

// The structures, declared first so that the templates below find them.
void Io(Wire &wire, sim::CallResult &value);
void Io(Wire &wire, MessageReport &value);
void Io(Wire &wire, StringReport &value);
void Io(Wire &wire, ProcessorReport &value);
void Io(Wire &wire, TableProcessor &value);
void Io(Wire &wire, TableType197::Taken &value);
void Io(Wire &wire, TableType197 &value);
void Io(Wire &wire, TableReport &value);
void Io(Wire &wire, WarningField &value);
void Io(Wire &wire, Warning &value);
void Io(Wire &wire, RunReport &value);
void Io(Wire &wire, Options &value);
void Io(Wire &wire, sim::SmbiosInput::Fact &value);
void Io(Wire &wire, sim::SmbiosInput &value);
void Io(Wire &wire, RunRequest &value);
template <typename T>
void Io(Wire &wire, std::optional<T> &value);
template <typename T>
void Io(Wire &wire, std::vector<T> &value);
template <typename K, typename V>
void Io(Wire &wire, std::map<K, V> &value);

// The constraint keeps this to numbers, bool and enums. Without it, a type that lacks its own
// overload would be copied byte by byte, pointers included, instead of failing to compile.
template <typename T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void Io(Wire &wire, T &value) {
  wire.Raw(&value, sizeof value);
}

// The length goes first as a 64-bit number, whatever the width of size_t, so \"abc\" takes 8 + 3
// bytes. When reading, the length is checked before anything is allocated for it.
void Io(Wire &wire, std::string &value) {
  uint64_t size = value.size();
  Io(wire, size);
  if (!wire.reading) {
    wire.out->append(value);
  } else if (!wire.ok || size > wire.Left()) {
    wire.ok = false;
  } else {
    value.assign(wire.in->data() + wire.at, size);
    wire.at += size;
  }
}

template <typename T>
void Io(Wire &wire, std::optional<T> &value) {
  // The flag goes ahead of the value, and an empty optional takes no more than that. When reading,
  // the flag from the input replaces this one, and the value must exist before Io can fill it.
  bool present = value.has_value();
  Io(wire, present);
  if (wire.reading && present) value.emplace();
  if (wire.reading && !present) value.reset();
  if (present && wire.ok) Io(wire, *value);
}

template <typename T>
void Io(Wire &wire, std::vector<T> &value) {
  uint64_t size = value.size();
  Io(wire, size);
  if (wire.reading) {
    // Every element takes at least one byte.
    if (!wire.ok || size > wire.Left()) {
      wire.ok = false;
      return;
    }
    // Drops what the vector held and makes fresh elements, which the code below fills in place.
    value.assign(size, T{});
  }
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    // Bytes (the table, the image, the records) in one piece.
    if (wire.reading && size > wire.Left() / sizeof(T)) {
      wire.ok = false;
      return;
    }
    wire.Raw(value.data(), value.size() * sizeof(T));
    return;
  }
  for (T &element : value) {
    // Stops at the first misfit instead of going through all the remaining elements to no effect.
    if (!wire.ok) return;
    Io(wire, element);
  }
}

template <typename K, typename V>
void Io(Wire &wire, std::map<K, V> &value) {
  uint64_t size = value.size();
  Io(wire, size);
  if (!wire.reading) {
    for (auto &[key, element] : value) {
      // The keys of a map are const while Io takes a plain reference for both directions, so the
      // key is copied first.
      K copy = key;
      Io(wire, copy);
      Io(wire, element);
    }
    return;
  }
  value.clear();
  // The same bound as for vectors: an entry takes at least one byte, so a larger count cannot be
  // true.
  if (!wire.ok || size > wire.Left()) {
    wire.ok = false;
    return;
  }
  for (uint64_t i = 0; i < size && wire.ok; i++) {
    K key{};
    V element{};
    Io(wire, key);
    Io(wire, element);
    // If the input holds a key twice, the later value replaces the earlier one.
    value[key] = std::move(element);
  }
}

// A fold over the comma operator runs from left to right, so the order of the arguments is the
// order of the bytes. Moving a field in a list changes the format for writer and reader together,
// and bytes written before no longer fit.
template <typename... T>
void Fields(Wire &wire, T &...fields) {
  (Io(wire, fields), ...);
}

void Io(Wire &wire, sim::CallResult &v) {
  Fields(wire, v.returned, v.status, v.stop);
}
void Io(Wire &wire, MessageReport &v) {
  Fields(wire, v.level, v.format, v.text);
}
void Io(Wire &wire, StringReport &v) {
  Fields(wire, v.code, v.text, v.status);
}
void Io(Wire &wire, ProcessorReport &v) {
  Fields(wire, v.number, v.handle, v.call, v.size, v.type197_byte8, v.current_speed, v.stepping,
         v.fixed_value, v.external_clock, v.processor_number, v.strings, v.record);
}
void Io(Wire &wire, TableProcessor &v) {
  Fields(wire, v.offset, v.length, v.handle, v.socket, v.status, v.family, v.family2, v.family_name,
         v.external_clock, v.max_speed, v.current_speed, v.stepping, v.after_end_of_table, v.recorded_as,
         v.socket_index, v.strings, v.structure_index);
}
void Io(Wire &wire, TableType197::Taken &v) {
  Fields(wire, v.record, v.type197_byte8, v.processor_number);
}
void Io(Wire &wire, TableType197 &v) {
  Fields(wire, v.offset, v.length, v.handle, v.processor_handle, v.byte8, v.byte9, v.after_end_of_table,
         v.processor, v.taken, v.ignored, v.ignored_why);
}
void Io(Wire &wire, TableReport &v) {
  Fields(wire, v.version, v.structures, v.end_of_table, v.broken_at, v.broken_why, v.processors, v.type197,
         v.structures_to_end, v.entry_point_count);
}
void Io(Wire &wire, WarningField &v) {
  Fields(wire, v.key, v.json);
}
void Io(Wire &wire, Warning &v) {
  Fields(wire, v.code, v.text, v.fields);
}
// Nested parts go through their own overloads: v.table is a flag and, if set, the fields of
// TableReport, whose processors are a count followed by that many TableProcessor entries.
void Io(Wire &wire, RunReport &v) {
  Fields(wire, v.driver, v.image_path, v.mm, v.hand_off, v.smbios_source, v.entry_point, v.table_length,
         v.table_published, v.cmos, v.left_out, v.fail_allocation, v.allocation_calls, v.load,
         v.protocol_installed, v.messages, v.processors, v.table, v.warnings, v.notes, v.calls, v.call_phases,
         v.driver_failed);
}

void Io(Wire &wire, Options &v) {
  Fields(wire, v.smbios_path, v.image_path, v.mm, v.cmos, v.without_data_extract, v.without_status_code,
         v.without_smbios3, v.without_smbios2, v.fail_allocation, v.json, v.firmware, v.calls, v.keep_dir,
         v.ovmf_path, v.batch, v.batch_inputs, v.jobs, v.table_side, v.processors);
}
void Io(Wire &wire, sim::SmbiosInput::Fact &v) {
  Fields(wire, v.key, v.number, v.text);
}
void Io(Wire &wire, sim::SmbiosInput &v) {
  Fields(wire, v.source, v.kind, v.major_version, v.minor_version, v.table, v.table_length, v.warnings,
         v.warning_codes, v.warning_facts, v.notes, v.structure_count);
}
void Io(Wire &wire, RunRequest &v) {
  Fields(wire, v.options, v.input, v.image, v.symbols, v.notes);
}

// A field added to one of these structures must be added above as well.
static_assert(sizeof(RunReport) == 664, "RunReport changed: list its new field in ReportWire.cpp");
// These sizes hold for one ABI and standard library; another may lay out strings and vectors
// differently and trip the checks with no field changed.
static_assert(sizeof(ProcessorReport) == 136,
              "ProcessorReport changed: list its new field in ReportWire.cpp");
static_assert(sizeof(TableProcessor) == 136, "TableProcessor changed: list its new field in ReportWire.cpp");
static_assert(sizeof(TableType197) == 128, "TableType197 changed: list its new field in ReportWire.cpp");
static_assert(sizeof(TableReport) == 152, "TableReport changed: list its new field in ReportWire.cpp");
static_assert(sizeof(Options) == 344, "Options changed: list its new field in ReportWire.cpp");
static_assert(sizeof(sim::SmbiosInput) == 168, "SmbiosInput changed: list its new field in ReportWire.cpp");

}  // namespace

// The const_cast is there because Io serves both directions and takes a plain reference. With
// reading left false, the overloads just read from the request.
std::string EncodeRequest(const RunRequest &request) {
  std::string bytes;
  Wire wire;
  wire.out = &bytes;
  Io(wire, const_cast<RunRequest &>(request));
  return bytes;
}

std::optional<RunRequest> DecodeRequest(const std::string &bytes) {
  Wire wire;
  wire.reading = true;
  wire.in = &bytes;
  RunRequest request;
  Io(wire, request);
  // Bytes left over mean that the input does not match this layout, even if every read succeeded,
  // so they count as a failure too. The caller gets a whole request or none.
  if (!wire.ok || wire.at != bytes.size()) return std::nullopt;
  return request;
}

std::string EncodeReport(const RunReport &report) {
  std::string bytes;
  Wire wire;
  wire.out = &bytes;
  Io(wire, const_cast<RunReport &>(report));
  return bytes;
}

// Nothing in the bytes says which type they hold, so the caller has to pair this with
// EncodeReport.
std::optional<RunReport> DecodeReport(const std::string &bytes) {
  Wire wire;
  wire.reading = true;
  wire.in = &bytes;
  RunReport report;
  Io(wire, report);
  // An empty input ends here as well, since the very first read finds nothing left and clears ok.
  if (!wire.ok || wire.at != bytes.size()) return std::nullopt;
  return report;
}

}  // namespace vok::tool
