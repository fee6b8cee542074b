// A library that registers a module from its DllMain, as a component living in its own DLL
// does. The module's name comes from the file name, "lib<name>.dll", so that copies under
// several names stand for several components. Its entry writes the path it was loaded from
// into argv[0], a buffer of argv[1] bytes.
#include <string.h>
#include <windows.h>

#include "vumo.h"

namespace {

char g_path[MAX_PATH];
char g_name[MAX_PATH];

int __cdecl report_path(uintptr_t argc, uintptr_t argv[]) {
  if (argc != 2) return -1;
  lstrcpynA(reinterpret_cast<char*>(argv[0]), g_path, static_cast<int>(argv[1]));
  return 0;
}

// "...\lib<name>.dll" -> "<name>"; false when the file is not named so.
bool name_from_path() {
  const char* base = g_path;
  for (const char* p = g_path; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  size_t len = strlen(base);
  if (len <= 7 || _strnicmp(base, "lib", 3) || _stricmp(base + len - 4, ".dll")) return false;
  memcpy(g_name, base + 3, len - 7);
  g_name[len - 7] = '\0';
  return true;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DWORD n = GetModuleFileNameA(self, g_path, sizeof g_path);
  if (n == 0 || n >= sizeof g_path || !name_from_path()) return FALSE;
  return vumo_module_register(g_name, report_path) == 0;
}
