// The simulated SMM status-code protocol and its debug listener.
#include "StatusCode.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vok::sim {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
constexpr size_t kRecordSlotsOffset = VOK_DEBUG_RECORD_SLOTS_OFFSET;
constexpr size_t kRecordFormatOffset = VOK_DEBUG_RECORD_FORMAT_OFFSET;
// The code type sits in the low byte of the status-code type; the mask drops the bits above it
// before the comparison with EFI_DEBUG_CODE.
constexpr uint32_t kStatusCodeTypeMask = 0xFF;

// Reads within one page, so that a fault anywhere cuts the read at that page.
size_t ReadChunk(uintptr_t address, uint8_t *out, size_t size) {
  // The process reads its own memory through the kernel, so a bad address comes back as an error
  // instead of a signal that would end the run.
  iovec local{out, size};
  iovec remote{reinterpret_cast<void *>(address), size};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) {
    return static_cast<size_t>(got);
  }
  // Other errors, such as EFAULT, mean that the address cannot be read, and count as 0 bytes.
  // ENOSYS and EPERM say nothing about the address, so the pipe gets a try.
  if (errno != ENOSYS && errno != EPERM) {
    return 0;
  }
  // Where the call is not allowed, a pipe checks the address the same way:
  // write() fails with EFAULT instead of faulting.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return 0;
  }
  // The caller asks for at most one page, which fits into an empty Linux pipe, so the write does
  // not wait for a reader.
  size_t done = 0;
  if (write(fds[1], reinterpret_cast<const void *>(address), size) == static_cast<ssize_t>(size)) {
    done = read(fds[0], out, size) == static_cast<ssize_t>(size) ? size : 0;
  }
  close(fds[0]);
  close(fds[1]);
  return done;
}

// Copying avoids an unaligned access, since records may start at any address. The caller must have
// checked that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8_t *bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// A UCS-2 string shown as ASCII ('?' for anything outside it).
std::optional<std::string> ReadUcs2String(uintptr_t address, size_t max_length) {
  std::string text;
  while (text.size() < max_length) {
    // Each unit yields one character, so text.size() also counts the units read. An unreadable
    // unit before the NUL gives nullopt, while reaching max_length ends the string normally.
    std::vector<uint8_t> unit = ReadMemory(address + 2 * text.size(), 2);
    if (unit.size() != 2) return std::nullopt;
    uint16_t c = static_cast<uint16_t>(unit[0] | unit[1] << 8);
    if (c == 0) break;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return text;
}

std::string Hex(uint64_t value, bool upper) {
  // The loop below would leave the text empty for 0. Otherwise it puts digits in front, lowest
  // first: 0x2F gives "F", then "2F".
  if (value == 0) return "0";
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  while (value != 0) {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  }
  return text;
}

std::string BadPointer(uint64_t address) {
  char text[40];
  std::snprintf(text, sizeof(text), "<bad pointer 0x%llX>", static_cast<unsigned long long>(address));
  return text;
}

// The flags and sizes of one conversion. Width and precision are optional because an explicit 0
// differs from none: "%.0s" shows no characters, "%s" up to 1024.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool is64 = false;
  std::optional<uint64_t> width;
  std::optional<uint64_t> precision;
};

// Fits a converted value to the width. Numbers take a minimum digit count
// from the precision and may be padded with zeros after their sign.
std::string Pad(std::string text, const Spec &spec, bool numeric) {
  constexpr uint64_t kMaxField = 256;  // a listener's line is bounded
  size_t width = static_cast<size_t>(std::min(spec.width.value_or(0), kMaxField));
  if (numeric && spec.precision) {
    // The sign does not count as a digit and stays in front: "-5" with precision 3 has one digit,
    // gets two zeros at index 1 and becomes "-005".
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    size_t digits = static_cast<size_t>(std::min(*spec.precision, kMaxField));
    if (text.size() - sign < digits) text.insert(sign, digits - (text.size() - sign), '0');
  }
  // The width is a minimum; longer text is not cut.
  if (text.size() >= width) return text;
  size_t fill = width - text.size();
  // Tested before the zero flag, so '-' wins when both are given.
  if (spec.left) return text + std::string(fill, ' ');
  // A precision turns zero padding off. Without one, -42 under "%06d" gets three zeros after the
  // sign: "-00042".
  if (numeric && spec.zero && !spec.precision) {
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    text.insert(sign, fill, '0');
    return text;
  }
  return std::string(fill, ' ') + text;
}

}  // namespace

