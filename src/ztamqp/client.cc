/*
 * Turns a Proton container, run on its own thread, into blocking handles: Client dials
 * connections, ClientConnection opens a session, ClientSession attaches sender and receiver links,
 * and the link handles send, receive, accept and close. Each call posts a job to its connection's
 * ConnectionHandler through the Proton work queue, then waits on a Completion with a time-out and
 * a stop token. On the container thread the handler stores that Completion and sets it when the
 * matching Proton event arrives. Failures of the connection, session or a link reach every stored
 * Completion through Fail and EndLink, and the owner's on_failure callback hears once of a failure
 * after the connection opened.
 */
#include "ztamqp/client.h"

#include <proton/binary.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <map>

#include "ztamqp/completion.h"

namespace quarion::ztamqp {

namespace {

using ErrorDone = Completion<util::Error>;
using ReceiveDone = Completion<util::Result<ReceivedMessage>>;

// Builds "what: condition text", or only `what` when the broker sent no condition, e.g. "amqp link
// error: " followed by the condition's description.
util::Error ConditionError(const char* what, const proton::error_condition& cond) {
  std::string text = what;
  if (!cond.empty()) text += ": " + cond.what();
  return util::Error::New(text);
}

// Flush makes each tag from the 8 bytes of the handler's own counter, so within one handler these
// keys never repeat and can key the unsettled map.
std::string TagKey(const proton::binary& tag) { return std::string(tag.begin(), tag.end()); }

// A Wait that ended without a value is reported as cancellation when the stop token fired and as a
// time-out otherwise, e.g. "amqp send: context deadline exceeded".
util::Error Expired(const char* what, const std::stop_token& stop) {
  return util::Error::New(std::string(what) +
                          (stop.stop_requested() ? ": context canceled" : ": context deadline exceeded"));
}

}  // namespace

// Everything about one connection. The Proton objects and the maps are used on the container
// thread only; `mu_` guards `alive_` and `work_queue_`, which other threads use to post work.
class ConnectionHandler : public proton::messaging_handler,
                          public std::enable_shared_from_this<ConnectionHandler> {
 public:
  // `on_failure` may be empty; Fail checks it before calling.
  explicit ConnectionHandler(std::function<void(util::Error)> on_failure)
      : on_failure_(std::move(on_failure)) {}

  // Runs `fn` on the container thread; false once the connection's transport has closed (or
  // before it was bound).
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // False before on_transport_open has bound the work queue and for good after Teardown, so
    // callers map it to "amqp connection closed".
    if (!alive_ || work_queue_ == nullptr) return false;
    // Exceptions are caught inside the job so that a Proton call on an ended endpoint does not
    // leave the job and reach the container's run loop.
    return work_queue_->add([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception&) {
        // A Proton call on an endpoint that is already gone; the waiter times out or has an
        // outcome from the failure path.
      }
    });
  }

  // Both completions exist from construction, so Dial and Close can hold them before any event or
  // posted job has run.
  std::shared_ptr<ErrorDone> open_done() { return open_done_; }
  std::shared_ptr<ErrorDone> close_done() { return close_done_; }

  // The dial gave up: close the connection as soon as it can be reached.
  void Abandon() {
    // Set before posting: if the transport is not bound yet, Post fails, and on_transport_open or
    // on_connection_open see the flag and close the connection themselves.
    abandoned_ = true;
    Post([self = shared_from_this()] {
      if (self->conn_) self->CloseConnection();
    });
  }

  // Read from the dialling thread, hence the atomic; Dial drops handlers for which this is true.
  bool Done() const { return done_; }

  // After the container has stopped: drop what Proton still holds for us.
  void ReleaseProtonObjects() {
    // With closing_ set, Fail never calls on_failure_, and every waiter still stored learns "amqp
    // client stopped" unless an earlier failure is kept.
    closing_ = true;  // the owner is going away: nothing to report
    Teardown(util::Error::New("amqp client stopped"));
  }

  // ---- work posted by the handles (container thread)

  void OpenSession(std::shared_ptr<ErrorDone> done) {
    // failure_ is kept once set, so every later open, close or attach gets that first cause.
    if (failure_) {
      done->Set(failure_);
      return;
    }
    session_opened_ = done;
    session_ = conn_.open_session();
  }

  void CloseSession(std::shared_ptr<ErrorDone> done) {
    if (failure_) {
      done->Set(failure_);
      return;
    }
    // Nothing open to close counts as success.
    if (!session_ || session_.closed()) {
      done->Set(util::Error());
      return;
    }
    // Makes on_session_close treat the broker's end as the answer to this close and not as a
    // failure.
    session_closing_ = true;
    session_closed_ = done;
    session_.close();
  }

  // Registers the link under `name` before attaching, so LinkOpened, RemoteDetach and the settle
  // events can find it; `credit` matters only for receivers.
  void OpenLink(const std::string& name, bool sender, const std::string& address, int credit,
                const std::vector<std::string>& caps, std::shared_ptr<ErrorDone> done) {
    if (failure_) {
      done->Set(failure_);
      return;
    }
    if (!session_) {
      done->Set(util::Error::New("no session"));
      return;
    }
    // The capabilities go on the link's source for both directions; a sender's `address` becomes
    // its target.
    std::vector<proton::symbol> symbols(caps.begin(), caps.end());
    Link& link = links_[name];
    link.attached = done;
    proton::source_options source;
    source.capabilities(symbols);
    if (sender) {
      proton::sender_options opts;
      opts.name(name).source(source).handler(*this);
      link.sender = session_.open_sender(address, opts);
    } else {
      source.address(address);
      proton::receiver_options opts;
      // With auto_accept off every delivery stays unsettled in `deliveries` until Accept, and
      // credit_window sets the receiver's window to `credit`.
      opts.name(name).source(source).credit_window(credit).auto_accept(false).handler(*this);
      link.receiver = session_.open_receiver(address, opts);
    }
  }

  // Our detach; the broker's answer ends the link (RemoteDetach). A link that has already ended
  // (the broker detached it, the connection failed) reports why.
  void CloseLink(const std::string& name, std::shared_ptr<ErrorDone> done) {
    // An unknown name is a link already erased (or never registered): report the connection's
    // failure if there is one, otherwise success.
    auto it = links_.find(name);
    if (it == links_.end()) {
      done->Set(failure_ ? failure_ : util::Error());
      return;
    }
    Link& link = it->second;
    // The link already ended, so no detach answer will come: report its cause and drop the entry
    // now.
    if (link.error) {
      done->Set(link.error);
      links_.erase(it);
      return;
    }
    // RemoteDetach completes `closed` and erases the entry when the broker answers.
    link.closing = true;
    link.closed = done;
    if (link.sender) link.sender.close();
    if (link.receiver) link.receiver.close();
  }

  void Send(const std::string& name, const Message& message, std::shared_ptr<ErrorDone> done) {
    auto it = links_.find(name);
    if (it == links_.end() || it->second.error) {
      // "sender link is closed" for an unknown name, otherwise the stored reason the link ended.
      done->Set(it == links_.end() ? util::Error::New("sender link is closed") : it->second.error);
      return;
    }
    // Always queued, even with credit, so Flush sends in call order; the outcome comes later
    // through Settled.
    it->second.waiting.push_back(PendingSend{message, std::move(done)});
    Flush(it->second);
  }

  // A message already in the inbox is handed over at once; otherwise the waiter is queued for
  // on_message.
  void Receive(const std::string& name, std::shared_ptr<ReceiveDone> done) {
    auto it = links_.find(name);
    if (it == links_.end() || it->second.error) {
      done->Set(it == links_.end() ? util::Error::New("receiver link is closed") : it->second.error);
      return;
    }
    Link& link = it->second;
    if (!link.inbox.empty()) {
      done->Set(std::move(link.inbox.front()));
      link.inbox.pop_front();
      return;
    }
    link.waiters.push_back(std::move(done));
  }

  // `id` is the per-link number on_message gave the delivery; it is erased after accepting, so a
  // second Accept of the same message fails.
  void Accept(const std::string& name, uint64_t id, std::shared_ptr<ErrorDone> done) {
    auto it = links_.find(name);
    if (it == links_.end() || it->second.error) {
      done->Set(it == links_.end() ? util::Error::New("receiver link is closed") : it->second.error);
      return;
    }
    auto d = it->second.deliveries.find(id);
    if (d == it->second.deliveries.end()) {
      done->Set(util::Error::New("unknown or already settled delivery"));
      return;
    }
    d->second.accept();
    it->second.deliveries.erase(d);
    done->Set(util::Error());
  }

  void CloseConnection() {
    // Marks the close as ours, so on_connection_close completes close_done_ instead of failing.
    closing_ = true;
    if (conn_ && !conn_.closed()) conn_.close();
  }

  // Copies the first failure into `err` and returns true, or returns false and leaves `err`
  // unchanged.
  bool Failed(util::Error* err) const {
    if (!failure_) return false;
    *err = failure_;
    return true;
  }

  // Atomic because NewSender and NewReceiver draw from it on caller threads; senders and receivers
  // share it, e.g. "sender-1" then "receiver-2".
  std::atomic<uint64_t> next_link{1};

  // ---- Proton events (container thread)

  void on_transport_open(proton::transport& t) override {
    // The work queue is bound here, before the connection opens, so posted jobs such as Abandon's
    // can run from this point.
    proton::connection c = t.connection();
    {
      std::lock_guard lock(mu_);
      work_queue_ = &c.work_queue();
    }
    conn_ = c;
    // The dial already gave up before the transport came up.
    if (abandoned_) CloseConnection();
  }

  void on_connection_open(proton::connection& c) override {
    conn_ = c;
    if (abandoned_) {
      CloseConnection();
      return;
    }
    // Only an opened connection reports later failures to on_failure_; a failure before this only
    // fails open_done_.
    opened_ = true;
    open_done_->Set(util::Error());
  }

  void on_connection_error(proton::connection& c) override {
    Fail(ConditionError("amqp connection error", c.error()));
  }

  // Without our close in progress, the broker's close is a failure.
  void on_connection_close(proton::connection&) override {
    if (closing_) {
      close_done_->Set(util::Error());
      return;
    }
    Fail(util::Error::New("amqp connection closed by the broker"));
  }

  void on_transport_error(proton::transport& t) override {
    Fail(ConditionError("amqp transport error", t.error()));
  }

  // Always the last event for the connection: our close succeeds only when nothing failed before,
  // and Teardown passes the first failure, or "amqp connection closed", to whatever still waits.
  void on_transport_close(proton::transport&) override {
    util::Error closed = util::Error::New("amqp connection closed");
    if (closing_ && !failure_) close_done_->Set(util::Error());
    Teardown(closed);
  }

  void on_session_open(proton::session&) override {
    // There is one session slot: session_opened_ belongs to the latest OpenSession.
    if (session_opened_) session_opened_->Set(util::Error());
  }

  void on_session_error(proton::session& s) override {
    Fail(ConditionError("amqp session error", s.error()));
  }

  // As with the connection, only our own close makes this a success.
  void on_session_close(proton::session&) override {
    if (session_closing_) {
      if (session_closed_) session_closed_->Set(util::Error());
      return;
    }
    Fail(util::Error::New("amqp session ended by the broker"));
  }

  // Proton reports the broker's detach as on_*_error (only when it carries an error condition),
  // then always on_*_close.
  void on_sender_open(proton::sender& s) override { LinkOpened(s.name()); }
  void on_receiver_open(proton::receiver& r) override { LinkOpened(r.name()); }
  // The error comes before the close event; RemoteCondition keeps it so RemoteDetach can report
  // it.
  void on_sender_error(proton::sender& s) override {
    RemoteCondition(s.name(), ConditionError("amqp link error", s.error()));
  }
  void on_receiver_error(proton::receiver& r) override {
    RemoteCondition(r.name(), ConditionError("amqp link error", r.error()));
  }
  void on_sender_close(proton::sender& s) override { RemoteDetach(s.name()); }
  void on_receiver_close(proton::receiver& r) override { RemoteDetach(r.name()); }

  // The broker granted credit: send what waited for it.
  void on_sendable(proton::sender& s) override {
    auto it = links_.find(s.name());
    if (it != links_.end()) Flush(it->second);
  }

  void on_tracker_accept(proton::tracker& t) override { Settled(t, util::Error()); }
  void on_tracker_reject(proton::tracker& t) override {
    Settled(t, util::Error::New("message rejected by the broker"));
  }
  // Released and modified outcomes both arrive here. Either is the broker's own decision about a
  // message it received (a topic without subscribers releases it): the message counts as sent.
  void on_tracker_release(proton::tracker& t) override { Settled(t, util::Error()); }
  // Settled drops a tag at its first outcome, so this only reaches sends settled without an
  // accept, reject or release.
  void on_tracker_settle(proton::tracker& t) override {
    Settled(t, util::Error::New("delivery settled without an outcome"));
  }

  // A delivery for a link no longer in the map is released back to the broker.
  void on_message(proton::delivery& d, proton::message& m) override {
    auto it = links_.find(d.receiver().name());
    if (it == links_.end()) {
      d.release();
      return;
    }
    Link& link = it->second;
    // Ids start at 1 per link; the delivery is stored so Accept can settle it later.
    uint64_t id = link.next_delivery++;
    link.deliveries[id] = d;
    ReceivedMessage received{m, id};
    // Waiters whose Receive timed out are cancelled and skipped; if one's Set returns false the
    // next is tried, and with none left the message waits in the inbox.
    while (!link.waiters.empty()) {
      auto waiter = std::move(link.waiters.front());
      link.waiters.pop_front();
      if (!waiter->Cancelled() && waiter->Set(received)) return;
    }
    link.inbox.push_back(std::move(received));
  }

  // Left empty: the specific on_*_error handlers above already turn each condition into a failure.
  void on_error(const proton::error_condition&) override {}

 private:
  // A send waiting for credit, with the completion its caller waits on.
  struct PendingSend {
    Message message;
    std::shared_ptr<ErrorDone> done;
  };
  // One entry per link name; only one of `sender` and `receiver` is set.
  struct Link {
    proton::sender sender;
    proton::receiver receiver;
    std::shared_ptr<ErrorDone> attached;
    std::shared_ptr<ErrorDone> closed;  // our close, waiting for the broker's detach
    bool closing = false;               // we have sent our detach
    util::Error remote_error;           // the error condition of the broker's detach
    util::Error error;                  // set once the link has ended: why it is unusable
    std::deque<PendingSend> waiting;                          // sender: no credit yet
    std::map<std::string, std::shared_ptr<ErrorDone>> unsettled;  // sender: by delivery tag
    std::deque<ReceivedMessage> inbox;                        // receiver
    std::deque<std::shared_ptr<ReceiveDone>> waiters;         // receiver
    std::map<uint64_t, proton::delivery> deliveries;          // receiver: not yet settled
    uint64_t next_delivery = 1;
  };

  // Sends from the front while the link is active and has credit; whatever stays waits for the
  // next on_sendable.
  void Flush(Link& link) {
    if (!link.sender) return;
    while (!link.waiting.empty() && link.sender.active() && link.sender.credit() > 0) {
      PendingSend p = std::move(link.waiting.front());
      link.waiting.pop_front();
      // Cancel from PostAndWait means the caller already returned a time-out, so sending now would
      // report nothing to anyone.
      if (p.done->Cancelled()) continue;  // its caller gave up: do not send it late
      uint64_t n = next_tag_++;
      // The tag is the raw 8 bytes of the counter, e.g. n = 1 gives an 8-byte tag; next_tag_ is
      // shared by all links of the handler.
      proton::binary tag(reinterpret_cast<const char*>(&n), reinterpret_cast<const char*>(&n) + sizeof n);
      link.sender.send(p.message, tag);
      link.unsettled[TagKey(tag)] = std::move(p.done);
    }
  }

  // Settles the send recorded under the tracker's tag with `outcome`; the entry goes at once, so a
  // second event for the same tag finds nothing.
  void Settled(proton::tracker& t, util::Error outcome) {
    auto it = links_.find(t.sender().name());
    if (it == links_.end()) return;
    auto u = it->second.unsettled.find(TagKey(t.tag()));
    if (u == it->second.unsettled.end()) return;
    u->second->Set(std::move(outcome));
    it->second.unsettled.erase(u);
  }

  void LinkOpened(const std::string& name) {
    auto it = links_.find(name);
    // Only the attach waiter is told; an unknown name is ignored.
    if (it != links_.end() && it->second.attached) it->second.attached->Set(util::Error());
  }

  void RemoteCondition(const std::string& name, util::Error err) {
    auto it = links_.find(name);
    // The first condition wins; later ones are ignored.
    if (it != links_.end() && !it->second.remote_error) it->second.remote_error = std::move(err);
  }

  // The broker's detach: the answer to our close, or the broker ending the link on its own.
  void RemoteDetach(const std::string& name) {
    auto it = links_.find(name);
    if (it == links_.end()) return;
    Link& link = it->second;
    // Our close answered: without an error condition the close succeeds and the waiters still
    // stored learn "amqp link closed"; the entry is then dropped.
    if (link.closing) {
      bool clean = !link.remote_error;
      EndLink(link, clean ? util::Error::New("amqp link closed") : link.remote_error, clean);
      links_.erase(it);
      return;
    }
    // The broker ended the link itself: the entry stays with its error so Send, Receive and Accept
    // report why until CloseLink removes it.
    EndLink(link,
            link.remote_error ? link.remote_error : util::Error::New("amqp link detached by the broker"),
            false);
  }

  // The one place that decides how a link ended. Whatever still waits on it (the attach, sends
  // waiting for credit or for their outcome, receives) learns `cause`; our own close succeeds
  // when `answered_close` (the broker answered our detach without an error condition) and learns
  // `cause` otherwise. A link ends once: later calls change nothing for the waiters told before.
  static void EndLink(Link& link, const util::Error& cause, bool answered_close) {
    // Only the first cause is stored on the link.
    if (!link.error) link.error = cause;
    if (link.attached) link.attached->Set(cause);
    if (link.closed) link.closed->Set(answered_close ? util::Error() : cause);
    for (auto& p : link.waiting) p.done->Set(cause);
    link.waiting.clear();
    // Sends already on the wire lose their outcome too: they learn `cause`.
    for (auto& [tag, done] : link.unsettled) done->Set(cause);
    link.unsettled.clear();
    for (auto& w : link.waiters) w->Set(cause);
    link.waiters.clear();
  }

  // The connection is unusable: every waiter gets `err`; the owner hears of it once.
  void Fail(util::Error err) {
    // Keeps the first cause in failure_ while every waiter below learns this call's `err`.
    if (!failure_) failure_ = err;
    open_done_->Set(err);
    close_done_->Set(err);
    if (session_opened_) session_opened_->Set(err);
    if (session_closed_) session_closed_->Set(err);
    // Every link ends with `err`; none of them counts as an answered close.
    for (auto& [name, link] : links_) EndLink(link, err, false);
    // Reported once, only after the connection opened and never during our own close or after
    // ReleaseProtonObjects.
    if (opened_ && !closing_ && !reported_) {
      reported_ = true;
      if (on_failure_) on_failure_(failure_);
    }
  }

  void Teardown(const util::Error& err) {
    // Waiters learn the earlier failure when there was one, otherwise `err`.
    Fail(failure_ ? failure_ : err);
    {
      std::lock_guard lock(mu_);
      // From here on Post always returns false, so callers get "amqp connection closed" at once
      // instead of waiting for a time-out.
      alive_ = false;
      work_queue_ = nullptr;
    }
    // The maps are cleared only after Fail has told their waiters.
    links_.clear();
    session_ = proton::session();
    conn_ = proton::connection();
    // Lets Dial drop this handler from the Client's list.
    done_ = true;
  }

  std::function<void(util::Error)> on_failure_;
  std::shared_ptr<ErrorDone> open_done_ = std::make_shared<ErrorDone>();
  std::shared_ptr<ErrorDone> close_done_ = std::make_shared<ErrorDone>();
  // Written by Abandon on the dialling thread and read on the container thread, hence atomic;
  // done_ likewise is read by Dial.
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> done_{false};

  std::mutex mu_;  // guards alive_, work_queue_
  bool alive_ = true;
  proton::work_queue* work_queue_ = nullptr;

  // Container thread only.
  proton::connection conn_;
  proton::session session_;
  std::shared_ptr<ErrorDone> session_opened_;
  std::shared_ptr<ErrorDone> session_closed_;
  bool session_closing_ = false;
  bool opened_ = false;
  bool closing_ = false;
  bool reported_ = false;
  util::Error failure_;
  std::map<std::string, Link> links_;
  uint64_t next_tag_ = 1;
};

