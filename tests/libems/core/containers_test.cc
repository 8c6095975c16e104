/*
 * Checks the library's general containers, each test making its own container and destroying it at
 * its end: the pointer array `_emsDpa`, the chunk pool `_emsPool` with its heap fallback and typed
 * `PoolNew`/`PoolDelete`, the growable `_emsSafeString`, the `_emsMem` allocation wrappers, the
 * typed property table, and the binary-key and string-key hashes. The pool tests pin down how many
 * blocks exist after chunks are handed out and returned. The `created_chunks` counter and
 * `Record::alive` are file-level state, and each is reset or balanced by the test that uses it.
 * The pooled-record test opens the library with `_ems_Allocate` before asking for pooled memory.
 * The last group runs one pool from four threads and checks both hashes against a `std::map`
 * model.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "containers/dpa.h"
#include "containers/hash.h"
#include "containers/mem.h"
#include "containers/pool.h"
#include "containers/property_hash.h"
#include "containers/safe_string.h"
#include "core/library.h"

namespace {

using namespace ems;

// Copies the first count() item pointers, leaving out the spare capacity, so that arrays compare
// by content and order.
std::vector<void*> Items(const _emsDpa* d) { return std::vector<void*>(d->items(), d->items() + d->count()); }

TEST(Dpa, GrowsByDoublingAndKeepsOrder) {
  int x, y, z, w;
  _emsDpa* d = _emsDpa_Create(0);
  ASSERT_NE(d, nullptr);
  // Asking for 0 slots still gives 1, and three adds double it twice: 1 → 2 → 4.
  EXPECT_EQ(d->capacity(), 1);
  for (void* p : {static_cast<void*>(&x), static_cast<void*>(&y), static_cast<void*>(&z)}) {
    ASSERT_EQ(_emsDpa_Add(d, p), EMS_OK);
  }
  EXPECT_EQ(d->capacity(), 4);
  EXPECT_EQ(Items(d), (std::vector<void*>{&x, &y, &z}));
  EXPECT_EQ(_emsDpa_Add(d, nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsDpa_Add(nullptr, &w), EMS_INVALID_ARG);
  EXPECT_EQ(_emsDpa_Find(d, &y), 1);
  // A missing item yields the bitwise complement of the current count, here ~3 with three items.
  EXPECT_EQ(_emsDpa_Find(d, &w), ~3);
  _emsDpa_Destroy(d);
}

TEST(Dpa, RemoveMovesTheLastItemIntoTheGap) {
  int x, y, z, w;
  _emsDpa* d = _emsDpa_Create(3);
  for (void* p : {static_cast<void*>(&x), static_cast<void*>(&y), static_cast<void*>(&z)}) _emsDpa_Add(d, p);
  // Removing index 0 moves the last item z into slot 0 and returns the index that was freed.
  EXPECT_EQ(_emsDpa_Remove(d, &x), 0);
  EXPECT_EQ(Items(d), (std::vector<void*>{&z, &y}));
  EXPECT_EQ(_emsDpa_Remove(d, &w), ~2);
  _emsDpa_Destroy(d);

  d = _emsDpa_Create(3);
  for (void* p : {static_cast<void*>(&x), static_cast<void*>(&y), static_cast<void*>(&z)}) _emsDpa_Add(d, p);
  // When the last item is removed nothing has to move, and the returned index is 2.
  EXPECT_EQ(_emsDpa_Remove(d, &z), 2);
  EXPECT_EQ(Items(d), (std::vector<void*>{&x, &y}));
  EXPECT_EQ(d->items()[2], nullptr);  // the freed slot is cleared
  _emsDpa_Destroy(d);
}

TEST(Dpa, RemoveIndexOrderedKeepsOrder) {
  int a, b, c, e;
  _emsDpa* d = _emsDpa_Create(4);
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&c), static_cast<void*>(&e)}) {
    _emsDpa_Add(d, p);
  }
  EXPECT_EQ(_emsDpa_RemoveIndexOrdered(d, 1), EMS_OK);
  EXPECT_EQ(Items(d), (std::vector<void*>{&a, &c, &e}));
  // With three items left, index 3 equals the count and is refused, as is -1.
  EXPECT_EQ(_emsDpa_RemoveIndexOrdered(d, 3), EMS_INVALID_ARG);
  EXPECT_EQ(_emsDpa_RemoveIndexOrdered(d, -1), EMS_INVALID_ARG);
  EXPECT_EQ(_emsDpa_RemoveIndexOrdered(nullptr, 0), EMS_INVALID_ARG);
  _emsDpa_Destroy(d);
}

TEST(Dpa, AddDpaCopyAndGrowLimits) {
  int a, b, c;
  _emsDpa* d = _emsDpa_Create(1);
  _emsDpa_Add(d, &a);
  _emsDpa* other = _emsDpa_Create(2);
  _emsDpa_Add(other, &b);
  _emsDpa_Add(other, &c);
  ASSERT_EQ(_emsDpa_AddDpa(d, other), EMS_OK);
  EXPECT_EQ(Items(d), (std::vector<void*>{&a, &b, &c}));
  // Appending two items to one grows the array to exactly 3 slots, not to the next doubling, and
  // the copy keeps that capacity.
  EXPECT_EQ(d->capacity(), 3);
  EXPECT_EQ(_emsDpa_AddDpa(d, nullptr), EMS_INVALID_ARG);
  _emsDpa* copy = _emsDpa_Copy(d);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->capacity(), 3);
  EXPECT_EQ(Items(copy), Items(d));
  EXPECT_EQ(_emsDpa_Grow(d, 0), EMS_INVALID_ARG);
  // A zero increase and one of INT32_MAX are both refused; asking for 5 more leaves 8 slots, and
  // the items survive the growth.
  EXPECT_EQ(_emsDpa_Grow(d, INT32_MAX), EMS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(_emsDpa_Grow(d, 5), EMS_OK);
  EXPECT_EQ(d->capacity(), 8);
  EXPECT_EQ(Items(d), (std::vector<void*>{&a, &b, &c}));
  _emsDpa_Destroy(copy);
  _emsDpa_Destroy(other);
  _emsDpa_Destroy(d);
}

// Counts how often the pool's create callback ran; only the test that installs CountCreate reads
// it, and that test resets it first.
int created_chunks = 0;
void CountCreate(void*) { ++created_chunks; }

TEST(Pool, BoundedPoolRefusesPastItsBlockAndReusesReturnedChunks) {
  // This pool serves 512 chunks from a single block; each chunk is 16-byte aligned and all 40 of
  // its bytes can be written.
  _emsPool* pool = _emsPool_Create(512, 1, 40, 32, nullptr, nullptr, true, false);
  ASSERT_NE(pool, nullptr);
  std::vector<void*> chunks;
  for (int i = 0; i < 512; ++i) {
    void* c = _emsPool_Get(pool);
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 16, 0u);
    EXPECT_TRUE(_emsPool::IsPooled(c));
    std::memset(c, 0xAB, 40);  // the whole chunk is usable
    chunks.push_back(c);
  }
  // The pool stays at one block instead of adding a second, and reports the failed request with
  // nullptr.
  EXPECT_EQ(_emsPool_Get(pool), nullptr);  // the 513th
  EXPECT_EQ(pool->block_count(), 1u);
  // The owner falls back to the heap; that record is freed on release.
  void* heap = _emsPool::AllocateUnpooled(40);
  ASSERT_NE(heap, nullptr);
  EXPECT_FALSE(_emsPool::IsPooled(heap));
  _emsPool_Return(pool, heap);
  // A chunk returned later goes back to the block and is handed out again.
  void* back = chunks.back();
  chunks.pop_back();
  _emsPool_Return(pool, back);
  // The chunk returned just now is the next one handed out.
  EXPECT_EQ(_emsPool_Get(pool), back);
  chunks.push_back(back);
  for (void* c : chunks) _emsPool_Return(pool, c);
  EXPECT_EQ(pool->block_count(), 1u);  // the last block is kept
  _emsPool_Destroy(pool);
}

TEST(Pool, FreeBlocksAreReleasedOnlyWhileTwoOthersRemain) {
  created_chunks = 0;
  // Two chunks per block, so six gets need three blocks; the create callback runs once per chunk,
  // six times.
  _emsPool* pool = _emsPool_Create(2, 0, 24, 16, CountCreate, nullptr, true, false);
  std::vector<void*> c;
  for (int i = 0; i < 6; ++i) c.push_back(_emsPool_Get(pool));
  EXPECT_EQ(pool->block_count(), 3u);
  EXPECT_EQ(created_chunks, 6);
  for (void* p : c) _emsPool_Return(pool, p);
  // The first two blocks to empty had fewer than two others on the list; the third is released.
  EXPECT_EQ(pool->block_count(), 2u);
  void* again = _emsPool_Get(pool);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(created_chunks, 6);  // served from a kept block
  _emsPool_Return(pool, again);
  _emsPool_Destroy(pool);
}

TEST(Pool, LargeBlocksWork) {
  // 512 chunks of 8 KiB pass the size where blocks come from an anonymous mapping.
  _emsPool* pool = _emsPool_Create(512, 1, 8192, 0, nullptr, nullptr, true, false);
  std::vector<void*> c;
  for (int i = 0; i < 512; ++i) {
    c.push_back(_emsPool_Get(pool));
    ASSERT_NE(c.back(), nullptr);
    // Each chunk is filled with its own byte pattern across all 8192 bytes, so the whole of every
    // chunk must be writable.
    std::memset(c.back(), i & 0xFF, 8192);
  }
  for (void* p : c) _emsPool_Return(pool, p);
  _emsPool_Destroy(pool);
}

// Counts live instances so the test can see that PoolNew runs the constructor with its argument
// and PoolDelete runs the destructor.
struct Record {
  explicit Record(int v) : value(v) { ++alive; }
  ~Record() { --alive; }
  int value;
  static int alive;
};
int Record::alive = 0;

TEST(Pool, RecordsArePooledOnceTheLibraryIsOpen) {
  ASSERT_EQ(_ems_Allocate(), EMS_OK);
  Record* r = PoolNew<Record>(PoolKind::kStreams, 42);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value, 42);
  EXPECT_EQ(Record::alive, 1);
  // Whether the record came from a pool depends on the noPools setting, which the test reads
  // rather than assumes.
  EXPECT_EQ(_emsPool::IsPooled(r), !Settings().noPools.load());
  PoolDelete(r);
  EXPECT_EQ(Record::alive, 0);
}

TEST(SafeString, GrowsInSteps) {
  _emsSafeString* s = nullptr;
  // A null out pointer and a zero initial size are both refused.
  EXPECT_EQ(_emsSafeString_create(nullptr, 4), EMS_INVALID_ARG);
  EXPECT_EQ(_emsSafeString_create(&s, 0), EMS_INVALID_ARG);
  ASSERT_EQ(_emsSafeString_create(&s, 4), EMS_OK);
  EXPECT_EQ(s->length, 0);
  EXPECT_STREQ(s->str, "");
  ASSERT_EQ(_emsSafeString_append(s, "abc"), EMS_OK);
  EXPECT_EQ(s->size, 4);
  ASSERT_EQ(_emsSafeString_append(s, "d"), EMS_OK);  // 3 + 1 = 4 no longer fits with its NUL
  // "abcd" plus its NUL needs 5 bytes, so the size grows from 4 to 260, a step of 256.
  EXPECT_EQ(s->size, 260);
  // Appending null succeeds and adds nothing, as the later length 4 + 600 = 604 shows.
  EXPECT_EQ(_emsSafeString_append(s, nullptr), EMS_OK);
  EXPECT_EQ(_emsSafeString_append(nullptr, "x"), EMS_INVALID_ARG);
  std::string big(600, 'y');
  ASSERT_EQ(_emsSafeString_append(s, big.c_str()), EMS_OK);
  EXPECT_EQ(s->length, 604);
  // 604 characters plus NUL need 605 bytes; the size grows from 260 to 772, a step of 512, so both
  // growths add a multiple of 256.
  EXPECT_EQ(s->size, 772);
  char* copy = nullptr;
  // The copy is a separate allocation and is freed with _emsMem_Free.
  ASSERT_EQ(_emsSafeString_getStringCopy(s, &copy), EMS_OK);
  EXPECT_EQ(std::string(copy), "abcd" + big);
  _emsMem_Free(copy);
  _emsSafeString_destroy(s);
}

// Zero-byte malloc, realloc and calloc each return a non-null pointer here, and freeing null is
// accepted.
TEST(Mem, ZeroSizesStillAllocate) {
  void* p = _emsMem_Malloc(0);
  EXPECT_NE(p, nullptr);
  p = _emsMem_Realloc(p, 0);
  EXPECT_NE(p, nullptr);
  _emsMem_Free(p);
  void* q = _emsMem_Calloc(0, 0);
  EXPECT_NE(q, nullptr);
  _emsMem_Free(q);
  char* s = _emsMem_Strdup("text");
  EXPECT_STREQ(s, "text");
  _emsMem_Free(s);
  _emsMem_Free(nullptr);
}

TEST(PropertyHash, ToStringFollowsIterationOrder) {
  _emsPropertyHash* t = nullptr;
  ASSERT_EQ(_emsPropertyHash_create(&t), EMS_OK);
  // "n" and "s" both hash into slot 0 of the 2-slot table; the newer comes first.
  ASSERT_EQ(_emsProperty_setLong(t, "n", 5), EMS_OK);
  ASSERT_EQ(_emsProperty_setString(t, "s", nullptr), EMS_OK);
  char* text = nullptr;
  ASSERT_EQ(_emsPropertyHash_toString(t, &text), EMS_OK);
  // Records are written as name=value joined by commas, and a null string value is written as
  // NULL.
  EXPECT_STREQ(text, "s=NULL,n=5");
  _emsMem_Free(text);
  _emsPropertyHash_destroy(t);
}

TEST(PropertyHash, ValueForms) {
  _emsPropertyHash* t = nullptr;
  ASSERT_EQ(_emsPropertyHash_create(&t), EMS_OK);
  int target = 0;
  ASSERT_EQ(_emsProperty_setBool(t, "b", true), EMS_OK);
  char* text = nullptr;
  ASSERT_EQ(_emsPropertyHash_toString(t, &text), EMS_OK);
  EXPECT_STREQ(text, "b=TRUE");
  _emsMem_Free(text);
  ASSERT_EQ(_emsProperty_setBool(t, "b", false), EMS_OK);
  ASSERT_EQ(_emsPropertyHash_toString(t, &text), EMS_OK);
  EXPECT_STREQ(text, "b=FALSE");
  _emsMem_Free(text);
  _emsPropertyHash_destroy(t);

  ASSERT_EQ(_emsPropertyHash_create(&t), EMS_OK);
  ASSERT_EQ(_emsProperty_setDouble(t, "d", 1.5), EMS_OK);
  ASSERT_EQ(_emsPropertyHash_toString(t, &text), EMS_OK);
  // A double is written with six decimal places, and the two boolean states are written as TRUE
  // and FALSE.
  EXPECT_STREQ(text, "d=1.500000");
  _emsMem_Free(text);
  _emsPropertyHash_destroy(t);

  ASSERT_EQ(_emsPropertyHash_create(&t), EMS_OK);
  ASSERT_EQ(_emsProperty_setPointer(t, "p", &target), EMS_OK);
  ASSERT_EQ(_emsProperty_setString(t, "u", "tcp://host:7222"), EMS_OK);
  ASSERT_EQ(_emsPropertyHash_toString(t, &text), EMS_OK);
  // "p" (0x7000) and "u" (0x7500) share slot 0: the newer first.
  EXPECT_STREQ(text, "u=tcp://host:7222,p=(pointer)");
  _emsMem_Free(text);
  _emsPropertyHash_destroy(t);
}

TEST(PropertyHash, GettersCheckNameAndType) {
  _emsPropertyHash* t = nullptr;
  ASSERT_EQ(_emsPropertyHash_create(&t), EMS_OK);
  ASSERT_EQ(_emsProperty_setLong(t, "attempts", 3), EMS_OK);
  ASSERT_EQ(_emsProperty_setLong(t, "attempts", 4), EMS_OK);
  ASSERT_EQ(_emsProperty_setString(t, "url", "tcp://a:7222"), EMS_OK);
  int64_t l = 0;
  EXPECT_EQ(_emsProperty_getLong(t, "attempts", &l), EMS_OK);
  // Setting the same name twice replaces the value instead of adding a second record.
  EXPECT_EQ(l, 4);
  const char* s = nullptr;
  EXPECT_EQ(_emsProperty_getString(t, "url", &s), EMS_OK);
  EXPECT_STREQ(s, "tcp://a:7222");
  // Reading a record as the wrong type gives EMS_INVALID_TYPE, a missing name gives EMS_NOT_FOUND,
  // and any null argument gives EMS_INVALID_ARG.
  EXPECT_EQ(_emsProperty_getLong(t, "url", &l), EMS_INVALID_TYPE);
  bool b = false;
  EXPECT_EQ(_emsProperty_getBool(t, "attempts", &b), EMS_INVALID_TYPE);
  EXPECT_EQ(_emsProperty_getLong(t, "absent", &l), EMS_NOT_FOUND);
  EXPECT_EQ(_emsProperty_getLong(t, nullptr, &l), EMS_INVALID_ARG);
  EXPECT_EQ(_emsProperty_getLong(t, "attempts", nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsProperty_getLong(nullptr, "attempts", &l), EMS_INVALID_ARG);
  // A setter of another type leaves the record as it was.
  EXPECT_EQ(_emsProperty_setLong(t, "url", 7), EMS_INVALID_TYPE);
  EXPECT_EQ(_emsProperty_getString(t, "url", &s), EMS_OK);
  EXPECT_STREQ(s, "tcp://a:7222");
  _emsPropertyHash_destroy(t);
}

TEST(PropertyHash, CloneCopiesEveryRecord) {
  _emsPropertyHash* t = nullptr;
  ASSERT_EQ(_emsPropertyHash_create(&t), EMS_OK);
  ASSERT_EQ(_emsProperty_setLong(t, "attempts", 2), EMS_OK);
  ASSERT_EQ(_emsProperty_setString(t, "url", "tcp://a:7222"), EMS_OK);
  ASSERT_EQ(_emsProperty_setBool(t, "ft", true), EMS_OK);
  _emsPropertyHash* copy = nullptr;
  ASSERT_EQ(_emsPropertyHash_clone(&copy, t), EMS_OK);
  // The original is changed and then destroyed before the copy is read, so the copy must own its
  // records, strings included.
  ASSERT_EQ(_emsProperty_setString(t, "url", "tcp://b:7222"), EMS_OK);
  _emsPropertyHash_destroy(t);
  const char* s = nullptr;
  ASSERT_EQ(_emsProperty_getString(copy, "url", &s), EMS_OK);
  EXPECT_STREQ(s, "tcp://a:7222");
  int64_t l = 0;
  EXPECT_EQ(_emsProperty_getLong(copy, "attempts", &l), EMS_OK);
  EXPECT_EQ(l, 2);
  bool b = false;
  EXPECT_EQ(_emsProperty_getBool(copy, "ft", &b), EMS_OK);
  EXPECT_TRUE(b);
  _emsPropertyHash_destroy(copy);

  _emsPropertyHash* none = t;
  // Cloning a null table succeeds and sets the out pointer to null, overwriting the stale value it
  // held.
  EXPECT_EQ(_emsPropertyHash_clone(&none, nullptr), EMS_OK);
  EXPECT_EQ(none, nullptr);
}

}  // namespace

namespace {

using namespace ems;

TEST(Pool, SharedBetweenThreads) {
  // Four threads each hold 40 chunks at once, 160 in total, more than one 64-chunk block holds, so
  // blocks are added and returned while the threads overlap.
  _emsPool* pool = _emsPool_Create(64, 0, 32, 0, nullptr, nullptr, true, false);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> held;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 40; ++i) {
          auto* c = static_cast<unsigned char*>(_emsPool_Get(pool));
          if (c == nullptr) {
            ++bad;
            continue;
          }
          // Each thread writes its own index into the chunk, so a chunk handed to two threads at
          // once would show another thread's byte when it is checked.
          std::memset(c, t, 32);
          held.push_back(c);
        }
        for (unsigned char* c : held) {
          if (c[0] != t || c[31] != t) ++bad;  // nobody else was handed the same chunk
          _emsPool_Return(pool, c);
        }
        held.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  _emsPool_Destroy(pool);
}

TEST(Hash, BinaryKeysAndLaterKeyCopies) {
  _emsHash* h = _emsHash_Create(4);
  const unsigned char k1[] = {0, 1, 0, 2};
  const unsigned char k2[] = {0, 1, 0, 3};
  int a = 1, b = 2, c = 3;
  // The keys contain zero bytes and are one byte apart, so the hash must use the explicit length;
  // k1 is stored borrowed, k2 as a copy.
  ASSERT_EQ(_emsHash_SetEx(h, k1, sizeof k1, 0, false, &a, nullptr), EMS_OK);
  ASSERT_EQ(_emsHash_SetEx(h, k2, sizeof k2, 0, true, &b, nullptr), EMS_OK);
  EXPECT_EQ(_emsHash_Get(h, k1, sizeof k1, 0), &a);
  EXPECT_EQ(_emsHash_Get(h, k2, sizeof k2, 0), &b);
  EXPECT_EQ(_emsHash_Get(h, k1, 3, 0), nullptr);  // a prefix is another key
  // Setting the borrowed key again with copyKey makes the hash own a copy.
  unsigned char borrowed[] = {0, 1, 0, 2};
  void* old = nullptr;
  // Setting an existing key replaces its item and returns the previous one through old.
  ASSERT_EQ(_emsHash_SetEx(h, borrowed, sizeof borrowed, 0, true, &c, &old), EMS_OK);
  EXPECT_EQ(old, &a);
  _emsHashIterator it;
  _emsHash_IteratorInit(h, &it);
  const void* key = nullptr;
  uint32_t len = 0;
  int seen = 0;
  // Passing nullptr for the item output is accepted, so only keys and lengths are visited.
  while (_emsHash_NextEx(&it, &key, &len, nullptr)) {
    ++seen;
    EXPECT_EQ(len, 4u);
    EXPECT_NE(key, static_cast<const void*>(k1));  // both keys are owned copies now
  }
  EXPECT_EQ(seen, 2);
  _emsHash_Destroy(h);
}

TEST(Hash, BehavesLikeAMapThroughGrowthAndRemoval) {
  _emsStrHash* h = _emsStrHash_Create(1);
  std::map<std::string, int> model;
  std::vector<int> values(500);
  unsigned seed = 7;
  for (int step = 0; step < 5000; ++step) {
    // A fixed linear congruential step makes the sequence of operations the same on every run;
    // about a third of the steps remove and the rest set.
    seed = seed * 1103515245u + 12345u;
    int k = static_cast<int>((seed >> 8) % 500);
    std::string name = "k" + std::to_string(k);
    if ((seed >> 4) % 3 == 0) {
      ems_status st = _emsStrHash_Remove(h, name.c_str());
      // Removal reports EMS_NOT_FOUND exactly when the model had no such name.
      EXPECT_EQ(st, model.erase(name) == 1 ? EMS_OK : EMS_NOT_FOUND);
    } else {
      // The names are temporaries, so the later lookups and iteration depend on the hash keeping
      // its own copy of each key. Starting from one slot forces repeated growth.
      ASSERT_EQ(_emsStrHash_Set(h, name.c_str(), true, &values[static_cast<size_t>(k)]), EMS_OK);
      model[name] = k;
    }
  }
  EXPECT_EQ(h->size(), model.size());
  for (const auto& [name, k] : model) EXPECT_EQ(_emsStrHash_Get(h, name.c_str()), &values[static_cast<size_t>(k)]);
  std::map<std::string, int> iterated;
  _emsStrHashIterator it;
  _emsStrHash_IteratorInit(h, &it);
  const char* name = nullptr;
  void* item = nullptr;
  while (_emsStrHash_Next(&it, &name, &item)) {
    // Recovers the key number from the item's offset into values, so iteration is compared to the
    // model by both name and item.
    iterated[name] = static_cast<int>(static_cast<int*>(item) - values.data());
  }
  EXPECT_EQ(iterated, model);
  _emsStrHash_Destroy(h);
}

}  // namespace