// Returns the readable bytes from the start of the range, so callers compare the size of the
// result with what they asked for. It does not fail in any other way.
std::vector<uint8_t> ReadMemory(uintptr_t address, size_t size) {
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    uintptr_t at = address + bytes.size();
    if (at < address) break;  // wrapped around the address space
    // Each chunk ends at a page border at the latest: 16 bytes from page offset 4090 are read as 6
    // and then 10, so the first 6 survive if the next page is unreadable.
    size_t chunk = std::min(size - bytes.size(), kPage - at % kPage);
    size_t old = bytes.size();
    bytes.resize(old + chunk);
    size_t got = ReadChunk(at, bytes.data() + old, chunk);
    // Drops the part of the buffer that was not filled, so no made-up zeros remain.
    bytes.resize(old + got);
    if (got != chunk) break;
  }
  return bytes;
}

std::optional<std::string> ReadAsciiString(uintptr_t address, size_t max_length) {
  std::string text;
  while (text.size() < max_length) {
    uintptr_t at = address + text.size();
    size_t chunk = std::min(max_length - text.size(), kPage - at % kPage);
    // Going only to the end of the page lets a string that ends just before an unreadable page be
    // found whole.
    std::vector<uint8_t> bytes = ReadMemory(at, chunk);
    auto nul = std::find(bytes.begin(), bytes.end(), 0);
    text.append(bytes.begin(), nul);
    if (nul != bytes.end()) return text;
    // Memory ended before a NUL: the text gathered so far is given up, and the caller shows a bad
    // pointer. Running into max_length instead returns the text.
    if (bytes.size() != chunk) return std::nullopt;
  }
  return text;
}

