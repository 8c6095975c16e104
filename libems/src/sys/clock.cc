/*
 * Reads the wall and monotonic clocks, sleeps, and converts seconds since 1970 into broken-down
 * local time or asctime-style text.
 */
#include "sys/clock.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>

namespace ems {

int64_t _ems_GetCurrentTimeMilliseconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Example: tv_sec 1700000000 and tv_usec 123456 give 1700000000123.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated, so 5999999 ns counts as 5 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void _ems_Sleep(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // Example: 2500 ms becomes 2 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  // With no descriptors, select only waits for the time-out.
  select(0, nullptr, nullptr, nullptr, &tv);
}

void _ems_GetLocalTime(int64_t seconds_since_epoch, _emsLocalTimeValue* out) {
  if (out == nullptr) return;
  time_t t = static_cast<time_t>(seconds_since_epoch);
  tm local{};
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0, so this gives the calendar year and a month from
  // 1 to 12.
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
}

void _ems_GetCurrentLocalTime(_emsLocalTimeValue* out) { _ems_GetLocalTime(std::time(nullptr), out); }

void _ems_GetLocalTimeStr(int64_t milliseconds_since_epoch, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  buf[0] = '\0';
  // asctime_r needs 26 bytes (24 characters, the newline and the NUL), so smaller buffers keep the
  // empty text.
  if (size < 26) return;
  time_t t = static_cast<time_t>(milliseconds_since_epoch / 1000);
  tm local{};
  localtime_r(&t, &local);
  char text[64];
  if (asctime_r(&local, text) == nullptr) return;
  size_t n = strnlen(text, sizeof text);
  if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace ems
