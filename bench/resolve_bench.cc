// Name resolution: rounds of ten concurrent resolutions of "localhost" and of the literal
// "127.0.0.1": through vumo, asked by a queue and answered on it from the LTWP pool, against
// getaddrinfo run on the system thread pool for a waiting thread, each answer copied out and
// counted. Figures are per resolution; the ratio is resolutions per second, vumo's over the
// baseline's.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kConcurrent = 10;
constexpr int kRounds = 40;

const char* g_host = nullptr;  // what both sides resolve, set before each measurement

struct Round {
  std::atomic<int> left{0};
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  vumo_host_addr_t addrs[kConcurrent][4];
  ~Round() { CloseHandle(done); }
  void answered() {
    if (left.fetch_sub(1) == 1) SetEvent(done);
  }
};

// vumo's side runs as a caller would: on a queue, which asks for a round of resolutions and
// starts the next round from the reply that completes one; the rounds' end wakes main.
struct Asker {
  Round* round;
  int rounds_left;
};
Asker g_asker;

void __cdecl on_reply(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]);

void ask_round() {
  Round* round = g_asker.round;
  round->left.store(kConcurrent);
  for (int i = 0; i < kConcurrent; ++i)
    if (vumo_tcp_resolve_host_async(g_host, 80, round->addrs[i], 4, VUMO_MPQ_THIS, on_reply, 0) !=
        0)
      abort();
}

void __cdecl on_reply(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  if (argv[1] == 0) abort();  // both hosts must resolve
  Round* round = g_asker.round;
  if (round->left.fetch_sub(1) != 1) return;
  if (--g_asker.rounds_left > 0)
    ask_round();
  else
    SetEvent(round->done);
}

void __cdecl start_rounds(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  g_asker.rounds_left = kRounds;
  ask_round();
}

struct Job {
  Round* round;
  int slot;
};
Job g_jobs[kConcurrent];

void CALLBACK system_resolve(PTP_CALLBACK_INSTANCE, void* arg) {
  auto* job = static_cast<Job*>(arg);
  addrinfo hints = {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (getaddrinfo(g_host, "80", &hints, &list) != 0) abort();
  int n = 0;
  for (addrinfo* ai = list; ai && n < 4; ai = ai->ai_next, ++n)
    memcpy(&job->round->addrs[job->slot][n].addr, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(list);
  job->round->answered();
}

}  // namespace

int main() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  vumo_mpq_t asker = vumo_mpq_create(0, 10000, "asker", nullptr, nullptr, nullptr);
  if (asker == -1) abort();
  Round round;
  g_asker.round = &round;
  struct Case {
    const char* host;
    const char* what;
  } const cases[] = {{"localhost", "10 concurrent resolutions of localhost"},
                     {"127.0.0.1", "10 concurrent resolutions of 127.0.0.1"}};
  for (const Case& c : cases) {
    g_host = c.host;
    double vumo_s = bench::best_of(5, [&] {
      if (vumo_mpq_queue(asker, -1, -1, "start", start_rounds, 0) != 0) abort();
      WaitForSingleObject(round.done, INFINITE);
    });
    double base_s = bench::best_of(5, [&] {
      for (int r = 0; r < kRounds; ++r) {
        round.left.store(kConcurrent);
        for (int i = 0; i < kConcurrent; ++i) {
          g_jobs[i] = {&round, i};
          if (!TrySubmitThreadpoolCallback(system_resolve, &g_jobs[i], nullptr)) abort();
        }
        WaitForSingleObject(round.done, INFINITE);
      }
    });
    const double n = double(kRounds) * kConcurrent;
    bench::report(c.what, vumo_s / n * 1e9, base_s / n * 1e9, ">= 1.0x");
  }
  vumo_mpq_destroy_wait(asker);
  return 0;
}
