// Library-wide settings and helpers of the EMS client.
//
// The library initialises itself on first use (once per process: SIGPIPE becomes ignored for the
// whole process, the EMS_CCLIENT_* environment switches are read) and stays open for the life of the
// process. Thread-safety: every function may be called from any thread.
#ifndef EMS_LIBRARY_H_
#define EMS_LIBRARY_H_

#include "ems/status.h"
#include "ems/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Socket buffer sizes a link asks for (bytes). Initialise the library if needed; -1 when that fails.
ems_int ems_GetSocketReceiveBufferSize(void);
ems_int ems_GetSocketSendBufferSize(void);

// Sleeps for `milliseconds` (0 returns at once); a signal may end the sleep early.
ems_status ems_Sleep(ems_long milliseconds);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EMS_LIBRARY_H_
