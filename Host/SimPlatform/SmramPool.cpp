// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The SMM pool: every block comes from the SMRAM arena and ends just before a
// page that faults; each allocation and free is recorded.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "PlatformInternal.h"
#include "SimPlatform.h"

namespace vok::sim {
namespace {

// The service tables hold plain function pointers with no context argument, so these three entries
// find the object through SimPlatform::Current() and forward the call unchanged.
EFI_STATUS EFIAPI BootFreePoolEntry(void *buffer) {
  return SimPlatform::Current()->BootFreePool(buffer);
}
EFI_STATUS EFIAPI SmmAllocatePoolEntry(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  return SimPlatform::Current()->SmmAllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI SmmFreePoolEntry(void *buffer) {
  return SimPlatform::Current()->SmmFreePool(buffer);
}

}  // namespace

using internal::kPage;
using internal::RoundUp;

// The trap fillers write these same slots, so on a table that gets both, this must run after them
// or the services would turn back into traps.
void SimPlatform::ConnectPoolServices() {
  boot_services_.FreePool = BootFreePoolEntry;
  smst_.SmmAllocatePool = SmmAllocatePoolEntry;
  smst_.SmmFreePool = SmmFreePoolEntry;
}

bool SimPlatform::InSmram(const void *address, size_t size) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  // The end address is never computed, so a huge size cannot wrap around and pass. An address
  // exactly at the arena's end passes only with size 0.
  return a >= arena_base_ && a - arena_base_ <= arena_size_ && size <= arena_size_ - (a - arena_base_);
}

std::vector<PoolBlock> SimPlatform::LivePoolBlocks() const {
  std::vector<PoolBlock> live;
  std::copy_if(pool_blocks_.begin(), pool_blocks_.end(), std::back_inserter(live),
               [](const PoolBlock &b) { return !b.freed; });
  return live;
}

// Records the free without performing it: a live SMM block passed here stays live and still counts
// in live_pool_bytes_. The record's last field tells whether the buffer was such a block.
EFI_STATUS SimPlatform::BootFreePool(void *buffer) {
  size_t call = faults_.Enter(Service::kBootFreePool, std::nullopt, buffer);
  bool known = std::any_of(pool_blocks_.begin(), pool_blocks_.end(),
                           [&](const PoolBlock &b) { return b.address == buffer && !b.freed; });
  frees_.push_back({buffer, FreeService::kBootFreePool, known});
  if (const ServiceFault *fault = faults_.FaultOf(call)) {
    return faults_.Leave(call, fault->status);
  }
  return faults_.Leave(call, EFI_SUCCESS);
}

EFI_STATUS SimPlatform::SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  // Counted before any exit, so calls that fail also advance the number compared with
  // fail_allocation_.
  allocation_calls_++;
  size_t call = faults_.Enter(Service::kSmmAllocatePool);
  if (const ServiceFault *fault = faults_.FaultOf(call)) {
    ServiceFaults::WritePointer(*fault, buffer);
    return faults_.Leave(call, fault->status);
  }
  if (allocation_calls_ == fail_allocation_) {
    *buffer = nullptr;
    return faults_.Leave(call, EFI_OUT_OF_RESOURCES);
  }
  // Each block ends 8-byte aligned just before a page that faults.
  size_t rounded = RoundUp(std::max<size_t>(size, 1), 8);
  // With a 4096-byte page, size 20 gives rounded 24 and pages 4096, so the block starts at base +
  // 4072 and ends at base + 4096. Size 0 still takes 8 bytes.
  size_t pages = RoundUp(rounded, kPage);
  // The first test also rejects sizes so large that the rounding above wrapped to a small number.
  if (size > arena_size_ || pages + kPage > arena_size_ - arena_used_) {
    *buffer = nullptr;
    return faults_.Leave(call, EFI_OUT_OF_RESOURCES);
  }
  auto *base = reinterpret_cast<uint8_t *>(arena_base_ + arena_used_);
  // The extra page is skipped and never made accessible. Nothing here moves arena_used_ back, so
  // freed space is not handed out again.
  arena_used_ += pages + kPage;
  mprotect(base, pages, PROT_READ | PROT_WRITE);
  uint8_t *block = base + pages - rounded;
  // Fresh pool is not zero on a real platform; neither is it here.
  std::memset(block, 0xAF, rounded);
  pool_blocks_.push_back({allocation_calls_, block, size, type});
  live_pool_bytes_ += size;
  peak_pool_bytes_ = std::max(peak_pool_bytes_, live_pool_bytes_);
  *buffer = block;
  // The call was entered before the address was known, so it is filled in now.
  faults_.At(call).address = block;
  return faults_.Leave(call, EFI_SUCCESS);
}

// Only the exact start address of a live block matches. A second free of the same block therefore
// ends like an unknown pointer, recorded as false and answered with EFI_INVALID_PARAMETER unless a
// fault sets another status.
EFI_STATUS SimPlatform::SmmFreePool(void *buffer) {
  size_t call = faults_.Enter(Service::kSmmFreePool, std::nullopt, buffer);
  const ServiceFault *fault = faults_.FaultOf(call);
  for (auto &block : pool_blocks_) {
    if (block.address == buffer && !block.freed) {
      frees_.push_back({buffer, FreeService::kSmmFreePool, true});
      // A refused free leaves the block allocated.
      if (fault != nullptr) return faults_.Leave(call, fault->status);
      block.freed = true;
      live_pool_bytes_ -= block.size;
      return faults_.Leave(call, EFI_SUCCESS);
    }
  }
  frees_.push_back({buffer, FreeService::kSmmFreePool, false});
  return faults_.Leave(call, fault != nullptr ? fault->status : EFI_INVALID_PARAMETER);
}

}  // namespace vok::sim
