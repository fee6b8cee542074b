// Descriptors on queues: a loopback TCP stream, sent and received on one thread.
//  - vumo: both ends on one I/O queue as stream sockets; the sender's writes go through
//    vumo_write (in place, from the drained event, two writes in flight), the receiver's
//    data callback counts, unframed (64 KiB writes, MB/s) or with a 4-byte length framing
//    (64-byte messages packed into the same writes, messages/s).
//  - baseline: the same two sockets on one completion port served by one thread with
//    GetQueuedCompletionStatusEx: two WSASend of 64 KiB in flight, one WSARecv of 64 KiB,
//    and for messages the same framing loop run over the received bytes.
// Also prints what an idle descriptor costs in memory.
#include <string.h>

#include <algorithm>
#include <vector>

#include "bench.h"
#include "net/fd/fd.h"
#include "support/fd_pair.h"
#include "vumo.h"

namespace {

constexpr size_t kChunk = 65536;
constexpr uint64_t kTotal = 32ull << 20;  // per run
constexpr int kInFlight = 2;
constexpr size_t kMessage = 64;
constexpr int kRuns = 5;

// Fills a write of 64-byte messages, each a 4-byte length (60) and its body.
std::vector<char> framed_chunk() {
  std::vector<char> c(kChunk);
  for (size_t at = 0; at < kChunk; at += kMessage) {
    uint32_t body = kMessage - 4;
    memcpy(&c[at], &body, 4);
    memset(&c[at + 4], static_cast<int>(at / kMessage), body);
  }
  return c;
}

int __cdecl frame_len4(const void* data, size_t len, uintptr_t, uintptr_t*) {
  if (len < 4) return 0;
  uint32_t body;
  memcpy(&body, data, 4);
  return len >= 4 + body ? static_cast<int>(4 + body) : 0;
}

// Each framed message, counted.
size_t count_messages(const char* p, size_t len, size_t* used) {
  size_t n = 0, at = 0;
  for (int m; (m = frame_len4(p + at, len - at, 0, nullptr)) > 0; at += m) ++n;
  *used = at;
  return n;
}

// --- vumo -----------------------------------------------------------------------------

struct Flow {
  vumo_fd_t sender;
  const std::vector<char>* chunk;
  uint64_t to_send = 0;   // the queue's only
  uint64_t received = 0;  // bytes, or messages when framed
  uint64_t target = 0;
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

void send_next(Flow* f) {
  if (f->to_send == 0) return;
  f->to_send -= kChunk;
  if (vumo_write(f->sender, f->chunk->data(), kChunk) != static_cast<int>(kChunk)) abort();
}

void __cdecl on_drained(vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
  if (event != VUMO_FD_DRAINED) abort();
  send_next(reinterpret_cast<Flow*>(argv[0]));
}

void __cdecl on_bytes(void*, size_t len, uintptr_t, uintptr_t argv[], void*) {
  auto* f = reinterpret_cast<Flow*>(argv[0]);
  if ((f->received += len) == f->target) SetEvent(f->done);
}

void __cdecl on_message(void*, size_t, uintptr_t, uintptr_t argv[], void*) {
  auto* f = reinterpret_cast<Flow*>(argv[0]);
  if (++f->received == f->target) SetEvent(f->done);
}

void __cdecl start_flow(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* f = reinterpret_cast<Flow*>(argv[0]);
  for (int i = 0; i < kInFlight; ++i) send_next(f);
}

void __cdecl nothing(vumo_fd_t, int, uintptr_t, uintptr_t*) {}

// Seconds for one run of kTotal bytes.
double vumo_run(bool framed) {
  static vumo_mpq_t q =
      vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 1000, "fd_bench", nullptr, nullptr, nullptr);
  vumo_test::SocketPair p = vumo_test::socket_pair();
  if (!p.ok()) abort();
  static const std::vector<char> plain(kChunk, 'p');
  static const std::vector<char> messages = framed_chunk();
  Flow f;
  f.sender = p.fd();
  f.chunk = framed ? &messages : &plain;
  f.to_send = kTotal;
  f.target = framed ? kTotal / kMessage : kTotal;
  vumo_fd_t receiver = static_cast<vumo_fd_t>(p.b);
  if (vumo_mpq_add_stream_socket_on_q(q, receiver, framed ? kChunk / 2 : kChunk,
                                      framed ? frame_len4 : nullptr, framed ? on_message : on_bytes,
                                      nothing, 1, &f) ||
      vumo_mpq_add_stream_socket_on_q(q, f.sender, 1024, nullptr, on_bytes, on_drained, 1, &f))
    abort();
  double t0 = bench::now_s();
  vumo_mpq_call(q, -1, "start_flow", start_flow, 1, &f);
  WaitForSingleObject(f.done, INFINITE);
  double t = bench::now_s() - t0;
  vumo_close(f.sender);
  vumo_close(receiver);
  CloseHandle(f.done);
  return t;
}

// --- baseline -------------------------------------------------------------------------

struct Op {
  OVERLAPPED ov;
  bool send;
};

double raw_run(bool framed) {
  vumo_test::SocketPair p = vumo_test::socket_pair();
  if (!p.ok()) abort();
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.a), port, 1, 1);
  CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.b), port, 2, 1);
  const std::vector<char> chunk = framed ? framed_chunk() : std::vector<char>(kChunk, 'p');
  std::vector<char> buf(2 * kChunk);
  size_t held = 0;  // unconsumed bytes at the start of buf (framed)
  Op sends[kInFlight] = {};
  Op recv_op = {};
  uint64_t to_send = kTotal, received = 0;
  const uint64_t target = framed ? kTotal / kMessage : kTotal;
  auto post_send = [&](Op* op) {
    if (!to_send) return;
    to_send -= kChunk;
    memset(&op->ov, 0, sizeof op->ov);
    op->send = true;
    WSABUF b{kChunk, const_cast<char*>(chunk.data())};
    DWORD n;
    if (WSASend(p.a, &b, 1, &n, 0, &op->ov, nullptr) && WSAGetLastError() != WSA_IO_PENDING)
      abort();
  };
  auto post_recv = [&] {
    memset(&recv_op.ov, 0, sizeof recv_op.ov);
    WSABUF b{static_cast<ULONG>(kChunk), buf.data() + held};
    DWORD n, flags = 0;
    if (WSARecv(p.b, &b, 1, &n, &flags, &recv_op.ov, nullptr) &&
        WSAGetLastError() != WSA_IO_PENDING)
      abort();
  };
  double t0 = bench::now_s();
  post_recv();
  for (Op& op : sends) post_send(&op);
  OVERLAPPED_ENTRY entries[64];
  while (received < target) {
    ULONG n = 0;
    if (!GetQueuedCompletionStatusEx(port, entries, 64, &n, INFINITE, FALSE)) abort();
    for (ULONG i = 0; i < n; ++i) {
      Op* op = reinterpret_cast<Op*>(entries[i].lpOverlapped);
      if (op->send) {
        post_send(op);
        continue;
      }
      size_t got = entries[i].dwNumberOfBytesTransferred;
      if (framed) {
        size_t used;
        held += got;
        received += count_messages(buf.data(), held, &used);
        memmove(buf.data(), buf.data() + used, held - used);
        held -= used;
      } else {
        received += got;
      }
      if (received < target) post_recv();
    }
  }
  double t = bench::now_s() - t0;
  closesocket(p.a);
  closesocket(p.b);
  CloseHandle(port);
  return t;
}

