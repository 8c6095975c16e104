// Diagnostic output of the EMS client: client trace lines, message tracing and the trace lock.
//
// Client trace lines go to standard output (target 1) or standard error (any other non-zero
// target), or to the trace file when one is set; each line carries the local time (with
// milliseconds unless the server turned them off), the calling thread's name when it has one, and
// the "[EMS]: [C] " prefix. Message tracing, switched on for the whole process by
// EMS_CCLIENT_TRACE_INOUT (1 incoming, 2 outgoing, 3 both) with EMS_CCLIENT_TRACE_INOUT_TARGET
// (1 standard output, else standard error), writes every frame a link sends or receives as a trace
// line followed by the message's printed form.
//
// Thread-safety: every line and every traced frame is written under one process-wide recursive
// lock, so lines never interleave. The tracing mode and target are set at library start and only
// read afterwards.
#ifndef EMS_TRACE_TRACE_H_
#define EMS_TRACE_TRACE_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "ems/status.h"
#include "sys/mutex.h"

struct emsMsgRecord;

namespace ems {

// The process-wide trace lock.
_emsMutex& _emsClientTrace_getLock();

// One client trace line to `target` (0 writes nothing).
void _emsClientTrace(int target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _emsClientTraceV(int target, const char* format, va_list args);
// The same with target 2.
void _emsClientTrace_ForSharedMode(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A false flag turns the milliseconds of trace lines off for good; true changes nothing.
void _emsTrace_SetDoMillis(bool on);
// For tests: turns the milliseconds back on.
void _emsTrace_ResetMillisForTesting();
// The local time as "YYYY-MM-DD hh:mm:ss".
void _emsTrace_GetTimeString(char* buf, size_t size);
// Sets (or, with null, closes) the trace file. EMS_ILLEGAL_STATE when one is set already,
// EMS_IO_FAILED when it cannot be opened.
ems_status _emsClientTrace_setTraceFile(const char* file_name);

// The general trace channel for internal reports (allocation failures, some session events). This
// client registers no output target for it, so a report is formatted nowhere and costs nothing.
void _emsTrace(uint32_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Message tracing switches: target 1 is standard output, else standard error; levels 1 to 3 switch
// tracing on and write the enabling line, any other level switches it off.
void _emsLink_TraceMsgTarget(int target);
void _emsLink_TraceMsg(int level);
// Applies the library's environment switches (EMS_CCLIENT_TRACE_INOUT and its target) once per
// process; later calls do nothing. Called when the library starts and when the first message is made.
void _emsTrace_InitMessageTracing();
// Applies the switches from the library's settings now (the work of the call above).
void _emsTrace_ApplySettings();
bool _emsTrace_TracesOutgoing();
bool _emsTrace_TracesIncoming();

// Traced frames, by a link named `link_id` (null: none). Each writes nothing unless the mode has
// the frame's direction.
void _emsTrace_MsgOut(const char* link_id, emsMsgRecord* message);
void _emsTrace_MsgIn(const char* link_id, const uint8_t* frame, uint32_t size);
void _emsTrace_Ping(const char* link_id, bool incoming);

}  // namespace ems

#endif  // EMS_TRACE_TRACE_H_
