/*
 * Implements the EMS adapter on the EMS C client. EMSClient holds one connection factory, one
 * connection and a cache of EMSSession objects keyed by Destination, all guarded by its mutex.
 * GetSession reconnects when the connection is lost, and it creates a session and a destination on
 * first use. Each EMSSession serialises its calls on its own mutex and makes a short-lived
 * producer, consumer or requestor per call, releasing what it made on every path. Once Close has
 * run, the client refuses to connect again.
 */
#include "emsclient/ems_client.h"

#include <cctype>
#include <cstdio>

#include "logging/logging.h"

namespace quarion::emsclient {
namespace {

const logging::Entry& Log() {
  static const logging::Entry entry = logging::Entry().WithField("package", "emsclient");
  return entry;
}

// The calling thread's EMS error context, created on the thread's first EMS call and kept while
// the thread lives.
bool EnsureErrorContext() {
  // thread_local, so each thread creates its context once; a failed create leaves 0, and the next
  // call on that thread tries again.
  thread_local emsErrorContext ctx = 0;
  if (ctx == 0 && emsErrorContext_Create(&ctx) != EMS_OK) ctx = 0;
  return ctx != 0;
}

// The last error text of the calling thread (read right after the failing call).
util::Error LastError() {
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  // A missing or empty text becomes "unknown EMS error", so the returned error always carries a
  // text.
  return util::Error::New(text != nullptr && *text ? text : "unknown EMS error");
}

// Function-local statics build each of these errors once, on first use, and then hand out the same
// object.
const util::Error& ErrNoContext() {
  static const util::Error e = util::Error::New("failed to create error context");
  return e;
}

const util::Error& ErrClosed() {
  static const util::Error e = util::Error::New("EMS client is closed");
  return e;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // Each char is cast to unsigned char before tolower, because tolower is undefined for negative
  // values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL as it may be shown: what could be user information (from "//" to the last '@') is
// replaced by "xxxxx".
std::string WithoutUserinfo(const std::string& url) {
  const size_t start = url.find("//");
  const size_t at = url.rfind('@');
  if (start == std::string::npos || at == std::string::npos || at < start) return url;
  return url.substr(0, start + 2) + "xxxxx" + url.substr(at);
}

// Checks the "tcp://host:port" text the way a URL parser would: no blanks or control characters,
// valid percent escapes, a host, and a numeric port. An EMS server URL carries no user information
// (the adapter has its own user name and password); a text with an '@' is refused, and no error
// shows what stood before it.
util::Error ValidateUrl(const std::string& url) {
  const std::string shown = WithoutUserinfo(url);
  // Errors found before the '@' check use the masked form, so user information stays out of their
  // text.
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x21 || c == 0x7F) return util::Error::New("invalid character in URL " + shown);
    // A '%' needs two hex digits after it: "%2F" passes, while "%2" or "%G1" fails.
    if (c == '%' && (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(url[i + 2])))) {
      return util::Error::New("invalid URL escape in " + shown);
    }
  }
  if (url.find('@') != std::string::npos) return util::Error::New("user information is not allowed in URL " + shown);
  const std::string prefix = "tcp://";
  // The first six characters are skipped as the scheme; the authority then stops at the first '/',
  // '?' or '#'.
  std::string authority = url.substr(prefix.size());
  if (size_t cut = authority.find_first_of("/?#"); cut != std::string::npos) authority.resize(cut);
  size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  if (host.empty()) return util::Error::New("missing host in URL " + url);
  // A colon left in a host that does not start with '[' means more than one colon. "h:1:2" is
  // refused with the text "invalid port ":1:2" after host".
  if (host.front() != '[' && host.find(':') != std::string::npos) {
    return util::Error::New("invalid port \":" + authority.substr(authority.find(':') + 1) + "\" after host");
  }
  // Digits only: an empty port passes, and "72a2" fails.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return util::Error::New("invalid port \":" + port + "\" after host");
  }
  return {};
}

}  // namespace

