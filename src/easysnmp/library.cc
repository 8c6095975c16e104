#include "easysnmp/library.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarion::easysnmp::internal {

namespace {

logging::Level LevelOfPriority(int priority) {
  if (priority <= LOG_ERR) return logging::Level::kError;  // emergency, alert, critical, error
  if (priority == LOG_WARNING) return logging::Level::kWarning;
  if (priority <= LOG_INFO) return logging::Level::kInfo;  // notice, info
  return logging::Level::kDebug;
}

// net-snmp's logging callback. The library may hand over a line in several pieces; a record is
// written for each complete line. The pieces wait per thread, as the library's callers may run
// on several (the poll task outside the library lock).
int LogLibraryMessage(int, int, void* serverarg, void*) {
  const auto* message = static_cast<const snmp_log_message*>(serverarg);
  if (message == nullptr || message->msg == nullptr) return 0;
  thread_local std::string pending;
  pending += message->msg;
  size_t end;
  while ((end = pending.find('\n')) != std::string::npos) {
    std::string_view line(pending.data(), end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) PackageLogger().Log(LevelOfPriority(message->priority), line);
    pending.erase(0, end + 1);
  }
  return 0;
}

}  // namespace

std::mutex& LibraryLock() {
  static std::mutex* mu = new std::mutex;  // never destroyed: threads may use it while the process exits
  return *mu;
}

const logging::Entry& PackageLogger() {
  static const logging::Entry log = logging::Entry().WithField("package", "snmp");
  return log;
}

void InitLibraryLocked() {
  static bool done = false;
  if (done) return;
  done = true;
  // Before anything of the library runs: without a handler of ours it writes to standard error.
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogLibraryMessage, nullptr);
  snmp_enable_calllog();
  // Only the modules loaded on purpose: an unset MIBS would make the library load its whole
  // default list at set-up.
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();  // the library drops a table of its own at every re-initialisation
#endif
  init_snmp("quarion");
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

}  // namespace quarion::easysnmp::internal
