// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run: loads the driver on the simulated SMM platform with a machine's
// SMBIOS tables and a chosen CMOS setting, runs start-up, then calls the
// published CPU data protocol for processors 1 and 2 as another SMM driver
// would, and reports what happened as text or as one JSON document, beside
// what the table itself holds. `--batch` does the same for many tables.
//
// The pieces are separate so that tests can drive each: the command line is
// parsed into Options, a run gives a RunReport, the table is read on its own
// into a TableReport, and the report is formatted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosInput.h"

namespace vok::tool {

inline constexpr uint8_t kDebugSelectorIndex = 0xC0;
inline constexpr uint8_t kDefaultDebugSelector = 1;  // errors only
inline constexpr size_t kRecordBufferSize = 256;
inline constexpr size_t kMaxImageBytes = 64u << 20;
// The version of the JSON document; raised when a key changes its meaning.
inline constexpr int kJsonSchemaVersion = 2;
// --smbios - reads the dump from standard input; messages name it so.
inline constexpr const char *kStandardInputName = "standard input";

// printf-style formatting into a string of whatever length the text needs.
std::string Format(const char *format, auto... args) {
  int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

struct Options {
  std::optional<std::string> smbios_path;  // none: the bundled sample; "-": standard input
  std::optional<std::string> image_path;   // none: the driver linked into the tool
  // --mm: the core the driver is built for, "traditional" (the SMM driver,
  // loaded by the SMM dispatcher) or "standalone" (the Standalone MM driver,
  // loaded by the MM core and handed the SMBIOS table by its DXE companion).
  std::string mm = "traditional";
  // CMOS bytes to set before the load, by index; --debug-level sets 0xC0.
  std::map<uint8_t, uint8_t> cmos;
  bool without_data_extract = false;
  bool without_status_code = false;
  bool without_smbios3 = false;
  bool without_smbios2 = false;
  uint64_t fail_allocation = 0;  // 0: none
  bool json = false;
  bool firmware = false;  // run on real firmware under QEMU (the firmware runner)
  // With --firmware, where the calls come from: "smi" (the default) or "entry".
  std::optional<std::string> calls;
  // With --firmware, --keep DIR: the run's folder (probe log, QEMU's command
  // line and output) is made in DIR and kept.
  std::optional<std::string> keep_dir;
  // With --firmware, a platform's own code image to boot instead of Debian's.
  std::optional<std::string> ovmf_path;
  // With --firmware, --processors N: N processors present (at most one per
  // Type 4 structure), each making every call in the same SMI; 0: one.
  unsigned processors = 0;
  // --batch: every input named here (files, folders, @lists), one JSON line each.
  bool batch = false;
  std::vector<std::string> batch_inputs;
  unsigned jobs = 0;  // --jobs N for --batch; 0: one per processor
  // Tests only: leave out the table's side, to show that it changes nothing.
  bool table_side = true;
};

struct ParsedArguments {
  enum class Action { kRun, kHelp, kVersion, kBadUsage } action = Action::kRun;
  Options options;
  std::string error;  // for kBadUsage: one line
};

ParsedArguments ParseArguments(const std::vector<std::string> &arguments);
std::string UsageText();
std::string VersionText();

// The table as --smbios names it: a dump, a sysfs-style folder, "-" for a
// dump on standard input, or the bundled sample when there is no path.
sim::SmbiosReadResult LoadSmbiosInput(const Options &options);

struct MessageReport {
  uint32_t level = 0;
  std::string format;
  std::string text;  // as the debug library formats it: lines end in \n (the serial port gets \r\n)
};

// One string as the data-extract protocol received it, and what it returned.
struct StringReport {
  uint64_t code = 0;
  std::string text;
  EFI_STATUS status = EFI_SUCCESS;
};

struct ProcessorReport {
  int number = 0;
  // From the driver's processor table, when the driver form shows it: the
  // SMBIOS handle of the Type 4 structure behind this record (0: none).
  std::optional<uint16_t> handle;
  sim::CallResult call;
  uint16_t size = 0;
  // The six values as the record holds them at offsets 35 to 58.
  uint32_t type197_byte8 = 0;
  uint32_t current_speed = 0;
  uint32_t stepping = 0;
  uint32_t fixed_value = 0;
  uint32_t external_clock = 0;
  uint32_t processor_number = 0;
  std::vector<StringReport> strings;
  std::vector<uint8_t> record;  // bytes 0 to size - 1 (at most the buffer)
};

// One Type 4 structure as the table holds it, read by the tool's own walk.
struct TableProcessor {
  size_t offset = 0;  // in the table
  uint8_t length = 0;
  uint16_t handle = 0;
  std::string socket;             // the SocketDesignation string ("" when none)
  uint8_t socket_index = 0;       // the string number at 0x04 (0: none)
  size_t strings = 0;             // how many strings the structure's string set holds
  size_t structure_index = 0;     // its place among the walked structures, from 0
  std::optional<uint8_t> status;  // the Status byte at 0x18, when the structure has it
  uint8_t family = 0;
  std::optional<uint16_t> family2;         // at 0x28, when the structure has it
  std::optional<std::string> family_name;  // what the driver's name tables give; none: no name
  uint16_t external_clock = 0;
  uint16_t max_speed = 0;
  uint16_t current_speed = 0;
  uint8_t stepping = 0;
  bool after_end_of_table = false;  // 2.x: past the End-of-Table structure, still walked by the driver
  int recorded_as = 0;              // the driver's processor number for it, 0: left out

  bool Populated() const { return status && (*status & 0x40) != 0; }
};

// One OEM processor structure of type 197 as the table holds it: the
// driver takes its byte 8 as Type197Byte8 and its byte 9 as ProcessorNumber
// for every record that holds the handle at its offset 4, when it meets it.
struct TableType197 {
  size_t offset = 0;  // in the table
  uint8_t length = 0;
  uint16_t handle = 0;            // its own
  uint16_t processor_handle = 0;  // at 0x04: the Type 4 structure it names
  uint8_t byte8 = 0;              // read whatever the Length, as the driver reads them
  uint8_t byte9 = 0;
  bool after_end_of_table = false;
  // The Type 4 structure that has that handle (its index in the report's
  // processors), the first when several have it.
  std::optional<size_t> processor;
  // What the driver's records hold from it once start-up is over.
  struct Taken {
    int record = 0;  // the processor number, 1 or 2
    bool type197_byte8 = false;
    bool processor_number = false;
  };
  std::vector<Taken> taken;
  // When no record holds anything from it: why, in a word and in words.
  std::string ignored;  // "before-its-processor", "replaced", "left-out", "no-such-processor", "no-record"
  std::string ignored_why;
};

// The table's side: every Type 4 structure and where the walk ended.
struct TableReport {
  std::string version;  // "major.minor" of the entry point
  size_t structures = 0;
  // The structures up to and with the first End-of-Table structure (all of
  // them when there is none): what a 2.x entry point's count should give.
  size_t structures_to_end = 0;
  // The 2.x entry point's Number of SMBIOS Structures.
  std::optional<uint16_t> entry_point_count;
  bool end_of_table = false;
  // The offset of the first structure that cannot be sized, and why.
  std::optional<size_t> broken_at;
  std::string broken_why;
  std::vector<TableProcessor> processors;
  std::vector<TableType197> type197;  // every type-197 structure, in table order
};

// A finding that does not stop a run. `code` names its kind (the batch
// summary counts them by it); `text` is the line for standard error.
// `fields` are its facts for a program (the handles involved, the counts),
// each a key and a JSON value, beside code and text in the document.
struct WarningField {
  std::string key;
  std::string json;
};
struct Warning {
  std::string code;
  std::string text;
  std::vector<WarningField> fields;
};

struct RunReport {
  std::string driver;                     // the form that ran: "host", "image" or "firmware"
  std::optional<std::string> image_path;  // the PE32+ image that ran, for "image"
  std::string mm = "traditional";         // --mm: "traditional" or "standalone"
  // Standalone MM only: the SMBIOS hand-off's answer (none: nothing was sent).
  std::optional<EFI_STATUS> hand_off;
  std::string smbios_source;  // "bundled sample" or the path
  std::string entry_point;    // "3.0" or "2.x"
  uint32_t table_length = 0;
  bool table_published = true;
  std::map<uint8_t, uint8_t> cmos;  // the bytes set before the load
  std::vector<std::string> left_out;
  uint64_t fail_allocation = 0;   // the SMM pool allocation made to fail (0: none)
  uint64_t allocation_calls = 0;  // SMM pool allocations over the whole run
  sim::CallResult load;
  bool protocol_installed = false;
  std::vector<MessageReport> messages;
  std::vector<ProcessorReport> processors;
  std::optional<TableReport> table;  // the table's side
  std::vector<Warning> warnings;     // also on standard error
  std::vector<std::string> notes;
  // The firmware run only: where the calls came from ("smi" or "entry"),
  // and on the SMI path the caller's phases that sent requests.
  std::optional<std::string> calls;
  std::vector<std::string> call_phases;
  // The driver misbehaved although it loaded (a write outside its part of
  // the record, a fault in SMM): the exit status is 1, as for a failed load.
  bool driver_failed = false;

  bool Loaded() const { return load.returned && !EFI_ERROR(load.status); }
  // Every call into the driver returned: none ended in a fault, a dead loop
  // or the processor-time budget.
  bool CallsReturned() const {
    return load.returned &&
           std::all_of(processors.begin(), processors.end(), [](const auto &p) { return p.call.returned; });
  }
};

struct RunResult {
  std::optional<RunReport> report;
  std::string error;  // input that cannot be read or a driver that cannot be prepared
};

RunResult RunDriver(const Options &options);

// The warnings of the input reader (checksums, anchors), with their codes.
std::vector<Warning> InputWarnings(const sim::SmbiosInput &input);

// Reads the table's side of an input; nothing here touches the platform or
// the driver's run.
TableReport ReadTableSide(const sim::SmbiosInput &input);

// Joins the table's side to a finished run: which structure each record came
// from, and the warnings that the two together give. Only the report changes.
void AddTableSide(RunReport &report, TableReport table);

// The run on real firmware behind --firmware. The firmware runner (Qemu/)
// registers itself when it is linked into the tool; without it --firmware is
// refused.
using FirmwareRunner = RunResult (*)(const Options &options);
void SetFirmwareRunner(FirmwareRunner runner);
bool HasFirmwareRunner();
// The run that the options ask for: on the simulated platform, or with
// --firmware on real firmware (an error when this build has no runner).
RunResult RunSelected(const Options &options);

// The firmware run's image cache ($XDG_CACHE_HOME/smm-run, else
// ~/.cache/smm-run; "" when neither is set). After each firmware run the
// kKeptFirmwareImages most recently used images stay, and so does any image
// used within kFirmwareImageGraceSeconds; the others are removed. Gives how
// many went.
inline constexpr size_t kKeptFirmwareImages = 4;
inline constexpr int kFirmwareImageGraceSeconds = 3600;
std::string FirmwareCacheFolder();
size_t PruneFirmwareCache(const std::string &folder);

// "Success", "Not Found", ... or why the call did not return.
std::string CallStatusName(const sim::CallResult &call);

// A JSON string: UTF-8 as it is, each byte that is no UTF-8 as \u00NN.
std::string JsonString(const std::string &text);
// A name (a path) that is no UTF-8 does not come back from its JSON string:
// for such a name, `, "KEY_hex": "..."` with its bytes as hex digits, to
// follow the KEY field; nothing for a UTF-8 name.
std::string JsonBytesField(const std::string &key, const std::string &text);
// A file name or a message for a line of text: UTF-8 as it is, and every
// byte that is not printable or no UTF-8 as \xNN, so that a name cannot
// split a line or reach a terminal as a control.
std::string EscapeForLine(const std::string &text);

std::string FormatText(const RunReport &report);
std::string FormatJson(const RunReport &report);
// The same document on one line, for JSON Lines.
std::string FormatJsonLine(const RunReport &report);

// The whole tool: what goes to standard output and standard error, and the
// exit status (0 loaded, 1 load error, a driver that misbehaved or a call that
// did not return, 2 bad usage or unreadable input, the image included).
struct ToolOutput {
  int exit_status = 0;
  std::string out;
  std::string err;
};
ToolOutput RunTool(const std::vector<std::string> &arguments);

// --batch: writes JSON Lines to `out` as the results come, the summary (and
// on a terminal the progress) to `err`; returns the exit status.
int RunBatch(const Options &options, int out, int err);

}  // namespace vok::tool
