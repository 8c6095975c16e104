/*
 * Formats printf-style into a std::string: first into a 256-byte stack buffer, and when the text
 * is longer, again into a string of exactly the reported size.
 */
#include "util/format.h"

#include <cstdio>

namespace quarion::util {

std::string VSprintf(const char* fmt, va_list args) {
  va_list copy;
  // The first pass consumes the copy, leaving args unread for the second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = VSprintf(fmt, args);
  va_end(args);
  return out;
}

}  // namespace quarion::util
