// Modules found by name and called, through the DLL as a caller would, against the system's
// own by-name look-up (GetProcAddress in kernel32's export table) and a direct call through
// a function pointer.
#include <stdio.h>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kOps = 1000000;
constexpr int kRuns = 7;
constexpr int kOtherModules = 15;  // the registry holds a few neighbours, as in a real process

double ns_per_op(double seconds) { return seconds * 1e9 / kOps; }

int __cdecl entry(uintptr_t argc, uintptr_t argv[]) {
  return static_cast<int>(argc + argv[0] + argv[1]);
}

char g_names[kOtherModules][16];

}  // namespace

int main() {
  for (int i = 0; i < kOtherModules; ++i) {
    snprintf(g_names[i], sizeof g_names[i], "neighbour%02d", i);
    vumo_module_register(g_names[i], entry);
  }
  vumo_module_register("bench_module", entry);
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");

  volatile uintptr_t sink = 0;
  double vumo_lookup = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kOps; ++i) {
      vumo_module_t m = vumo_module_get("bench_module");
      sink = sink + reinterpret_cast<uintptr_t>(m);
      vumo_module_put(m);
    }
  });
  double base_lookup = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kOps; ++i)
      sink = sink + reinterpret_cast<uintptr_t>(GetProcAddress(kernel32, "GetTickCount"));
  });
  bench::report("module get + put by name vs GetProcAddress", ns_per_op(vumo_lookup),
                ns_per_op(base_lookup), ">= 0.5x");

  vumo_module_t m = vumo_module_get("bench_module");
  vumo_module_entry_f volatile direct = entry;
  double vumo_call = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kOps; ++i) sink = sink + vumo_module_call(m, 2, uintptr_t(i), uintptr_t(1));
  });
  double base_call = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kOps; ++i) {
      uintptr_t words[2] = {uintptr_t(i), 1};
      sink = sink + direct(2, words);
    }
  });
  bench::report("vumo_module_call, 2 words vs direct call", ns_per_op(vumo_call),
                ns_per_op(base_call), ">= 0.25x");
  vumo_module_put(m);
  return 0;
}
