// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What the simulated platform's own source files share and nothing else uses:
// low memory, the trap tables and the platform of the running guarded call.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
}

namespace vok::sim {

class SimPlatform;

namespace internal {

constexpr size_t kPage = 4096;

size_t RoundUp(size_t value, size_t to);
// Maps `bytes` below 4 GiB, where a 32-bit table address can reach them.
void *MapLow(size_t bytes, int prot);

// The platform whose services are being called on this thread.
SimPlatform *&CurrentPlatform();

// Fill every function-pointer member of a table with a trap that records its
// name and stops the guarded call (Traps.cpp).
void TrapBootServices(EFI_BOOT_SERVICES *table);
void TrapRuntimeServices(EFI_RUNTIME_SERVICES *table);
void TrapSmstServices(EFI_SMM_SYSTEM_TABLE2 *table);
void TrapSmmBase2(EFI_SMM_BASE2_PROTOCOL *protocol);
void TrapSmmAccess2(EFI_SMM_ACCESS2_PROTOCOL *protocol);
// A table of 64 members, each of which traps (ServiceFaults::PoisonedOutput).
void *PoisonedTable();

}  // namespace internal
}  // namespace vok::sim
