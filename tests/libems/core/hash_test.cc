/*
 * Tests the key hash and the four tables: byte keys, string keys, unsigned keys and 64-bit keys.
 * Each table has a power-of-two slot count and chains entries with the newest at the head of its
 * slot. A table doubles when an insert would leave more entries than slots. Doubling moves each
 * old chain head-first into the new slots, which reverses its order. Iterators walk slot by slot
 * and along each chain, and RemoveCurrent drops the current entry while the walk goes on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/hash.h"
#include "containers/int_hash.h"

namespace {

using namespace ems;

// The key is read in byte pairs, first byte high, and each pair is folded in as h*39 + pair; an
// odd last byte is folded in alone. For {1, 2, 3} that gives 0x0102, then 0x0102*39 + 3.
TEST(KeyHash, KnownValues) {
  const unsigned char one[] = {0x7A};
  EXPECT_EQ(_emsHash_KeyHash(one, 1), 0x7Au);
  const unsigned char two[] = {0x41, 0x42};
  EXPECT_EQ(_emsHash_KeyHash(two, 2), 0x4142u);
  // The string "AB" is hashed over three bytes, its NUL included: 0x4142 * 39 + 0.
  EXPECT_EQ(_emsHash_KeyHash("AB", 3), 0x4142u * 39u);
  const unsigned char three[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(_emsHash_KeyHash(three, 3), 0x0102u * 39u + 3u);
  // 0 is reserved for "not computed".
  const unsigned char zeros[] = {0, 0};
  // A hash that comes out 0 is reported as 0xFFFFFFFF, as is a null or empty key.
  EXPECT_EQ(_emsHash_KeyHash(zeros, 2), 0xFFFFFFFFu);
  EXPECT_EQ(_emsHash_KeyHash(nullptr, 4), 0xFFFFFFFFu);
  EXPECT_EQ(_emsHash_KeyHash("x", 0), 0xFFFFFFFFu);
}

TEST(KeyHash, WrapsAt32Bits) {
  std::vector<unsigned char> key(64, 0xFF);
  uint32_t h = 0;
  // Recomputes the hash in unsigned 32-bit arithmetic, which wraps like the table's. Each of the
  // 32 pairs of 0xFF bytes adds 0xFFFF.
  for (size_t i = 0; i < key.size(); i += 2) h = h * 39u + 0xFFFFu;
  EXPECT_EQ(_emsHash_KeyHash(key.data(), static_cast<uint32_t>(key.size())), h == 0 ? 0xFFFFFFFFu : h);
}

TEST(Hash, SlotCountsRoundUp) {
  struct Case {
    uint32_t asked;
    uint32_t slots;
  };
  // Requested sizes round up to the next power of two for all three table types, for example 5 to
  // 8 and 1000 to 1024.
  for (Case c : {Case{1, 1}, Case{5, 8}, Case{8, 8}, Case{9, 16}, Case{1000, 1024}}) {
    _emsHash* h = _emsHash_Create(c.asked);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->slot_count(), c.slots) << c.asked;
    _emsHash_Destroy(h);
    _emsUIntHash* u = _emsUIntHash_Create(c.asked);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->slot_count(), c.slots) << c.asked;
    EXPECT_EQ(_emsUIntHash_Destroy(u), nullptr);
    _emsLongHash* l = _emsLongHash_Create(c.asked);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(l->slot_count()), c.slots) << c.asked;
    _emsLongHash_Destroy(l);
  }
  // A size of 0 gives no table, and so do -1 and 0x3FFFFFFF for the 64-bit table.
  EXPECT_EQ(_emsHash_Create(0), nullptr);
  EXPECT_EQ(_emsStrHash_Create(0), nullptr);
  EXPECT_EQ(_emsUIntHash_Create(0), nullptr);
  EXPECT_EQ(_emsLongHash_Create(0), nullptr);
  EXPECT_EQ(_emsLongHash_Create(-1), nullptr);
  EXPECT_EQ(_emsLongHash_Create(0x3FFFFFFF), nullptr);
}

TEST(StrHash, KeysIncludeTheirNul) {
  _emsStrHash* h = _emsStrHash_Create(4);
  int item = 1;
  ASSERT_EQ(_emsStrHash_Set(h, "abc", true, &item), EMS_OK);
  _emsHashIterator it;
  _emsHash_IteratorInit(h, &it);
  const void* key = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(_emsHash_NextEx(&it, &key, &len, nullptr), 1);
  // The stored length is 4: three characters plus the NUL.
  EXPECT_EQ(len, 4u);
  // The same bytes without the NUL are another key.
  EXPECT_EQ(_emsHash_Get(h, "abc", 3, 0), nullptr);
  EXPECT_EQ(_emsHash_Get(h, "abc", 4, 0), &item);
  EXPECT_EQ(_emsStrHash_ContainsKey(h, "abc"), 1);
  EXPECT_EQ(_emsStrHash_ContainsKey(h, "ab"), 0);
  _emsStrHash_Destroy(h);
}

TEST(StrHash, SetReplacesAndRemoveReports) {
  _emsStrHash* h = _emsStrHash_Create(2);
  int a = 1, b = 2;
  void* existing = &b;
  // Existing starts non-null to show that SetEx writes null when the key was absent.
  ASSERT_EQ(_emsStrHash_SetEx(h, "k", true, &a, &existing), EMS_OK);
  EXPECT_EQ(existing, nullptr);
  // Replacing a key hands back the old value and keeps the size at 1.
  ASSERT_EQ(_emsStrHash_SetEx(h, "k", true, &b, &existing), EMS_OK);
  EXPECT_EQ(existing, &a);
  EXPECT_EQ(_emsStrHash_Get(h, "k"), &b);
  EXPECT_EQ(h->size(), 1u);
  EXPECT_EQ(_emsStrHash_RemoveEx(h, "k", &existing), EMS_OK);
  EXPECT_EQ(existing, &b);
  // Removing an absent key gives EMS_NOT_FOUND. A null table gives EMS_INVALID_ARG, and Get on a
  // null table returns null.
  EXPECT_EQ(_emsStrHash_Remove(h, "k"), EMS_NOT_FOUND);
  EXPECT_EQ(_emsStrHash_Remove(nullptr, "k"), EMS_INVALID_ARG);
  EXPECT_EQ(_emsStrHash_Get(nullptr, "k"), nullptr);
  _emsStrHash_Destroy(h);
}

TEST(StrHash, CopiedKeysOutliveTheCallersBuffer) {
  _emsStrHash* h = _emsStrHash_Create(2);
  int item = 7;
  {
    std::string name = "temporary-name";
    ASSERT_EQ(_emsStrHash_Set(h, name.c_str(), true, &item), EMS_OK);
    // The caller's buffer is overwritten and then destroyed, yet the stored key still matches the
    // original text.
    name.assign(name.size(), 'x');
  }
  EXPECT_EQ(_emsStrHash_Get(h, "temporary-name"), &item);
  _emsStrHash_Destroy(h);
}

// Collects names in iteration order: slot by slot, each chain from head to tail.
std::vector<std::string> StrOrder(_emsStrHash* h) {
  std::vector<std::string> out;
  _emsStrHashIterator it;
  _emsStrHash_IteratorInit(h, &it);
  const char* name = nullptr;
  while (_emsStrHash_Next(&it, &name, nullptr)) out.emplace_back(name);
  return out;
}

TEST(StrHash, IterationOrderIsSlotThenChainAndGrowthReversesChains) {
  // "a", "b", "c" hash to 0x6100, 0x6200, 0x6300: all in slot 0 of a small table.
  _emsStrHash* h = _emsStrHash_Create(2);
  int v = 0;
  ASSERT_EQ(_emsStrHash_Set(h, "a", true, &v), EMS_OK);
  ASSERT_EQ(_emsStrHash_Set(h, "b", true, &v), EMS_OK);
  EXPECT_EQ(StrOrder(h), (std::vector<std::string>{"b", "a"}));  // newest at the head
  // The third entry doubles the table first; moving b then a to the head of the new chain
  // reverses them, and c goes in front.
  ASSERT_EQ(_emsStrHash_Set(h, "c", true, &v), EMS_OK);
  // 0x6100, 0x6200 and 0x6300 all have their low two bits clear, so even with 4 slots the three
  // keys still share slot 0.
  EXPECT_EQ(h->slot_count(), 4u);
  EXPECT_EQ(StrOrder(h), (std::vector<std::string>{"c", "a", "b"}));
  _emsStrHash_Destroy(h);
}

TEST(StrHash, ManyKeysSurviveGrowth) {
  _emsStrHash* h = _emsStrHash_Create(1);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("field-" + std::to_string(i));
  for (auto& n : names) ASSERT_EQ(_emsStrHash_Set(h, n.c_str(), true, &n), EMS_OK);
  EXPECT_EQ(h->size(), 1000u);
  // Starting from one slot, 1000 inserts double the table ten times, to 1024 slots.
  EXPECT_EQ(h->slot_count(), 1024u);
  for (auto& n : names) EXPECT_EQ(_emsStrHash_Get(h, n.c_str()), &n);
  EXPECT_EQ(StrOrder(h).size(), 1000u);
  _emsStrHash_Destroy(h);
}

TEST(StrHash, RemoveCurrentKeepsThePlace) {
  _emsStrHash* h = _emsStrHash_Create(8);
  int v = 0;
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(_emsStrHash_Set(h, n, true, &v), EMS_OK);
  std::vector<std::string> before = StrOrder(h);
  std::vector<std::string> seen, kept;
  _emsStrHashIterator it;
  _emsStrHash_IteratorInit(h, &it);
  const char* name = nullptr;
  bool drop = true;
  while (_emsStrHash_Next(&it, &name, nullptr)) {
    seen.emplace_back(name);
    if (drop) {
      // After removing the current entry, the iterator can still step on to the next one, so no
      // entry is skipped or repeated.
      _emsStrHash_RemoveCurrent(&it);
    } else {
      kept.emplace_back(name);
    }
    drop = !drop;
  }
  EXPECT_EQ(seen, before);  // every entry visited once, in order
  // Every other entry was removed, and the three that were kept stay in their former order.
  EXPECT_EQ(StrOrder(h), kept);
  EXPECT_EQ(h->size(), 3u);
  _emsStrHash_Destroy(h);
}

std::vector<uint32_t> UIntOrder(_emsUIntHash* h) {
  std::vector<uint32_t> out;
  _emsUIntHashIterator it;
  _emsUIntHash_IteratorInit(h, &it);
  uint32_t key = 0;
  while (_emsUIntHash_Next(&it, &key, nullptr)) out.push_back(key);
  return out;
}

TEST(UIntHash, SetRefusesPresentKeyAndRemoveReportsAbsentAsInvalid) {
  _emsUIntHash* h = _emsUIntHash_Create(2);
  int a = 1, b = 2;
  ASSERT_EQ(_emsUIntHash_Set(h, 7, &a), EMS_OK);
  // This table refuses to replace a key that is already present.
  EXPECT_EQ(_emsUIntHash_Set(h, 7, &b), EMS_NOT_PERMITTED);
  void* value = nullptr;
  ASSERT_EQ(_emsUIntHash_Get(h, 7, &value), EMS_OK);
  EXPECT_EQ(value, &a);
  EXPECT_EQ(_emsUIntHash_Get(h, 8, &value), EMS_NOT_FOUND);
  EXPECT_EQ(_emsUIntHash_Get(nullptr, 8, &value), EMS_INVALID_ARG);
  // Removing an absent key here reports EMS_INVALID_ARG rather than EMS_NOT_FOUND.
  EXPECT_EQ(_emsUIntHash_Remove(h, 8, &value), EMS_INVALID_ARG);
  ASSERT_EQ(_emsUIntHash_Remove(h, 7, &value), EMS_OK);
  EXPECT_EQ(value, &a);
  EXPECT_EQ(h->size(), 0u);
  _emsUIntHash_Destroy(h);
}

// The slot is the key masked by slots - 1. With 2 slots, 1 and 5 share slot 1, with 5 at the head.
// Doubling to 4 moves 5 and then 1 to the head of slot 1, giving 1, 5. Key 3 then goes into slot
// 3, so the walk reads 1, 5, 3.
TEST(UIntHash, SlotIsKeyMaskAndGrowthReversesChains) {
  _emsUIntHash* h = _emsUIntHash_Create(2);
  int v = 0;
  ASSERT_EQ(_emsUIntHash_Set(h, 1, &v), EMS_OK);
  ASSERT_EQ(_emsUIntHash_Set(h, 5, &v), EMS_OK);
  EXPECT_EQ(UIntOrder(h), (std::vector<uint32_t>{5, 1}));
  ASSERT_EQ(_emsUIntHash_Set(h, 3, &v), EMS_OK);  // doubles to 4 slots first
  EXPECT_EQ(h->slot_count(), 4u);
  EXPECT_EQ(UIntOrder(h), (std::vector<uint32_t>{1, 5, 3}));
  _emsUIntHash_Destroy(h);
}

TEST(LongHash, SetReplacesRemoveAndEmpty) {
  _emsLongHash* h = _emsLongHash_Create(2);
  int a = 1, b = 2;
  void* old = &b;
  // Negative keys work. SetEx writes the value it replaced, or null when the key was new.
  ASSERT_EQ(_emsLongHash_SetEx(h, -5, &a, &old), EMS_OK);
  EXPECT_EQ(old, nullptr);
  ASSERT_EQ(_emsLongHash_SetEx(h, -5, &b, &old), EMS_OK);
  EXPECT_EQ(old, &a);
  void* value = nullptr;
  ASSERT_EQ(_emsLongHash_Get(h, -5, &value), EMS_OK);
  EXPECT_EQ(value, &b);
  EXPECT_EQ(_emsLongHash_RemoveEx(h, 99, &value), EMS_NOT_FOUND);
  // The 100 large keys join the one present key: 101 entries need 128 slots.
  for (int64_t k = 1LL << 40; k < (1LL << 40) + 100; ++k) ASSERT_EQ(_emsLongHash_SetEx(h, k, &a, nullptr), EMS_OK);
  EXPECT_EQ(h->size(), 101);
  EXPECT_EQ(h->slot_count(), 128);
  // Empty removes every entry but keeps the table usable. A new walk finds nothing, and Next
  // accepts null out pointers.
  _emsLongHash_Empty(h);
  EXPECT_EQ(h->size(), 0);
  EXPECT_EQ(_emsLongHash_Get(h, -5, &value), EMS_NOT_FOUND);
  _emsLongHashIterator it;
  _emsLongHash_IteratorInit(h, &it);
  EXPECT_EQ(_emsLongHash_Next(&it, nullptr, nullptr), 0);
  _emsLongHash_Destroy(h);
}

TEST(LongHash, StopsDoublingAtItsCap) {
  _emsLongHash* h = _emsLongHash_Create(kLongHashMaxSlots);
  static int v = 0;
  // One entry more than the cap does not double the table. The extra entry shares a chain and is
  // still found.
  for (int64_t k = 0; k <= kLongHashMaxSlots; ++k) ASSERT_EQ(_emsLongHash_SetEx(h, k, &v, nullptr), EMS_OK);
  EXPECT_EQ(h->slot_count(), kLongHashMaxSlots);
  EXPECT_EQ(h->size(), kLongHashMaxSlots + 1);
  void* value = nullptr;
  EXPECT_EQ(_emsLongHash_Get(h, 0, &value), EMS_OK);
  EXPECT_EQ(_emsLongHash_Get(h, kLongHashMaxSlots, &value), EMS_OK);
  _emsLongHash_Destroy(h);
}

TEST(LongHash, RemoveCurrentDuringIteration) {
  _emsLongHash* h = _emsLongHash_Create(4);
  int v = 0;
  for (int64_t k : {0, 4, 8, 1, 2}) ASSERT_EQ(_emsLongHash_SetEx(h, k, &v, nullptr), EMS_OK);
  _emsLongHashIterator it;
  _emsLongHash_IteratorInit(h, &it);
  int64_t key = 0;
  std::vector<int64_t> seen;
  // Every key is visited even as the multiples of 4 are removed during the walk, which leaves 1
  // and 2.
  while (_emsLongHash_Next(&it, &key, nullptr)) {
    seen.push_back(key);
    if (key % 4 == 0) _emsLongHash_RemoveCurrent(&it);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(h->size(), 2);
  _emsLongHash_Destroy(h);
}

}  // namespace