namespace {

// The error every handle returns when Post finds the connection gone.
util::Error Closed(ConnectionHandler&) { return util::Error::New("amqp connection closed"); }

// Posts `work` and waits for its completion.
util::Error PostAndWait(ConnectionHandler& h, std::function<void(std::shared_ptr<ErrorDone>)> work,
                        util::Duration timeout, const char* what, std::stop_token stop = {}) {
  // Shared between the posted job and this thread, so either can finish with it first.
  auto done = std::make_shared<ErrorDone>();
  if (!h.Post([work = std::move(work), done] { work(done); })) return Closed(h);
  auto result = done->Wait(timeout, stop);
  if (!result) {
    // Cancel lets Flush skip a send still waiting for credit; a job that sets the completion later
    // changes nothing for this caller.
    done->Cancel();
    return Expired(what, stop);
  }
  return *result;
}

}  // namespace

// ---- ClientConnection

ClientConnection::~ClientConnection() {
  // Fire and forget: if the connection is already gone, Post fails and there is nothing to close.
  auto h = handler_;
  h->Post([h] { h->CloseConnection(); });
}

util::Result<std::shared_ptr<ClientSession>> ClientConnection::NewSession(util::Duration timeout) {
  auto h = handler_;
  util::Error err = PostAndWait(
      *h, [h](std::shared_ptr<ErrorDone> done) { h->OpenSession(std::move(done)); }, timeout,
      "amqp session");
  if (err) return err;
  // The session handle shares the handler with this connection.
  return std::shared_ptr<ClientSession>(new ClientSession(h));
}

