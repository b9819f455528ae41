// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The seccomp filter of the sandbox's child (Sandbox.h): the system calls
// the simulated platform makes once it is set up are allowed, any other
// traps. Its program is built with libseccomp when the tool is built
// (sandbox_filter_gen), so that a run does not pay for libseccomp's probes
// of the kernel and its building of the program; a run with other limits
// builds it at run time.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vok::sandbox {

// The child's one descriptor: its end of the result channel.
constexpr int kChannel = 3;
// The conditions on the child's own process ID compare with this
// placeholder, which each child replaces with its ID.
constexpr uint32_t kPidPlaceholder = 0x5EC0FFEE;

struct FilterProgram {
  std::vector<sock_filter> code;
  std::string error;  // "" when `code` is the program
};

// The program, built with libseccomp, for the largest single mapping the
// child may ask for.
FilterProgram BuildFilterProgram(uint64_t largest_mapping_bytes);

// The program built with the tool, and the largest mapping it was built for
// (Limits' default). Empty in the sanitizers' builds, which have no filter.
const std::vector<sock_filter> &PrebuiltFilterProgram();
uint64_t PrebuiltFilterLargestMapping();

}  // namespace vok::sandbox
