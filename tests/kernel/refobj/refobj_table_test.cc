// The reference-object table from a fresh process: the first ids, growth up to 20480 live
// objects and the refusal of the next, reuse of the lowest free slot under a new id, and
// the generation running from 1 to 0xFFFF and back to 1, never 0. One test: every step
// depends on how many objects the process has created so far.
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "vumo.h"

namespace {

constexpr int kLimit = 20480;
constexpr uint32_t kGenerations = 0xFFFF;

uint32_t generation(vumo_ref_t id) { return static_cast<uint32_t>(id) >> 16; }
uint32_t slot(vumo_ref_t id) { return static_cast<uint32_t>(id) & 0xFFFF; }

void __cdecl nothing(void*, uintptr_t, uintptr_t*) {}

TEST(RefTable, FillsUpReusesSlotsAndWrapsTheGeneration) {
  uint32_t created = 0;
  std::vector<vumo_ref_t> ids;
  for (int i = 0; i < kLimit; ++i) {
    vumo_ref_t id = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
    ASSERT_NE(-1, id) << "object " << i;
    ++created;
    ASSERT_EQ(static_cast<uint32_t>(i), slot(id));  // the lowest free slot, growing by 64
    ASSERT_EQ(created, generation(id));
    ids.push_back(id);
  }
  EXPECT_EQ(0x10000, ids[0]);
  errno = 0;
  EXPECT_EQ(-1, vumo_ref_create(nullptr, nullptr, 0, 0, 0));
  EXPECT_EQ(EOVERFLOW, errno);

  // A freed slot is the lowest free one; its new id differs and the old one stays dead.
  for (int victim : {12345, 3}) {
    vumo_ref_t old = ids[victim];
    ASSERT_EQ(0, vumo_ref_destroy(old, 1));
    vumo_ref_t again = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
    ++created;
    ASSERT_NE(-1, again);
    EXPECT_EQ(slot(old), slot(again));
    EXPECT_NE(old, again);
    errno = 0;
    EXPECT_EQ(-1, vumo_ref_hold(old, nothing, 0));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, vumo_ref_hold(again, nothing, 0));
    ids[victim] = again;
  }
  for (vumo_ref_t id : ids) ASSERT_EQ(0, vumo_ref_destroy(id, 1));

  // Creation number 0xFFFF gets the last generation, a valid id that is a negative number.
  while (created < kGenerations - 1) {
    vumo_ref_t id = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
    ++created;
    ASSERT_NE(-1, id);
    ASSERT_EQ(0, vumo_ref_destroy(id, 1));
  }
  vumo_ref_t last = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
  EXPECT_EQ(static_cast<vumo_ref_t>(0xFFFF0000u), last);
  EXPECT_LT(last, 0);
  EXPECT_EQ(0, vumo_ref_hold(last, nothing, 0));
  vumo_ref_t wrapped = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
  EXPECT_EQ(0x10001, wrapped);  // generation 1 again, in the next free slot
  EXPECT_EQ(0, vumo_ref_hold(wrapped, nothing, 0));
  EXPECT_EQ(0, vumo_ref_destroy(last, 1));
  EXPECT_EQ(0, vumo_ref_destroy(wrapped, 1));
}

}  // namespace