// Expands the format in one pass, taking slots from left to right. Pointers in slots are followed
// during this call, so strings, GUIDs and times show what memory holds now.
std::string FormatDebugMessage(std::string_view format, const DebugSlots &slots) {
  std::string out;
  size_t next_slot = 0;
  // Hands out the next slot, or nullopt once all are used; both '*' and the conversions draw from
  // it.
  auto take = [&]() -> std::optional<uint64_t> {
    if (next_slot == slots.size()) return std::nullopt;
    return slots[next_slot++];
  };
  size_t i = 0;
  while (i < format.size() && format[i] != '\0') {
    char c = format[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    Spec spec;
    bool in_precision = false;
    char conversion = '\0';
    while (i < format.size() && format[i] != '\0') {
      char f = format[i++];
      if (f == '-') {
        spec.left = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '.') {
        in_precision = true;
        // A '.' with no digits after it means precision 0.
        spec.precision = 0;
      } else if (f >= '0' && f <= '9') {
        std::optional<uint64_t> &field = in_precision ? spec.precision : spec.width;
        // A '0' is the flag only before any width digit. In "%010d" the first 0 sets the flag, and
        // "10" becomes the width.
        if (f == '0' && !in_precision && !spec.width) {
          spec.zero = true;
        } else {
          // The cap after each digit keeps a long run of digits from overflowing; Pad and the
          // string bound limit the value further.
          field = std::min<uint64_t>(field.value_or(0) * 10 + static_cast<uint64_t>(f - '0'), 1u << 20);
        }
      } else if (f == 'l' || f == 'L') {
        spec.is64 = true;
      } else if (f == '*') {
        // A '*' takes its slot before the value does: "%*d" uses the first slot as width and the
        // second as number.
        std::optional<uint64_t> value = take();
        // Formatting stops here, with the text so far and a marker, since later conversions would
        // have no slots either.
        if (!value) return out + "<missing argument>";
        (in_precision ? spec.precision : spec.width) = *value;
      } else {
        conversion = f;
        break;
      }
    }
    if (conversion == '\0') break;  // the format ended inside the conversion

    bool numeric = false;
    std::string text;
    switch (conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
      case 'c':
      case 'a':
      case 's':
      case 'S':
      case 'g':
      case 't':
      case 'r': {
        std::optional<uint64_t> value = take();
        if (!value) return out + "<missing argument>";
        uint64_t v = *value;
        bool wide = spec.is64;
        switch (conversion) {
          case 'd': {
            // Without 'l' only the low 32 bits count: a slot of 0xFFFFFFFF shows as -1 under "%d"
            // and as 4294967295 under "%ld".
            int64_t s = wide ? static_cast<int64_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
            // Negating as unsigned also works for the smallest 64-bit value, whose magnitude does
            // not fit into int64_t.
            uint64_t magnitude = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
            text = std::to_string(magnitude);
            if (s < 0) {
              text.insert(0, "-");
            } else if (spec.plus) {
              text.insert(0, "+");
            } else if (spec.space) {
              text.insert(0, " ");
            }
            numeric = true;
            break;
          }
          case 'u':
            text = std::to_string(wide ? v : static_cast<uint32_t>(v));
            numeric = true;
            break;
          case 'x':
          case 'X':
            text = Hex(wide ? v : static_cast<uint32_t>(v), conversion == 'X');
            numeric = true;
            break;
          case 'p':
            // Pointers show 16 digits with or without 'l'. Since numeric stays false, Pad fills
            // them with spaces and ignores the precision.
            text = Hex(v, true);
            text.insert(0, 16 - std::min<size_t>(text.size(), 16), '0');
            break;
          case 'c': {
            // Only the low 16 bits count; NUL and anything outside ASCII show as '?'.
            uint16_t ch = static_cast<uint16_t>(v);
            text = std::string(1, ch != 0 && ch < 0x80 ? static_cast<char>(ch) : '?');
            break;
          }
          case 'a':
          case 's':
          case 'S': {
            // For strings the precision is the most characters to read, so a text without a NUL
            // can be shown with a fitting precision; 1024 is the ceiling in any case.
            size_t bound = static_cast<size_t>(std::min<uint64_t>(spec.precision.value_or(1024), 1024));
            if (v == 0) {
              text = "<null string>";
              break;
            }
            // 'a' reads one byte per character; 's' and 'S' both read two.
            std::optional<std::string> s =
                conversion == 'a' ? ReadAsciiString(v, bound) : ReadUcs2String(v, bound);
            text = s ? *s : BadPointer(v);
            break;
          }
          case 'g': {
            std::vector<uint8_t> bytes = ReadMemory(v, sizeof(EFI_GUID));
            if (v == 0 || bytes.size() != sizeof(EFI_GUID)) {
              text = v == 0 ? "<null guid>" : BadPointer(v);
            } else {
              text = GuidToString(Load<EFI_GUID>(bytes.data()));
            }
            break;
          }
          case 't': {
            // EFI_TIME: Year (16 bits), Month, Day, Hour, Minute, Second.
            std::vector<uint8_t> bytes = ReadMemory(v, 7);
            if (v == 0 || bytes.size() != 7) {
              text = v == 0 ? "<null time>" : BadPointer(v);
            } else {
              char time[40];
              // Month, day and year, then hour and minute. The second is read with the rest but
              // not shown.
              std::snprintf(time, sizeof(time), "%02u/%02u/%04u  %02u:%02u", bytes[2], bytes[3],
                            Load<uint16_t>(bytes.data()), bytes[4], bytes[5]);
              text = time;
            }
            break;
          }
          default:  // 'r'
            text = StatusName(v);
            break;
        }
        break;
      }
      default:
        // '%%' shows '%'; any other character takes no slot and shows as
        // itself, without padding.
        out.push_back(conversion);
        // Goes on with the outer loop and so skips Pad below.
        continue;
    }
    out += Pad(text, spec, numeric);
  }
  return out;
}

std::optional<DebugMessage> DecodeDebugStatusCode(const StatusCodeReport &report) {
  // The size test guards the header loads that follow.
  if ((report.type & kStatusCodeTypeMask) != EFI_DEBUG_CODE || report.data.size() < kHeaderSize) {
    return std::nullopt;
  }
  const uint8_t *data = report.data.data();
  uint16_t header_size = Load<uint16_t>(data + OFFSET_OF(EFI_STATUS_CODE_DATA, HeaderSize));
  uint16_t size = Load<uint16_t>(data + OFFSET_OF(EFI_STATUS_CODE_DATA, Size));
  EFI_GUID type = Load<EFI_GUID>(data + OFFSET_OF(EFI_STATUS_CODE_DATA, Type));
  // The order matters: header_size is known to be within the data before it is subtracted from the
  // size. The last term then makes sure that the whole record of `size` bytes was captured.
  if (header_size < kHeaderSize || header_size > report.data.size() ||
      !(type == gEfiStatusCodeDataTypeDebugGuid) || size < kRecordFormatOffset + 1 ||
      report.data.size() - header_size < size) {
    return std::nullopt;
  }
  // The record starts where HeaderSize says, which may lie beyond the structure known here.
  const uint8_t *record = data + header_size;
  const uint8_t *format_begin = record + kRecordFormatOffset;
  // The search ends with the record, so a NUL in bytes after it does not count.
  const uint8_t *format_end = std::find(format_begin, record + size, 0);
  if (format_end == record + size) {
    return std::nullopt;  // no NUL within the record
  }
  DebugMessage message;
  message.level = Load<uint32_t>(record);
  for (size_t slot = 0; slot < message.slots.size(); slot++) {
    message.slots[slot] = Load<uint64_t>(record + kRecordSlotsOffset + 8 * slot);
  }
  message.format.assign(format_begin, format_end);
  message.text = FormatDebugMessage(message.format, message.slots);
  return message;
}

// --- The protocol ---------------------------------------------------------------

StatusCodeProtocol::StatusCodeProtocol(SimPlatform &platform, Presence presence) : platform_(platform) {
  instance_.protocol.ReportStatusCode = ReportStatusCodeEntry;
  // ReportStatusCodeEntry is static and receives just the protocol pointer; this field takes it
  // back to the object.
  instance_.owner = this;
  if (presence == kInstalled) {
    Install();
  }
}

bool StatusCodeProtocol::Installed() const {
  for (const ProtocolEntry &entry : platform_.SmmProtocols()) {
    // Both GUID and interface must match, so a protocol that another object installed under the
    // same GUID does not count.
    if (entry.guid == gEfiSmmStatusCodeProtocolGuid && entry.interface == &instance_.protocol) return true;
  }
  return false;
}

void StatusCodeProtocol::Install() {
  // A second call while installed adds no second entry.
  if (!Installed()) platform_.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, Interface());
}

