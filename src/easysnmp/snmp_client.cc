/*
 * Implements the v2c client. The settings come from the environment or the defaults. Connect opens
 * a net-snmp single-session handle under the library lock. Get builds one GET PDU per try from the
 * textual OIDs, sends it synchronously and turns the response variables into Values. Retries are
 * made here, not by net-snmp: the session opens with zero retries, and each try in Get sets the
 * session time-out again, doubling it after a time-out when exponential_timeout is set.
 */
#include "easysnmp/snmp_client.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "easysnmp/library.h"

namespace quarion::easysnmp {

// The community is left out, so the text can go to a log; the time-out is written in milliseconds,
// e.g. Timeout:950ms.
std::string ClientSettings::String() const {
  return "{Target:" + target + " Port:" + std::to_string(port) + " Transport:" + transport +
         " Version:" + version + " Timeout:" + std::to_string(timeout.count()) +
         "ms Retries:" + std::to_string(retries) + "}";
}

ClientSettings InitStadlerFlirtSNMPClient() {
  ClientSettings s;
  const char* host = std::getenv("IM_HOST");
  // Only a null getenv result falls back to kBuiltinIMHost, so an IM_HOST set to an empty string
  // still wins; an empty IM_COMMUNITY, by contrast, keeps the default community.
  s.target = host ? host : kBuiltinIMHost;
  // The community is a credential: a setting, with the TCMS's own as the default.
  if (const char* community = std::getenv("IM_COMMUNITY"); community != nullptr && *community != '\0') {
    s.community = community;
  }
  return s;
}

std::string ErrorStatusName(long status) {
  static const char* const kNames[] = {
      "noError",      "tooBig",          "noSuchName",          "badValue",     "readOnly",
      "genErr",       "noAccess",        "wrongType",           "wrongLength",  "wrongEncoding",
      "wrongValue",   "noCreation",      "inconsistentValue",   "resourceUnavailable",
      "commitFailed", "undoFailed",      "authorizationError",  "notWritable",  "inconsistentName"};
  // kNames is indexed by status code, so 5 gives "genErr"; a code below 0 or past the table's 19
  // entries, e.g. 42, gives "error(42)".
  if (status >= 0 && status < static_cast<long>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[status];
  return "error(" + std::to_string(status) + ")";
}

namespace {

// Used for the list of unsupported types that Get fills; a tag not listed gives e.g.
// "Unknown(99)".
std::string TypeName(u_char type) {
  switch (type) {
    case ASN_INTEGER: return "Integer";
    case ASN_OCTET_STR: return "OctetString";
    case ASN_NULL: return "Null";
    case ASN_OBJECT_ID: return "ObjectIdentifier";
    case ASN_IPADDRESS: return "IPAddress";
    case ASN_COUNTER: return "Counter32";
    case ASN_GAUGE: return "Gauge32";
    case ASN_TIMETICKS: return "TimeTicks";
    case ASN_OPAQUE: return "Opaque";
    case ASN_COUNTER64: return "Counter64";
    case SNMP_NOSUCHOBJECT: return "NoSuchObject";
    case SNMP_NOSUCHINSTANCE: return "NoSuchInstance";
    case SNMP_ENDOFMIBVIEW: return "EndOfMibView";
    default: return "Unknown(" + std::to_string(type) + ")";
  }
}

// Parses "1.3.6.1" or ".1.3.6.1" into sub-identifiers.
bool ParseOID(const std::string& text, oid* out, size_t* len) {
  std::string_view s = text;
  // Reads one number at a time with from_chars. It fails on more than MAX_OID_LEN sub-identifiers,
  // on a part that does not start with a digit, and on a doubled or trailing dot (".1..3",
  // "1.3."). At least two sub-identifiers are needed: "1" is refused, while ".1.3" gives {1,3}
  // with len 2.
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  size_t n = 0;
  while (!s.empty()) {
    if (n == MAX_OID_LEN) return false;
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) return false;
    out[n++] = static_cast<oid>(v);
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    if (s.empty()) break;
    // The size check catches a dot that ends the text.
    if (s.front() != '.' || s.size() == 1) return false;
    s.remove_prefix(1);
  }
  *len = n;
  return n >= 2;
}

std::string OIDText(const oid* name, size_t len) {
  std::string out;
  // Each sub-identifier gets a leading dot, so {1,3,6} gives ".1.3.6", the form that Value::oid
  // carries.
  for (size_t i = 0; i < len; ++i) out += "." + std::to_string(name[i]);
  return out;
}

std::string SessionErrorText(void* handle) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_sess_error(handle, &liberr, &syserr, &text);
  // The text the library hands back is copied and then released with free.
  std::string out = text ? text : "unknown SNMP error";
  free(text);
  return out;
}

}  // namespace