util::Error ClientConnection::Close(util::Duration timeout) {
  auto h = handler_;
  // Taken before posting so an outcome set by the job or by Teardown is not missed.
  auto done = h->close_done();
  // Post fails once the transport has closed; then close_done may already hold the outcome, so it
  // is read without waiting.
  if (!h->Post([h] { h->CloseConnection(); })) {
    auto result = done->Wait(util::Duration::zero());
    return result ? *result : Closed(*h);
  }
  auto result = done->Wait(timeout);
  // A broker that never answers the close is not waited for beyond `timeout`.
  if (!result) return util::Error::New("amqp connection close: context deadline exceeded");
  return *result;
}

// ---- ClientSession

util::Result<std::shared_ptr<ClientSender>> ClientSession::NewSender(
    const std::string& target, const std::vector<std::string>& capabilities, util::Duration timeout,
    std::stop_token stop) {
  auto h = handler_;
  // The unique name is what the handler's maps and Proton's link events use to find the link.
  std::string name = "sender-" + std::to_string(h->next_link++);
  util::Error err = PostAndWait(
      *h,
      [h, name, target, capabilities](std::shared_ptr<ErrorDone> done) {
        h->OpenLink(name, true, target, 0, capabilities, std::move(done));
      },
      timeout, "amqp sender attach", stop);
  if (err) {
    // The attach failed or timed out: a close with a throwaway completion detaches the half-made
    // link and removes its entry.
    h->Post([h, name] { h->CloseLink(name, std::make_shared<ErrorDone>()); });
    return err;
  }
  return std::shared_ptr<ClientSender>(new ClientSender(h, name));
}

