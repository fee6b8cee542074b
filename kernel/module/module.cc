// The module registry, loading by name, module calls and the platform-object pair.
#include "kernel/module/module.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/err.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

inline constexpr size_t kFileNameSize = 256;  // "lib<name>.dll"
inline constexpr size_t kPathSize = 1024;     // this library's path, and folder + file name

constinit vumo_rwlock g_registry_lock{};
// Reached through the tree's exported functions, which are the same code as its internal
// header's.
constinit vumo_rb_root_t g_registry{};

vumo_module* module_of(vumo_rb_node_t* n) { return reinterpret_cast<vumo_module*>(n); }

// Orders by name as strcmp does (bytes as unsigned char); look-ups pass the name as the key.
int __cdecl module_cmp(vumo_rb_node_t* node, vumo_rb_node_t* other, va_list keys) {
  const char* key = other ? module_of(other)->name : va_arg(keys, const char*);
  return strcmp(module_of(node)->name, key);
}

bool module_name_ok(const char* name) { return name && *name; }

// The name of a module that is not registered becomes part of a file name that is loaded
// and run: a name that could reach another folder or drive ("..", a separator, a drive
// colon) is never loaded, so that a load can only ever be of "lib<name>.dll" beside this
// library or on the search path.
bool module_name_loadable(const char* name) {
  return !strpbrk(name, "/\\:") && !strstr(name, "..");
}

// A reference-taking look-up; null when the name is not registered.
vumo_module* module_lookup(const char* name) {
  ReadGuard guard(&g_registry_lock);
  vumo_module* m = module_of(vumo_find_rb_node(&g_registry, nullptr, name));
  if (m) m->refs.fetch_add(1);
  return m;
}

// The folder of this library, with its trailing separator, into `folder`; false when the
// system cannot say or the path does not fit.
bool own_folder(char (&folder)[kPathSize]) {
  HMODULE self;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&module_init), &self))
    return false;
  DWORD n = GetModuleFileNameA(self, folder, kPathSize);
  if (n == 0 || n >= kPathSize) return false;  // kPathSize: the name was cut
  size_t end = n;
  while (end > 0 && (folder[end - 1] == '\0' || folder[end - 1] == '\\' || folder[end - 1] == '/'))
    --end;
  while (end > 0 && folder[end - 1] != '\\' && folder[end - 1] != '/') --end;
  if (end == 0) return false;
  folder[end] = '\0';
  return true;
}

// Loads "lib<name>.dll", from this library's folder first, then through the system's search
// order. A name whose file name or full path would not fit is not loaded at all: a cut
// name would load some other file. Loaded libraries stay loaded.
bool module_load(const char* name) {
  char file[kFileNameSize];
  int n = format_bounded(file, sizeof file, "lib%s.dll", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof file) return false;

  char folder[kPathSize];
  if (own_folder(folder)) {
    char full[kPathSize];
    n = format_bounded(full, sizeof full, "%s%s", folder, file);
    if (n >= 0 && static_cast<size_t>(n) < sizeof full && LoadLibraryA(full)) return true;
  }
  return LoadLibraryA(file) != nullptr;
}

}  // namespace

void module_init() {
  rwlock_init(&g_registry_lock);
  vumo_rb_root_init(&g_registry, module_cmp);
}

int module_register(const char* name, vumo_module_entry_f entry) {
  if (!module_name_ok(name) || !entry) return -EINVAL;
  // A name taken is EEXIST whether or not a record could be had.
  WriteGuard guard(&g_registry_lock);
  if (vumo_find_rb_node(&g_registry, nullptr, name)) return -EEXIST;
  void* block = mem_alloc(sizeof(vumo_module));
  if (!block) return -ENOMEM;
  auto* m = new (block) vumo_module{{}, name, {1}, entry};
  vumo_rb_insert_node(&g_registry, &m->node);
  return 0;
}

int module_unregister(const char* name) {
  if (!module_name_ok(name)) return -EINVAL;
  vumo_module* m;
  {
    WriteGuard guard(&g_registry_lock);
    m = module_of(vumo_rb_remove(&g_registry, nullptr, name));
  }
  if (!m) return -ENOENT;
  // Out of the tree, the record takes no new references; the holders' decrements are
  // locked instructions, and this acquire load orders their last use before the free.
  while (m->refs.load(std::memory_order_acquire) > 1) Sleep(1);
  m->~vumo_module();
  mem_free(m);
  return 0;
}

vumo_module* module_get(const char* name) {
  if (!module_name_ok(name)) return err_ptr<vumo_module>(-EINVAL);
  if (vumo_module* m = module_lookup(name)) return m;
  if (!module_name_loadable(name)) return err_ptr<vumo_module>(-EINVAL);
  // The registry lock is not held here: the library registers from its own load-time code.
  if (!module_load(name)) return nullptr;
  return module_lookup(name);
}

void module_put(vumo_module* m) {
  if (m->refs.fetch_sub(1) == 1) abort();  // the registration's own reference given back
}

namespace {

// The copying call forms: at most kModuleMaxCopiedArgs words, fetched by next(), into a
// vector of the call's own. Errors follow the exported convention; the entry's result is
// handed back untouched, whatever its value.
template <class Next>
int module_call_copied(vumo_module* m, uintptr_t argc, Next next) {
  if (!m) return errno_result(-EINVAL);
  if (argc > kModuleMaxCopiedArgs) return errno_result(-E2BIG);
  uintptr_t words[kModuleMaxCopiedArgs];
  for (uintptr_t i = 0; i < argc; ++i) words[i] = next(i);
  return m->entry(argc, argc ? words : nullptr);
}

}  // namespace
}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_module_register(const char* name, vumo_module_entry_f entry) {
  return errno_result(module_register(name, entry));
}

VUMO_API int __cdecl vumo_module_unregister(const char* name) {
  return errno_result(module_unregister(name));
}

VUMO_API vumo_module_t __cdecl vumo_module_get(const char* name) {
  return errno_result(module_get(name));
}

VUMO_API int __cdecl vumo_module_put(vumo_module_t module) {
  if (!module) return errno_result(-EINVAL);
  module_put(module);
  return 0;
}

VUMO_API int __cdecl vumo_module_call(vumo_module_t module, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = module_call_copied(module, argc, [&](uintptr_t) { return va_arg(args, uintptr_t); });
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_module_call_args(vumo_module_t module, uintptr_t argc,
                                           const uintptr_t argv[]) {
  if (argc && !argv) return errno_result(-EINVAL);
  return module_call_copied(module, argc, [argv](uintptr_t i) { return argv[i]; });
}

VUMO_API int __cdecl vumo_module_call_argv(vumo_module_t module, uintptr_t argc, uintptr_t argv[]) {
  if (!module) return errno_result(-EINVAL);
  return module->entry(argc, argv);
}

VUMO_API void* __cdecl vumo_platform_obj_get(void* obj) { return obj; }
VUMO_API void __cdecl vumo_platform_obj_put(void*) {}

}  // extern "C"
