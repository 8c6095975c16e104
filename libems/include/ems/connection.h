// Connection factories, connections, sessions, producers, consumers and requestors of the EMS
// client.
//
// A caller creates a factory, gives it the server URL and the connect settings, and asks it for a
// connection: a logged-in client session over one TCP link to the server. On a connection it
// creates sessions; on a session, producers that send messages to a queue or topic, consumers that
// receive the messages the server sends for one destination, temporary destinations, and
// requestors that send a request and wait for one reply on a temporary destination.
//
// Ownership: every handle is the caller's until its close (connections, sessions, producers,
// consumers, requestors) or destroy; closing a connection closes its sessions, closing a session
// drops its producers and consumers. A closed connection has joined its reader thread and its
// pinger before emsConnection_Close returns. A received message belongs to the caller, who
// destroys it with emsMsg_Destroy.
//
// Thread-safety: every function may be called from any thread. Calls on one object are serialised
// by its lock; sends of one session run one after the other, sends of different sessions in
// parallel. One thread at a time may receive on a session; a receive waits without holding the
// consumer's lock, so a close from another thread wakes it (EMS_INTR). Failures record their text
// in the calling thread's error context.
#ifndef EMS_CONNECTION_H_
#define EMS_CONNECTION_H_

#include "ems/destination.h"
#include "ems/message.h"
#include "ems/status.h"
#include "ems/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connection factory. The URL text may name one server ("tcp://host:port"). The factory accepts one
// URL after creation; a second one fails with EMS_EXCEPTION "Server URL already set".
emsConnectionFactory emsConnectionFactory_Create(void);
ems_status emsConnectionFactory_SetServerURL(emsConnectionFactory factory, const char* url);
ems_status emsConnectionFactory_SetConnectAttemptCount(emsConnectionFactory factory, ems_int count);
ems_status emsConnectionFactory_SetConnectAttemptDelay(emsConnectionFactory factory, ems_int delay_ms);
ems_status emsConnectionFactory_SetConnectAttemptTimeout(emsConnectionFactory factory, ems_int timeout_ms);
// Settings of the fault-tolerant switch of a connection made from a ','-list of several server
// URLs ("ems.client.reconnect.attemptcount", "...attemptdelay", "...attempttimeout"; values of 0 or
// less keep the defaults of 4 attempts, 500 ms and no time-out).
ems_status emsConnectionFactory_SetReconnectAttemptCount(emsConnectionFactory factory, ems_int count);
ems_status emsConnectionFactory_SetReconnectAttemptDelay(emsConnectionFactory factory, ems_int delay_ms);
ems_status emsConnectionFactory_SetReconnectAttemptTimeout(emsConnectionFactory factory, ems_int timeout_ms);
// Connects, logs in with `user` (null: "anonymous") and `password` (null: none) and returns the
// connection. The password never leaves the process in the clear.
ems_status emsConnectionFactory_CreateConnection(emsConnectionFactory factory, emsConnection* connection,
                                                 const char* user, const char* password);
// Drops the factory handle.
ems_status emsConnectionFactory_Destroy(emsConnectionFactory factory);

// Connection.
ems_status emsConnection_Start(emsConnection connection);
ems_status emsConnection_Stop(emsConnection connection);
// Closes the sessions, tells the server (unless the link was lost), joins the link's threads and
// releases the handle.
ems_status emsConnection_Close(emsConnection connection);
ems_status emsConnection_CreateSession(emsConnection connection, emsSession* session, ems_bool transacted,
                                       ems_int acknowledge_mode);
// `*disconnected` is EMS_TRUE once the connection is closed or closing or its link is gone.
ems_status emsConnection_IsDisconnected(emsConnection connection, ems_bool* disconnected);
// A new text "tcp://host:port" of the connected server (free with free()).
ems_status emsConnection_GetActiveURL(emsConnection connection, char** url);

// Session.
ems_status emsSession_Close(emsSession session);
ems_status emsSession_CreateProducer(emsSession session, emsMsgProducer* producer, emsDestination destination);
// A consumer of `destination`. This client sends no selector: a non-empty one gives
// EMS_INVALID_SELECTOR. A consumer that the server feeds by multicast also receives through a local
// multicast daemon, which the connection reaches over TCP (the library's daemon URL, else the
// factory property "ems.client.multicast.daemon", else the one the server names; by default
// tcp://localhost:7444). When the daemon cannot be reached or refuses, the server decides: the
// consumer goes on over TCP, or the call fails with EMS_EXCEPTION and the consumer is closed again.
// A temporary destination of another connection gives EMS_INVALID_DESTINATION.
ems_status emsSession_CreateConsumer(emsSession session, emsMsgConsumer* consumer, emsDestination destination,
                                     const char* selector, ems_bool no_local);
// Temporary destinations named "$TMP$." + the session's server name + "." + a process-wide number.
// Delete them with emsTempDestination_delete.
ems_status emsSession_CreateTemporaryQueue(emsSession session, emsTemporaryQueue* queue);
ems_status emsSession_CreateTemporaryTopic(emsSession session, emsTemporaryTopic* topic);

// Consumer. Receive waits without limit; ReceiveTimeout at most `timeout_ms` (0: without limit;
// negative: EMS_INVALID_ARG). Results: EMS_OK with the message (acknowledged already in the
// auto-acknowledge modes); EMS_TIMEOUT without message; EMS_ILLEGAL_STATE for a closed consumer or
// a second thread receiving on the same session; EMS_INTR when the consumer or its session was
// closed while the receive waited. A message whose expiration has passed is skipped.
ems_status emsMsgConsumer_Receive(emsMsgConsumer consumer, emsMsg* message);
ems_status emsMsgConsumer_ReceiveTimeout(emsMsgConsumer consumer, emsMsg* message, ems_long timeout_ms);
// Closes the consumer on the server, drops its queued messages and wakes its waiting receiver.
ems_status emsMsgConsumer_Close(emsMsgConsumer consumer);

// Requestor: a producer for `destination`, a temporary destination of the same kind and a consumer
// on it. The session must use auto- or dups-ok acknowledgement (else EMS_INVALID_SESSION).
ems_status emsMsgRequestor_Create(emsSession session, emsMsgRequestor* requestor, emsDestination destination);
// Sends `request` (reply-to set to the temporary destination; persistent, priority 4, no time to
// live) and waits without limit for the first message on the temporary destination, which it
// returns as `*reply` (the caller's). No correlation id is set or compared.
ems_status emsMsgRequestor_Request(emsMsgRequestor requestor, emsMsg request, emsMsg* reply);
// Releases the handle; a request still waiting returns EMS_INTR. The producer, the consumer and the
// temporary destination go with it.
ems_status emsMsgRequestor_Close(emsMsgRequestor requestor);

// Producer.
ems_status emsMsgProducer_SetDeliveryMode(emsMsgProducer producer, ems_int mode);
ems_status emsMsgProducer_SetTimeToLive(emsMsgProducer producer, ems_long ttl_ms);
ems_status emsMsgProducer_SetDeliveryDelay(emsMsgProducer producer, ems_long delay_ms);
ems_status emsMsgProducer_Send(emsMsgProducer producer, emsMsg message);
ems_status emsMsgProducer_SendToDestinationEx(emsMsgProducer producer, emsDestination destination, emsMsg message,
                                              ems_int delivery_mode, ems_int priority, ems_long ttl_ms);
ems_status emsMsgProducer_Close(emsMsgProducer producer);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EMS_CONNECTION_H_
