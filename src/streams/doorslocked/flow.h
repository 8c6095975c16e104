// The doors-locked stream: one task that reads the doors-locked queue until the service-wide
// cancellation signal and reports the door states through three senders: a periodic EMS report
// of the latest valid state of each side, an EMS event when a side's valid state changes, and an
// AMQP event with both sides whenever a side's state changes.
//
// RunDoorsLocked is the loop over the senders as plain functions, so that it does not depend on
// how they are built; DoorsLockedFlow (doorslocked_flow.h) builds the real ones.
#pragma once

#include <stop_token>

#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "streams/doorslocked/measurement.h"
#include "streams/statedetermination/state_stream.h"
#include "util/bounded_queue.h"
#include "util/clock.h"

namespace quarion::doorslocked {

// The stream's outlets; each gets reports of both door sides (as far as known).
using Senders = statedetermination::Senders<Measurements>;

// The package logger (field "sensor" = "doorslocked").
const logging::Entry& PackageLogger();

// Reads `queue` until `stop` is requested and hands each measurement's outcome to `senders`.
// `dedup` deduplicates the stream's repeated records (the EMS handler may share it).
void RunDoorsLocked(std::stop_token stop, util::BoundedQueue<Measurement>& queue,
                    const Senders& senders, logging::LogDeduplicator& dedup,
                    const util::Clock& clock = util::SystemClock());

}  // namespace quarion::doorslocked
