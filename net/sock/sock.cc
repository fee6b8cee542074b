// The socket kinds on their owning queue: their read and write functions for the
// descriptor layer, datagram and stream additions, connects, and listeners with their
// accepts.
#include <string.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "net/fd/fd.h"
#include "net/sock/sock.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

constinit LPFN_ACCEPTEX g_accept_ex = nullptr;
constinit LPFN_CONNECTEX g_connect_ex = nullptr;
constinit LPFN_GETACCEPTEXSOCKADDRS g_accept_ex_sockaddrs = nullptr;

// Each address of an accept's output gets this much room, as the system requires at least
// the address plus 16 bytes; the output (local, then remote address) starts at byte 8 of
// the unit, behind the accepted socket's word.
inline constexpr DWORD kAcceptAddrRoom = 128;
inline constexpr size_t kAcceptOutput = 8;
// The unit's buffer: the 260 bytes an accept counts as read, and room for both address
// reservations in full (they reach 4 bytes past 260).
inline constexpr size_t kAcceptUnitRoom = kAcceptOutput + 2 * kAcceptAddrRoom;
static_assert(kAcceptUnitRoom >= kFdListenReadSize);
// How often an accept that the system refuses at once because its client is already gone is
// retried in one go before the listener fails: a queue of dead clients is not endless.
inline constexpr int kAcceptRetries = 64;

// A datagram that does not fit the buffer ends its read with this (STATUS_BUFFER_OVERFLOW);
// Winsock reports it at once as WSAEMSGSIZE.
inline constexpr int kMoreData = sys_error(ERROR_MORE_DATA);
inline constexpr int kMsgSize = sys_error(WSAEMSGSIZE);
// How the system reports a port-unreachable answer to an earlier send where it still does:
// on Windows as a reset, for a connected socket on some systems as a refused connection.
inline constexpr int kPortUnreachable = sys_error(ERROR_PORT_UNREACHABLE);
inline constexpr int kConnReset = sys_error(WSAECONNRESET);
inline constexpr int kConnRefused = sys_error(ERROR_CONNECTION_REFUSED);
inline constexpr int kWsaConnRefused = sys_error(WSAECONNREFUSED);

// How many such reports one read start takes off a socket before it gives up.
inline constexpr int kUnreachableRetries = 64;

bool port_unreachable(int err) {
  return err == kPortUnreachable || err == kConnReset || err == kConnRefused ||
         err == kWsaConnRefused;
}

SOCKET sock(vumo_fd_t fd) { return static_cast<SOCKET>(fd); }

template <class Fn>
Fn extension(SOCKET s, GUID guid) {
  Fn fn = nullptr;
  DWORD n = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &n,
               nullptr, nullptr))
    return nullptr;
  return fn;
}

// Port-unreachable answers to earlier sends are not failures of a datagram socket's reads.
void udp_reset_reports_off(vumo_fd_t fd) {
  BOOL off = FALSE;
  DWORD n = 0;
  WSAIoctl(sock(fd), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &n, nullptr, nullptr);
}

// Words of a write extra area.
uint32_t extra_word(const void* buf, size_t len, size_t at) {
  uint32_t w;
  memcpy(&w,
         reinterpret_cast<const void*>(
             ((reinterpret_cast<uintptr_t>(buf) + len + 3) & ~uintptr_t{3}) + at),
         sizeof w);
  return w;
}
char* extra_of(const void* buf, size_t len) {
  return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(buf) + len + 3) & ~uintptr_t{3});
}

int __cdecl stream_read(vumo_fd_t fd, void* buf, size_t len, size_t, OVERLAPPED* ov, uintptr_t,
                        uintptr_t*) {
  WSABUF b{static_cast<ULONG>(len), static_cast<char*>(buf)};
  DWORD n = 0, flags = 0;
  if (WSARecv(sock(fd), &b, 1, &n, &flags, ov, nullptr) == 0) return static_cast<int>(n);
  return last_wsa_error();
}