// The best of kRuns runs of each, taken in turns: the machine is shared and a loopback
// stream's speed drifts, which would favour whichever side ran in the better moment.
void best_alternating(bool framed, double* vumo_s, double* raw_s) {
  *vumo_s = *raw_s = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    *vumo_s = std::min(*vumo_s, vumo_run(framed));
    *raw_s = std::min(*raw_s, raw_run(framed));
  }
}

}  // namespace

int main() {
  vumo_test::wsa_start();
  const double mb = static_cast<double>(kTotal) / (1 << 20);
  const double chunks = static_cast<double>(kTotal) / kChunk;
  const double msgs = static_cast<double>(kTotal) / kMessage;

  double v, b;
  best_alternating(false, &v, &b);
  bench::report("loopback TCP, 64 KiB writes (per write)", v / chunks * 1e9, b / chunks * 1e9,
                ">= 1.0x");
  printf("  vumo %.0f MB/s, baseline %.0f MB/s\n", mb / v, mb / b);

  best_alternating(true, &v, &b);
  bench::report("loopback TCP, 64-byte framed messages (per message)", v / msgs * 1e9,
                b / msgs * 1e9, ">= 1.0x");
  printf("  vumo %.0f messages/s, baseline %.0f messages/s\n", msgs / v, msgs / b);

  // One allocation per descriptor: the record, one argument word, the buffer.
  const size_t head = sizeof(fd_rec) + sizeof(uintptr_t);
  printf(
      "idle descriptor: %zu bytes of record + buffer (max message 1024: %zu, framed: %zu, "
      "64 KiB: %zu)\n",
      head, head + 1024, head + 2048, head + 65536);
  return 0;
}
