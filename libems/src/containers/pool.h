// `_emsPool`: a pool of fixed-size chunks carved out of blocks, so that records made for every
// message (messages, their buffers and streams, properties and fields, destinations) do not touch
// the heap in a steady flow.
//
// Each chunk has a link word, kept by the pool just in front of the chunk: while the chunk is free
// it links the block's free list; while handed out it names the owning block, or is null for a
// chunk that was allocated on the heap outside any block (such a chunk is freed when returned).
// Get and return are constant-time. A pool with `maxBlockCount` > 0 never grows past that many
// blocks: Get then returns null and the owner allocates the record with AllocateUnpooled instead.
// A pool never gives back its last blocks: a block whose chunks are all free is released only when
// at least two other blocks still have free chunks.
//
// The client's record pools (one block of 512 chunks each) are reached through PoolNew/PoolDelete;
// with EMS_CCLIENT_NOPOOLS=1 no pool exists and every record comes from the heap. In front of
// them each thread keeps a few chunks it gave back (RecordGet below).
//
// Thread-safety: a pool created with locking (every pool of the client) may be used from any
// thread; one recursive lock guards its lists and blocks. PoolNew/PoolDelete may be called from any
// thread, for records made on any thread; a thread's kept chunks are its own (thread-local) and
// reach other threads only through the pool.
#ifndef EMS_CONTAINERS_POOL_H_
#define EMS_CONTAINERS_POOL_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "sys/mutex.h"

namespace ems {

using _emsPoolCallback = void (*)(void* chunk);

struct _emsPoolBlockRec;

class _emsPool {
 public:
  // Null when memory is short or `blockLength`/`chunkSize` is 0. `offset` (where a record keeps its
  // link word) is accepted for compatibility; the pool keeps the word in front of the chunk.
  // `shortLived` pools are not used by the client and behave like the others.
  static _emsPool* Create(uint32_t blockLength, uint32_t maxBlockCount, uint32_t chunkSize,
                          uint32_t offset, _emsPoolCallback createCallback,
                          _emsPoolCallback destructCallback, bool locked, bool shortLived);
  // Frees every block, running destructCallback over each block's free chunks. Every chunk must be
  // back in the pool by then.
  ~_emsPool();
  _emsPool(const _emsPool&) = delete;
  _emsPool& operator=(const _emsPool&) = delete;

  // A chunk of at least chunkSize bytes (16-byte aligned), or null when the pool may not grow. When
  // memory for a new block is short, a single heap chunk (null link word) is returned instead.
  void* Get();
  // Gives a chunk back: to its block, or (null link word) through destructCallback to the heap.
  void Return(void* chunk);

  // A heap chunk with a null link word, for records that could not be pooled; free it with
  // ReturnChunk (or Return of any pool). Null when memory is short.
  static void* AllocateUnpooled(size_t size);
  // Returns any chunk, pooled or not, to where it came from.
  static void ReturnChunk(void* chunk);
  // Whether the chunk belongs to a pool block.
  static bool IsPooled(const void* chunk);

  uint32_t block_count();
  uint32_t chunk_size() const { return chunkSize; }
  // For the client's record pools: the kind's slot in a thread's cache, set once before the first
  // Get; the pool's chunks carry it.
  void set_cache_slot(int slot) { cacheSlot = slot; }

 private:
  _emsPool() = default;
  _emsPoolBlockRec* NewBlock();
  void DestroyBlock(_emsPoolBlockRec* block);

  uint32_t blockLength = 0;
  uint32_t chunkSize = 0;
  uint32_t blockCount = 0;      // guarded by lock
  uint32_t maxBlockCount = 0;
  int cacheSlot = -1;  // -1: not a record pool
  _emsPoolCallback createCallback = nullptr;
  _emsPoolCallback destructCallback = nullptr;
  _emsPoolBlockRec* blockList = nullptr;       // sentinel; guarded by lock
  _emsPoolBlockRec* emptyBlockList = nullptr;  // sentinel; guarded by lock
  _emsMutex lock;
  friend struct _emsPoolBlockRec;
};

_emsPool* _emsPool_Create(uint32_t blockLength, uint32_t maxBlockCount, uint32_t chunkSize,
                          uint32_t offset, _emsPoolCallback createCallback,
                          _emsPoolCallback destructCallback, bool locked, bool shortLived);
void* _emsPool_GetReal(_emsPool* pool, const char* file, int line);
#define _emsPool_Get(pool) ::ems::_emsPool_GetReal((pool), __FILE__, __LINE__)
void _emsPool_Return(_emsPool* pool, void* chunk);
void _emsPool_Destroy(_emsPool* pool);

// The client's record pools.
enum class PoolKind { kBuffers, kStreams, kProperties, kMessages, kDestinations };
inline constexpr uint32_t kRecordPoolChunks = 512;

// The pool of a kind, made on first use with `chunk_size` (one block of 512 chunks). Null when the
// library is not initialised, pools are switched off, or the kind's chunks are smaller than asked.
_emsPool* RecordPool(PoolKind kind, size_t chunk_size);

// Memory for a record of `size` bytes: from the kind's pool, else (pool full or absent) from the
// heap. Null when memory is short.
//
// Each thread keeps a few chunks of every record pool that it gave back (at most
// kThreadCacheChunks per kind) and takes them again first, without the pool's lock: a steady flow
// of messages (a message, its fields and destination per frame) then costs no locking at all. A
// cached chunk stays handed out as far as its pool is concerned, so at most 512 records of a kind
// are pooled at any time; a thread's cache goes back to the pools when the thread ends.
void* RecordGet(PoolKind kind, size_t size);
// Gives memory from RecordGet back: a pooled chunk to the thread's cache or its pool, a heap chunk
// to the heap.
void RecordReturn(void* chunk);
inline constexpr uint32_t kThreadCacheChunks = 16;

// Constructs a T in a chunk of its kind's pool, or on the heap when the pool is full or absent.
template <class T, class... Args>
T* PoolNew(PoolKind kind, Args&&... args) {
  static_assert(alignof(T) <= 16, "pooled records are 16-byte aligned");
  void* mem = RecordGet(kind, sizeof(T));
  if (mem == nullptr) return nullptr;
  return new (mem) T(std::forward<Args>(args)...);
}

// Destroys a record made by PoolNew and gives its memory back.
template <class T>
void PoolDelete(T* obj) {
  if (obj == nullptr) return;
  obj->~T();
  RecordReturn(obj);
}

}  // namespace ems

#endif  // EMS_CONTAINERS_POOL_H_
