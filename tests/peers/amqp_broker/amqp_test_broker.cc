// amqp_test_broker: a small AMQP 1.0 broker for tests and for a person at a terminal.
//
// It listens on 127.0.0.1 or the address of --host (a given port, or a free one with --port 0) and
// prints the port on its first stdout line. Logins: SASL PLAIN checked against --user/--password
// (when given) and SASL ANONYMOUS (unless --no-anonymous); a client without SASL is accepted too.
// Every address is accepted; a message sent to an address goes to every subscriber (receiving
// link) of that address that is attached at that moment, like a topic.
//
// What it does with each incoming delivery is its mode: accept (default), reject, release,
// modify or stall (never settle). Set with --mode or with the stdin line "mode <name>". The stdin
// line "drop" closes every client connection with an error. End of stdin ends the broker, so a
// test that dies takes its broker with it.
//
// One stdout line per event, flushed at once:
//   login mechanism=<m> user=<u> result=<ok|failed>
//   attach role=<sender|receiver> address=<a> capabilities=<c,...>
//   detach role=<sender|receiver> address=<a>                (the client closed its link)
//   message address=<a> subject=<s> content_type=<ct> ttl=<ms> priority=<p> creation_time=<ms>
//           durable=<0|1> outcome=<mode> body=<body>           (one line)
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sasl_plugin.h>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/types.hpp>
#include <proton/work_queue.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- settings, fixed before the container starts (the SASL layer reads them from any thread)
std::string g_user;
std::string g_password;
bool g_allow_anonymous = true;

std::mutex g_out_mu;
void Out(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- SASL server layer: PLAIN and ANONYMOUS. Debian's Proton has no Cyrus SASL, whose server
// side would do this. Only the server entry points are used: this process never dials out.

// pnx_sasl_set_succeeded keeps the user-name pointer: names live in this set for the whole run.
const char* InternName(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> names;
  std::lock_guard lock(mu);
  return names.insert(name).first->c_str();
}

void SaslFree(pn_transport_t*) {}

const char* SaslListMechanisms(pn_transport_t*) {
  if (!g_user.empty() && g_allow_anonymous) return "PLAIN ANONYMOUS";
  if (!g_user.empty()) return "PLAIN";
  return g_allow_anonymous ? "ANONYMOUS" : "";
}

bool SaslInitServer(pn_transport_t* t) {
  pnx_sasl_set_desired_state(t, SASL_POSTED_MECHANISMS);
  return true;
}
bool SaslInitClient(pn_transport_t*) { return false; }
void SaslPrepareWrite(pn_transport_t*) {}

void SaslProcessInit(pn_transport_t* t, const char* mechanism, const pn_bytes_t* recv) {
  std::string mech = mechanism ? mechanism : "";
  bool ok = false;
  std::string user;
  if (mech == "ANONYMOUS" && g_allow_anonymous) {
    ok = true;
    user = "anonymous";
  } else if (mech == "PLAIN" && !g_user.empty() && recv != nullptr) {
    // authzid NUL authcid NUL password
    std::string data(recv->start, recv->size);
    size_t first = data.find('\0');
    size_t second = first == std::string::npos ? first : data.find('\0', first + 1);
    if (second != std::string::npos) {
      user = data.substr(first + 1, second - first - 1);
      std::string password = data.substr(second + 1);
      ok = user == g_user && password == g_password;
    }
  }
  Out("login mechanism=" + mech + " user=" + user + " result=" + (ok ? "ok" : "failed"));
  if (ok) {
    pnx_sasl_set_succeeded(t, InternName(user), nullptr);
  } else {
    pnx_sasl_set_failed(t);
  }
  pnx_sasl_set_desired_state(t, SASL_POSTED_OUTCOME);
}

void SaslProcessResponse(pn_transport_t* t, const pn_bytes_t*) {
  pnx_sasl_set_failed(t);
  pnx_sasl_set_desired_state(t, SASL_POSTED_OUTCOME);
}
bool SaslProcessMechanisms(pn_transport_t*, const char*) { return false; }
void SaslProcessChallenge(pn_transport_t*, const pn_bytes_t*) {}
void SaslProcessOutcome(pn_transport_t*, const pn_bytes_t*) {}
bool SaslCanEncrypt(pn_transport_t*) { return false; }
ssize_t SaslMaxEncryptSize(pn_transport_t*) { return 0; }
ssize_t SaslEncode(pn_transport_t*, pn_bytes_t, pn_bytes_t*) { return 0; }
ssize_t SaslDecode(pn_transport_t*, pn_bytes_t, pn_bytes_t*) { return 0; }

const pnx_sasl_implementation kSaslLayer = {
    SaslFree,           SaslListMechanisms, SaslInitServer,        SaslInitClient,
    SaslPrepareWrite,   SaslProcessInit,    SaslProcessResponse,   SaslProcessMechanisms,
    SaslProcessChallenge, SaslProcessOutcome, SaslCanEncrypt,      SaslMaxEncryptSize,
    SaslEncode,         SaslDecode,
};

// ---- the broker

enum class Mode { kAccept, kReject, kRelease, kModify, kStall };

bool ParseMode(const std::string& text, Mode* mode) {
  static const std::map<std::string, Mode> kModes = {{"accept", Mode::kAccept},
                                                     {"reject", Mode::kReject},
                                                     {"release", Mode::kRelease},
                                                     {"modify", Mode::kModify},
                                                     {"stall", Mode::kStall}};
  auto it = kModes.find(text);
  if (it == kModes.end()) return false;
  *mode = it->second;
  return true;
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kAccept: return "accept";
    case Mode::kReject: return "reject";
    case Mode::kRelease: return "release";
    case Mode::kModify: return "modify";
    case Mode::kStall: return "stall";
  }
  return "?";
}

