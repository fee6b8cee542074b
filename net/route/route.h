// Default routes and network events: the process-wide route state, the interface table and
// the one subscription.
//
// Ownership: one read-write lock guards the three pairs (current, spare, last valid), the
// subscriber and the interface table. Readers (is the network down, which families have a
// route) take it for reading; a refresh, a subscription and its end take it for writing.
// The subscriber's callback runs outside the lock, on the subscriber queue's thread. The
// system's notification routine runs on a system thread, takes no lock of this module and
// only queues a refresh onto the subscriber queue, so all route reading happens there.
//
// Lock order: the route lock, then the queue table lock (the notification's lookups of the
// subscriber); a user callback never runs under it.
#pragma once

#include <stdint.h>

#include "vumo.h"

namespace vumo {

inline constexpr int kRouteHasIpv4 = 1;
inline constexpr int kRouteHasIpv6 = 2;

// The start-up steps: the IP helper's functions (with the I/O platform), then the route
// state (after the default pools).
void route_load();
void route_init();

// The families with a known default route: kRouteHasIpv4 | kRouteHasIpv6, 0 when the
// network is down or nobody is subscribed. Any thread.
int route_families();

// Route values.
void init_def_rt(vumo_def_rt_t* def_rt);
bool rt_valid(const vumo_rt_t* rt);
bool def_rt_valid(const vumo_def_rt_t* def_rt);
bool same_def_rt(const vumo_def_rt_t* a, const vumo_def_rt_t* b);

// The system's default routes into def_rt; the number of families found. The caller holds
// the route lock (for reading at least): the interface table names the interfaces.
int get_default_rt(vumo_def_rt_t* def_rt);
// The IPv4-only reading, for systems without GetIpForwardTable2: 1 with def_rt's IPv4 route
// filled when the table has a default route, else 0.
int get_default_rt_v4(vumo_def_rt_t* def_rt);

// The system's notification of IPv6 route changes, with ctx for route_table_changed, which
// the system calls on a thread of its own: 0 and *handle, -ENOSYS when the system has none,
// -EINVAL when it refuses. Cancelling waits for a routine in progress.
int route_notify_start(void* ctx, void** handle);
void route_notify_cancel(void* handle);
void route_table_changed(void* ctx);

// The interface table; under the route write lock.
void iface_table_init();
void iface_table_fill();
void iface_table_clear();

}  // namespace vumo