int32_t DeliveryModeOf(std::string_view text) {
  // Case-insensitive, so "PERSISTENT" gives EMS_PERSISTENT; "non_persistent", an unknown text or
  // an empty text gives EMS_NON_PERSISTENT.
  const std::string mode = Lower(text);
  if (mode == kPersistent) return EMS_PERSISTENT;
  if (mode == kReliable) return EMS_RELIABLE;
  return EMS_NON_PERSISTENT;
}

util::Result<std::shared_ptr<EMSClient>> NewClientWithOptions(ClientOptions options) {
  // The URL is checked before any EMS object exists, so a bad URL costs no connection attempt.
  if (util::Error err = ValidateUrl(options.serverURL)) {
    return util::Join({util::Error::New("invalid EMS url"), err});
  }
  return std::make_shared<EMSClient>(std::move(options));
}

util::Result<std::shared_ptr<EMSClient>> NewClient(const std::string& host) {
  ClientOptions options;
  // Port 7222 is fixed; the host is checked only as part of the URL by NewClientWithOptions.
  options.serverURL = "tcp://" + host + ":7222";
  return NewClientWithOptions(std::move(options));
}

EMSClient::~EMSClient() {
  std::lock_guard<std::mutex> g(mu_);
  // The connection is closed before its factory is destroyed, the same order DropConnectionLocked
  // uses.
  if (conn_ != 0) emsConnection_Close(conn_);  // joins the connection's threads
  if (cf_ != 0) emsConnectionFactory_Destroy(cf_);
}

bool EMSClient::IsConnectedLocked() {
  // A closed client, a missing connection or no error context on this thread each count as not
  // connected, and so does a failed IsDisconnected query.
  if (closed_ || conn_ == 0 || !EnsureErrorContext()) return false;
  ems_bool gone = EMS_TRUE;
  return emsConnection_IsDisconnected(conn_, &gone) == EMS_OK && !gone;
}

bool EMSClient::IsConnected() {
  std::lock_guard<std::mutex> g(mu_);
  return IsConnectedLocked();
}

void EMSClient::DropConnectionLocked() {
  // Sessions are closed before the connection they belong to; the cache is emptied so that
  // GetSession creates new sessions on the new connection.
  for (auto& [key, session] : sessions_) {
    if (session) session->Close();
  }
  sessions_.clear();
  if (conn_ != 0) {
    emsConnection_Close(conn_);  // joins the connection's reader and pinger
    conn_ = 0;
  }
  if (cf_ != 0) {
    emsConnectionFactory_Destroy(cf_);
    cf_ = 0;
  }
}

util::Error EMSClient::ConnectLocked() {
  Log().Tracef("Connecting to EMS server %s", options_.serverURL.c_str());
  if (!EnsureErrorContext()) return ErrNoContext();
  // A connection held before (lost, or replaced by a second Connect) goes with its sessions.
  if (conn_ != 0) DropConnectionLocked();
  // The new factory is made before the old one is destroyed, so a failed create leaves cf_ as it
  // was.
  emsConnectionFactory cf = emsConnectionFactory_Create();
  if (cf == 0) return LastError();
  if (cf_ != 0) emsConnectionFactory_Destroy(cf_);
  cf_ = cf;
  if (emsConnectionFactory_SetServerURL(cf_, options_.serverURL.c_str()) != EMS_OK) return LastError();
  // One connect attempt with a one-second time-out, so a failed connect returns quickly and the
  // next GetSession tries again.
  if (emsConnectionFactory_SetConnectAttemptCount(cf_, 1) != EMS_OK) return LastError();
  if (emsConnectionFactory_SetConnectAttemptDelay(cf_, 1000) != EMS_OK) return LastError();
  if (emsConnectionFactory_SetConnectAttemptTimeout(cf_, 1000) != EMS_OK) return LastError();
  emsConnection conn = 0;
  if (emsConnectionFactory_CreateConnection(cf_, &conn, options_.username.c_str(), options_.password.c_str()) !=
      EMS_OK) {
    return LastError();
  }
  // A connection that will not start is closed at once and conn_ stays 0; the error text is read
  // before the close.
  if (emsConnection_Start(conn) != EMS_OK) {
    util::Error err = LastError();
    emsConnection_Close(conn);
    return err;
  }
  // conn_ is set only once the connection has started.
  conn_ = conn;
  Log().Infof("Connected to EMS server %s", options_.serverURL.c_str());
  return {};
}

