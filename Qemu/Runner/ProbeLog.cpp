// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "ProbeLog.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "FvTool/FirmwareVolume.h"
#include "Host/SimPlatform/DebugMessageFormat.h"
#include "Host/SimPlatform/StatusCode.h"
#include "Probes/ProbeProtocol.h"
#include "Probes/StandaloneMmProbe.h"

namespace vok::qemu {
namespace {

// The probes' lines may end cut short (a run that was stopped): every field
// reads without throwing, and what is not hexadecimal ends a byte string.
int HexDigit(char c) {
  // The result is the digit's value, 0 to 15, or -1 for every other character, which FromHex takes
  // as the end of the bytes.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digits are read in pairs, high half first. Reading stops at the first pair that is not
// hexadecimal and keeps the bytes before it, and a single digit left at the end is dropped: "4A6"
// gives the one byte 0x4A, and "-" gives none.
std::vector<uint8_t> FromHex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

// A missing key reads as 0, so a caller that must tell "absent" from "zero" has to ask
// fields.count first. Base 0 lets the text choose its own base: "0x10" is 16, "10" is 10 and "010"
// is 8.
uint64_t Number(const std::map<std::string, std::string> &fields, const std::string &key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  return std::strtoull(it->second.c_str(), nullptr, 0);
}

// Reads a little-endian number of width bytes; width may be at most 8, or the shift would leave
// the 64-bit value. Bytes past the end count as zero, so a record cut short still gives a number:
// 14 00 (hex) at width 2 is 20.
uint64_t Little(const std::vector<uint8_t> &bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); i++)
    v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

// The project's files by the names they have in the firmware volume.
std::string ImageName(const std::string &file) {
  static const std::pair<const char *, const char *> kNames[] = {
      {VOK_MARKER_FILE_GUID_TEXT, "VokSmbiosMarkerDxe"},
      {VOK_PRE_PROBE_FILE_GUID_TEXT, "VokPreProbeSmm"},
      {VOK_DRIVER_FILE_GUID_TEXT, "VokCpuStateInfoSmm"},
      {VOK_POST_PROBE_FILE_GUID_TEXT, "VokPostProbeSmm"},
      {VOK_SMI_CALLER_FILE_GUID_TEXT, "VokSmiCallerDxe"},
      {VOK_STANDALONE_PRE_PROBE_FILE_GUID_TEXT, "VokPreProbeStandaloneMm"},
      {VOK_STANDALONE_DRIVER_FILE_GUID_TEXT, "VokCpuStateInfoStandaloneMm"},
  };
  // The match is on the exact text, so the GUID macros must be spelled, letter case included, as
  // fv::Guid::ToString writes them. A mismatch only loses the friendly name.
  for (const auto &[guid, name] : kNames) {
    if (file == guid) return name;
  }
  return file.empty() ? "an SMM image" : "the SMM image of file " + file;
}

}  // namespace

// Expects a message whose data is filled in and whose format is still empty, since the format's
// characters are appended. A message that is not a debug record returns early with is_debug
// untouched and stays in the result as a plain status code.
void DecodeDebugMessage(DebugMessage &m) {
  static const uint8_t kDebugGuid[16] = {0x46, 0x92, 0x4E, 0x9A, 0x53, 0xD5, 0xD5, 0x11,
                                         0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9};
  // The size test has to come first: it keeps the 16-byte comparison at offset 4 inside the data.
  // The number 20 is both the header size that the data must state and the place where the record
  // begins.
  if (m.data.size() < 20 || Little(m.data, 0, 2) != 20 || std::memcmp(&m.data[4], kDebugGuid, 16) != 0)
    return;
  std::vector<uint8_t> record(m.data.begin() + 20, m.data.end());
  // A record that ends before its format string is not marked as a debug message at all, so no
  // half-filled one is passed on.
  if (record.size() < VOK_DEBUG_RECORD_FORMAT_OFFSET) return;
  m.is_debug = true;
  m.level = static_cast<uint32_t>(Little(record, 0, 4));
  // The slots are twelve 8-byte values in a row, so slot 2 lies 16 bytes after the first one.
  for (size_t i = 0; i < 12; i++) m.slots[i] = Little(record, VOK_DEBUG_RECORD_SLOTS_OFFSET + 8 * i, 8);
  // The format ends at its NUL or, when the data was cut short, at the end of the record.
  for (size_t i = VOK_DEBUG_RECORD_FORMAT_OFFSET; i < record.size() && record[i] != 0; i++) {
    m.format += static_cast<char>(record[i]);
  }
}

// Gives the argument slots that "%a" conversions use, by walking the format and counting what each
// conversion consumes. In "%*d %a" the star takes slot 0 and the number slot 1, so the result is
// {2}.
std::vector<int> StringSlots(const std::string &f) {
  std::vector<int> slots;
  int slot = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    size_t j = i + 1;
    while (j < f.size() && std::strchr(" +-.0123456789lL*", f[j]) != nullptr) {
      // A width or precision given as "*" is an argument of its own and moves the later ones along
      // by one slot.
      if (f[j] == '*') slot++;
      j++;
    }
    if (j >= f.size()) break;
    // Continuing from the conversion character keeps the second percent sign of "%%" from opening
    // a new conversion.
    i = j;
    // Characters outside this list, such as the second "%" of "%%", take no argument, so the slot
    // count stays as it is.
    if (std::strchr("pXxdusSagtcr", f[j]) == nullptr) continue;
    if (f[j] == 'a') slots.push_back(slot);
    slot++;
  }
  return slots;
}

