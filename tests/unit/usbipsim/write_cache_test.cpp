#include "sim/usbip/write_cache.h"

#include <gtest/gtest.h>

namespace dorv::usbipsim {
namespace {

Bytes blocks(std::initializer_list<uint8_t> fills, uint32_t size = 4) {
  Bytes out;
  for (uint8_t f : fills) out.insert(out.end(), size, f);
  return out;
}

TEST(WriteCache, ReadsSeeTheLatestWriteOverTheDevice) {
  WriteCache cache(4);
  cache.put(10, blocks({1, 2, 3}));
  cache.put(11, blocks({9}));  // written again: replaces the cached block
  Bytes device = blocks({0, 0, 0, 0, 0});  // blocks 9..13 as the device has them
  cache.overlay(9, device);
  EXPECT_EQ(device, blocks({0, 1, 9, 3, 0}));
  EXPECT_EQ(cache.blocks(), 3u);
}

// Runs start at the lowest block, stop at a gap or the size limit, and only what the device
// took is forgotten.
TEST(WriteCache, WritesBackInRunsFromTheLowestBlock) {
  WriteCache cache(4);
  cache.put(20, blocks({5}));
  cache.put(3, blocks({1, 2, 3}));

  auto run = cache.firstRun(8);
  EXPECT_EQ(run.lba, 3u);
  EXPECT_EQ(run.data, blocks({1, 2}));
  cache.written(run);
  run = cache.firstRun(1 << 20);
  EXPECT_EQ(run.lba, 5u);
  EXPECT_EQ(run.data, blocks({3}));
  cache.written(run);
  run = cache.firstRun(1 << 20);
  EXPECT_EQ(run.lba, 20u);
  EXPECT_EQ(run.data, blocks({5}));
  cache.written(run);
  EXPECT_TRUE(cache.firstRun(1 << 20).data.empty());
  EXPECT_EQ(cache.blocks(), 0u);
}

}  // namespace
}  // namespace dorv::usbipsim