util::Result<std::shared_ptr<ClientReceiver>> ClientSession::NewReceiver(
    const std::string& source, int credit, const std::vector<std::string>& capabilities,
    util::Duration timeout, std::stop_token stop) {
  auto h = handler_;
  std::string name = "receiver-" + std::to_string(h->next_link++);
  util::Error err = PostAndWait(
      *h,
      [h, name, source, credit, capabilities](std::shared_ptr<ErrorDone> done) {
        h->OpenLink(name, false, source, credit, capabilities, std::move(done));
      },
      timeout, "amqp receiver attach", stop);
  if (err) {
    // Same clean-up as for a sender that did not attach.
    h->Post([h, name] { h->CloseLink(name, std::make_shared<ErrorDone>()); });
    return err;
  }
  return std::shared_ptr<ClientReceiver>(new ClientReceiver(h, name));
}

util::Error ClientSession::Close(util::Duration timeout) {
  auto h = handler_;
  // Succeeds at once when no session is open.
  return PostAndWait(
      *h, [h](std::shared_ptr<ErrorDone> done) { h->CloseSession(std::move(done)); }, timeout,
      "amqp session close");
}

// ---- links

util::Error ClientSender::Send(const Message& message, util::Duration timeout, std::stop_token stop) {
  auto h = handler_;
  std::string name = name_;
  // The message is copied into the job, so the caller's copy may change once Send returns.
  return PostAndWait(
      *h, [h, name, message](std::shared_ptr<ErrorDone> done) { h->Send(name, message, std::move(done)); },
      timeout, "amqp send", stop);
}

