// printf-style formatting into a std::string (the service's log and error texts are printf formats).
#pragma once

#include <cstdarg>
#include <string>

namespace quarion::util {

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace quarion::util
