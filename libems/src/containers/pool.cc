#include "containers/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "core/library.h"

namespace ems {

namespace {

// The link word in front of every chunk; 16 bytes keep the chunk 16-byte aligned.
struct alignas(16) ChunkHeader {
  void* link;  // free: next free header; handed out: owning block or null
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

_emsPool* RecordPool(PoolKind kind, size_t chunk_size) {
  constexpr size_t kKinds = 5;
  static std::array<std::once_flag, kKinds> once;
  static std::array<_emsPool*, kKinds> pools{};  // live for the life of the process
  if (!LibraryOpen() || Settings().noPools.load()) return nullptr;
  size_t i = static_cast<size_t>(kind);
  if (i >= kKinds) return nullptr;
  std::call_once(once[i], [&] {
    pools[i] = _emsPool::Create(kRecordPoolChunks, 1, static_cast<uint32_t>(chunk_size), 0, nullptr,
                                nullptr, true, false);
  });
  _emsPool* pool = pools[i];
  return pool != nullptr && pool->chunk_size() >= chunk_size ? pool : nullptr;
}

}  // namespace ems
