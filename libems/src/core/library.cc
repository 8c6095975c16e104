#include "core/library.h"

#include <csignal>
#include <mutex>
#include <string>

#include "core/registry_init.h"
#include "ems/library.h"
#include "sys/env.h"
#include "sys/clock.h"

namespace ems {
namespace {

struct Global {
  _emsMutex lock;                     // initialisation and references
  std::atomic<bool> open{false};
  std::atomic<int64_t> references{0};  // written under lock
  _emsx settings;
  _emsMutex responseLock;
  int32_t responseID = 0;              // guarded by responseLock
  _emsMutex clientIDSeqLock;
  int64_t clientIDSeq = 0;             // guarded by clientIDSeqLock
  _emsMutex tempIDSeqLock;
  int64_t tempIDSeq = 0;               // guarded by tempIDSeqLock
  _emsMutex multicastDaemonLock;
  std::string multicastDaemon;         // the library's daemon URL; guarded by multicastDaemonLock
};

Global& G() {
  // Never destroyed: client threads may still run while the process exits.
  static Global* g = new Global();
  return *g;
}

}  // namespace

std::string LibraryMulticastDaemon() {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.multicastDaemonLock);
  return g.multicastDaemon;
}

void SetLibraryMulticastDaemon(const std::string& url) {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.multicastDaemonLock);
  g.multicastDaemon = url;
}

_emsx& Settings() { return G().settings; }

bool LibraryOpen() { return G().open.load(std::memory_order_acquire); }

ems_status _ems_Allocate() {
  Global& g = G();
  if (g.open.load(std::memory_order_acquire)) return EMS_OK;
  std::lock_guard<_emsMutex> guard(g.lock);
  if (g.open.load(std::memory_order_relaxed)) return EMS_OK;

  // Writing to a socket whose peer has gone must fail with an error, not end the process.
  ems_status st = _ems_SetSigHandler(SIGPIPE, SIG_IGN, nullptr);
  if (st != EMS_OK) return st;
  CreateRegistries();

  _emsx& s = g.settings;
  if (_emsEnv_GetSize("EMS_CCLIENT_TRACE_INOUT_TARGET") > 0) {
    s.msgTraceTarget.store(static_cast<int32_t>(_emsEnv_GetAsInt("EMS_CCLIENT_TRACE_INOUT_TARGET")));
  }
  if (_emsEnv_GetSize("EMS_CCLIENT_TRACE_INOUT") > 0) {
    s.msgTraceInOut.store(static_cast<int32_t>(_emsEnv_GetAsInt("EMS_CCLIENT_TRACE_INOUT")));
  }
  s.noPools.store(_emsEnv_GetAsInt("EMS_CCLIENT_NOPOOLS") == 1);
  s.noWireRef.store(_emsEnv_GetAsInt("EMS_CCLIENT_NOWIREREF") == 1);

  g.references.fetch_add(1);
  g.open.store(true, std::memory_order_release);
  return EMS_OK;
}

void _libemsGlobal_Retain() {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.lock);
  g.references.fetch_add(1);
}

void _libemsGlobal_Release() {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.lock);
  // Initialisation keeps one reference for good, so the count never reaches 0 in a process whose
  // library is open; the globals are kept for the life of the process either way.
  g.references.fetch_sub(1);
}

int64_t LibraryReferences() { return G().references.load(); }

int32_t _ems_GetResponseID() {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.responseLock);
  if (g.responseID >= 2147483646) g.responseID = 0;
  return ++g.responseID;
}

void SetResponseIdForTesting(int32_t last_given) {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.responseLock);
  g.responseID = last_given;
}

int64_t _ems_getClientIDSeq() {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.clientIDSeqLock);
  return ++g.clientIDSeq;
}

int64_t _ems_getTempIDSeq() {
  Global& g = G();
  std::lock_guard<_emsMutex> guard(g.tempIDSeqLock);
  return ++g.tempIDSeq;
}

bool _ems_checkAcknowledgeMode(int32_t mode) {
  switch (mode) {
    case 1: case 2: case 3: case 22: case 23: case 24:
      return true;
    default:
      return false;
  }
}

bool _ems_checkDeliveryMode(int32_t mode) { return mode == 1 || mode == 2 || mode == 22; }

}  // namespace ems

extern "C" ems_int ems_GetSocketReceiveBufferSize(void) {
  if (ems::_ems_Allocate() != EMS_OK) return -1;
  return ems::Settings().socketReceiveSize.load();
}

extern "C" ems_int ems_GetSocketSendBufferSize(void) {
  if (ems::_ems_Allocate() != EMS_OK) return -1;
  return ems::Settings().socketSendSize.load();
}

extern "C" ems_status ems_Sleep(ems_long milliseconds) {
  ems::_ems_Sleep(milliseconds);
  return EMS_OK;
}
