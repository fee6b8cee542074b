// Descriptor pairs for tests and benchmarks of descriptors on queues: connected loopback TCP
// sockets and overlapped named pipes, the peer's blocking I/O on them, and stream start
// functions over WSARecv / WSASend.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "vumo.h"

namespace vumo_test {

// The static's initializer makes WSAStartup run once even when several threads get here first, and
// later calls pass straight through. The outcome is not reported from here: after a failed start,
// the socket call that follows yields INVALID_SOCKET.
inline void wsa_start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

inline SOCKET overlapped_socket() {
  wsa_start();
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

// port_net is stored as it stands, so it must already be in network byte order. Zero makes bind
// pick a free port.
inline sockaddr_in loopback(uint16_t port_net = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = port_net;
  return a;
}

// A listener on 127.0.0.1 with a port of the system's choice.
inline SOCKET loopback_listener(sockaddr_in* where) {
  SOCKET l = overlapped_socket();
  sockaddr_in a = loopback();
  int len = sizeof a;
  // The order matters: the port exists only after bind, and getsockname writes it back into a,
  // which is then handed to the caller to connect to.
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(l, 4) ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len)) {
    closesocket(l);
    return INVALID_SOCKET;
  }
  *where = a;
  return l;
}

// There is no destructor: whoever takes the pair closes both sockets, and copies share them.
struct SocketPair {
  SOCKET a = INVALID_SOCKET;  // goes on a queue
  SOCKET b = INVALID_SOCKET;  // the peer
  bool ok() const { return a != INVALID_SOCKET && b != INVALID_SOCKET; }
  vumo_fd_t fd() const { return static_cast<vumo_fd_t>(a); }
};

inline SocketPair socket_pair() {
  SocketPair p;
  sockaddr_in where;
  SOCKET l = loopback_listener(&where);
  if (l == INVALID_SOCKET) return p;
  SOCKET c = overlapped_socket();
  // One thread can do both ends, because the listener's backlog completes the handshake before
  // accept is called.
  if (connect(c, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
    p.a = c;
    p.b = accept(l, nullptr, nullptr);
    // With Nagle's algorithm off, a small write goes out at once instead of waiting for an earlier
    // one to be acknowledged.
    BOOL one = TRUE;
    setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof one);
    setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof one);
  } else {
    closesocket(c);
  }
  closesocket(l);
  return p;
}

// All of len bytes, or false.
inline bool send_all(SOCKET s, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    // send may take only a part: if 4 of 10 bytes go, the next round starts at p + 4 with 6 left.
    int n = send(s, p, static_cast<int>(len), 0);
    if (n <= 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

inline bool recv_all(SOCKET s, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len) {
    int n = recv(s, p, static_cast<int>(len), 0);
    // Zero means the peer closed its side, so a stream ending short of len gives false, with the
    // bytes that did arrive left in data.
    if (n <= 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

struct PipePair {
  HANDLE server = INVALID_HANDLE_VALUE;  // overlapped, duplex
  HANDLE client = INVALID_HANDLE_VALUE;  // overlapped, duplex
  bool ok() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }
};

inline vumo_fd_t fd_of(HANDLE h) { return static_cast<vumo_fd_t>(reinterpret_cast<intptr_t>(h)); }

// A byte-mode named pipe with buffers of `buffer` bytes each way, both ends overlapped.
inline PipePair pipe_pair(DWORD buffer = 65536) {
  static std::atomic<int> serial{0};
  char name[96];
  // The process id separates concurrent test processes and the serial separates calls within one:
  // process 812 gets vumo_fd_812_0, then vumo_fd_812_1.
  snprintf(name, sizeof name, "\\\\.\\pipe\\vumo_fd_%lu_%d", GetCurrentProcessId(),
           serial.fetch_add(1));
  PipePair p;
  p.server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer, buffer, 0,
                              nullptr);
  if (p.server == INVALID_HANDLE_VALUE) return p;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The connect has to be overlapped, since the client that completes it is opened by this same
  // thread just below.
  BOOL pending = !ConnectNamedPipe(p.server, &ov) && GetLastError() == ERROR_IO_PENDING;
  p.client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  DWORD n;
  // ov and its event are local, so the pending connect must finish before they go away.
  if (pending) GetOverlappedResult(p.server, &ov, &n, TRUE);
  CloseHandle(ov.hEvent);
  return p;
}

// Blocking I/O on an overlapped handle: the whole buffer, or false.
inline bool handle_io(HANDLE h, void* data, size_t len, bool write) {
  char* p = static_cast<char*>(data);
  // One event serves every round, as ReadFile and WriteFile reset it when they start an operation.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool ok = true;
  while (ok && len) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0;
    BOOL done = write ? WriteFile(h, p, static_cast<DWORD>(len), &n, &ov)
                      : ReadFile(h, p, static_cast<DWORD>(len), &n, &ov);
    if (!done && GetLastError() != ERROR_IO_PENDING) ok = false;
    // This also covers an operation that completed at once: the wait then returns immediately with
    // its byte count.
    if (ok && !GetOverlappedResult(h, &ov, &n, TRUE)) ok = false;
    // A transfer of nothing counts as failure, as len would otherwise never shrink and the loop
    // could spin.
    if (ok && n == 0) ok = false;
    p += n;
    len -= n;
  }
  CloseHandle(ev);
  return ok;
}
inline bool handle_write(HANDLE h, const void* d, size_t len) {
  // Casting const away is sound because the write branch only reads from the buffer.
  return handle_io(h, const_cast<void*>(d), len, true);
}
inline bool handle_read(HANDLE h, void* d, size_t len) { return handle_io(h, d, len, false); }

// Stream start functions for sockets.
inline int __cdecl stream_read(vumo_fd_t fd, void* buf, size_t len, size_t, OVERLAPPED* ov,
                               uintptr_t, uintptr_t*) {
  WSABUF b{static_cast<ULONG>(len), static_cast<char*>(buf)};
  DWORD n = 0, flags = 0;
  // A result of zero or more is a byte count received at once; a negative one is the negated
  // Winsock error. A receive that has merely started therefore returns -WSA_IO_PENDING, which is
  // -997, and buf and ov must then stay alive until it completes. The WSABUF itself may be local,
  // since Winsock copies it before returning.
  if (WSARecv(static_cast<SOCKET>(fd), &b, 1, &n, &flags, ov, nullptr) == 0)
    return static_cast<int>(n);
  return -WSAGetLastError();
}

inline int __cdecl stream_write(vumo_fd_t fd, const void* buf, size_t len, size_t, OVERLAPPED* ov,
                                uintptr_t, uintptr_t*) {
  WSABUF b{static_cast<ULONG>(len), static_cast<char*>(const_cast<void*>(buf))};
  DWORD n = 0;
  // Results follow the same convention as stream_read, and the data must stay unchanged while the
  // send is pending.
  if (WSASend(static_cast<SOCKET>(fd), &b, 1, &n, 0, ov, nullptr) == 0) return static_cast<int>(n);
  return -WSAGetLastError();
}

}  // namespace vumo_test
