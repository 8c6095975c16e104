// Creation, references and links of the message record.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include "core/library.h"
#include "msg/msg.h"
#include "containers/pool.h"
#include "trace/trace.h"

namespace ems {

namespace {

// The fingerprint is the record's first field: _emsMsg_release marks a destroyed record there.
static_assert(std::is_standard_layout_v<emsMsgRecord> && offsetof(emsMsgRecord, fingerprint) == 0);

// The last client message id handed out. fetch_add returns the previous value, so the first record
// gets 1.
std::atomic<int32_t> g_cmid{0};
// Only the pointer is kept; the caller's string must outlive its use.
std::atomic<const char*> g_default_encoding{nullptr};
std::once_flag g_switches_once;

}  // namespace

// _ems_Allocate runs on every call. The message switches are applied once per process, even when
// several threads get here together. Wire references are on unless the noWireRef setting is set.
ems_status _emsMsg_libraryInit() {
  ems_status st = _ems_Allocate();
  if (st != EMS_OK) return st;
  std::call_once(g_switches_once, [] {
    _emsMsg_useWireReference(!Settings().noWireRef.load());
    _emsTrace_InitMessageTracing();
  });
  return EMS_OK;
}

void _emsMsg_setDefaultEncoding(const char* encoding) { g_default_encoding.store(encoding); }

const char* _emsMsg_defaultEncoding() { return g_default_encoding.load(); }

// *out is cleared first, so every failure leaves null.
ems_status _emsMsg_createEx(emsMsgRecord** out) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  ems_status st = _emsMsg_libraryInit();
  if (st != EMS_OK) return st;
  auto* m = PoolNew<emsMsgRecord>(PoolKind::kMessages);
  if (m == nullptr) return EMS_NO_MEMORY;
  m->cmid = g_cmid.fetch_add(1, std::memory_order_relaxed) + 1;
  *out = m;
  return EMS_OK;
}

ems_status _emsMsg_createWithType(emsMsgRecord** out, int32_t type) {
  ems_status st = _emsMsg_createEx(out);
  if (st != EMS_OK) return st;
  (*out)->type = type;
  st = _emsMsg_initBody(*out);
  // On a failed body set-up, the only reference is released, which destroys the half-made record.
  if (st != EMS_OK) {
    _emsMsg_release(*out);
    *out = nullptr;
  }
  return st;
}

ems_status _emsMsg_createWithTypeRidPriority(emsMsgRecord** out, int32_t type, int32_t response_id, int32_t priority) {
  ems_status st = _emsMsg_createWithType(out, type);
  if (st != EMS_OK) return st;
  (*out)->responseID = response_id;
  (*out)->JMSPriority = priority;
  return EMS_OK;
}

void _emsMsg_retain(emsMsgRecord* m) {
  // A null or destroyed record fails the fingerprint check, so the call does nothing.
  if (_emsMsg_isValid(m)) m->refs.fetch_add(1, std::memory_order_relaxed);
}

void _emsMsg_release(emsMsgRecord* m) {
  if (!_emsMsg_isValid(m)) return;
  // Only the call that takes the count from 1 to 0 goes on to destroy the record. acq_rel makes
  // other threads' earlier writes visible before destruction.
  if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Header texts whose wire flag is set point into wireHeaders and are not freed separately.
  if (!(m->headersWireFlags & kWireMessageId)) std::free(m->JMSMessageID);
  if (!(m->headersWireFlags & kWireCorrelationId)) std::free(m->JMSCorrelationID);
  if (!(m->headersWireFlags & kWireType)) std::free(m->JMSType);
  if (!(m->headersWireFlags & kWireEncoding)) std::free(m->encoding);
  _emsDestination_Release(m->JMSDestination);
  _emsDestination_Release(m->JMSReplyTo);
  _emsMsg_dropProps(m);
  _emsMsg_destroyBody(m);
  _emsMsg_freeWireHeaders(m);
  _emsMsg_freeWireBody(m);
  if (m->consumer != nullptr) _emsObjectId_ReleaseEx(m->consumer, false);
  if (m->session != nullptr) _emsObjectId_ReleaseEx(m->session, false);
  // A stale handle must find no fingerprint. A store into the record right before its destructor
  // is one the optimiser may drop (the record's lifetime ends there), so the mark goes into the
  // memory after the destructor, as a volatile store, before the memory goes back to its pool.
  void* memory = m;
  m->~emsMsgRecord();
  *static_cast<volatile int32_t*>(memory) = 0;
  RecordReturn(memory);
}

void _emsMsg_setDestination(emsMsgRecord* m, _emsDestination* d) {
  // Retaining before releasing keeps a destination that is set twice from being destroyed in
  // between. The same holds for the reply-to, session and consumer setters.
  _emsDestination_Retain(d);
  _emsDestination_Release(m->JMSDestination);
  m->JMSDestination = d;
}

void _emsMsg_setReplyTo(emsMsgRecord* m, _emsDestination* d) {
  _emsDestination_Retain(d);
  _emsDestination_Release(m->JMSReplyTo);
  m->JMSReplyTo = d;
}

void _emsMsg_setSession(emsMsgRecord* m, _emsObjectIdRec* session, const _emsMsgSessionInfo& info) {
  if (session != nullptr) _emsObjectId_Retain(session);
  if (m->session != nullptr) _emsObjectId_ReleaseEx(m->session, false);
  m->session = session;
  // Without a session, the frame writer's session data goes back to its defaults.
  m->sessionInfo = session != nullptr ? info : _emsMsgSessionInfo{};
}

void _emsMsg_setConsumer(emsMsgRecord* m, _emsObjectIdRec* consumer) {
  if (consumer != nullptr) _emsObjectId_Retain(consumer);
  if (m->consumer != nullptr) _emsObjectId_ReleaseEx(m->consumer, false);
  m->consumer = consumer;
}

namespace {

void FreeWireBlockIfUnused(emsMsgRecord* m) {
  // The shared block is freed only when the headers copy is no longer its start and the body copy
  // no longer lies inside it.
  if (m->wireBlock != nullptr && m->wireHeaders != m->wireBlock && !m->wireBodyInBlock) {
    std::free(m->wireBlock);
    m->wireBlock = nullptr;
  }
}

}  // namespace

void _emsMsg_freeWireHeaders(emsMsgRecord* m) {
  if (m->wireHeaders == nullptr) return;
  // A headers copy is freed on its own only when it was allocated apart from the block.
  if (m->wireHeaders != m->wireBlock) std::free(m->wireHeaders);
  m->wireHeaders = nullptr;
  m->wireHeadersSize = 0;
  FreeWireBlockIfUnused(m);
}

void _emsMsg_freeWireBody(emsMsgRecord* m) {
  if (m->wireBody == nullptr) return;
  // A body copy inside the block goes with the block, not on its own.
  if (!m->wireBodyInBlock) std::free(m->wireBody);
  m->wireBody = nullptr;
  m->wireBodySize = 0;
  m->wireBodyInBlock = false;
  FreeWireBlockIfUnused(m);
}

void _emsMsg_checkCache(emsMsgRecord* m) {
  // The headers copy goes once the properties are decoded, no header text points into it and no
  // property does. The body copy goes once the body is decoded and nothing points into it.
  if (m->wireHeaders != nullptr && m->propsLifted && m->headersWireFlags == 0 && m->propsRefWireCount <= 0) {
    _emsMsg_freeWireHeaders(m);
  }
  if (m->wireBody != nullptr && m->bodyLifted && m->bodyRefWireCount <= 0) _emsMsg_freeWireBody(m);
}

}  // namespace ems
