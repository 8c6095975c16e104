/*
 * Writes the client's diagnostic lines and its message tracing through one process-wide state.
 * That state holds the trace lock, an optional trace file and the tracing switches. Lines and
 * traced frames are written under the lock to the stream that Output picks: the trace file first,
 * otherwise stdout or stderr by target. WriteLine stamps each line with the time, the thread name
 * and the prefix. _emsTrace_InitMessageTracing arms message tracing by applying the library
 * settings once; after that, the frame tracers test the mode bits before taking the lock.
 */
#include "trace/trace.h"

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/library.h"
#include "msg/msg.h"
#include "msg/print.h"
#include "sys/clock.h"
#include "sys/thread.h"

namespace ems {

namespace {

struct TraceState {
  _emsMutex lock;
  FILE* file = nullptr;  // guarded by lock
  std::string file_name;  // guarded by lock
  // _emsTrace_SetDoMillis(false) clears this for good; only the test reset sets it again.
  std::atomic<bool> millis{true};
  // Bit 1 traces incoming frames and bit 2 outgoing ones; 0 traces nothing.
  std::atomic<int> msg_mode{0};
  // 1 selects stdout; any other value is stored as 2, which selects stderr.
  std::atomic<int> msg_target{2};
};

TraceState& State() {
  static auto* state = new TraceState;  // lives for the whole process: threads may trace at exit
  return *state;
}

// Reads file, so the caller holds the lock; a set trace file receives every line, whatever the
// target.
FILE* Output(int target) {
  TraceState& t = State();
  if (t.file != nullptr) return t.file;
  return target == 1 ? stdout : stderr;
}

// One trace line whose text is already formatted.
void WriteLine(FILE* out, const char* text) {
  TraceState& t = State();
  // Pushes out text already buffered on the stream before the timestamp starts the new line.
  std::fflush(out);
  struct timeval now;
  gettimeofday(&now, nullptr);
  _emsLocalTimeValue lt;
  _ems_GetLocalTime(now.tv_sec, &lt);
  char millis[8] = "";
  // Example: a tv_usec of 123456 gives ".123"; the suffix uses 5 of the 8 bytes, including the
  // terminator.
  if (t.millis.load()) std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(now.tv_usec / 1000));
  std::fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d%s ", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second, millis);
  const char* name = nullptr;
  _emsCurrentThread_GetName(&name);
  if (name != nullptr) {
    std::fprintf(out, "[%s] [EMS]: [C] ", name);
  } else {
    std::fputs("[EMS]: [C] ", out);
  }
  std::fputs(text, out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string Format(const char* format, va_list args) {
  va_list copy;
  // vsnprintf consumes a va_list, so the first pass runs on a copy and args stays usable for a
  // second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // A formatting error yields an empty line rather than no line.
  if (n < 0) return std::string();
  // Example: a 300-character result gives n = 300, too long for 256 bytes, so it is formatted
  // again into a 301-byte string and cut back to 300.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The direction line of a traced frame, cut to 49 characters.
void FrameLine(FILE* out, const char* direction, const char* link_id) {
  char text[50];
  if (link_id != nullptr) {
    std::snprintf(text, sizeof text, "%s %s", direction, link_id);
  } else {
    std::snprintf(text, sizeof text, "%s", direction);
  }
  WriteLine(out, text);
}

}  // namespace

_emsMutex& _emsClientTrace_getLock() { return State().lock; }

void _emsClientTraceV(int target, const char* format, va_list args) {
  if (target == 0) return;
  std::string text = Format(format, args);
  // Formatting happens before locking, so only the write holds the lock.
  std::lock_guard<_emsMutex> guard(State().lock);
  WriteLine(Output(target), text.c_str());
}

void _emsClientTrace(int target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _emsClientTraceV(target, format, args);
  va_end(args);
}

void _emsClientTrace_ForSharedMode(const char* format, ...) {
  va_list args;
  va_start(args, format);
  _emsClientTraceV(2, format, args);
  va_end(args);
}

void _emsTrace_SetDoMillis(bool on) {
  // The switch is one-way: passing true changes nothing.
  if (!on) State().millis.store(false);
}

void _emsTrace_ResetMillisForTesting() { State().millis.store(true); }

void _emsTrace_GetTimeString(char* buf, size_t size) {
  _emsLocalTimeValue lt;
  _ems_GetCurrentLocalTime(&lt);
  std::snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

ems_status _emsClientTrace_setTraceFile(const char* file_name) {
  TraceState& t = State();
  std::lock_guard<_emsMutex> guard(t.lock);
  if (t.file != nullptr) {
    if (file_name != nullptr) {
      // This nested call relocks the recursive lock already held here, and the line goes to the
      // current trace file.
      _emsClientTrace(2, "The trace file has already been set to: %s", t.file_name.c_str());
      return EMS_ILLEGAL_STATE;
    }
    // Logged before closing, so this line lands in the file being closed.
    _emsClientTrace(2, "ems_setTraceFile invoked with fileName=null");
    std::fclose(t.file);
    t.file = nullptr;
    t.file_name.clear();
    return EMS_OK;
  }
  if (file_name == nullptr) return EMS_OK;
  // Append mode keeps the earlier contents of an existing file.
  FILE* f = std::fopen(file_name, "a");
  if (f == nullptr) return EMS_IO_FAILED;
  t.file = f;
  t.file_name = file_name;
  // Written after the file is set, so this becomes the first new line in that file.
  _emsClientTrace(2, "ems_setTraceFile invoked with fileName=%s", file_name);
  return EMS_OK;
}

void _emsTrace(uint32_t /*category*/, const char* /*format*/, ...) {
  // No target is ever registered for the general channel: nothing to write to.
}

void _emsLink_TraceMsgTarget(int target) { State().msg_target.store(target == 1 ? 1 : 2); }

void _emsLink_TraceMsg(int level) {
  TraceState& t = State();
  if (level < 1 || level > 3) {
    // Any other level, 0 included, switches tracing off without writing a line.
    t.msg_mode.store(0);
    return;
  }
  t.msg_mode.store(level);
  std::lock_guard<_emsMutex> guard(t.lock);
  FILE* out = t.msg_target.load() == 1 ? stdout : stderr;
  // Printed straight to stdout or stderr, bypassing the trace file and WriteLine's timestamp.
  std::fprintf(out, "-=* ENABLING MESSAGE TRACING: %d *=-\n", level);
  std::fflush(out);
}

void _emsTrace_ApplySettings() {
  _emsx& s = Settings();
  // The target is applied first so that the enabling line written below goes to the chosen stream.
  _emsLink_TraceMsgTarget(s.msgTraceTarget.load());
  // A zero level leaves the mode unchanged; a nonzero level outside 1 to 3 switches tracing off.
  if (s.msgTraceInOut.load() != 0) _emsLink_TraceMsg(s.msgTraceInOut.load());
}

void _emsTrace_InitMessageTracing() {
  static std::once_flag once;
  std::call_once(once, _emsTrace_ApplySettings);
}

bool _emsTrace_TracesOutgoing() { return (State().msg_mode.load() & 2) != 0; }
bool _emsTrace_TracesIncoming() { return (State().msg_mode.load() & 1) != 0; }

void _emsTrace_MsgOut(const char* link_id, emsMsgRecord* message) {
  // The mode is checked before locking, so disabled tracing costs one atomic load.
  if (!_emsTrace_TracesOutgoing()) return;
  TraceState& t = State();
  std::lock_guard<_emsMutex> guard(t.lock);
  FILE* out = Output(t.msg_target.load());
  FrameLine(out, "[MSG OUT]", link_id);
  std::fputs("     ", out);
  _emsMsg_PrintEx(out, nullptr, nullptr, message);
  std::fflush(out);
}

void _emsTrace_MsgIn(const char* link_id, const uint8_t* frame, uint32_t size) {
  if (!_emsTrace_TracesIncoming()) return;
  TraceState& t = State();
  std::lock_guard<_emsMutex> guard(t.lock);
  FILE* out = Output(t.msg_target.load());
  FrameLine(out, "[MSG IN]", link_id);
  std::fputs("     ", out);
  emsMsgRecord* m = nullptr;
  // The raw frame is decoded into a temporary message, which is released after printing.
  ems_status st = _emsMsg_CreateFromBytes(&m, frame, size);
  if (st == EMS_OK) {
    _emsMsg_PrintEx(out, nullptr, nullptr, m);
    _emsMsg_release(m);
  } else {
    std::fprintf(out, "Unrecognized object, can not print it... status is %s.\n", emsStatus_GetText(st));
  }
  std::fflush(out);
}

void _emsTrace_Ping(const char* link_id, bool incoming) {
  // A ping is traced only when the mode covers its direction.
  if (!(incoming ? _emsTrace_TracesIncoming() : _emsTrace_TracesOutgoing())) return;
  TraceState& t = State();
  std::lock_guard<_emsMutex> guard(t.lock);
  FILE* out = Output(t.msg_target.load());
  FrameLine(out, incoming ? "[MSG IN]" : "[MSG OUT]", link_id);
  std::fputs("     _PING_\n", out);
  std::fflush(out);
}

}  // namespace ems
