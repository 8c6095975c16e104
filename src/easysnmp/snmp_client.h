// An SNMP v2c client over UDP, on net-snmp's single-session API: connect to one agent, GET a list
// of numeric OIDs in one request, close. The settings of the train's TCMS come from
// InitStadlerFlirtSNMPClient.
//
// Ownership and threads: a Session owns its net-snmp session and closes it when destroyed. It
// must be used by one thread at a time (the poll task); opening and closing take the package's
// library lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "easysnmp/value.h"
#include "util/result.h"

namespace quarion::easysnmp {

// The TCMS host when IM_HOST is not set.
inline constexpr const char* kBuiltinIMHost = "tcms.onrsu.local";
// The community of the SNMP client when none is set.
inline constexpr const char* kDefaultCommunity = "krendo";

struct ClientSettings {
  std::string target;              // host name or address
  std::string transport = "udp";
  int port = 161;
  std::string version = "2c";      // only v2c is spoken
  std::string community = kDefaultCommunity;  // never written to a log
  std::chrono::milliseconds timeout{950};     // of the first try
  int retries = 1;
  bool exponential_timeout = true;  // each retry waits twice as long as the try before

  // "{Target:<t> Port:<p> Transport:<t> Version:<v> Timeout:<ms>ms Retries:<n>}", no community.
  std::string String() const;
};

// The settings of the train's TCMS: target IM_HOST when set (even empty), else kBuiltinIMHost;
// UDP port 161; v2c; community IM_COMMUNITY when set and not empty, else "krendo"; 950 ms for the first try, one retry at 1900 ms.
ClientSettings InitStadlerFlirtSNMPClient();

// One response of an agent.
struct GetResponse {
  long error_status = 0;      // 0: no SNMP error
  std::vector<Value> values;  // in response order, symbols not yet matched
};

// The RFC 3416 name of an SNMP error status ("noSuchName", "genErr", ...), or "error(<n>)".
std::string ErrorStatusName(long status);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a session to the settings' agent (for UDP: resolves the target, makes the socket).
  // Error: the library's description, e.g. an unknown host.
  static util::Result<std::unique_ptr<Session>> Connect(const ClientSettings& settings);

  // One GET of all `oids` (numeric, with or without a leading "."). Fails on a time-out after
  // the retries, on a malformed OID and on a transport error. Variables of types other than
  // INTEGER and OCTET STRING come back with Type kUnsupported and `unsupported_types` names
  // their types, one entry each, in response order.
  util::Result<GetResponse> Get(const std::vector<std::string>& oids,
                                std::vector<std::string>* unsupported_types = nullptr);

 private:
  Session(void* handle, ClientSettings settings) : handle_(handle), settings_(std::move(settings)) {}
  void* handle_;
  ClientSettings settings_;
};

}  // namespace quarion::easysnmp