int __cdecl dgram_read(vumo_fd_t fd, void* buf, size_t len, size_t extra_size, OVERLAPPED* ov,
                       uintptr_t argc, uintptr_t* argv) {
  if (extra_size < kDgramReadExtra) return stream_read(fd, buf, len, extra_size, ov, argc, argv);
  char* extra = extra_of(buf, len);
  auto* from_len = reinterpret_cast<INT*>(extra + kSockAddrRoom);
  WSABUF b{static_cast<ULONG>(len), static_cast<char*>(buf)};
  for (int attempt = 0;; ++attempt) {
    *from_len = kSockAddrRoom;
    DWORD n = 0, flags = 0;
    if (WSARecvFrom(sock(fd), &b, 1, &n, &flags, reinterpret_cast<sockaddr*>(extra), from_len, ov,
                    nullptr) == 0)
      return static_cast<int>(n);
    int err = last_wsa_error();
    // The read has ended all the same, and its completion is queued: it is dropped there.
    if (err == kMsgSize) return kIoPending;
    // A refusal at once is the report of an earlier send, taken off the socket by this
    // very call: the next read sees the datagrams behind it.
    if (!port_unreachable(err) || attempt == kUnreachableRetries) return err;
  }
}

int __cdecl stream_write(vumo_fd_t fd, const void* buf, size_t len, size_t extra_size,
                         OVERLAPPED* ov, uintptr_t, uintptr_t*) {
  WSABUF b{static_cast<ULONG>(len), static_cast<char*>(const_cast<void*>(buf))};
  DWORD n = 0;
  DWORD flags = extra_size >= kSendExtra ? extra_word(buf, len, 0) : 0;
  if (WSASend(sock(fd), &b, 1, &n, flags, ov, nullptr) == 0) return static_cast<int>(n);
  return last_wsa_error();
}

// Bytes 8 to 135 of a sendto's extra area hold the destination, 136 to 139 its length.
inline constexpr size_t kSendToAddr = 8;
inline constexpr size_t kSendToAddrLen = 136;

int send_to(vumo_fd_t fd, const void* buf, size_t len, const char* extra, OVERLAPPED* ov) {
  WSABUF b{static_cast<ULONG>(len), static_cast<char*>(const_cast<void*>(buf))};
  DWORD n = 0, flags;
  int addrlen;
  memcpy(&flags, extra, sizeof flags);
  memcpy(&addrlen, extra + kSendToAddrLen, sizeof addrlen);
  if (WSASendTo(sock(fd), &b, 1, &n, flags,
                addrlen ? reinterpret_cast<const sockaddr*>(extra + kSendToAddr) : nullptr, addrlen,
                ov, nullptr) == 0)
    return static_cast<int>(n);
  return last_wsa_error();
}

int __cdecl dgram_write(vumo_fd_t fd, const void* buf, size_t len, size_t extra_size,
                        OVERLAPPED* ov, uintptr_t argc, uintptr_t* argv) {
  if (extra_size < kSendToExtra) return stream_write(fd, buf, len, extra_size, ov, argc, argv);
  return send_to(fd, buf, len, extra_of(buf, len), ov);
}

// A datagram read that ended with too big a datagram, or with a port-unreachable report the
// system still makes, is dropped: the socket reads on.
int dgram_read_end(fd_rec*, int err) {
  return err == kMoreData || err == kMsgSize || port_unreachable(err) ? kFdReadDropped : err;
}

// The accept unit is at the start of a listener's buffer: input is consumed whole, so each
// accept starts there.
vumo_fd_t* accepted_word(void* unit) { return static_cast<vumo_fd_t*>(unit); }

void close_accepted(void* unit) {
  vumo_fd_t* s = accepted_word(unit);
  if (*s != kNoFd) closesocket(sock(*s));
  *s = kNoFd;
}

