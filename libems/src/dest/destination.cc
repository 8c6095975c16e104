#include "dest/destination.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "core/error.h"
#include "core/library.h"
#include "containers/pool.h"
#include "wire/byte_order.h"

namespace ems {

namespace {

constexpr uint32_t kMaxSubject = 255;
constexpr size_t kMaxToken = 127;

bool ValidType(int32_t type) { return type == EMS_QUEUE || type == EMS_TOPIC; }

// Encodes `name` as a subject into `out` (room for kMaxSubject bytes) and returns its total length,
// or 0 when a part is too long or the total passes the limit. Each part is checked once, before
// its bytes are copied.
uint32_t EncodeSubject(std::string_view name, uint8_t* out) {
  uint32_t total = 3;
  uint32_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t len = (dot == std::string_view::npos ? name.size() : dot) - start;
    if (len > kMaxToken || total + len + 2 > kMaxSubject) return 0;
    out[total] = static_cast<uint8_t>(len + 2);
    std::memcpy(out + total + 1, name.data() + start, len);
    out[total + 1 + len] = 0;
    total += static_cast<uint32_t>(len) + 2;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  _ems_set_short(out, static_cast<uint16_t>(total));
  out[2] = static_cast<uint8_t>(count);  // at most 126 parts fit in 255 bytes
  return total;
}

// The record's subject: made on the first write and kept, as the name never changes. Returns the
// cached bytes, or `scratch` (kMaxSubject bytes) holding them when no copy could be kept; null when
// the name cannot be written.
const uint8_t* SubjectOf(const _emsDestination* d, uint8_t* scratch) {
  auto& cached = d->subject;
  if (uint8_t* known = cached.load(std::memory_order_acquire)) return known;
  const uint32_t total = EncodeSubject(d->address, scratch);
  if (total == 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(std::malloc(total));
  if (copy == nullptr) return scratch;
  std::memcpy(copy, scratch, total);
  uint8_t* expected = nullptr;
  if (cached.compare_exchange_strong(expected, copy, std::memory_order_acq_rel, std::memory_order_acquire)) return copy;
  std::free(copy);  // another thread made it first
  return expected;
}

}  // namespace

void _emsDestination::Free() { PoolDelete(this); }

_emsDestination::~_emsDestination() {
  if (address != inlineAddress) std::free(address);
  std::free(subject.load(std::memory_order_acquire));
  if (connection != nullptr) _emsObjectId_ReleaseEx(connection, false);
}

ems_status _emsDestination_create(_emsDestination** out, int32_t type, char* name, bool copy) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  if (!ValidType(type) || name == nullptr || name[0] == '\0') return EMS_INVALID_ARG;
  auto* d = PoolNew<_emsDestination>(PoolKind::kDestinations);
  if (d == nullptr) return EMS_NO_MEMORY;
  d->destType = type;
  if (!copy) {
    d->address = name;
  } else if (const size_t len = std::strlen(name); len < _emsDestination::kInlineAddress) {
    std::memcpy(d->inlineAddress, name, len + 1);
    d->address = d->inlineAddress;
  } else if ((d->address = strdup(name)) == nullptr) {
    PoolDelete(d);
    return EMS_NO_MEMORY;
  }
  *out = d;
  return EMS_OK;
}

void _emsDestination_Retain(_emsDestination* d) {
  if (d != nullptr) d->refs.fetch_add(1);
}

void _emsDestination_Release(_emsDestination* d) {
  if (d == nullptr) return;
  // A destination that was never registered (one read from a frame, for one) is in no registry and
  // cannot be looked up: its last reference frees it without the registry's lock. Registration
  // happens before a record is shared, so the id read here cannot change under us.
  if (d->id.load(std::memory_order_acquire) == 0) {
    if (d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) d->Free();
    return;
  }
  _emsObjectId_ReleaseEx(d, false);
}

ems_status _emsTempDestination_create(emsDestination* out, _emsObjectIdRec* connection, int64_t sessid,
                                      int32_t type, const char* name) {
  if (out == nullptr) return EMS_INVALID_DESTINATION;
  if (!ValidType(type) || name == nullptr || name[0] == '\0') return EMS_INVALID_ARG;
  ems_status st = _ems_Allocate();
  if (st != EMS_OK) return st;
  _emsDestination* d = nullptr;
  st = _emsDestination_create(&d, type, const_cast<char*>(name), true);
  if (st != EMS_OK) return st;
  d->isTemporary = true;
  d->sessid = sessid;
  if (connection != nullptr && _emsObjectId_Retain(connection) == EMS_OK) d->connection = connection;
  uint32_t id = 0;
  st = _emsObjectId_Set(d, &id);
  if (st != EMS_OK) {
    _emsDestination_Release(d);
    return st;
  }
  *out = id;
  return EMS_OK;
}

ems_status _emsTempDestination_addRefCount(_emsDestination* d) {
  if (d == nullptr) {
    _emsLocalErrorString_Write("_emsTempDestination_addRefCount", "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  std::lock_guard<_emsMutex> guard(d->lock);
  ++d->refcount;
  return EMS_OK;
}

ems_status _emsTempDestination_SubtractRefCount(_emsDestination* d) {
  if (d == nullptr) {
    _emsLocalErrorString_Write("_emsTempDestination_SubtractRefCount", "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  std::lock_guard<_emsMutex> guard(d->lock);
  --d->refcount;
  return EMS_OK;
}

ems_status _emsStream_writeDestination(_emsStream* s, const _emsDestination* d) {
  if (d == nullptr) return _emsStream_writeByte(s, 0);
  if (!ValidType(d->destType)) return EMS_EXCEPTION;
  if (d->address == nullptr || d->address[0] == '\0') {
    ems_status st = _emsStream_writeByte(s, static_cast<uint8_t>(d->destType));
    return st == EMS_OK ? _emsStream_writeShort(s, 0) : st;
  }
  uint8_t scratch[kMaxSubject];
  const uint8_t* subject = SubjectOf(d, scratch);
  if (subject == nullptr) return EMS_INVALID_DESTINATION;
  const uint32_t total = _ems_get_short(subject);
  ems_status st = _emsStream_ensure(s, 1 + total);
  if (st != EMS_OK) return st;
  uint8_t* p = _emsStream_cursor(s);
  p[0] = static_cast<uint8_t>(d->destType);
  std::memcpy(p + 1, subject, total);
  s->pos += 1 + total;
  return EMS_OK;
}

ems_status _emsStream_readDestination(_emsStream* s, bool allow_none, _emsDestination** out) {
  *out = nullptr;
  uint8_t kind;
  ems_status st = _emsStream_readUnsignedByte(s, &kind);
  if (st != EMS_OK) return st;
  if (kind == 0) return EMS_OK;
  if (kind > 2) return EMS_EXCEPTION;
  uint16_t total;
  st = _emsStream_readUnsignedShort(s, &total);
  if (st != EMS_OK) return st;
  if (total == 0) return allow_none ? EMS_OK : EMS_INVALID_ARG;
  if (total < 3) return EMS_EXCEPTION;
  const uint32_t body = total - 2u;  // count byte and tokens
  if (body > _emsStream_remaining(s)) return EMS_EOF;
  // The whole subject lies inside the data; each token is checked against the subject's own end.
  const uint8_t* p = _emsStream_cursor(s);
  const uint8_t* const end = p + body;
  const unsigned count = *p++;
  // Every token lies inside the subject, so the name (tokens and dots) is shorter than `total`,
  // which is at most 65535 bytes.
  char small[256];
  char* name = total <= sizeof small ? small : static_cast<char*>(std::malloc(total));
  if (name == nullptr) return EMS_NO_MEMORY;
  auto drop_name = [&] {
    if (name != small) std::free(name);
  };
  size_t len = 0;
  for (unsigned i = 0; i < count; ++i) {
    // A token: one byte L (at least 2), then L - 1 bytes ending in NUL.
    const uint32_t n = p < end ? *p - 1u : 0;
    if (p >= end || *p < 2 || n > static_cast<uint32_t>(end - p - 1) || p[n] != 0) {
      drop_name();
      return EMS_EXCEPTION;
    }
    if (len > 0) name[len++] = '.';
    std::memcpy(name + len, p + 1, n - 1);
    len += n - 1;
    p += 1 + n;
  }
  name[len] = '\0';
  s->pos += body;
  _emsDestination* d = nullptr;
  st = _emsDestination_create(&d, kind, name, true);
  drop_name();
  if (st != EMS_OK) {
    // A subject of empty tokens names nothing.
    return st == EMS_INVALID_ARG && allow_none ? EMS_OK : st;
  }
  *out = d;
  return EMS_OK;
}

int _emsStream_getDestinationWireSize(const _emsDestination* d) {
  if (d == nullptr) return 1;
  if (d->address == nullptr || d->address[0] == '\0') return 3;
  std::string_view name(d->address);
  return 1 + 3 + static_cast<int>(name.size() - std::count(name.begin(), name.end(), '.')) +
         2 * static_cast<int>(1 + std::count(name.begin(), name.end(), '.'));
}

}  // namespace ems

using ems::_emsDestination;

extern "C" ems_status emsDestination_Create(emsDestination* destination, emsDestinationType type, const char* name) {
  ems::_emsLocalErrorStorage_Clear();
  if (destination == nullptr) {
    ems::_emsLocalErrorString_Write("emsDestination_Create", "Invalid destination.");
    return EMS_INVALID_DESTINATION;
  }
  ems_status st = ems::_ems_Allocate();
  if (st != EMS_OK) {
    ems::_emsLocalErrorString_Write("emsDestination_Create", nullptr);
    return st;
  }
  _emsDestination* d = nullptr;
  st = ems::_emsDestination_create(&d, type, const_cast<char*>(name), true);
  if (st == EMS_OK) {
    uint32_t id = 0;
    st = ems::_emsObjectId_Set(d, &id);
    if (st == EMS_OK) {
      *destination = id;
      return EMS_OK;
    }
    ems::_emsDestination_Release(d);
  }
  ems::_emsLocalErrorString_Write("emsDestination_Create", "%s", emsStatus_GetText(st));
  return st;
}

extern "C" ems_status emsDestination_Destroy(emsDestination destination) {
  ems::_emsLocalErrorStorage_Clear();
  _emsDestination* d = nullptr;
  if (ems::GetObject(destination, ems::kObjDestination, &d, false, true) != EMS_OK) {
    ems::_emsLocalErrorString_Write("emsDestination_Destroy", "Invalid destination.");
    return EMS_INVALID_DESTINATION;
  }
  // The removal took the registry's (creator's) reference; this drops the lookup's.
  ems::_emsDestination_Release(d);
  return EMS_OK;
}

extern "C" ems_status emsDestination_GetType(emsDestination destination, emsDestinationType* type) {
  ems::_emsLocalErrorStorage_Clear();
  _emsDestination* d = nullptr;
  if (type == nullptr || ems::GetObject(destination, ems::kObjDestination, &d, false, false) != EMS_OK) {
    ems::_emsLocalErrorString_Write("emsDestination_GetType", "Invalid destination.");
    return EMS_INVALID_DESTINATION;
  }
  *type = static_cast<emsDestinationType>(d->destType);
  ems::_emsDestination_Release(d);
  return EMS_OK;
}

namespace {

// Runs `get` on a temporary destination's record.
template <class Get>
ems_status OnTemporary(const char* function, emsDestination handle, const void* out, Get&& get) {
  ems::_emsLocalErrorStorage_Clear();
  if (out == nullptr) {
    ems::_emsLocalErrorString_Write(function, "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  _emsDestination* d = nullptr;
  if (ems::GetObject(handle, ems::kObjDestination, &d, true, false) != EMS_OK || !d->isTemporary) {
    if (d != nullptr) ems::_emsObjectId_ReleaseEx(d, true);
    ems::_emsLocalErrorString_Write(function, "Invalid Destination");
    return EMS_INVALID_DESTINATION;
  }
  get(*d);
  ems::_emsObjectId_ReleaseEx(d, true);
  return EMS_OK;
}

}  // namespace

extern "C" ems_status emsTempDestination_getRefCount(emsDestination destination, ems_short* count) {
  return OnTemporary("emsTempDestination_getRefCount", destination, count,
                     [&](const _emsDestination& d) { *count = d.refcount; });
}

extern "C" ems_status emsTempDestination_getSessionID(emsDestination destination, ems_long* session_id) {
  return OnTemporary("emsTempDestination_getSessionID", destination, session_id,
                     [&](const _emsDestination& d) { *session_id = d.sessid; });
}

extern "C" ems_status emsTempDestination_GetType(emsDestination destination, emsDestinationType* type) {
  return OnTemporary("emsTempDestination_GetType", destination, type,
                     [&](const _emsDestination& d) { *type = static_cast<emsDestinationType>(d.destType); });
}

extern "C" ems_status emsTempDestination_GetName(emsDestination destination, char* buffer, ems_int length) {
  if (length <= 0) buffer = nullptr;
  return OnTemporary("emsTempDestination_GetName", destination, buffer, [&](const _emsDestination& d) {
    std::snprintf(buffer, static_cast<size_t>(length), "%s", d.address);
  });
}
