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

// The subject's total length, or 0 when a part is too long or the total passes the limit.
uint32_t SubjectLength(std::string_view name) {
  uint64_t total = 3;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t len = (dot == std::string_view::npos ? name.size() : dot) - start;
    if (len > kMaxToken) return 0;
    total += len + 2;
    if (total > kMaxSubject) return 0;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return static_cast<uint32_t>(total);
}

}  // namespace

void _emsDestination::Free() { PoolDelete(this); }

_emsDestination::~_emsDestination() {
  std::free(address);
  if (connection != nullptr) _emsObjectId_ReleaseEx(connection, false);
}

ems_status _emsDestination_create(_emsDestination** out, int32_t type, char* name, bool copy) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  if (!ValidType(type) || name == nullptr || name[0] == '\0') return EMS_INVALID_ARG;
  auto* d = PoolNew<_emsDestination>(PoolKind::kDestinations);
  if (d == nullptr) return EMS_NO_MEMORY;
  d->destType = type;
  d->address = copy ? strdup(name) : name;
  if (d->address == nullptr) {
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
  if (d != nullptr) _emsObjectId_ReleaseEx(d, false);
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
  ems_status st = _emsStream_writeByte(s, static_cast<uint8_t>(d->destType));
  if (st != EMS_OK) return st;
  if (d->address == nullptr || d->address[0] == '\0') return _emsStream_writeShort(s, 0);
  std::string_view name(d->address);
  uint32_t total = SubjectLength(name);
  if (total == 0) return EMS_INVALID_DESTINATION;
  uint8_t count = static_cast<uint8_t>(1 + std::count(name.begin(), name.end(), '.'));
  st = _emsStream_writeShort(s, static_cast<int16_t>(total));
  if (st == EMS_OK) st = _emsStream_writeByte(s, count);
  size_t start = 0;
  while (st == EMS_OK) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string_view::npos ? name.size() : dot;
    st = _emsStream_writeToken(s, name.data() + start, end - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return st;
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
  const uint32_t end = s->pos + body;
  uint8_t count;
  st = _emsStream_readUnsignedByte(s, &count);
  if (st != EMS_OK) return st;
  // Every token lies inside the subject, so the name (tokens and dots) is shorter than `total`.
  auto* name = static_cast<char*>(std::malloc(total));
  if (name == nullptr) return EMS_NO_MEMORY;
  size_t len = 0;
  const int32_t saved = s->buflen;
  s->buflen = static_cast<int32_t>(end);  // tokens may not run past the subject
  for (unsigned i = 0; i < count && st == EMS_OK; ++i) {
    const char* token;
    uint32_t tlen;
    st = _emsStream_readToken(s, &token, &tlen);
    if (st != EMS_OK) break;
    if (len > 0) name[len++] = '.';
    std::memcpy(name + len, token, tlen);
    len += tlen;
  }
  s->buflen = saved;
  if (st != EMS_OK) {
    std::free(name);
    return st == EMS_EOF || st == EMS_MSG_EOF ? EMS_EXCEPTION : st;
  }
  name[len] = '\0';
  s->pos = end;
  _emsDestination* d = nullptr;
  st = _emsDestination_create(&d, kind, name, false);
  if (st != EMS_OK) {
    std::free(name);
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
