#include <stdarg.h>
#include <stdio.h>
#include <vumo.h>

static int __cdecl to_stdout(int level, const char *format, va_list args) {
  (void)level;
  return vprintf(format, args);
}

int main(void) {
  vumo_set_vlog_func(to_stdout);
  vumo_log(3, "vumo %s (%s) on %d processors\n", vumo_get_git_branch(), vumo_get_git_commit(),
           vumo_processors_count());
  return 0;
}
