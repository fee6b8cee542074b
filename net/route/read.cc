// Reading the system's default routes, and the interface table that names their interfaces.
#include <errno.h>
#include <string.h>

#include "base/list.h"
#include "net/route/route.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/win.h"

// One interface of the adapter list, in the bucket of its index.
struct iface_entry {
  // Must stay first: iface_find casts a link straight to its entry, and iface_table_clear frees
  // the entry through the link's address.
  list_link link;
  int32_t index;
  int32_t type;
  // fill_route copies the whole of a route's if_name from here, so this array must not be shorter
  // than that field.
  char name[64];
};

namespace vumo {
namespace {

// Looked up at start-up; null where the system lacks them.
struct iphlp_fns {
  DWORD(WINAPI* get_table2)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
  VOID(WINAPI* free_table)(PVOID);
  DWORD(WINAPI* notify2)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
  DWORD(WINAPI* cancel2)(HANDLE);
};
constinit iphlp_fns g_iphlp = {};

template <class F>
void lookup(HMODULE m, const char* name, F* out) {
  *out = os_proc<F>(m, name);
}

// The row and the kind of change are not needed: a refresh reads the whole table again.
VOID WINAPI on_route_change(PVOID ctx, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
  route_table_changed(ctx);
}

// A power of two, so that bucket() can mask instead of divide: index 1025 & 1023 falls in bucket
// 1.
inline constexpr uint32_t kIfaceBuckets = 1024;
inline constexpr size_t kIfaceNameMax = 63;
// The first read of the IPv4-only table: room for 32 rows.
inline constexpr DWORD kForwardTableFirst = 1796;
// The first read of the adapter list: room for one adapter record.
inline constexpr ULONG kAdapterFirst = 648;

// Under the route lock.
constinit list_link g_buckets[kIfaceBuckets] = {};

list_link* bucket(int32_t index) {
  return &g_buckets[static_cast<uint32_t>(index) & (kIfaceBuckets - 1)];
}

// The lists are circular: a walk ends when it is back at the head, and an empty head points to
// itself. iface_table_init must therefore have run first.
iface_entry* iface_find(int32_t index) {
  list_link* head = bucket(index);
  for (list_link* l = head->next; l != head; l = l->next) {
    auto* e = reinterpret_cast<iface_entry*>(l);
    if (e->index == index) return e;
  }
  return nullptr;
}

void iface_set(int32_t index, int32_t type, const char* name) {
  // A negative index marks an absent route elsewhere, so it is never stored. An index already
  // present has its type and name replaced, and a failed allocation only leaves the interface out
  // of the table.
  if (index < 0) return;
  iface_entry* e = iface_find(index);
  if (!e) {
    if (!(e = static_cast<iface_entry*>(mem_alloc(sizeof(iface_entry))))) return;
    e->index = index;
    dlist_link_tail(bucket(index), &e->link);
  }
  e->type = type;
  size_t n = strnlen(name, kIfaceNameMax);
  memcpy(e->name, name, n);
  e->name[n] = '\0';
}

// The route of interface `index`, named from the interface table.
void fill_route(vumo_rt_t* rt, int32_t index, const void* gateway, size_t len) {
  rt->if_index = index;
  if (const iface_entry* e = iface_find(index)) {
    rt->if_type = e->type;
    memcpy(rt->if_name, e->name, sizeof rt->if_name);
  } else {
    // An interface missing from the table still gives a usable route: type -1 and the index as its
    // name, "12" for index 12.
    rt->if_type = -1;
    format_bounded(rt->if_name, sizeof rt->if_name, "%d", index);
  }
  rt->cellnet = 0;
  // Cleared first because an IPv4 address fills only the start of the field, and the old route's
  // bytes would remain behind it.
  memset(&rt->gateway, 0, sizeof rt->gateway);
  memcpy(&rt->gateway, gateway, len);
}

bool default_row(const MIB_IPFORWARD_ROW2& row) {
  if (row.DestinationPrefix.PrefixLength != 0) return false;
  const SOCKADDR_INET& d = row.DestinationPrefix.Prefix;
  if (d.si_family == AF_INET) return d.Ipv4.sin_addr.s_addr == 0;
  if (d.si_family == AF_INET6) {
    static constexpr uint8_t kZero[16] = {};
    return memcmp(&d.Ipv6.sin6_addr, kZero, 16) == 0;
  }
  return false;
}

int read_table2(vumo_def_rt_t* def_rt) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (g_iphlp.get_table2(AF_UNSPEC, &table) != NO_ERROR || !table) return 0;
  const MIB_IPFORWARD_ROW2* best[2] = {};  // IPv4, IPv6
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (!default_row(row)) continue;
    // b refers to the family's slot in best, index 0 for IPv4 and 1 for IPv6, so the assignment
    // below updates that slot. The strict < keeps the earlier row on a tie: metrics 25, 10, 10
    // select the second row.
    const MIB_IPFORWARD_ROW2*& b = best[row.DestinationPrefix.Prefix.si_family == AF_INET6];
    if (!b || row.Metric < b->Metric) b = &row;
  }
  int found = 0;
  if (const MIB_IPFORWARD_ROW2* r = best[0]) {
    fill_route(&def_rt->rt4, static_cast<int32_t>(r->InterfaceIndex), &r->NextHop.Ipv4,
               sizeof(sockaddr_in));
    ++found;
  }
  if (const MIB_IPFORWARD_ROW2* r = best[1]) {
    fill_route(&def_rt->rt6, static_cast<int32_t>(r->InterfaceIndex), &r->NextHop.Ipv6,
               sizeof(sockaddr_in6));
    ++found;
  }
  // best points into the table, so the table is freed only after both routes are copied out.
  g_iphlp.free_table(table);
  return found;
}

}  // namespace