util::Error ClientSender::Close(util::Duration timeout) {
  auto h = handler_;
  std::string name = name_;
  return PostAndWait(
      *h, [h, name](std::shared_ptr<ErrorDone> done) { h->CloseLink(name, std::move(done)); },
      timeout, "amqp sender close");
}

// Like PostAndWait, but the completion carries the message instead of only an error.
util::Result<ReceivedMessage> ClientReceiver::Receive(util::Duration timeout, std::stop_token stop) {
  auto h = handler_;
  std::string name = name_;
  auto done = std::make_shared<ReceiveDone>();
  if (!h->Post([h, name, done] { h->Receive(name, done); })) return Closed(*h);
  auto result = done->Wait(timeout, stop);
  if (!result) {
    // Cancelled waiters are skipped by on_message, so a later message goes to the next Receive or
    // the inbox and is not lost.
    done->Cancel();
    return Expired("amqp receive", stop);
  }
  return *result;
}

util::Error ClientReceiver::Accept(const ReceivedMessage& message, util::Duration timeout) {
  auto h = handler_;
  std::string name = name_;
  // Only the delivery id crosses threads; the Proton delivery itself stays in the handler.
  uint64_t id = message.delivery_id;
  return PostAndWait(
      *h, [h, name, id](std::shared_ptr<ErrorDone> done) { h->Accept(name, id, std::move(done)); },
      timeout, "amqp accept");
}

