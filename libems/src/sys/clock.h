// Time functions of the EMS client.
//
// The wall clock (milliseconds since 1970) stamps messages and trace lines; it may be stepped by time
// synchronisation, so nothing measures durations or deadlines with it: waits use the monotonic
// clock (sys/mutex.h). Thread-safety: all functions are safe from any thread.
#ifndef EMS_SYS_CLOCK_H_
#define EMS_SYS_CLOCK_H_

#include <cstddef>
#include <cstdint>

namespace ems {

struct _emsLocalTimeValue {
  int year = 0;  // four digits
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The wall clock: seconds × 1000 + microseconds / 1000 since 1970.
int64_t _ems_GetCurrentTimeMilliseconds();

// Milliseconds on the monotonic clock (for measuring elapsed time only).
int64_t MonotonicMilliseconds();

// Sleeps; 0 or less returns at once. A signal may end the sleep early; it is not resumed.
void _ems_Sleep(int64_t milliseconds);

void _ems_GetLocalTime(int64_t seconds_since_epoch, _emsLocalTimeValue* out);
void _ems_GetCurrentLocalTime(_emsLocalTimeValue* out);

// The 24-character local date-and-time text of that second ("Mon Dec 14 09:00:00 2026"), without a
// line feed. `size` must be at least 26; smaller buffers get an empty text.
void _ems_GetLocalTimeStr(int64_t milliseconds_since_epoch, char* buf, size_t size);

}  // namespace ems

#endif  // EMS_SYS_CLOCK_H_