Session::~Session() {
  // Closing a session touches net-snmp's global state, so it takes the lock.
  std::lock_guard lock(internal::LibraryLock());
  snmp_sess_close(handle_);
}

util::Result<std::unique_ptr<Session>> Session::Connect(const ClientSettings& settings) {
  // Checked before the lock is taken, so a wrong version returns without setting the library up.
  if (settings.version != "2c") return util::Error::New("unsupported SNMP version " + settings.version);
  std::lock_guard lock(internal::LibraryLock());
  internal::InitLibraryLocked();
  netsnmp_session s;
  snmp_sess_init(&s);
  // e.g. "udp:tcms.onrsu.local:161". The locals peer and community hold the buffers that s points
  // into, so they must outlive the open call below.
  std::string peer = settings.transport + ":" + settings.target + ":" + std::to_string(settings.port);
  std::string community = settings.community;
  s.peername = peer.data();
  s.version = SNMP_VERSION_2c;
  s.community = reinterpret_cast<u_char*>(community.data());
  s.community_len = community.size();
  // The tries are made one by one in Get, each with its own time-out.
  s.retries = 0;
  // Milliseconds to microseconds: 950 ms becomes 950000.
  s.timeout = static_cast<long>(settings.timeout.count()) * 1000;
  void* handle = snmp_sess_open(&s);  // copies what it keeps of `s`
  if (handle == nullptr) {
    int liberr = 0, syserr = 0;
    char* text = nullptr;
    snmp_error(&s, &liberr, &syserr, &text);
    std::string msg = text ? text : "cannot open SNMP session";
    free(text);
    return util::Error::New(msg);
  }
  return std::unique_ptr<Session>(new Session(handle, settings));
}

util::Result<GetResponse> Session::Get(const std::vector<std::string>& oids,
                                       std::vector<std::string>* unsupported_types) {
  // No library lock here: an open session is used only by its own thread.
  netsnmp_session* sess = snmp_sess_session(handle_);
  long timeout_us = static_cast<long>(settings_.timeout.count()) * 1000;
  // retries 1 gives two tries; a negative retries count gives one.
  const int tries = 1 + (settings_.retries > 0 ? settings_.retries : 0);
  for (int attempt = 0; attempt < tries; ++attempt) {
    // A fresh PDU is built on each try, because the send below consumes the one it is given.
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (const auto& text : oids) {
      oid name[MAX_OID_LEN];
      size_t len = 0;
      if (!ParseOID(text, name, &len)) {
        snmp_free_pdu(pdu);
        return util::Error::New("malformed OID \"" + text + "\"");
      }
      snmp_add_null_var(pdu, name, len);
    }
    // Set again on each try so that a doubled time-out takes effect: with 950 ms and
    // exponential_timeout, the first try waits 950 ms and the second 1900 ms.
    sess->timeout = timeout_us;
    netsnmp_pdu* response = nullptr;
    int status = snmp_sess_synch_response(handle_, pdu, &response);  // frees pdu
    if (status == STAT_TIMEOUT) {
      if (response) snmp_free_pdu(response);
      if (settings_.exponential_timeout) timeout_us *= 2;
      continue;
    }
    // Any other failure, or a success without a response, ends the call at once; the remaining
    // tries are not used.
    if (status != STAT_SUCCESS || response == nullptr) {
      if (response) snmp_free_pdu(response);
      return util::Error::New(SessionErrorText(handle_));
    }
    GetResponse out;
    // An SNMP error status is passed back in the response rather than turned into an error.
    out.error_status = response->errstat;
    for (netsnmp_variable_list* v = response->variables; v != nullptr; v = v->next_variable) {
      Value value;
      value.oid = OIDText(v->name, v->name_length);
      // A number is made only from an INTEGER with a value pointer. Every other variable is still
      // appended, with type kUnsupported, so there is one Value per response variable.
      if (v->type == ASN_INTEGER && v->val.integer) {
        value.type = ValueType::kNumber;
        value.number_value = static_cast<int64_t>(*v->val.integer);
      } else if (v->type == ASN_OCTET_STR) {
        value.type = ValueType::kString;
        value.string_value.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
      } else if (unsupported_types) {
        unsupported_types->push_back(TypeName(v->type));
      }
      out.values.push_back(std::move(value));
    }
    snmp_free_pdu(response);
    return out;
  }
  // Reached only when every try has timed out.
  return util::Error::New("request timeout (after " + std::to_string(settings_.retries) + " retries)");
}

}  // namespace quarion::easysnmp