util::Error EMSClient::Connect() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return ErrClosed();
  return ConnectLocked();
}

util::Result<std::shared_ptr<Session>> EMSClient::GetSession(const std::string& name, DestinationType type) {
  std::lock_guard<std::mutex> g(mu_);
  Log().Tracef("Getting session for destination %s %s", String(type).c_str(), options_.serverURL.c_str());
  if (closed_) return ErrClosed();  // never connects again
  const Destination key{name, type};
  // A lost connection is replaced before the cache is consulted; the reconnect drops every cached
  // session, so the lookup below then misses.
  if (!IsConnectedLocked()) {
    if (util::Error err = ConnectLocked()) {
      // This leaves an empty entry for the key; the lookup below treats an empty pointer as no
      // session, and the close loops skip it.
      sessions_[key].reset();
      return util::Join({util::Error::New("failed to connect to EMS"), err});
    }
  }
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second) {
    Log().Tracef("Retrieving existing session for destination %s %s", String(type).c_str(),
                 options_.serverURL.c_str());
    // The copy shares ownership with the cache, so the caller's session stays alive even if Close
    // runs in the meantime.
    return std::shared_ptr<Session>(it->second);
  }
  Log().Tracef("Creating new session for destination %s %s", String(type).c_str(), options_.serverURL.c_str());
  emsSession session = 0;
  // Not transacted, with automatic acknowledgement.
  if (emsConnection_CreateSession(conn_, &session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE) != EMS_OK) {
    return util::Join({util::Error::New("error creating session"), LastError()});
  }
  emsDestination destination = 0;
  if (emsDestination_Create(&destination, type == DestinationType::kTopic ? EMS_TOPIC : EMS_QUEUE, name.c_str()) !=
      EMS_OK) {
    util::Error err = LastError();
    // The new session is closed when its destination cannot be made.
    emsSession_Close(session);
    return util::Join({util::Error::New("error creating destination"), err});
  }
  // The connection is passed on as well, because ReceiveText starts it before each receive.
  auto created = std::make_shared<EMSSession>(conn_, session, destination);
  sessions_[key] = created;
  Log().Debugf("Created new session for destination %s %s", String(type).c_str(), options_.serverURL.c_str());
  return std::shared_ptr<Session>(created);
}

util::Error EMSClient::Close() {
  std::lock_guard<std::mutex> g(mu_);
  Log().Tracef("Closing EMS client for %s", options_.serverURL.c_str());
  // closed_ is set first, so GetSession and Connect refuse from here on, even if a step below
  // fails.
  closed_ = true;
  for (auto& [key, session] : sessions_) {
    if (session) session->Close();
    session.reset();
  }
  // A live connection is stopped and then closed; cf_ is left for the destructor.
  if (IsConnectedLocked()) {
    if (emsConnection_Stop(conn_) != EMS_OK) return util::Error::New("failed to stop connection");
    if (emsConnection_Close(conn_) != EMS_OK) return util::Error::New("failed to close connection");
    conn_ = 0;
  } else if (conn_ != 0) {
    emsConnection_Close(conn_);  // a lost connection: nothing to tell the server, its threads are joined
    conn_ = 0;
  }
  Log().Debugf("EMS client for %s closed", options_.serverURL.c_str());
  return {};
}

util::Error EMSSession::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (!EnsureErrorContext()) return ErrNoContext();
  util::Error session_err, dest_err;
  // Each handle is set to 0 whether or not its release succeeds, and both error texts are joined.
  if (session_ != 0) {
    if (emsSession_Close(session_) != EMS_OK) session_err = LastError();
    session_ = 0;
  }
  if (destination_ != 0) {
    if (emsDestination_Destroy(destination_) != EMS_OK) dest_err = LastError();
    destination_ = 0;
  }
  return util::Join({session_err, dest_err});
}

