// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The debug-message formatter: a format and its argument slots to the text a
// status-code listener shows.
#include "DebugMessageFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "ProcessMemory.h"
#include "SimPlatform.h"

namespace vok::sim {
namespace {

// Turns a debug format and its argument slots into text. The main loop copies plain characters; at
// a '%' it gathers flags, width and precision into a Spec, takes a slot for the value, renders it
// and lets Pad fit it to the field. Slots are used up strictly in order, a '*' taking its own
// before the value's. Pointers are read through helpers that report failure, so a bad one becomes
// text in the message.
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
    // One unit at a time, so a string that ends just before unreadable memory is still read. Each
    // unit adds one character, which makes text.size() the index too.
    std::vector<uint8_t> unit = ReadMemory(address + 2 * text.size(), 2);
    if (unit.size() != 2) return std::nullopt;
    uint16_t c = static_cast<uint16_t>(unit[0] | unit[1] << 8);
    if (c == 0) break;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return text;
}

// Takes digits from the lowest up, putting each in front. Zero is handled apart because the loop
// would leave the text empty.
std::string Hex(uint64_t value, bool upper) {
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
  // The longest text is 32 characters and a NUL: 15 before the digits, 16 digits and the closing
  // bracket.
  char text[40];
  std::snprintf(text, sizeof(text), "<bad pointer 0x%llX>", static_cast<unsigned long long>(address));
  return text;
}

// The modifiers of one conversion. Width and precision are optional because an absent precision
// differs from 0: a string is then read up to 1024 characters rather than none.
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
  // A '*' can bring in any 64-bit value, so the cap also bounds the memory a field takes.
  size_t width = static_cast<size_t>(std::min(spec.width.value_or(0), kMaxField));
  if (numeric && spec.precision) {
    // The sign is not a digit: -5 with precision 3 becomes -005.
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    size_t digits = static_cast<size_t>(std::min(*spec.precision, kMaxField));
    if (text.size() - sign < digits) text.insert(sign, digits - (text.size() - sign), '0');
  }
  // A width only widens; longer text is never cut.
  if (text.size() >= width) return text;
  size_t fill = width - text.size();
  if (spec.left) return text + std::string(fill, ' ');
  // A precision turns zero padding off, as in C: %08.3d of -5 gives four spaces and then -005.
  if (numeric && spec.zero && !spec.precision) {
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    text.insert(sign, fill, '0');
    return text;
  }
  return std::string(fill, ' ') + text;
}

}  // namespace

std::string FormatDebugMessage(std::string_view format, const DebugSlots &slots) {
  std::string out;
  size_t next_slot = 0;
  auto take = [&]() -> std::optional<uint64_t> {
    // Running out of slots ends the whole message at the caller, which keeps the text built so
    // far.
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
        // A '.' with no digits after it means precision 0, so %.s of a readable string shows
        // nothing.
        spec.precision = 0;
      } else if (f >= '0' && f <= '9') {
        std::optional<uint64_t> &field = in_precision ? spec.precision : spec.width;
        // Only a zero before the width is the flag: in %010d the first sets it, and the second,
        // coming after the 1, makes the width 10.
        if (f == '0' && !in_precision && !spec.width) {
          spec.zero = true;
        } else {
          // Capped at each digit so that a long run of digits cannot overflow.
          field = std::min<uint64_t>(field.value_or(0) * 10 + static_cast<uint64_t>(f - '0'), 1u << 20);
        }
      } else if (f == 'l' || f == 'L') {
        spec.is64 = true;
      } else if (f == '*') {
        // With slots 5 and 42, %*d takes 5 as the width here and 42 later as the value.
        std::optional<uint64_t> value = take();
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
            // Without 'l' only the low 32 bits count: a slot of 0xFFFFFFFF shows as -1, and with
            // 'l' as 4294967295.
            int64_t s = wide ? static_cast<int64_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
            // Negated as unsigned, because the smallest int64_t has no positive counterpart.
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
            text = Hex(v, true);
            // Fills up to 16 digits here, since Pad does not treat pointers as numeric: 0x1000
            // shows as 0000000000001000.
            text.insert(0, 16 - std::min<size_t>(text.size(), 16), '0');
            break;
          case 'c': {
            uint16_t ch = static_cast<uint16_t>(v);
            text = std::string(1, ch != 0 && ch < 0x80 ? static_cast<char>(ch) : '?');
            break;
          }
          case 'a':
          case 's':
          case 'S': {
            // The precision bounds the reading as well as the text, so %.4s does not touch a fifth
            // character and needs no NUL.
            size_t bound = static_cast<size_t>(std::min<uint64_t>(spec.precision.value_or(1024), 1024));
            if (v == 0) {
              text = "<null string>";
              break;
            }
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
              // Shown as month, day, year: 9 March 2026 at 14:05 gives 03/09/2026  14:05. The
              // seconds are read but not shown.
              std::snprintf(time, sizeof(time), "%02u/%02u/%04u  %02u:%02u", bytes[2], bytes[3],
                            Load<uint16_t>(bytes.data()), bytes[4], bytes[5]);
              text = time;
            }
            break;
          }
          default:  // 'r'
            // Passed whole, whatever the 'l' flag, because a 64-bit EFI_STATUS marks an error in
            // its top bit.
            text = StatusName(v);
            break;
        }
        break;
      }
      default:
        // '%%' shows '%'; any other character takes no slot and shows as
        // itself, without padding.
        out.push_back(conversion);
        continue;
    }
    out += Pad(text, spec, numeric);
  }
  return out;
}

}  // namespace vok::sim
