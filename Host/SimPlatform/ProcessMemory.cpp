// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Reads of this process's memory that never fault.
#include "ProcessMemory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vok::sim {
namespace {

constexpr size_t kPage = 4096;

// Reads within one page, so that a fault anywhere cuts the read at that page.
size_t ReadChunk(uintptr_t address, uint8_t *out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void *>(address), size};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) {
    return static_cast<size_t>(got);
  }
  if (errno != ENOSYS && errno != EPERM) {
    return 0;
  }
  // Where the call is not allowed, a pipe checks the address the same way:
  // write() fails with EFAULT instead of faulting.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return 0;
  }
  size_t done = 0;
  if (write(fds[1], reinterpret_cast<const void *>(address), size) == static_cast<ssize_t>(size)) {
    done = read(fds[0], out, size) == static_cast<ssize_t>(size) ? size : 0;
  }
  close(fds[0]);
  close(fds[1]);
  return done;
}

}  // namespace

std::vector<uint8_t> ReadMemory(uintptr_t address, size_t size) {
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    uintptr_t at = address + bytes.size();
    if (at < address) break;  // wrapped around the address space
    size_t chunk = std::min(size - bytes.size(), kPage - at % kPage);
    size_t old = bytes.size();
    bytes.resize(old + chunk);
    size_t got = ReadChunk(at, bytes.data() + old, chunk);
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
    std::vector<uint8_t> bytes = ReadMemory(at, chunk);
    auto nul = std::find(bytes.begin(), bytes.end(), 0);
    text.append(bytes.begin(), nul);
    if (nul != bytes.end()) return text;
    if (bytes.size() != chunk) return std::nullopt;
  }
  return text;
}

}  // namespace vok::sim