template <class Fill>
util::Error EMSSession::Send(int32_t delivery_delay_ms, std::string_view delivery_mode, int32_t expiration_ms,
                             bool map, Fill fill) {
  std::lock_guard<std::mutex> g(mu_);
  // Each call makes one producer and one message: it sets the producer's options, lets fill write
  // the body, sends, then releases the message and the producer.
  if (!EnsureErrorContext()) return ErrNoContext();
  emsMsgProducer producer = 0;
  emsMsg message = nullptr;
  // fail releases whatever has been made so far, on any failed step.
  auto fail = [&] {
    util::Error err = LastError();  // read before any further EMS call
    if (message != nullptr) emsMsg_Destroy(message);
    if (producer != 0) emsMsgProducer_Close(producer);
    return err;
  };
  if (emsSession_CreateProducer(session_, &producer, destination_) != EMS_OK) return fail();
  if (emsMsgProducer_SetDeliveryDelay(producer, delivery_delay_ms) != EMS_OK) return fail();
  if (emsMsgProducer_SetDeliveryMode(producer, DeliveryModeOf(delivery_mode)) != EMS_OK) return fail();
  if (emsMsgProducer_SetTimeToLive(producer, expiration_ms) != EMS_OK) return fail();
  if ((map ? emsMapMsg_Create(&message) : emsTextMsg_Create(&message)) != EMS_OK) return fail();
  if (!fill(message)) return fail();
  if (emsMsgProducer_Send(producer, message) != EMS_OK) return fail();
  // The message and the producer are cleared before their own release, so fail does not release
  // them a second time if that release fails.
  emsMsg destroyed = message;
  message = nullptr;
  if (emsMsg_Destroy(destroyed) != EMS_OK) return fail();
  emsMsgProducer closing = producer;
  producer = 0;
  if (emsMsgProducer_Close(closing) != EMS_OK) return fail();
  return {};
}

util::Error EMSSession::SendText(const std::string& message, int32_t delivery_delay_ms,
                                 std::string_view delivery_mode, int32_t expiration_ms) {
  // The body is handed over as a C string, so the text ends at its first NUL byte.
  return Send(delivery_delay_ms, delivery_mode, expiration_ms, false,
              [&](emsMsg m) { return emsTextMsg_SetText(m, message.c_str()) == EMS_OK; });
}

util::Error EMSSession::SendMap(const std::vector<MapField>& fields, int32_t delivery_delay_ms,
                                std::string_view delivery_mode, int32_t expiration_ms) {
  return Send(delivery_delay_ms, delivery_mode, expiration_ms, true, [&](emsMsg m) {
    for (const MapField& f : fields) {
      ems_status st = EMS_OK;
      // A value that is neither a string nor a bool leaves st at EMS_OK and is skipped.
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        st = emsMapMsg_SetString(m, f.name.c_str(), text->c_str());
      } else if (const auto* flag = std::get_if<bool>(&f.value)) {
        st = emsMapMsg_SetBoolean(m, f.name.c_str(), *flag ? EMS_TRUE : EMS_FALSE);
      }
      if (st != EMS_OK) return false;
    }
    return true;
  });
}

namespace {

// Gives the type name for the error in ReceiveText; a type not listed gives "UNKNOWN".
const char* BodyTypeName(emsMsgType type) {
  switch (type) {
    case EMS_MESSAGE: return "MESSAGE";
    case EMS_BYTES_MESSAGE: return "BYTES";
    case EMS_MAP_MESSAGE: return "MAP";
    case EMS_OBJECT_MESSAGE: return "OBJECT";
    case EMS_STREAM_MESSAGE: return "STREAM";
    default: return "UNKNOWN";
  }
}

}  // namespace