// Clients that reset before their accept ran make the system refuse the accept at once.
bool client_gone(int err) {
  return err == sys_error(WSAECONNRESET) || err == sys_error(ERROR_NETNAME_DELETED) ||
         err == sys_error(WSAECONNABORTED) || err == sys_error(ERROR_CONNECTION_ABORTED);
}

int __cdecl accept_read(vumo_fd_t fd, void* buf, size_t, size_t, OVERLAPPED* ov, uintptr_t,
                        uintptr_t*) {
  if (!g_accept_ex || !g_accept_ex_sockaddrs) return sys_error(ERROR_NOT_SUPPORTED);
  WSAPROTOCOL_INFOA info;
  if (int err = fd_protocol_info(fd, &info)) return err;
  vumo_fd_t* s = accepted_word(buf);
  for (int attempt = 0;; ++attempt) {
    *s = sock_create(info.iAddressFamily, info.iSocketType, info.iProtocol);
    if (*s == kNoFd) return last_sys_error();
    DWORD n = 0;
    if (g_accept_ex(sock(fd), sock(*s), static_cast<char*>(buf) + kAcceptOutput, 0, kAcceptAddrRoom,
                    kAcceptAddrRoom, &n, ov))
      return static_cast<int>(kFdListenReadSize);
    int err = last_wsa_error();
    if (err == kIoPending) return kIoPending;
    close_accepted(buf);
    if (!client_gone(err) || attempt == kAcceptRetries) return err;
  }
}

// The listener's value is what SO_UPDATE_ACCEPT_CONTEXT takes. With it the accepted socket
// inherits the listener's properties, and getsockname, getpeername and shutdown work on it.
void accept_context(vumo_fd_t listener, void* unit) {
  SOCKET l = sock(listener);
  setsockopt(sock(*accepted_word(unit)), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
             reinterpret_cast<char*>(&l), sizeof l);
}

// An accept that failed is one connection lost, never the listener: its socket is closed
// and the next accept posted. One that succeeded after its listener was closed or deleted
// has no one to go to. The read was posted at data_end, where the unit starts.
int accept_read_end(fd_rec* r, int err) {
  if (err || fd_gone(r)) {
    close_accepted(r->data_end);
    return kFdReadDropped;
  }
  accept_context(r->h.fd, r->data_end);
  return 0;
}

// The unit becomes the accept record: the accepted socket, then the remote address and its
// length. The accepted socket takes over the listener's context, so that the system's name
// and shutdown calls work on it.
int accept_transform(void* data, size_t len, uintptr_t, uintptr_t*) {
  char* unit = static_cast<char*>(data);
  if (len < kFdListenReadSize) {
    close_accepted(unit);
    return -EINVAL;
  }
  sockaddr *local = nullptr, *remote = nullptr;
  INT local_len = 0, remote_len = 0;
  g_accept_ex_sockaddrs(unit + kAcceptOutput, 0, kAcceptAddrRoom, kAcceptAddrRoom, &local,
                        &local_len, &remote, &remote_len);
  if (remote_len < 0 || static_cast<size_t>(remote_len) > kSockAddrRoom) remote_len = 0;
  if (remote_len) memmove(unit + kAcceptOutput, remote, remote_len);
  memcpy(unit + kAcceptOutput + kSockAddrRoom, &remote_len, sizeof remote_len);
  return static_cast<int>(kAcceptRecordSize);
}

fd_spec spec_of(vumo_fd_t fd, size_t max_msg_size, const sock_user& u) {
  fd_spec s{};
  s.fd = fd;
  s.connect_timeout_ms = -1;
  s.max_msg_size = max_msg_size;
  s.data_f = u.data_f;
  s.event_f = u.event_f;
  s.argc = u.argc;
  s.argv = u.argv;
  return s;
}

