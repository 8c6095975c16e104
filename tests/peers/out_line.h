// OutLine writes one line to standard output and flushes it at once, so that a test or a person
// reading a stand-in's output sees each line when it happens. Thread-safe: lines from several
// threads never mix.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace quarion::testpeers {

inline void OutLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quarion::testpeers
