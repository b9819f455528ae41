// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What the fuzz targets share: a check that ends the run as a finding, with
// a message that says which property broke.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vok::fuzz {

[[noreturn]] inline void Finding(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("FINDING: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::abort();
}

}  // namespace vok::fuzz

// Checks a property of the input's run; a broken one is a finding.
#define VOK_FUZZ_CHECK(condition, ...)   \
  do {                                   \
    if (!(condition)) {                  \
      ::vok::fuzz::Finding(__VA_ARGS__); \
    }                                    \
  } while (0)
