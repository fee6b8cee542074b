// Sockets on queues over loopback TCP, against raw completion-port loops in the same run:
//  - request/response: 64 connections, each with one 64-byte request (a 4-byte length and
//    its body) outstanding that the server echoes. vumo: the server's accepted sockets on
//    one I/O queue, the clients (connected with vumo_mpq_connect) on another; baseline: one
//    completion port and thread per side, WSARecv/WSASend. Round trips per second.
//  - the same request/response with each answer sent from a call that the data callback
//    queues on its own queue, as a server that answers once other work is done: writes
//    that finish at once outside a completion's handling. Against the same baseline.
//  - the same request/response with flow control on the server's sockets (a 256 KiB output
//    budget, reading paused above 128 KiB of output until it falls to 32 KiB, a 30 s
//    write-stall timeout) against the same run without: what the settings cost.
//  - one stream: 64 KiB writes with vumo_send to an accepted socket on the same queue, two
//    queued at each drained event; the layer hands one write at a time to the system and
//    reads 64 KiB at a time. Baseline: the same on one port and thread, overlapped
//    WSASend/WSARecv with one 64 KiB write and one 64 KiB read in flight. MB/s.
// Beside each vumo figure: the server queue's busy and wait time over the run, summed from
// vumo_mpq_last_costs as its callbacks see each new wait.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "support/fd_pair.h"  // first: the socket headers go before windows.h
#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kConns = 64;
constexpr int kRoundTrips = 150;  // per connection and run
constexpr size_t kMessage = 64;
constexpr size_t kChunk = 65536;
constexpr uint64_t kStreamTotal = 32ull << 20;
constexpr int kInFlight = 2;
constexpr int kRuns = 5;

int __cdecl frame_len4(const void* data, size_t len, uintptr_t, uintptr_t*) {
  if (len < 4) return 0;
  uint32_t body;
  memcpy(&body, data, 4);
  return len >= 4 + body ? static_cast<int>(4 + body) : 0;
}

std::vector<char> request() {
  std::vector<char> m(kMessage, 'r');
  uint32_t body = kMessage - 4;
  memcpy(m.data(), &body, 4);
  return m;
}
const std::vector<char> kRequest = request();

// The queue's busy and wait time, summed over the waits its callbacks see.
struct Costs {
  uint64_t busy = 0, wait = 0, last_busy = ~0ull, last_wait = ~0ull;
  void sample() {
    uint64_t b, w;
    if (vumo_mpq_last_costs(&b, &w) || (b == last_busy && w == last_wait)) return;
    last_busy = b;
    last_wait = w;
    busy += b;
    wait += w;
  }
};

// As the baseline's socket pairs are.
void no_delay(vumo_fd_t fd) {
  BOOL one = TRUE;
  vumo_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// --- vumo -----------------------------------------------------------------------------

struct Run {
  vumo_mpq_t server_q, client_q;
  std::atomic<int> clients_done{0};
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Costs costs;                                    // the server queue's
  std::vector<vumo_fd_t> accepted;                // the server queue's
  uint64_t stream_left = 0, stream_received = 0;  // the stream run's, on its queue
  vumo_fd_t sender = -1;
  bool flow = false;   // the server's sockets get kFlow
  bool later = false;  // answers go out from a call queued by the data callback
};

// What a server that holds against slow peers would set on each connection.
constexpr vumo_fd_flow_t kFlow = {256 << 10, 128 << 10, 32 << 10, 30000};

struct Client {
  Run* run;
  vumo_fd_t fd;
  int left = kRoundTrips;
  bool started = false;
};

// A data call: the socket, then the answer.
void __cdecl answer(const vumo_ts_t*, vumo_refobj_t, uintptr_t len, uintptr_t argv[]) {
  const char* p = reinterpret_cast<const char*>(argv);
  vumo_fd_t fd;
  memcpy(&fd, p, sizeof fd);
  vumo_send(fd, p + sizeof fd, len - sizeof fd, 0);
}

void __cdecl on_echo(void* data, size_t len, uintptr_t, uintptr_t argv[], void*) {
  auto* run = reinterpret_cast<Run*>(argv[0]);
  run->costs.sample();
  if (!len) return;
  const auto fd = static_cast<vumo_fd_t>(argv[1]);
  if (!run->later) {
    vumo_send(fd, data, len, 0);
    return;
  }
  char call[sizeof fd + kMessage];
  if (len > kMessage) abort();
  memcpy(call, &fd, sizeof fd);
  memcpy(call + sizeof fd, data, len);
  if (vumo_mpq_queue_data(run->server_q, -1, -1, "answer", answer, sizeof fd + len, call)) abort();
}

void __cdecl ignore(vumo_fd_t, int event, uintptr_t, uintptr_t*) {
  if (event < 0) abort();
}

void __cdecl on_accept(void* data, size_t, uintptr_t, uintptr_t argv[], void*) {
  auto* run = reinterpret_cast<Run*>(argv[0]);
  vumo_fd_t fd;
  memcpy(&fd, data, sizeof fd);
  run->accepted.push_back(fd);
  no_delay(fd);
  if (vumo_mpq_add_stream_socket(fd, 1024, frame_len4, on_echo, ignore, 2, run, VUMO_W(fd)))
    abort();
  if (run->flow && vumo_fd_set_flow(fd, &kFlow)) abort();
}

void __cdecl on_response(void*, size_t len, uintptr_t, uintptr_t argv[], void*) {
  auto* c = reinterpret_cast<Client*>(argv[0]);
  if (!len) abort();
  if (--c->left > 0) {
    vumo_send(c->fd, kRequest.data(), kMessage, 0);
  } else if (c->run->clients_done.fetch_add(1) + 1 == kConns) {
    SetEvent(c->run->done);
  }
}

void __cdecl on_client_event(vumo_fd_t fd, int event, uintptr_t, uintptr_t argv[]) {
  auto* c = reinterpret_cast<Client*>(argv[0]);
  if (event < 0) abort();
  if (c->started) return;  // a request went out
  c->started = true;       // connected: the first request
  vumo_send(fd, kRequest.data(), kMessage, 0);
}

vumo_fd_t listener(sockaddr_in* where) {
  return static_cast<vumo_fd_t>(vumo_test::loopback_listener(where));
}

void __cdecl nothing(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}

void __cdecl close_accepted(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* run = reinterpret_cast<Run*>(argv[0]);
  for (vumo_fd_t fd : run->accepted) vumo_close(fd);
  run->accepted.clear();
}

vumo_mpq_t io_queue(const char* name) {
  vumo_mpq_t q = vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 10000, name, nullptr, nullptr, nullptr);
  if (q == -1) abort();
  return q;
}

