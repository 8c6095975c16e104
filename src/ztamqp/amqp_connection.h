// The service's AMQP 1.0 connection: one connection and one session to the broker, a sender link
// per target address and a receiver link per receiver name made on first use and kept, sends with
// a time-out, a count of failures, and a reconnection task that rebuilds connection and session
// whenever they are marked down (checks every 500 ms; after failed attempts waits 1000, 2000, then
// 5000 ms).
//
// Ownership: the caller owns the returned Connection (shared with the streams) and calls Close at
// shutdown, after the cancellation signal has ended the reconnection task. Close, like each
// reconnection, gives the broker 5 s in all to finish the sends in flight and to answer the
// closes of links, session and connection; sends still waiting then are cancelled, and a broker
// that does not answer (stopped, say) is not waited for beyond that. The object is
// thread-safe: streams send concurrently while the reconnection task runs. The secret of the
// settings appears in no log record and no error text; endpoints are logged without user
// information.
#pragma once

#include <memory>
#include <stop_token>

#include "util/result.h"
#include "util/wait_group.h"
#include "ztamqp/config.h"
#include "ztamqp/connection.h"

namespace quarion::ztamqp {

// Opens the connection and starts the reconnection task, which ends on `cancel` (or soon after
// Close) and is counted in `tasks` (Add before it starts, Done when it ends). A first connect that
// fails is logged and still returns the connection: the task keeps trying. Fails only for AZURESB
// settings whose URL does not parse ("azuresb configuration failed"). Validate `config` first.
// `tasks` must outlive the reconnection task.
util::Result<std::shared_ptr<Connection>> NewAMQPConnection(std::stop_token cancel,
                                                            util::WaitGroup& tasks,
                                                            const Config& config);

}  // namespace quarion::ztamqp
