// Package-wide state of chain monitoring that outlives everything else in the process: the
// package logger and the default wall clock. Both live in storage that is never freed, so
// records and time reads from threads that still run while the process exits stay safe.
// Thread-safe.
#pragma once

#include <memory>

#include "logging/logging.h"
#include "util/clock.h"

namespace quarion::chainmonitoring {

// Replaces the package's log entry (at first a bare entry on the standard logger). The entry
// point passes its main logger with the field "package" = "chainmonitoring", before WithConfig.
void SetLogger(logging::Entry logger);

namespace internal {
// A copy of the package's log entry.
logging::Entry Log();

// The operating system's wall clock, never destroyed.
std::shared_ptr<const util::Clock> WallClock();

// Local time as "2006-01-02 15:04:05" (the stats line time stamp), and with fraction and zone
// offset for log texts.
std::string LocalDateTime(util::TimePoint t);
std::string LocalDateTimeLong(util::TimePoint t);
}  // namespace internal

}  // namespace quarion::chainmonitoring