void route_load() {
  HMODULE m = LoadLibraryA("iphlpapi.dll");
  lookup(m, "GetIpForwardTable2", &g_iphlp.get_table2);
  lookup(m, "FreeMibTable", &g_iphlp.free_table);
  lookup(m, "NotifyRouteChange2", &g_iphlp.notify2);
  lookup(m, "CancelMibChangeNotify2", &g_iphlp.cancel2);
  // Reading the table needs both halves.
  if (!g_iphlp.free_table) g_iphlp.get_table2 = nullptr;
}

int route_notify_start(void* ctx, void** handle) {
  // Without the cancel function a notification could never be ended, so both are required before
  // one is started.
  if (!g_iphlp.notify2 || !g_iphlp.cancel2) return -ENOSYS;
  HANDLE h = nullptr;
  // FALSE asks for no initial call, so the subscriber has to read the routes once itself.
  if (g_iphlp.notify2(AF_INET6, on_route_change, ctx, FALSE, &h) != NO_ERROR) return -EINVAL;
  *handle = h;
  return 0;
}

void route_notify_cancel(void* handle) { g_iphlp.cancel2(static_cast<HANDLE>(handle)); }

int get_default_rt_v4(vumo_def_rt_t* def_rt) {
  alignas(8) unsigned char first[kForwardTableFirst];
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(first);
  DWORD size = sizeof first;
  DWORD err = GetIpForwardTable(table, &size, TRUE);
  void* grown = nullptr;
  // The failed call has left the needed size in size. The second read can still fail if the table
  // grew in between, and then no route is reported.
  if (err == ERROR_INSUFFICIENT_BUFFER) {
    if (!(grown = mem_alloc(size))) return 0;
    table = static_cast<MIB_IPFORWARDTABLE*>(grown);
    err = GetIpForwardTable(table, &size, FALSE);
  }
  int found = 0;
  if (err == NO_ERROR) {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_IPFORWARDROW& row = table->table[i];
      if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
      sockaddr_in gw = {};
      gw.sin_family = AF_INET;
      gw.sin_addr.s_addr = row.dwForwardNextHop;
      fill_route(&def_rt->rt4, static_cast<int32_t>(row.dwForwardIfIndex), &gw, sizeof gw);
      found = 1;
      break;
    }
  }
  mem_free(grown);
  return found;
}

int get_default_rt(vumo_def_rt_t* def_rt) {
  // Marks both families absent before reading, so a family that is not found fails rt_valid. Its
  // other fields keep their old values.
  def_rt->rt4.if_index = def_rt->rt6.if_index = -1;
  def_rt->rt4.gateway.family = def_rt->rt6.gateway.family = 0;
  return g_iphlp.get_table2 ? read_table2(def_rt) : get_default_rt_v4(def_rt);
}

void iface_table_init() {
  for (list_link& head : g_buckets) dlist_init(&head);
}

void iface_table_fill() {
  alignas(8) unsigned char
      first[sizeof(IP_ADAPTER_INFO) > kAdapterFirst ? sizeof(IP_ADAPTER_INFO) : kAdapterFirst];
  auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(first);
  ULONG size = sizeof first;
  DWORD err = GetAdaptersInfo(list, &size);
  void* grown = nullptr;
  if (err == ERROR_BUFFER_OVERFLOW) {
    if (!(grown = mem_alloc(size))) return;  // the table stays unfilled, as for other failures
    list = static_cast<IP_ADAPTER_INFO*>(grown);
    err = GetAdaptersInfo(list, &size);
  }
  if (err == NO_ERROR)
    for (const IP_ADAPTER_INFO* a = list; a; a = a->Next)
      iface_set(static_cast<int32_t>(a->Index), static_cast<int32_t>(a->Type), a->AdapterName);
  mem_free(grown);
}

void iface_table_clear() {
  // The heads end up empty but still linked to themselves, ready for the next iface_table_fill
  // without another init.
  for (list_link& head : g_buckets) {
    while (!dlist_empty(&head)) {
      list_link* l = head.next;
      dlist_unlink(l);
      mem_free(l);
    }
  }
}

}  // namespace vumo