util::Error ClientReceiver::Close(util::Duration timeout) {
  auto h = handler_;
  std::string name = name_;
  return PostAndWait(
      *h, [h, name](std::shared_ptr<ErrorDone> done) { h->CloseLink(name, std::move(done)); },
      timeout, "amqp receiver close");
}

// ---- Client

Client::Client() : container_(std::make_unique<proton::container>()) {
  // Without this the container would stop when its last connection closes, and later Dials would
  // find it ended.
  container_->auto_stop(false);
  thread_ = std::thread([c = container_.get()] {
    try {
      // A Proton exception from run() ends the thread: connections stop getting events and their
      // handles run into their time-outs.
      c->run();
    } catch (const std::exception&) {
      // run() ends only through stop(); an exception here leaves the connections failed.
    }
  });
}

Client::~Client() {
  // Stopping and joining first means no event or job runs any more, so the container-thread state
  // can be released from this thread.
  container_->stop();
  thread_.join();
  std::lock_guard lock(mu_);
  for (auto& h : handlers_) h->ReleaseProtonObjects();
  handlers_.clear();
  container_.reset();
}

util::Result<std::shared_ptr<ClientConnection>> Client::Dial(
    const DialOptions& options, util::Duration timeout, std::stop_token stop,
    std::function<void(util::Error)> on_failure) {
  // Registered before connecting so the Client can release it in its destructor even if this dial
  // gives up.
  auto h = std::make_shared<ConnectionHandler>(std::move(on_failure));
  {
    std::lock_guard lock(mu_);
    // Handlers whose transport closed are pruned here, on each dial.
    std::erase_if(handlers_, [](const auto& x) { return x->Done(); });
    handlers_.push_back(h);
  }
  proton::connection_options o;
  // Every connection, session and link event of this connection reaches `h`.
  o.handler(*h);
  o.container_id(options.container_id);
  o.max_frame_size(65536);
  o.max_sessions(65535);
  o.idle_timeout(proton::duration(60000));
  switch (options.sasl) {
    case SaslMechanism::kNone:
      o.sasl_enabled(false);
      break;
    case SaslMechanism::kAnonymous:
      o.sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
      break;
    case SaslMechanism::kPlain:
      // PLAIN over a connection without TLS is what the settings ask for when the URL is amqp.
      o.sasl_enabled(true).sasl_allowed_mechs("PLAIN").sasl_allow_insecure_mechs(true);
      // The user and password go only into the connection options; no error text built here
      // contains them.
      o.user(options.user).password(options.password);
      break;
  }
  // An "amqps:" URL turns on TLS with Proton's default client options; any other URL connects
  // without TLS.
  if (options.url.rfind("amqps:", 0) == 0) o.ssl_client_options(proton::ssl_client_options());
  try {
    container_->connect(options.url, o);
  } catch (const std::exception& e) {
    // connect throws on input Proton cannot use, e.g. a URL it cannot parse; nothing was
    // connected, so the handler is left for pruning.
    return util::Error::New(std::string("amqp dial: ") + e.what());
  }
  auto done = h->open_done();
  auto result = done->Wait(timeout, stop);
  if (!result) {
    // The connection may still come up later; Abandon makes sure it is closed then, and the caller
    // gets the cancellation or time-out.
    h->Abandon();
    return Expired("amqp dial", stop);
  }
  // open_done was set by Fail: the connection failed before it opened.
  if (*result) return *result;
  return std::shared_ptr<ClientConnection>(new ClientConnection(h));
}

}  // namespace quarion::ztamqp