// Seconds for kConns * kRoundTrips round trips.
double vumo_requests(Run& run) {
  sockaddr_in where;
  vumo_fd_t l = listener(&where);
  if (vumo_mpq_listen_on_q(run.server_q, l, 128, on_accept, ignore, 1, &run)) abort();
  std::vector<Client> clients(kConns);
  ResetEvent(run.done);
  run.clients_done = 0;
  double t0 = bench::now_s();
  for (Client& c : clients) {
    c.run = &run;
    c.fd = vumo_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    no_delay(c.fd);
    if (vumo_mpq_connect_on_q(run.client_q, c.fd, reinterpret_cast<sockaddr*>(&where), sizeof where,
                              -1, 1024, frame_len4, on_response, on_client_event, 1, &c))
      abort();
  }
  WaitForSingleObject(run.done, INFINITE);
  double t = bench::now_s() - t0;
  for (Client& c : clients) vumo_close(c.fd);
  vumo_mpq_call(run.server_q, -1, "close", close_accepted, 1, &run);
  vumo_close(l);
  return t;
}

void stream_next(Run* run) {
  if (!run->stream_left) return;
  run->stream_left -= kChunk;
  static const std::vector<char> chunk(kChunk, 's');
  if (vumo_send(run->sender, chunk.data(), kChunk, 0) != static_cast<int>(kChunk)) abort();
}

// Every drained event queues kInFlight writes: the next one then starts from the completion
// of the one before, without waiting for this callback.
void __cdecl on_stream_event(vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
  auto* run = reinterpret_cast<Run*>(argv[0]);
  if (event < 0) abort();
  for (int i = 0; i < kInFlight; ++i) stream_next(run);
}

void __cdecl on_stream_bytes(void*, size_t len, uintptr_t, uintptr_t argv[], void*) {
  auto* run = reinterpret_cast<Run*>(argv[0]);
  run->costs.sample();
  if ((run->stream_received += len) == kStreamTotal) SetEvent(run->done);
}

void __cdecl on_stream_accept(void* data, size_t, uintptr_t, uintptr_t argv[], void*) {
  auto* run = reinterpret_cast<Run*>(argv[0]);
  vumo_fd_t fd;
  memcpy(&fd, data, sizeof fd);
  run->accepted.push_back(fd);
  no_delay(fd);
  if (vumo_mpq_add_stream_socket(fd, kChunk, nullptr, on_stream_bytes, ignore, 1, run)) abort();
}