// Starts the connect of r's socket: 0 (started, or finished through fd_output), or the error.
int connect_start(mpq* q, vumo_fd_t fd, const sockaddr* addr, int addrlen) {
  FdRef r(fd_lookup_desc(fd));
  if (!r) return sys_error(ERROR_INVALID_PARAMETER);
  if (!g_connect_ex) {
    if (connect(sock(fd), addr, addrlen) == 0) return fd_output(q, r.get());
    int err = last_wsa_error();
    return err == sys_error(WSAEINPROGRESS) ? 0 : err;
  }
  // ConnectEx wants a bound socket; a socket bound before fails here.
  WSAPROTOCOL_INFOA info;
  if (int err = fd_protocol_info(fd, &info)) return err;
  sockaddr_storage any{};
  any.ss_family = static_cast<ADDRESS_FAMILY>(info.iAddressFamily);
  int any_len = info.iMaxSockAddr < static_cast<int>(sizeof any) ? info.iMaxSockAddr
                                                                 : static_cast<int>(sizeof any);
  if (bind(sock(fd), reinterpret_cast<sockaddr*>(&any), any_len)) return last_wsa_error();
  fd_wreq* w = fd_wreq_alloc(0, 0);
  if (!w) return -ENOMEM;
  w->data_start = w->data_end = nullptr;
  fd_hold(r.get());
  if (!g_connect_ex(sock(fd), addr, addrlen, nullptr, 0, nullptr, &w->ov)) {
    int err = last_wsa_error();
    if (err != kIoPending) {
      fd_put(r.get());  // the operation's reference; the lookup's goes with r
      mem_free(w);
      return err;
    }
  }
  fd_inflight_add(r.get(), w);
  return 0;
}

constexpr const char kSendCall[] = "____target_q_send";
constexpr const char kSendToCall[] = "____target_q_sendto";

// The direct starts of sends to an idle socket; the request's extra area is filled.
int send_direct(const fd_rec* r, fd_wreq* w, const void*) {
  return stream_write(r->h.fd, w->data_start, w->data_end - w->data_start, kSendExtra, &w->ov, 0,
                      nullptr);
}
int sendto_direct(const fd_rec* r, fd_wreq* w, const void*) {
  return send_to(r->h.fd, w->data_start, w->data_end - w->data_start,
                 static_cast<const char*>(fd_wreq_extra(w)), &w->ov);
}

// {result, record, data, len, flags}
void __cdecl send_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  const uint32_t flags = static_cast<uint32_t>(argv[4]);
  const fd_direct direct{kSendExtra, &flags, send_direct, nullptr};
  request_result(argv) = fd_write(mpq_this(), reinterpret_cast<fd_rec*>(argv[1]),
                                  reinterpret_cast<const void*>(argv[2]), argv[3], direct);
}

// {result, record, data, len, flags, addr, addrlen}: the request keeps the flags and a copy
// of the destination.
void __cdecl sendto_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  char extra[kSendToExtra] = {};
  const uint32_t flags = static_cast<uint32_t>(argv[4]);
  const int addrlen = static_cast<int>(argv[6]);
  memcpy(extra, &flags, sizeof flags);
  if (addrlen) memcpy(extra + kSendToAddr, reinterpret_cast<const void*>(argv[5]), addrlen);
  memcpy(extra + kSendToAddrLen, &addrlen, sizeof addrlen);
  const fd_direct direct{kSendToExtra, extra, sendto_direct, nullptr};
  request_result(argv) = fd_write(mpq_this(), reinterpret_cast<fd_rec*>(argv[1]),
                                  reinterpret_cast<const void*>(argv[2]), argv[3], direct);
}

int send_forward(vumo_fd_t fd, const char* name, vumo_argv_f body, uintptr_t nwords,
                 uintptr_t* words) {
  FdRef r(fd_lookup_desc(fd));
  if (!r) return -EBADF;
  return fd_forward(r.get(), -EBADF, name, body, nwords, words);
}

}  // namespace

void sock_init() {
  SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return;  // no socket: no extension functions either
  g_accept_ex = extension<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX);
  g_connect_ex = extension<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
  g_accept_ex_sockaddrs = extension<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
  fd_skip_probe(static_cast<vumo_fd_t>(s));
  closesocket(s);
}