std::string Join(const std::vector<proton::symbol>& symbols) {
  std::string out;
  for (const auto& s : symbols) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

std::string BodyText(const proton::message& m) {
  const proton::value& body = m.body();
  if (body.type() == proton::STRING) return proton::get<std::string>(body);
  std::ostringstream os;
  os << body;
  return os.str();
}

// Runs on the container's one thread only, except `mode_` (atomic, also set from stdin).
class Broker : public proton::messaging_handler, public proton::listen_handler {
 public:
  explicit Broker(Mode mode) : mode_(mode) {}

  void SetMode(Mode m) { mode_ = m; }

  // Closes every client connection with an error (stdin "drop"). Container thread.
  // Each close runs in its own connection's context, so that the connection is woken for it.
  void DropAll() {
    for (auto& c : connections_) {
      c.work_queue().add([c]() mutable {
        c.close(proton::error_condition("amqp:connection:forced", "dropped by test broker"));
      });
    }
  }

  // listen_handler
  void on_open(proton::listener& l) override {
    Out(std::to_string(l.port()));
  }
  proton::connection_options on_accept(proton::listener&) override {
    proton::connection_options opts;
    opts.handler(*this);
    opts.sasl_enabled(true);
    opts.sasl_allow_insecure_mechs(true);
    return opts;
  }
  void on_error(proton::listener&, const std::string& what) override {
    std::cerr << "amqp_test_broker: listen failed: " << what << std::endl;
    std::_Exit(3);
  }

  // messaging_handler
  void on_connection_open(proton::connection& c) override {
    connections_.push_back(c);
    c.open();
  }
  void on_transport_close(proton::transport& t) override { Forget(t.connection()); }
  // Client failures (a failed login, a dropped socket) are the clients' business: the broker
  // carries on. The default handlers would throw.
  void on_transport_error(proton::transport&) override {}
  void on_connection_error(proton::connection&) override {}
  void on_session_error(proton::session&) override {}
  void on_sender_error(proton::sender&) override {}
  void on_receiver_error(proton::receiver&) override {}
  void on_error(const proton::error_condition&) override {}
  void on_connection_close(proton::connection& c) override { Forget(c); }

  // A client's sending link: we receive on it.
  void on_receiver_open(proton::receiver& r) override {
    std::string address = r.target().address();
    Out("attach role=receiver address=" + address +
        " capabilities=" + Join(r.source().capabilities()));
    proton::target_options target;
    target.address(address);
    proton::receiver_options opts;
    opts.auto_accept(false);
    opts.credit_window(10);
    opts.target(target);
    r.open(opts);
  }

  // A client's receiving link: a subscriber of its source address.
  void on_sender_open(proton::sender& s) override {
    std::string address = s.source().address();
    Out("attach role=sender address=" + address +
        " capabilities=" + Join(s.source().capabilities()));
    proton::source_options source;
    source.address(address);
    s.open(proton::sender_options().source(source).delivery_mode(
        proton::delivery_mode::AT_MOST_ONCE));
    subscribers_.push_back(Subscriber{s, address, {}});
  }

  void on_sender_close(proton::sender& s) override {
    Out("detach role=sender address=" + s.source().address());
    subscribers_.remove_if([&](const Subscriber& sub) { return sub.link == s; });
  }
  // Proton answers the detach itself once this returns.
  void on_receiver_close(proton::receiver& r) override {
    Out("detach role=receiver address=" + r.target().address());
  }

  void on_sendable(proton::sender& s) override { FlushLink(s); }

  void on_message(proton::delivery& d, proton::message& m) override {
    std::string address = d.receiver().target().address();
    if (address.empty()) address = m.to();
    Mode mode = mode_;
    std::ostringstream line;
    line << "message address=" << address << " subject=" << m.subject()
         << " content_type=" << m.content_type() << " ttl=" << m.ttl().milliseconds()
         << " priority=" << int(m.priority())
         << " creation_time=" << m.creation_time().milliseconds()
         << " durable=" << (m.durable() ? 1 : 0) << " outcome=" << ModeName(mode)
         << " body=" << BodyText(m);
    Out(line.str());
    switch (mode) {
      case Mode::kAccept:
        d.accept();
        for (auto& sub : subscribers_) {
          if (sub.address == address) {
            sub.pending.push_back(m);
            // The subscriber's connection is another one: send in its context, so that its
            // output is written now and not at its next event.
            sub.link.work_queue().add([this, link = sub.link]() { FlushLink(link); });
          }
        }
        break;
      case Mode::kReject: d.reject(); break;
      case Mode::kRelease: d.release(); break;
      case Mode::kModify: d.modify(); break;
      case Mode::kStall: stalled_.push_back(d); break;  // never settled
    }
  }

 private:
  struct Subscriber {
    proton::sender link;
    std::string address;
    std::deque<proton::message> pending;  // waiting for credit
  };

  void FlushLink(const proton::sender& s) {
    for (auto& sub : subscribers_) {
      if (sub.link == s) Flush(sub);
    }
  }

  void Flush(Subscriber& sub) {
    while (!sub.pending.empty() && sub.link.active() && sub.link.credit() > 0) {
      sub.link.send(sub.pending.front());
      sub.pending.pop_front();
    }
  }

  void Forget(const proton::connection& c) {
    subscribers_.remove_if([&](const Subscriber& sub) { return sub.link.connection() == c; });
    stalled_.remove_if([&](const proton::delivery& d) { return d.connection() == c; });
    connections_.remove_if([&](const proton::connection& x) { return x == c; });
  }

  std::atomic<Mode> mode_;
  std::list<proton::connection> connections_;
  std::list<Subscriber> subscribers_;
  std::list<proton::delivery> stalled_;
};

void Usage() {
  std::cerr << "usage: amqp_test_broker [--host A] [--port N] [--user U --password P] [--no-anonymous]\n"
               "                        [--mode accept|reject|release|modify|stall]\n"
               "stdin lines: 'mode <name>', 'drop'; end of stdin ends the broker\n";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string host = "127.0.0.1";
  Mode mode = Mode::kAccept;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::atoi(next().c_str());
    } else if (arg == "--host") {
      host = next();
    } else if (arg == "--user") {
      g_user = next();
    } else if (arg == "--password") {
      g_password = next();
    } else if (arg == "--no-anonymous") {
      g_allow_anonymous = false;
    } else if (arg == "--mode") {
      if (!ParseMode(next(), &mode)) {
        Usage();
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }

  pnx_sasl_set_default_implementation(&kSaslLayer);

  Broker broker(mode);
  proton::container container(broker, "amqp_test_broker");
  container.listen(host + ":" + std::to_string(port), broker);

  std::thread control([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd, arg;
      in >> cmd >> arg;
      Mode m;
      if (cmd == "mode" && ParseMode(arg, &m)) {
        broker.SetMode(m);
        Out("mode " + arg);
      } else if (cmd == "drop") {
        container.schedule(proton::duration(0), [&] { broker.DropAll(); });
      } else if (!cmd.empty()) {
        std::cerr << "amqp_test_broker: unknown control line: " << line << std::endl;
      }
    }
    std::fflush(stdout);
    std::_Exit(0);  // the test that started us is gone
  });
  control.detach();  // ends with the process (std::_Exit above or at the end of main)

  container.run();
  return 0;
}