double vumo_stream(Run& run) {
  sockaddr_in where;
  vumo_fd_t l = listener(&where);
  if (vumo_mpq_listen_on_q(run.server_q, l, 4, on_stream_accept, ignore, 1, &run)) abort();
  ResetEvent(run.done);
  run.stream_left = kStreamTotal;
  run.stream_received = 0;
  run.sender = vumo_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  no_delay(run.sender);
  double t0 = bench::now_s();
  if (vumo_mpq_connect_on_q(run.server_q, run.sender, reinterpret_cast<sockaddr*>(&where),
                            sizeof where, -1, 1024, nullptr, on_stream_bytes, on_stream_event, 1,
                            &run))
    abort();
  WaitForSingleObject(run.done, INFINITE);
  double t = bench::now_s() - t0;
  vumo_close(run.sender);
  vumo_mpq_call(run.server_q, -1, "close", close_accepted, 1, &run);
  vumo_close(l);
  return t;
}

// --- baseline -------------------------------------------------------------------------

// One socket on a raw port: its read and write blocks and what its role does with them.
struct Raw {
  enum Role { kEcho, kClient, kSender, kReceiver } role;
  SOCKET s = INVALID_SOCKET;
  OVERLAPPED rov{}, sov{};
  std::vector<char> buf = std::vector<char>(2 * kChunk);
  size_t held = 0;
  uint64_t left = 0;  // client: round trips; sender: bytes
  int writes = 0;     // sender: in flight
};

void raw_recv(Raw* r) {
  memset(&r->rov, 0, sizeof r->rov);
  WSABUF b{static_cast<ULONG>(r->buf.size() - r->held), r->buf.data() + r->held};
  DWORD n, flags = 0;
  if (WSARecv(r->s, &b, 1, &n, &flags, &r->rov, nullptr) && WSAGetLastError() != WSA_IO_PENDING)
    abort();
}

void raw_send(Raw* r, const char* data, size_t len, OVERLAPPED* ov) {
  memset(ov, 0, sizeof *ov);
  WSABUF b{static_cast<ULONG>(len), const_cast<char*>(data)};
  DWORD n;
  if (WSASend(r->s, &b, 1, &n, 0, ov, nullptr) && WSAGetLastError() != WSA_IO_PENDING) abort();
}

// Serves one port until *finished reaches target; the completions of every role. Returns
// when done, or when a packet without overlapped block (the stop) arrives.
void raw_serve(HANDLE port, std::atomic<int>* finished, int target) {
  static const std::vector<char> chunk(kChunk, 's');
  OVERLAPPED_ENTRY entries[64];
  while (finished->load() < target) {
    ULONG n = 0;
    if (!GetQueuedCompletionStatusEx(port, entries, 64, &n, INFINITE, FALSE)) abort();
    for (ULONG i = 0; i < n; ++i) {
      if (!entries[i].lpOverlapped) return;
      auto* r = reinterpret_cast<Raw*>(entries[i].lpCompletionKey);
      const DWORD got = entries[i].dwNumberOfBytesTransferred;
      if (entries[i].lpOverlapped != &r->rov) {  // a write ended
        if (r->role == Raw::kSender && r->left) {
          r->left -= kChunk;
          raw_send(r, chunk.data(), kChunk, entries[i].lpOverlapped);
        }
        continue;
      }
      if (got == 0) abort();
      r->held += got;
      size_t at = 0;
      for (int m; r->role != Raw::kReceiver &&
                  (m = frame_len4(r->buf.data() + at, r->held - at, 0, nullptr)) > 0;
           at += m) {
        if (r->role == Raw::kEcho) {
          raw_send(r, r->buf.data() + at, m, &r->sov);  // the client waits: one at a time
        } else if (--r->left > 0) {
          raw_send(r, kRequest.data(), kMessage, &r->sov);
        } else {
          finished->fetch_add(1);
        }
      }
      if (r->role == Raw::kReceiver) {
        at = r->held;
        if ((r->left -= std::min<uint64_t>(r->left, got)) == 0) finished->fetch_add(1);
      }
      memmove(r->buf.data(), r->buf.data() + at, r->held - at);
      r->held -= at;
      if (r->role != Raw::kClient || r->left) raw_recv(r);
    }
  }
}

struct ServeArgs {
  HANDLE port;
  std::atomic<int>* finished;
  int target;
};
DWORD WINAPI serve_thread(void* p) {
  auto* a = static_cast<ServeArgs*>(p);
  raw_serve(a->port, a->finished, a->target);
  return 0;
}

HANDLE raw_port() { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1); }
void raw_bind(HANDLE port, Raw* r) {
  CreateIoCompletionPort(reinterpret_cast<HANDLE>(r->s), port, reinterpret_cast<ULONG_PTR>(r), 1);
}

