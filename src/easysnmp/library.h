// The net-snmp library as Debian builds it is not reentrant: its set-up, the MIB tree and the
// opening and closing of sessions share global state. Every use of that global state in this
// package holds LibraryLock(); a session, once open, is used only by the thread that opened it.
// Internal to the package.
#pragma once

#include <mutex>

#include "logging/logging.h"

namespace quarion::easysnmp::internal {

// The one lock over net-snmp's global state.
std::mutex& LibraryLock();

// Sets the library up once for this process (no configuration files, no persistent state, no
// MIB modules but those loaded on purpose). Whatever the library itself reports (the MIB
// parser's diagnostics, above all) becomes records of the package logger, one per line of the
// library's text and at the level of its priority, so that standard error carries only the
// service's own records. Caller holds LibraryLock().
void InitLibraryLocked();

// The package logger: field "package" = "snmp". Thread-safe.
const logging::Entry& PackageLogger();

}  // namespace quarion::easysnmp::internal