std::string RenderMessage(const DebugMessage &m) {
  // The listener's own formatter, with each "%a" argument pointing at a copy
  // of the string that the firmware's memory held.
  sim::DebugSlots slots = m.slots;
  std::vector<std::string> copies;
  // The reserve is needed for correctness: the slots hold pointers into these strings, and a
  // vector that grew would move them and leave the earlier pointers dangling.
  copies.reserve(m.strings.size());
  for (const auto &[slot, text] : m.strings) {
    // Slot numbers come from the log's text, so one outside the array is skipped rather than used
    // as an index.
    if (slot < 0 || slot >= static_cast<int>(slots.size())) continue;
    copies.push_back(text);
    slots[static_cast<size_t>(slot)] = reinterpret_cast<uint64_t>(copies.back().c_str());
  }
  return sim::FormatDebugMessage(m.format, slots);
}

namespace {

// What the parse carries from one line to the next.
struct LogState {
  std::vector<AddStringCall> pending;  // the AddString calls of the call line to come
  // Set by the "done" line and copied to result.ran once the whole log has been read.
  bool done = false;
  // Whether the latest "locked" line came after end of DXE and before any "smi" line.
  bool locked_seen = false;
  bool first_smi_seen = false;
  // Set by a "before-lock" line and used up by the next "paging" line.
  bool paging_before_next = false;
};

// The driver's load and its messages: the tables as published, the image, the load status, the status codes
// and the protocol.
bool ParseLoadLine(const std::string &kind, std::map<std::string, std::string> &f, const std::string &line,
                   FirmwareResult &result) {
  if (kind == "smbios") {
    // Indexing f with a missing key adds an empty value, which FromHex turns into no bytes. The
    // map belongs to this one line, so the addition reaches no other line.
    result.smbios.push_back(
        {static_cast<int>(Number(f, "version")), FromHex(f["entry"]), FromHex(f["table"])});
    return true;
  }
  if (kind == "hidden") {
    result.hidden.push_back(line.substr(11));
    return true;
  }
  if (kind == "image") {
    result.driver_dispatched = true;
    return true;
  }
  if (kind == "load") {
    result.load_status = Number(f, "status");
    return true;
  }
  // A status line opens a new message, and the "string" lines that follow belong to it until the
  // next status line. Their order in the log is the only link between them.
  if (kind == "status") {
    DebugMessage m;
    m.type = static_cast<uint32_t>(Number(f, "type"));
    m.value = static_cast<uint32_t>(Number(f, "value"));
    m.instance = static_cast<uint32_t>(Number(f, "instance"));
    m.caller = FromHex(f["caller"]);
    m.data = FromHex(f["data"]);
    // Decoding needs m.data, so it comes after the fields are read.
    DecodeDebugMessage(m);
    result.messages.push_back(m);
    return true;
  }
  // A string line before any status line has no message to join; it is refused here, no other
  // parser knows the kind, and it is dropped.
  if (kind == "string" && !result.messages.empty()) {
    int slot = static_cast<int>(Number(f, "slot"));
    // The "-" is too short for a pair of digits, so a line without text records an empty string
    // for its slot.
    auto text = FromHex(f.count("text") ? f["text"] : "-");
    result.messages.back().strings[slot] = std::string(text.begin(), text.end());
    return true;
  }
  if (kind == "protocol") {
    result.protocol_found = Number(f, "found") != 0;
    return true;
  }
  return false;
}

// The calls and what the caller counted: each call with its AddString calls, the repeated ones, the runtime
// phases and the caller's phases.
bool ParseCallLine(const std::string &kind, std::map<std::string, std::string> &f, LogState &state,
                   FirmwareResult &result) {
  if (kind == "add") {
    AddStringCall a;
    a.this_is_instance = Number(f, "this") != 0;
    a.arg2 = Number(f, "arg2");
    a.arg3 = Number(f, "arg3");
    a.code = Number(f, "code");
    a.size_pointer = Number(f, "sizeptr");
    // Size and string are set only when the line has them, so that a value the probe did not
    // report is not turned into a real zero or an empty text.
    if (f.count("size")) a.size_on_entry = static_cast<uint16_t>(Number(f, "size"));
    if (f.count("string")) {
      auto text = FromHex(f["string"]);
      a.string = std::string(text.begin(), text.end());
    }
    a.buffer = Number(f, "buffer");
    a.status = Number(f, "status");
    // The add lines come before the line of the call they belong to, so they wait here until it
    // arrives. If the log ends first, they are dropped with the parse state.
    state.pending.push_back(a);
    return true;
  }
  if (kind == "call") {
    ProtocolCall c;
    c.name = f["name"];
    c.number = static_cast<uint8_t>(Number(f, "number"));
    c.status = Number(f, "status");
    c.size = static_cast<uint16_t>(Number(f, "size"));
    c.changed = Number(f, "changed");
    c.outside = static_cast<uint32_t>(Number(f, "outside"));
    c.ap_answers = static_cast<uint32_t>(Number(f, "aps"));
    c.ap_mismatches = static_cast<uint32_t>(Number(f, "ap-mismatches"));
    c.buffer = Number(f, "buffer");
    c.size_pointer = Number(f, "sizeptr");
    c.record = FromHex(f["record"]);
    c.sequence = static_cast<uint32_t>(Number(f, "seq"));
    c.locked = Number(f, "locked") != 0;
    c.messages = static_cast<uint32_t>(Number(f, "messages"));
    c.adds = std::move(state.pending);
    // A moved-from vector has no promised content; clearing it makes sure the next call starts
    // with no AddString calls of this one.
    state.pending.clear();
    result.calls.push_back(c);
    return true;
  }
  if (kind == "repeat") {
    RepeatedCalls &r = result.repeat;
    // There is one summary for the run, so a second repeat line would overwrite the first. The
    // reported flag tells a run without the line from one that counted zero.
    r.reported = true;
    r.calls = static_cast<uint32_t>(Number(f, "calls"));
    r.mismatches = static_cast<uint32_t>(Number(f, "mismatches"));
    r.first_mismatch = static_cast<uint32_t>(Number(f, "first-mismatch"));
    r.unlocked = static_cast<uint32_t>(Number(f, "unlocked"));
    r.messages = static_cast<uint32_t>(Number(f, "messages"));
    r.inverse = static_cast<uint32_t>(Number(f, "inverse"));
    r.outside_calls = static_cast<uint32_t>(Number(f, "outside-calls"));
    r.first_outside = static_cast<uint32_t>(Number(f, "first-outside"));
    r.outside_byte = static_cast<uint32_t>(Number(f, "outside-byte"));
    r.ap_answers = static_cast<uint32_t>(Number(f, "ap-answers"));
    r.ap_mismatches = static_cast<uint32_t>(Number(f, "ap-mismatches"));
    return true;
  }
  if (kind == "runtime") {
    // The last value is -1 when the line has no smm field, which keeps "not reported" apart from
    // smm=0.
    result.runtime.push_back({f["phase"], static_cast<uint32_t>(Number(f, "calls")),
                              static_cast<uint32_t>(Number(f, "mismatches")),
                              static_cast<uint32_t>(Number(f, "outside")),
                              static_cast<uint32_t>(Number(f, "ap-answers")),
                              f.count("smm") != 0 ? static_cast<int>(Number(f, "smm")) : -1});
    return true;
  }
  if (kind == "phase") {
    SmiPhase phase;
    phase.name = f["name"];
    phase.mark = static_cast<uint32_t>(Number(f, "mark"));
    phase.sent = static_cast<uint32_t>(Number(f, "sent"));
    phase.last_seq = static_cast<uint32_t>(Number(f, "last-seq"));
    result.phases.push_back(phase);
    return true;
  }
  return false;
}

// The lock and the phases as SMM and the chipset saw them: end of DXE, ready-to-lock, the first SMI, the page
// tables, the host bridge and its test, TSEG from inside, the SMM core's exit-boot-services notification.
bool ParseLockLine(const std::string &kind, std::map<std::string, std::string> &f, LogState &state,
                   FirmwareResult &result) {
  if (kind == "end-of-dxe") {
    result.end_of_dxe_seen = true;
    return true;
  }
  if (kind == "locked") {
    // The order of the lines is the evidence: a "locked" line counts only after end-of-dxe and
    // before the first smi. One that comes later sets the flag back to false.
    state.locked_seen = result.end_of_dxe_seen && !state.first_smi_seen;
    return true;
  }
  if (kind == "smi") {
    state.first_smi_seen = true;
    // Both must hold: the lock was announced in time, and the handler itself saw it. The lines
    // end-of-dxe, locked, smi locked=1 give true; with smi ahead of locked the result is false.
    result.locked_before_first_request = state.locked_seen && Number(f, "locked") != 0;
    return true;
  }
  if (kind == "paging") {
    // The report after "VOK before-lock" is the one before the lock.
    std::map<std::string, std::string> &paging =
        state.paging_before_next ? result.paging_before : result.paging;
    // The target map is already chosen above, so clearing the flag here sends only this one report
    // to paging_before and later ones to paging.
    state.paging_before_next = false;
    for (const auto &[name, value] : f) {
      size_t colon = value.find(':');
      // Only the part after the first colon is kept, so a value "a:b" is stored as "b"; fields
      // without a colon are left out.
      if (colon != std::string::npos) paging[name] = value.substr(colon + 1);
    }
    return true;
  }
  if (kind == "before-lock") {
    result.before_lock_locked = Number(f, "locked") != 0;
    state.paging_before_next = true;
    return true;
  }
  if (kind == "chipset") {
    FirmwareResult::Chipset &c = result.chipset;
    c.reported = true;
    c.smram = static_cast<uint32_t>(Number(f, "smram"));
    c.esmramc = static_cast<uint32_t>(Number(f, "esmramc"));
    c.tsegmb = Number(f, "tsegmb");
    c.tseg = Number(f, "tseg");
    c.open = Number(f, "open") != 0;
    c.locked = Number(f, "locked") != 0;
    c.tseg_enabled = Number(f, "tseg-enabled") != 0;
    c.outside = FromHex(f["outside"]);
    return true;
  }
  if (kind == "lock-test") {
    FirmwareResult::Chipset &c = result.chipset;
    c.lock_tested = true;
    // The values after the test go into fields of their own, so the ones from the chipset line
    // stay available for comparison.
    c.smram_after = static_cast<uint32_t>(Number(f, "smram"));
    c.esmramc_after = static_cast<uint32_t>(Number(f, "esmramc"));
    c.tsegmb_after = Number(f, "tsegmb");
    c.outside_open = FromHex(f["outside-open"]);
    c.outside_moved = FromHex(f["outside-moved"]);
    return true;
  }
  if (kind == "tseg") {
    result.chipset.inside = FromHex(f["inside"]);
    return true;
  }
  if (kind == "smm-exit-boot-services") {
    result.smm_exit_boot_services = true;
    return true;
  }
  return false;
}

// What the probes found against the driver or the run: a fault, the exception hooks and the SMM images,
// writes past the caller's record or the driver's pool blocks, the boot services' allocations, the OS's
// memory, the negative control's read, a probe's error.
bool ParseFindingLine(const std::string &kind, std::map<std::string, std::string> &f, const std::string &line,
                      FirmwareResult &result) {
  if (kind == "fault" && !result.fault) {
    // The first fault is the one the run reports; the firmware's own
    // handler, which the report hands on to, may fault again.
    SmmFault fault;
    fault.vector = static_cast<uint32_t>(Number(f, "vector"));
    fault.address = Number(f, "address");
    fault.rip = Number(f, "rip");
    fault.error_code = Number(f, "error");
    result.fault = fault;
    return true;
  }
  // Hooked lines about anything but exceptions match no branch and are passed over.
  if (kind == "hooked" && f["what"] == "exceptions") {
    result.exception_vectors_hooked = static_cast<uint32_t>(Number(f, "vectors"));
    return true;
  }
  if (kind == "smm-image") {
    SmmImage image;
    image.base = Number(f, "base");
    image.size = Number(f, "size");
    std::vector<uint8_t> guid = FromHex(f["file"]);
    // The field must give exactly 16 bytes to be a GUID. Otherwise image.file stays empty and
    // ImageName falls back to its general wording, but the image's address range is still
    // recorded.
    if (guid.size() == 16) {
      fv::Guid g;
      std::copy(guid.begin(), guid.end(), g.bytes.begin());
      image.file = g.ToString();
    }
    image.name = ImageName(image.file);
    result.smm_images.push_back(image);
    return true;
  }
  if (kind == "guard-write") {
    result.guard_writes.push_back({f["record"], static_cast<uint32_t>(Number(f, "seq")),
                                   static_cast<uint32_t>(Number(f, "offset")),
                                   static_cast<uint8_t>(Number(f, "value"))});
    return true;
  }
  if (kind == "driver-allocation") {
    result.driver_allocations.push_back({f["service"], static_cast<uint32_t>(Number(f, "type")),
                                         Number(f, "size"), Number(f, "address"), Number(f, "caller")});
    return true;
  }
  if (kind == "pool-overrun") {
    result.pool_overruns.push_back({f["when"], Number(f, "block"), Number(f, "size"), Number(f, "offset"),
                                    static_cast<uint8_t>(Number(f, "value")), Number(f, "caller")});
    return true;
  }
  if (kind == "os-memory") {
    result.os_memory.reported = true;
    result.os_memory.regions = static_cast<uint32_t>(Number(f, "regions"));
    result.os_memory.bytes = Number(f, "bytes");
    result.os_memory.mapped = Number(f, "mapped");
    return true;
  }
  if (kind == "touch") {
    result.touched_address = Number(f, "address");
    return true;
  }
  if (kind == "error") {
    // Only the leading "VOK " is cut, so the stored text still begins with the word "error" and
    // keeps its spaces, which the split into fields would lose.
    result.probe_errors.push_back(line.substr(4));
    return true;
  }
  return false;
}

}  // namespace

void ParseLog(const std::string &log, FirmwareResult &result) {
  std::istringstream lines(log);
  std::string line;
  LogState state;
  while (std::getline(lines, line)) {
    // Only a prefix at the very start of the line counts; the same text further along does not.
    if (line.rfind("VOK ", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    std::string kind, word;
    words >> kind;
    std::map<std::string, std::string> f;
    while (words >> word) {
      // The split is at the first "=", so a value may contain more of them but no spaces. A word
      // without "=" is ignored, and a repeated key keeps its last value.
      size_t eq = word.find('=');
      if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (kind == "done") {
      // Reading goes on after "done", so probe lines that follow it still reach the result.
      state.done = true;
      continue;
    }
    // The parsers are tried in turn and the first that accepts the line ends the chain. The final
    // answer is not used, so a kind that none of them knows is passed over in silence. A new kind
    // must be one that no earlier parser accepts.
    ParseLoadLine(kind, f, line, result) || ParseCallLine(kind, f, state, result) ||
        ParseLockLine(kind, f, state, result) || ParseFindingLine(kind, f, line, result);
  }
  result.ran = state.done;
}

}  // namespace vok::qemu