double raw_requests() {
  std::vector<Raw> servers(kConns), clients(kConns);
  for (int i = 0; i < kConns; ++i) {
    vumo_test::SocketPair p = vumo_test::socket_pair();
    if (!p.ok()) abort();
    clients[i].s = p.a;
    clients[i].role = Raw::kClient;
    clients[i].left = kRoundTrips;
    servers[i].s = p.b;
    servers[i].role = Raw::kEcho;
  }
  HANDLE sport = raw_port(), cport = raw_port();
  for (Raw& r : servers) raw_bind(sport, &r);
  for (Raw& r : clients) raw_bind(cport, &r);
  std::atomic<int> server_done{0}, clients_done{0};
  ServeArgs sa{sport, &server_done, 1};
  HANDLE server = CreateThread(nullptr, 0, serve_thread, &sa, 0, nullptr);
  double t0 = bench::now_s();
  for (Raw& r : servers) raw_recv(&r);
  for (Raw& r : clients) {
    raw_recv(&r);
    raw_send(&r, kRequest.data(), kMessage, &r.sov);
  }
  raw_serve(cport, &clients_done, kConns);
  double t = bench::now_s() - t0;
  PostQueuedCompletionStatus(sport, 0, 0, nullptr);
  WaitForSingleObject(server, INFINITE);
  CloseHandle(server);
  for (Raw& r : servers) closesocket(r.s);
  for (Raw& r : clients) closesocket(r.s);
  CloseHandle(sport);
  CloseHandle(cport);
  return t;
}

double raw_stream() {
  static const std::vector<char> chunk(kChunk, 's');
  vumo_test::SocketPair p = vumo_test::socket_pair();
  if (!p.ok()) abort();
  Raw sender, receiver;
  sender.role = Raw::kSender;
  sender.s = p.a;
  sender.left = kStreamTotal;
  receiver.role = Raw::kReceiver;
  receiver.s = p.b;
  receiver.left = kStreamTotal;
  HANDLE port = raw_port();
  raw_bind(port, &sender);
  raw_bind(port, &receiver);
  receiver.buf.resize(kChunk);
  OVERLAPPED writes[1] = {};
  std::atomic<int> done{0};
  double t0 = bench::now_s();
  raw_recv(&receiver);
  for (OVERLAPPED& ov : writes) {
    sender.left -= kChunk;
    raw_send(&sender, chunk.data(), kChunk, &ov);
  }
  raw_serve(port, &done, 1);
  double t = bench::now_s() - t0;
  closesocket(p.a);
  closesocket(p.b);
  CloseHandle(port);
  return t;
}

// The best of kRuns of each, in turns: a loopback's speed drifts on a shared machine.
template <class V, class B>
void best_alternating(V vumo, B base, double* v, double* b) {
  *v = *b = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    *v = std::min(*v, vumo());
    *b = std::min(*b, base());
  }
}

void print_costs(const Run& run) {
  printf("  server queue over the vumo runs: busy %.1f ms, waiting %.1f ms\n",
         static_cast<double>(run.costs.busy) / 1000, static_cast<double>(run.costs.wait) / 1000);
}

}  // namespace

int main() {
  vumo_test::wsa_start();
  Run run;
  run.server_q = io_queue("sock_bench_server");
  run.client_q = io_queue("sock_bench_client");
  double v, b;

  best_alternating([&] { return vumo_requests(run); }, raw_requests, &v, &b);
  const double trips = static_cast<double>(kConns) * kRoundTrips;
  bench::report("64 TCP connections, 64-byte request/response", v / trips * 1e9, b / trips * 1e9,
                "0.9x");
  printf("  vumo %.0f round trips/s, baseline %.0f round trips/s\n", trips / v, trips / b);
  print_costs(run);

  run.later = true;
  run.costs = Costs{};
  best_alternating([&] { return vumo_requests(run); }, raw_requests, &v, &b);
  run.later = false;
  bench::report("64 TCP connections, request/response answered from a call", v / trips * 1e9,
                b / trips * 1e9, "report");
  printf("  vumo %.0f round trips/s, baseline %.0f round trips/s\n", trips / v, trips / b);
  print_costs(run);

  best_alternating(
      [&] {
        run.flow = true;
        return vumo_requests(run);
      },
      [&] {
        run.flow = false;
        return vumo_requests(run);
      },
      &v, &b);
  bench::report("64 TCP connections, request/response, flow control on vs off", v / trips * 1e9,
                b / trips * 1e9, ">= 0.95x");
  printf("  flow control on %.0f round trips/s, off %.0f round trips/s\n", trips / v, trips / b);

  run.costs = Costs{};
  best_alternating([&] { return vumo_stream(run); }, raw_stream, &v, &b);
  const double mb = static_cast<double>(kStreamTotal) / (1 << 20);
  const double chunks = static_cast<double>(kStreamTotal) / kChunk;
  bench::report("one TCP stream, 64 KiB writes (per write)", v / chunks * 1e9, b / chunks * 1e9,
                "0.9x");
  printf("  vumo %.0f MB/s, baseline %.0f MB/s\n", mb / v, mb / b);
  print_costs(run);
  return 0;
}
