// The hooks through which the queue layer calls up into the modules built on it, and their
// steps of a queue's teardown. Both are filled by the library constructor before any queue
// exists and only read afterwards.
#include "base/err.h"
#include "kernel/mpq/mpq.h"

namespace vumo {
namespace {

using teardown_step_f = void (*)(mpq* q);

constinit teardown_step_f g_teardown_steps[kMaxTeardownSteps] = {};
constinit int g_teardown_step_count = 0;

}  // namespace

constinit mpq_hooks g_mpq_hooks = {};

void mpq_add_teardown_step(void (*step)(mpq* q)) {
  BUG_ON(g_teardown_step_count == kMaxTeardownSteps);
  g_teardown_steps[g_teardown_step_count++] = step;
}

void mpq_run_teardown_steps(mpq* q) {
  for (int i = 0; i < g_teardown_step_count; ++i) g_teardown_steps[i](q);
}

}  // namespace vumo
