// Process-wide state of the EMS client: one-time initialisation, the count of library users, the
// settings record and the sequence counters.
//
// `_ems_Allocate` initialises the library once per process: it ignores SIGPIPE for the whole process
// (a write to a socket whose peer has gone then fails with an error instead of ending the process),
// reads the environment switches, creates the handle registries and fills in the settings. It is
// called by the first error-context, connection factory, connection, destination and message
// creation; after the first success it returns EMS_OK at once. The library then stays open for the
// life of the process.
//
// Thread-safety: every function here may be called from any thread. The settings are atomics (read
// by the client's threads, written by initialisation and the settings setters); the counters have
// their own locks.
#ifndef EMS_CORE_LIBRARY_H_
#define EMS_CORE_LIBRARY_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "ems/status.h"
#include "sys/mutex.h"

namespace ems {

// The settings record, with its defaults after initialisation.
struct _emsx {
  std::atomic<int32_t> intVersion{3};
  // 0 means "not set": the factory's or the built-in values apply.
  std::atomic<int32_t> connectAttempts{0};
  std::atomic<int32_t> connectAttemptDelay{0};
  std::atomic<int32_t> connectAttemptTimeout{0};
  std::atomic<int32_t> reconnectAttempts{0};
  std::atomic<int32_t> reconnectAttemptDelay{0};
  std::atomic<int32_t> reconnectAttemptTimeout{0};
  std::atomic<int32_t> socketReceiveSize{32768};
  std::atomic<int32_t> socketSendSize{32768};
  std::atomic<int32_t> pingInterval{60};  // seconds, the process-wide pinger
  std::atomic<int32_t> socketConnectTimeout{3000};
  std::atomic<int32_t> dupsInterval{250};
  std::atomic<int32_t> dupsLimit{0};  // 0: no limit
  std::atomic<int32_t> multicastEnabled{1};
  // Environment switches, read once at initialisation.
  std::atomic<bool> noPools{false};     // EMS_CCLIENT_NOPOOLS == 1
  std::atomic<bool> noWireRef{false};   // EMS_CCLIENT_NOWIREREF == 1
  std::atomic<int32_t> msgTraceInOut{0};   // EMS_CCLIENT_TRACE_INOUT: 1 in, 2 out, 3 both
  std::atomic<int32_t> msgTraceTarget{0};  // EMS_CCLIENT_TRACE_INOUT_TARGET: 1 stdout, else stderr
};

// Initialises the library once. EMS_OK; EMS_INIT_FAILURE when the one-time set-up did not
// complete; the failing step's status otherwise (EMS_NO_MEMORY for allocations).
ems_status _ems_Allocate();

// Whether the library has been initialised.
bool LibraryOpen();

// The settings record. Valid (with its defaults) even before initialisation.
_emsx& Settings();

// The library's multicast daemon URL (empty: not set), which wins over a connection's own. Set by
// an embedding program before it creates connections.
std::string LibraryMulticastDaemon();
void SetLibraryMulticastDaemon(const std::string& url);

// Library users: every client thread retains while it runs. Initialisation holds one reference for
// good, so the library is never torn down in a running process.
void _libemsGlobal_Retain();
void _libemsGlobal_Release();
int64_t LibraryReferences();

// Next response id of a request: 1, 2, … 2147483646, then 1 again.
int32_t _ems_GetResponseID();
// Message-id and temporary-destination sequences: the first call gives 1.
int64_t _ems_getClientIDSeq();
int64_t _ems_getTempIDSeq();

// Acknowledge modes 1, 2, 3, 22, 23, 24; delivery modes 1 (non-persistent), 2 (persistent),
// 22 (reliable).
bool _ems_checkAcknowledgeMode(int32_t mode);
bool _ems_checkDeliveryMode(int32_t mode);

// For tests.
void SetResponseIdForTesting(int32_t last_given);

}  // namespace ems

#endif  // EMS_CORE_LIBRARY_H_