ReceivedText EMSSession::ReceiveText(int32_t timeout_ms) {
  std::lock_guard<std::mutex> g(mu_);
  ReceivedText out;
  if (!EnsureErrorContext()) {
    out.error = ErrNoContext();
    return out;
  }
  emsMsgConsumer consumer = 0;
  emsMsg message = nullptr;
  auto finish = [&] {
    if (message != nullptr) emsMsg_Destroy(message);
    if (consumer != 0) emsMsgConsumer_Close(consumer);
    return out;
  };
  // A consumer is created on each call and the connection is started again; finish releases the
  // message and the consumer on every path.
  if (emsSession_CreateConsumer(session_, &consumer, destination_, nullptr, EMS_FALSE) != EMS_OK ||
      emsConnection_Start(connection_) != EMS_OK) {
    out.error = LastError();
    return finish();
  }
  ems_status st = emsMsgConsumer_ReceiveTimeout(consumer, &message, timeout_ms);
  // A time-out is not an error: timed_out is set and the text stays empty.
  if (st == EMS_TIMEOUT) {
    out.timed_out = true;
    return finish();
  }
  if (st != EMS_OK) {
    out.error = LastError();
    const char* trace = nullptr;
    emsErrorContext_GetLastErrorStackTrace(0, &trace);
    std::printf("%s\n", trace != nullptr ? trace : "");
    std::fflush(stdout);
    return finish();
  }
  emsMsgType type = EMS_MESSAGE;
  if (emsMsg_GetBodyType(message, &type) != EMS_OK) {
    out.error = LastError();
    return finish();
  }
  // Only text messages are taken; a map message, for example, gives "Unable to process message
  // type MAP".
  if (type != EMS_TEXT_MESSAGE) {
    out.error = util::Error::New(std::string("Unable to process message type ") + BodyTypeName(type));
    return finish();
  }
  const char* text = nullptr;
  if (emsTextMsg_GetText(message, &text) != EMS_OK) {
    out.error = LastError();
    return finish();
  }
  // A null text pointer gives an empty text.
  out.text = text != nullptr ? text : "";
  return finish();
}

util::Result<std::string> EMSSession::SendReceiveText(const std::string& message, std::string_view delivery_mode,
                                                      int32_t expiration_ms) {
  std::lock_guard<std::mutex> g(mu_);
  if (!EnsureErrorContext()) return ErrNoContext();
  emsMsgRequestor requestor = 0;
  emsMsg request = nullptr;
  emsMsg reply = nullptr;
  // release frees whichever of the request, the reply and the requestor exist, on success and on
  // failure alike.
  auto release = [&] {
    if (request != nullptr) emsMsg_Destroy(request);
    if (reply != nullptr) emsMsg_Destroy(reply);
    if (requestor != 0) emsMsgRequestor_Close(requestor);
  };
  auto fail = [&] {
    util::Error err = LastError();  // read before any further EMS call
    release();
    return err;
  };
  if (emsMsgRequestor_Create(session_, &requestor, destination_) != EMS_OK) return fail();
  if (emsTextMsg_Create(&request) != EMS_OK) return fail();
  // The delivery mode and the expiration are set on the request message itself, whereas Send sets
  // them on its producer.
  if (emsMsg_SetDeliveryMode(request, DeliveryModeOf(delivery_mode)) != EMS_OK) return fail();
  if (emsMsg_SetExpiration(request, expiration_ms) != EMS_OK) return fail();
  if (emsTextMsg_SetText(request, message.c_str()) != EMS_OK) return fail();
  if (emsMsgRequestor_Request(requestor, request, &reply) != EMS_OK) return fail();
  const char* text = nullptr;
  if (emsTextMsg_GetText(reply, &text) != EMS_OK) return fail();
  // The reply text is copied before release destroys the reply.
  std::string out = text != nullptr ? text : "";
  std::printf("Received JMS Reply Text Message = %s\n", out.c_str());
  std::fflush(stdout);
  release();
  return out;
}

}  // namespace quarion::emsclient
