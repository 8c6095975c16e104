// Connection factories, connections, sessions and producers of the EMS client.
//
// A caller creates a factory, gives it the server URL and the connect settings, and asks it for a
// connection: a logged-in client session over one TCP link to the server. On a connection it
// creates sessions; on a session, producers that send messages to a queue or topic.
//
// Ownership: every handle is the caller's until its close (connections, sessions, producers) or
// destroy; closing a connection closes its sessions, closing a session drops its producers. A
// closed connection has joined its reader thread and its pinger before emsConnection_Close returns.
//
// Thread-safety: every function may be called from any thread. Calls on one object are serialised
// by its lock; sends of one session run one after the other, sends of different sessions in
// parallel. Failures record their text in the calling thread's error context.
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
