// Sockets on I/O queues, built on the descriptor layer: the socket kinds' read and write
// functions, connects with a timeout, listeners that accept, sends with flags and
// destination addresses, and the socket pair that picks a family for an address.
//
// Ownership: as for every descriptor, a socket's record belongs to its owning queue and is
// touched on that queue's thread only; the functions below that take a queue run there.
// The extension function pointers are written once by the library constructor and only
// read afterwards. A listener's pending accept owns the socket it was given until the
// accept is delivered: an accept that fails, or that ends after its listener was closed or
// deleted, closes that socket here.
//
// Stream sockets, added or once connected, are told to leave no completion packet for
// operations that finish at once, where the system honours that; the descriptor layer then
// completes those itself. Listeners and datagram sockets keep their packets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel/mpq/mpq.h"
#include "vumo.h"

struct sockaddr;

namespace vumo {

// Read extra area of a datagram socket: the sender's address, then its length.
inline constexpr size_t kSockAddrRoom = 128;
inline constexpr size_t kDgramReadExtra = 136;
// Write extra areas: send flags; send flags with a destination address and its length.
inline constexpr uint32_t kSendExtra = 4;
inline constexpr uint32_t kSendToExtra = 144;
// The accept record delivered for each accepted connection.
inline constexpr size_t kAcceptRecordSize = 144;

// Words a forwarded call adds in front of the caller's.
inline constexpr uint32_t kDgramForwardWords = 5;
inline constexpr uint32_t kStreamForwardWords = 6;
inline constexpr uint32_t kConnectForwardWords = 9;
inline constexpr uint32_t kListenForwardWords = 5;

// The library constructor's step, once Windows Sockets is started: the extension functions.
void sock_init();

// A new overlapped socket (datagram sockets without port-unreachable reports), or -1 with
// the system's last error set.
vumo_fd_t sock_create(int af, int type, int protocol);

// The callbacks and words of an addition.
struct sock_user {
  vumo_fd_data_f data_f;
  vumo_fd_event_f event_f;
  uint32_t argc;  // checked by the caller against the form's limit
  const uintptr_t* argv;
};

// On queue q (its thread): 0 or a negative error, as the exported forms report it.
int sock_add_dgram(mpq* q, vumo_fd_t fd, size_t max_msg_size, const sock_user& u);
int sock_add_stream(mpq* q, vumo_fd_t fd, size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                    const sock_user& u);
int sock_connect(mpq* q, vumo_fd_t fd, const sockaddr* addr, int addrlen, int timeout_ms,
                 size_t max_msg_size, vumo_fd_chk_msg_f chk_msg, const sock_user& u);
int sock_listen(mpq* q, vumo_fd_t fd, int backlog, const sock_user& u);

// Sends from any thread, forwarded to the owning queue: len, or a negative error.
int sock_send(vumo_fd_t fd, const void* data, size_t len, int flags);
int sock_sendto(vumo_fd_t fd, const void* data, size_t len, int flags, const sockaddr* addr,
                int addrlen);

// The socket of a pair for addr and the address to give it (addr itself, its NAT64 form or
// its IPv4 form): the address length (16 or 28) with *fd and *out set, or -EINVAL when no
// socket fits. Uses the calling thread's queue prefix.
int ip_sk_pick(const vumo_ip_sk_t* sk, const vumo_sk_addr_t* addr, vumo_fd_t* fd,
               vumo_sk_addr_t* out);

}  // namespace vumo
