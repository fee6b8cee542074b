// Asynchronous name resolution: requests run on the long-task pool (LTWP), where the
// system's blocking resolver may take its time, and answer on the caller's queue.
//
// A request touches nothing shared: the pool queue writes only the caller's array, before
// the reply is queued, and the caller reads it in the reply.
#pragma once

namespace vumo {

// The start-up step: Windows Sockets, which the sockets and the system resolver need; the
// process aborts when they cannot be started.
void resolve_init();

}  // namespace vumo
