/* A direct pair between two entities that talk often: handed over by pivd, it carries the
 * requests one sends the other while waiting for the reply, and those replies, without
 * passing through pivd. Everything else (events, interest, delayed messages, launching on
 * demand, pivd's own requests) still goes through pivd, and so does any request or reply
 * whose order with what went through pivd could tell. When the peer goes away, or the pair is
 * full, messages go through pivd again. Nothing changes for the peer: its receives return the
 * pair's messages with the right source, and its event handle wakes for them. */
#ifndef ORV_DIRECT_H
#define ORV_DIRECT_H

#include "orv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a pair to peer, a running entity; ORVRET_SUCCESS also when one is open already.
 * ORVRET_OBJECT_NOT_FOUND when peer is not on the bus; the bus still serves it as before. */
OrvRet orvMsg_openDirect(void *msgHandle, OrvEntityId peer);

#ifdef __cplusplus
}
#endif

#endif