vumo_fd_t sock_create(int af, int type, int protocol) {
  SOCKET s = WSASocketA(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return kNoFd;
  auto fd = static_cast<vumo_fd_t>(s);
  if (type == SOCK_DGRAM || protocol == IPPROTO_UDP) udp_reset_reports_off(fd);
  return fd;
}

int sock_add_dgram(mpq* q, vumo_fd_t fd, size_t max_msg_size, const sock_user& u) {
  fd_spec s = spec_of(fd, max_msg_size, u);
  s.read_extra = kDgramReadExtra;
  s.read_f = dgram_read;
  s.write_f = dgram_write;
  s.read_end = dgram_read_end;
  // No FD_INLINE_OK: a datagram too large for the buffer ends its read at once with a
  // failure, and whether the system then leaves a packet on a socket that skips the port
  // differs between systems (some treat that status as a success), so the layer could not
  // tell a read still to come from one that never will.
  s.flags = 0;
  // A socket the caller made itself is treated as one of ours.
  if (fd != kNoFd) udp_reset_reports_off(fd);
  return fd_add(q, s);
}

int sock_add_stream(mpq* q, vumo_fd_t fd, size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                    const sock_user& u) {
  fd_spec s = spec_of(fd, max_msg_size, u);
  s.read_f = stream_read;
  s.write_f = stream_write;
  s.chk_msg = chk_msg;
  s.flags = FD_INLINE_OK;
  return fd_add(q, s);
}

int sock_connect(mpq* q, vumo_fd_t fd, const sockaddr* addr, int addrlen, int timeout_ms,
                 size_t max_msg_size, vumo_fd_chk_msg_f chk_msg, const sock_user& u) {
  fd_spec s = spec_of(fd, max_msg_size, u);
  s.connect_timeout_ms = timeout_ms;
  s.flags = FD_CONNECTING | FD_INLINE_OK;
  s.read_f = stream_read;
  s.write_f = stream_write;
  s.chk_msg = chk_msg;
  if (int err = fd_add(q, s)) return err;
  int err = connect_start(q, fd, addr, addrlen);
  if (err >= 0) return 0;
  if (FdRef r{fd_lookup_desc(fd)}) fd_del(q, r.get());  // the socket stays open
  return err;
}

int sock_listen(mpq* q, vumo_fd_t fd, int backlog, const sock_user& u) {
  if (listen(sock(fd), backlog)) return last_wsa_error();
  fd_spec s = spec_of(fd, kAcceptUnitRoom, u);
  // No FD_INLINE_OK: an AcceptEx that finished at once keeps its packet, which is where its
  // accept is delivered.
  s.flags = FD_LISTENING;
  s.read_f = accept_read;
  s.transform = accept_transform;
  s.read_end = accept_read_end;
  return fd_add(q, s);
}

int sock_send(vumo_fd_t fd, const void* data, size_t len, int flags) {
  if (!data && len) return -EINVAL;
  uintptr_t words[5] = {0, 0, reinterpret_cast<uintptr_t>(data), len, static_cast<uint32_t>(flags)};
  return send_forward(fd, kSendCall, send_body, 5, words);
}

int sock_sendto(vumo_fd_t fd, const void* data, size_t len, int flags, const sockaddr* addr,
                int addrlen) {
  if (!data && len) return -EINVAL;
  // The request keeps at most this much of a destination; a longer one is no address.
  if (addrlen < 0 || static_cast<size_t>(addrlen) > kSockAddrRoom || (!addr && addrlen))
    return -EINVAL;
  uintptr_t words[7] = {0,
                        0,
                        reinterpret_cast<uintptr_t>(data),
                        len,
                        static_cast<uint32_t>(flags),
                        reinterpret_cast<uintptr_t>(addr),
                        static_cast<uintptr_t>(addrlen)};
  return send_forward(fd, kSendToCall, sendto_body, 7, words);
}

}  // namespace vumo
