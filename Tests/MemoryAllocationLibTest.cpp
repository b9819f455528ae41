// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The SMM MemoryAllocationLib's members that the driver never calls but the
// kit's libraries name (AllocateZeroPool, ReallocatePool), called directly in
// the host-linked driver after a load has recorded the SMRAM ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Library/MemoryAllocationLib.h>
}

namespace vok::test {
namespace {

class MemoryAllocationLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    driver_ = sim::MakeDriverForm("host", &error);
    ASSERT_NE(driver_, nullptr) << error;
    platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    sim::CallResult result = platform_.Load(*driver_);
    ASSERT_TRUE(result.returned) << result.stop;
    ASSERT_EQ(result.status, EFI_SUCCESS);
  }

  const sim::PoolBlock *BlockAt(const void *address) const {
    for (const sim::PoolBlock &block : platform_.PoolBlocks()) {
      if (block.address == address) return &block;
    }
    return nullptr;
  }

  sim::SimPlatform platform_;
  std::unique_ptr<sim::DriverForm> driver_;
};

TEST_F(MemoryAllocationLibTest, AllocateZeroPoolGivesClearedSmmPool) {
  auto *bytes = static_cast<uint8_t *>(AllocateZeroPool(40));
  ASSERT_NE(bytes, nullptr);
  const sim::PoolBlock *block = BlockAt(bytes);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 40u);
  EXPECT_EQ(block->type, EfiRuntimeServicesData);
  for (int i = 0; i < 40; i++) EXPECT_EQ(bytes[i], 0) << i;
  FreePool(bytes);

  platform_.FailAllocation(platform_.PoolBlocks().size() + 1);
  EXPECT_EQ(AllocateZeroPool(40), nullptr);
}

TEST_F(MemoryAllocationLibTest, ReallocatePoolCopiesTheSmallerSizeAndFreesTheOldBuffer) {
  const struct {
    const char *what;
    UINTN old_size, new_size, copied;
  } cases[] = {{"growing", 16, 40, 16}, {"shrinking", 40, 8, 8}, {"the same size", 24, 24, 24}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto *old_buffer = static_cast<uint8_t *>(AllocatePool(c.old_size));
    ASSERT_NE(old_buffer, nullptr);
    for (UINTN i = 0; i < c.old_size; i++) old_buffer[i] = static_cast<uint8_t>(0xA0 + i);
    size_t frees = platform_.Frees().size();
    auto *new_buffer = static_cast<uint8_t *>(ReallocatePool(c.old_size, c.new_size, old_buffer));
    ASSERT_NE(new_buffer, nullptr);
    ASSERT_NE(BlockAt(new_buffer), nullptr);
    EXPECT_EQ(BlockAt(new_buffer)->size, c.new_size);
    for (UINTN i = 0; i < c.copied; i++) EXPECT_EQ(new_buffer[i], 0xA0 + i) << i;
    ASSERT_EQ(platform_.Frees().size(), frees + 1);
    EXPECT_EQ(platform_.Frees().back().address, old_buffer);
    EXPECT_EQ(platform_.Frees().back().service, sim::FreeService::kSmmFreePool);
    FreePool(new_buffer);
  }

  // No old buffer: a new one, nothing freed.
  size_t frees = platform_.Frees().size();
  void *fresh = ReallocatePool(0, 16, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(platform_.Frees().size(), frees);
  // A refused allocation keeps the old buffer.
  platform_.FailAllocation(platform_.PoolBlocks().size() + 1);
  EXPECT_EQ(ReallocatePool(16, 32, fresh), nullptr);
  EXPECT_EQ(platform_.Frees().size(), frees);
  FreePool(fresh);
}

}  // namespace
}  // namespace vok::test