void StatusCodeProtocol::Remove() {
  // Reports recorded so far stay available.
  platform_.RemoveSmmProtocol(gEfiSmmStatusCodeProtocolGuid);
}

// Decodes the reports anew on each call, in the order they arrived, and leaves out those that are
// not well-formed debug messages.
std::vector<DebugMessage> StatusCodeProtocol::DebugMessages() const {
  std::vector<DebugMessage> messages;
  for (const StatusCodeReport &report : reports_) {
    if (std::optional<DebugMessage> message = DecodeDebugStatusCode(report)) {
      messages.push_back(std::move(*message));
    }
  }
  return messages;
}

// Records one call in full before returning, copying the caller's data because it may be gone
// afterwards. `self` must be the interface of a live StatusCodeProtocol, as the cast depends on
// it.
EFI_STATUS EFIAPI StatusCodeProtocol::ReportStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL *self,
                                                            EFI_STATUS_CODE_TYPE type,
                                                            EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                                            const EFI_GUID *caller_id,
                                                            EFI_STATUS_CODE_DATA *data) {
  // This leads back to the object; a foreign This is recorded nowhere.
  auto *owner = reinterpret_cast<const Instance *>(self)->owner;
  StatusCodeReport report;
  report.type = type;
  report.value = value;
  report.instance = instance;
  if (caller_id != nullptr) {
    // An unreadable caller id leaves report.caller_id as it was, and the call is still recorded.
    std::vector<uint8_t> guid = ReadMemory(reinterpret_cast<uintptr_t>(caller_id), sizeof(EFI_GUID));
    if (guid.size() == sizeof(EFI_GUID)) report.caller_id = Load<EFI_GUID>(guid.data());
  }
  report.data_address = data;
  if (data != nullptr) {
    auto address = reinterpret_cast<uintptr_t>(data);
    // The header is read by itself first, because only its HeaderSize and Size tell how much
    // follows.
    std::vector<uint8_t> header = ReadMemory(address, kHeaderSize);
    if (header.size() == kHeaderSize) {
      // Added as size_t, so two 16-bit values cannot wrap: 0xFFFF and 0xFFFF give 0x1FFFE.
      size_t total = size_t{Load<uint16_t>(header.data())} + Load<uint16_t>(header.data() + 2);
      report.data = ReadMemory(address, total);
      // A cut read keeps the bytes it got, and this flag tells it from a complete one.
      report.data_readable = report.data.size() == total;
    } else {
      report.data = header;
      report.data_readable = false;
    }
    for (const PoolBlock &block : owner->platform_.PoolBlocks()) {
      // Only the exact start of a block that has not been freed counts; a pointer into the middle
      // of one does not.
      if (!block.freed && block.address == data) report.data_in_live_pool = true;
    }
  }
  // Stored with the report, so a later change of return_status does not alter what this call is
  // shown to have returned.
  report.returned = owner->return_status;
  owner->reports_.push_back(std::move(report));
  return owner->return_status;
}

}  // namespace vok::sim
