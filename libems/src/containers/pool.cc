#include "containers/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/library.h"

namespace ems {

namespace {

// The link word in front of every chunk; 16 bytes keep the chunk 16-byte aligned, and the spare
// word names the thread-cache slot of a record pool's chunk, so that giving a record back needs
// no look at its block or pool.
struct alignas(16) ChunkHeader {
  void* link;         // free: next free header; handed out: owning block or null
  int32_t cacheSlot;  // the record pool's slot in a thread's cache; -1 for any other chunk
};
static_assert(sizeof(ChunkHeader) == 16);

constexpr size_t kMapThreshold = 0x380000;

size_t PageSize() {
  static const size_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

ChunkHeader* HeaderOf(const void* chunk) {
  return reinterpret_cast<ChunkHeader*>(static_cast<char*>(const_cast<void*>(chunk)) - sizeof(ChunkHeader));
}

void* ChunkOf(ChunkHeader* h) { return reinterpret_cast<char*>(h) + sizeof(ChunkHeader); }

size_t Stride(uint32_t chunk_size) { return sizeof(ChunkHeader) + ((size_t{chunk_size} + 15) & ~size_t{15}); }

}  // namespace

struct _emsPoolBlockRec {
  _emsPoolBlockRec* previous = nullptr;
  _emsPoolBlockRec* next = nullptr;
  ChunkHeader* newChunks = nullptr;  // free list
  uint32_t newChunksCount = 0;
  char* chunks = nullptr;
  size_t bytes = 0;
  bool mmaped = false;
  bool inList = false;
  _emsPool* pool = nullptr;

  void Unlink() {
    previous->next = next;
    next->previous = previous;
    previous = next = nullptr;
  }
  void PushFrontOf(_emsPoolBlockRec* sentinel) {
    next = sentinel->next;
    previous = sentinel;
    sentinel->next->previous = this;
    sentinel->next = this;
  }
};

namespace {

_emsPoolBlockRec* NewSentinel() {
  auto* s = new (std::nothrow) _emsPoolBlockRec();
  if (s != nullptr) s->previous = s->next = s;
  return s;
}

int OthersOnList(_emsPoolBlockRec* sentinel, _emsPoolBlockRec* self) {
  int n = 0;
  for (_emsPoolBlockRec* b = sentinel->next; b != sentinel && n < 2; b = b->next) {
    if (b != self) ++n;
  }
  return n;
}

}  // namespace

_emsPool* _emsPool::Create(uint32_t blockLength, uint32_t maxBlockCount, uint32_t chunkSize,
                           uint32_t /*offset*/, _emsPoolCallback createCallback,
                           _emsPoolCallback destructCallback, bool /*locked*/, bool /*shortLived*/) {
  if (blockLength == 0 || chunkSize == 0) return nullptr;
  PageSize();
  auto* p = new (std::nothrow) _emsPool();
  if (p == nullptr) return nullptr;
  p->blockLength = blockLength;
  p->maxBlockCount = maxBlockCount;
  p->chunkSize = chunkSize;
  p->createCallback = createCallback;
  p->destructCallback = destructCallback;
  p->blockList = NewSentinel();
  p->emptyBlockList = NewSentinel();
  if (p->blockList == nullptr || p->emptyBlockList == nullptr) {
    delete p;
    return nullptr;
  }
  return p;
}

_emsPool::~_emsPool() {
  for (_emsPoolBlockRec* sentinel : {blockList, emptyBlockList}) {
    if (sentinel == nullptr) continue;
    while (sentinel->next != sentinel) {
      _emsPoolBlockRec* b = sentinel->next;
      b->Unlink();
      DestroyBlock(b);
    }
    delete sentinel;
  }
}

_emsPoolBlockRec* _emsPool::NewBlock() {
  auto* b = new (std::nothrow) _emsPoolBlockRec();
  if (b == nullptr) return nullptr;
  size_t stride = Stride(chunkSize);
  size_t bytes = stride * blockLength;
  if (bytes >= kMapThreshold) {
    size_t page = PageSize();
    size_t rounded = (bytes + page - 1) / page * page;
    void* mem = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (mem != MAP_FAILED) {
      b->chunks = static_cast<char*>(mem);
      b->mmaped = true;
    } else {
      b->chunks = static_cast<char*>(std::calloc(1, rounded));
    }
    b->bytes = rounded;
  } else {
    b->chunks = static_cast<char*>(std::calloc(1, bytes));
    b->bytes = bytes;
  }
  if (b->chunks == nullptr) {
    delete b;
    return nullptr;
  }
  b->pool = this;
  // Carve from the end so that the free list hands chunks out in address order.
  for (uint32_t i = blockLength; i-- > 0;) {
    auto* h = reinterpret_cast<ChunkHeader*>(b->chunks + stride * i);
    if (createCallback != nullptr) createCallback(ChunkOf(h));
    h->cacheSlot = cacheSlot;
    h->link = b->newChunks;
    b->newChunks = h;
  }
  b->newChunksCount = blockLength;
  return b;
}

void _emsPool::DestroyBlock(_emsPoolBlockRec* b) {
  if (destructCallback != nullptr) {
    for (ChunkHeader* h = b->newChunks; h != nullptr; h = static_cast<ChunkHeader*>(h->link)) {
      destructCallback(ChunkOf(h));
    }
  }
  if (b->mmaped) {
    munmap(b->chunks, b->bytes);
  } else {
    std::free(b->chunks);
  }
  delete b;
}

void* _emsPool::Get() {
  std::lock_guard<_emsMutex> guard(lock);
  if (blockList->next == blockList) {
    if (maxBlockCount != 0 && blockCount >= maxBlockCount) return nullptr;
    _emsPoolBlockRec* b = NewBlock();
    if (b == nullptr) {
      // No memory for a block: hand out a single heap chunk instead.
      void* chunk = AllocateUnpooled(chunkSize);
      if (chunk != nullptr && createCallback != nullptr) createCallback(chunk);
      return chunk;
    }
    b->PushFrontOf(blockList);
    b->inList = true;
    ++blockCount;
  }
  _emsPoolBlockRec* b = blockList->next;
  ChunkHeader* h = b->newChunks;
  b->newChunks = static_cast<ChunkHeader*>(h->link);
  --b->newChunksCount;
  if (b->newChunksCount == 0) {
    b->Unlink();
    b->PushFrontOf(emptyBlockList);
    b->inList = false;
  }
  h->link = b;
  return ChunkOf(h);
}

void _emsPool::Return(void* chunk) {
  if (chunk == nullptr) return;
  ChunkHeader* h = HeaderOf(chunk);
  auto* b = static_cast<_emsPoolBlockRec*>(h->link);
  if (b == nullptr) {
    if (destructCallback != nullptr) destructCallback(chunk);
    std::free(h);
    return;
  }
  std::lock_guard<_emsMutex> guard(lock);
  h->link = b->newChunks;
  b->newChunks = h;
  ++b->newChunksCount;
  if (!b->inList) {
    b->Unlink();
    b->PushFrontOf(blockList);
    b->inList = true;
  }
  if (b->newChunksCount == blockLength && OthersOnList(blockList, b) >= 2) {
    b->Unlink();
    --blockCount;
    DestroyBlock(b);
  }
}

void* _emsPool::AllocateUnpooled(size_t size) {
  auto* h = static_cast<ChunkHeader*>(std::calloc(1, sizeof(ChunkHeader) + (size == 0 ? 1 : size)));
  if (h == nullptr) return nullptr;
  h->link = nullptr;
  h->cacheSlot = -1;
  return ChunkOf(h);
}

void _emsPool::ReturnChunk(void* chunk) {
  if (chunk == nullptr) return;
  ChunkHeader* h = HeaderOf(chunk);
  auto* b = static_cast<_emsPoolBlockRec*>(h->link);
  if (b == nullptr) {
    std::free(h);
    return;
  }
  b->pool->Return(chunk);
}

bool _emsPool::IsPooled(const void* chunk) { return chunk != nullptr && HeaderOf(chunk)->link != nullptr; }

uint32_t _emsPool::block_count() {
  std::lock_guard<_emsMutex> guard(lock);
  return blockCount;
}

_emsPool* _emsPool_Create(uint32_t blockLength, uint32_t maxBlockCount, uint32_t chunkSize,
                          uint32_t offset, _emsPoolCallback createCallback,
                          _emsPoolCallback destructCallback, bool locked, bool shortLived) {
  return _emsPool::Create(blockLength, maxBlockCount, chunkSize, offset, createCallback,
                          destructCallback, locked, shortLived);
}

void* _emsPool_GetReal(_emsPool* pool, const char* /*file*/, int /*line*/) {
  return pool != nullptr ? pool->Get() : nullptr;
}

void _emsPool_Return(_emsPool* pool, void* chunk) {
  if (pool != nullptr) {
    pool->Return(chunk);
  } else {
    _emsPool::ReturnChunk(chunk);
  }
}

void _emsPool_Destroy(_emsPool* pool) { delete pool; }

namespace {

constexpr size_t kKinds = 5;

// The record pools: live for the life of the process, published once made, so that the records
// made for every message find their pool with one load.
std::array<std::atomic<_emsPool*>, kKinds> g_record_pools{};
std::array<std::atomic<uint32_t>, kKinds> g_record_chunk_sizes{};

bool PoolsSwitchedOff() {
  static const std::atomic<bool>& no_pools = Settings().noPools;
  return no_pools.load(std::memory_order_relaxed);
}

// A thread's cache of record chunks, one slot per kind. Trivial, so it is usable at any point of
// the thread's life, even while thread-local objects are being destroyed.
struct ThreadCache {
  // Slot i holds chunks of the record pool of kind i only.
  struct Slot {
    uint32_t count;
    void* chunks[kThreadCacheChunks];
  };
  Slot slots[kKinds];
  bool armed;   // the flusher below exists on this thread
  bool closed;  // the thread is ending: chunks go straight back to their pool
};
thread_local ThreadCache t_cache{};

// Gives the thread's cached chunks back to their pools when the thread ends. Made on a thread's
// first caching of a chunk.
struct ThreadCacheFlusher {
  bool armed = false;
  ~ThreadCacheFlusher() {
    t_cache.closed = true;
    for (size_t i = 0; i < kKinds; ++i) {
      ThreadCache::Slot& slot = t_cache.slots[i];
      while (slot.count > 0) g_record_pools[i].load(std::memory_order_acquire)->Return(slot.chunks[--slot.count]);
    }
  }
};
thread_local ThreadCacheFlusher t_flusher;

}  // namespace

_emsPool* RecordPool(PoolKind kind, size_t chunk_size) {
  static std::array<std::once_flag, kKinds> once;
  size_t i = static_cast<size_t>(kind);
  if (i >= kKinds) return nullptr;
  _emsPool* pool = g_record_pools[i].load(std::memory_order_acquire);
  if (pool == nullptr) {
    if (!LibraryOpen() || Settings().noPools.load()) return nullptr;
    std::call_once(once[i], [&] {
      _emsPool* made = _emsPool::Create(kRecordPoolChunks, 1, static_cast<uint32_t>(chunk_size), 0, nullptr, nullptr,
                                        true, false);
      if (made != nullptr) {
        made->set_cache_slot(static_cast<int>(i));
        g_record_chunk_sizes[i].store(made->chunk_size(), std::memory_order_relaxed);
      }
      g_record_pools[i].store(made, std::memory_order_release);
    });
    pool = g_record_pools[i].load(std::memory_order_acquire);
  }
  // A pool is made only once the library is open, and the library stays open; the switch is
  // still honoured on every call.
  if (pool == nullptr || PoolsSwitchedOff()) return nullptr;
  return pool->chunk_size() >= chunk_size ? pool : nullptr;
}

void* RecordGet(PoolKind kind, size_t size) {
  const auto i = static_cast<size_t>(kind);
  if (i < kKinds) {
    // A slot only ever holds chunks of its kind's pool, which therefore exists.
    ThreadCache::Slot& slot = t_cache.slots[i];
    if (slot.count > 0 && size <= g_record_chunk_sizes[i].load(std::memory_order_relaxed) && !PoolsSwitchedOff()) {
      return slot.chunks[--slot.count];
    }
  }
  if (_emsPool* pool = RecordPool(kind, size)) {
    if (void* chunk = pool->Get()) return chunk;
  }
  return _emsPool::AllocateUnpooled(size);
}

void RecordReturn(void* chunk) {
  if (chunk == nullptr) return;
  // Only chunks of a record pool's block carry a slot; everything else goes back the usual way.
  const int i = HeaderOf(chunk)->cacheSlot;
  if (i >= 0 && !t_cache.closed && t_cache.slots[i].count < kThreadCacheChunks) {
    if (!t_cache.armed) {
      t_flusher.armed = true;  // makes sure the cache is given back when the thread ends
      t_cache.armed = true;
    }
    ThreadCache::Slot& slot = t_cache.slots[i];
    slot.chunks[slot.count++] = chunk;
    return;
  }
  _emsPool::ReturnChunk(chunk);
}

}  // namespace ems
