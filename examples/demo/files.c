/*
 * Request targets to files below the served folder, their types, and reading them.
 */
#include <string.h>

#include "demo.h"

static int is_device_name(const char* seg, size_t n) {
  static const char* const names[] = {"con", "prn",    "aux",     "nul",   "com",
                                      "lpt", "conin$", "conout$", "clock$"};
  size_t base = 0;
  while (base < n && seg[base] != '.') ++base; /* "nul.txt" is the device too */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    size_t k = strlen(names[i]);
    if (base < k || !ieq_prefix(seg, names[i])) continue;
    if (base == k) return 1;
    if (k == 3 && base == 4 && seg[3] >= '0' && seg[3] <= '9') return 1; /* COM1, LPT9 */
  }
  return 0;
}

/* Maps a request target to a file below the root. Refuses (0) anything that could name a
 * file elsewhere or something other than a plain file: a target not starting with '/',
 * bad or NUL escapes, characters outside [A-Za-z0-9-_.~/] after decoding (which refuses
 * backslashes, drive letters' ':', wildcards), empty, "." and ".." segments, segments
 * ending in '.' (the system would drop it) and device names. A trailing '/' names the
 * folder's index.html. 1 with the path in out. */
int map_path(const char* url, char* out, size_t size) {
  char dec[URL_MAX + 16];
  size_t n = 0;
  if (url[0] != '/') return 0;
  for (const char* p = url; *p && *p != '?' && *p != '#'; ++p) {
    int c = (unsigned char)*p;
    if (c == '%') {
      int v = 0;
      for (int k = 1; k <= 2; ++k) {
        int h = (unsigned char)p[k];
        int l = h | 0x20;
        int d = h >= '0' && h <= '9' ? h - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (d < 0) return 0;
        v = v * 16 + d;
      }
      c = v, p += 2;
    }
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (!ok || n + 1 >= URL_MAX) return 0;
    dec[n++] = (char)c;
  }
  dec[n] = 0;
  /* Segments between the slashes; the last may be empty (a folder). */
  for (size_t i = 1, start = 1; i <= n; ++i) {
    if (i < n && dec[i] != '/') continue;
    size_t len = i - start;
    const char* seg = dec + start;
    if (len == 0 && i < n) return 0;                                            /* "//" */
    if (len > 0 && (seg[len - 1] == '.' || is_device_name(seg, len))) return 0; /* . .. a. */
    start = i + 1;
  }
  int w = snprintf(out, size, "%s%s%s", root_dir, dec, dec[n - 1] == '/' ? "index.html" : "");
  return w > 0 && (size_t)w < size;
}

const char* content_type(const char* path) {
  static const struct {
    const char *ext, *type;
  } types[] = {{".html", "text/html; charset=utf-8"},
               {".css", "text/css"},
               {".js", "text/javascript"},
               {".txt", "text/plain; charset=utf-8"},
               {".json", "application/json"},
               {".png", "image/png"},
               {".svg", "image/svg+xml"},
               {".ico", "image/x-icon"}};
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < sizeof types / sizeof types[0]; ++i)
    if (strcmp(dot, types[i].ext) == 0) return types[i].type;
  return "application/octet-stream";
}
/* Reads the file behind the head's room; the status to answer. Any thread. */
int load_file(struct reply* r) {
  vumo_fd_t f = vumo_file_open(r->path, 0);
  if (f < 0) return f == -2 || f == -3 || f == -5 ? 404 : 500; /* -5: a folder */
  long size = vumo_file_size(f);
  int status = size >= 0 && size <= MAX_FILE ? 200 : 500;
  if (status == 200 && !(r->buf = vumo_malloc(HEAD_ROOM + (size_t)size))) status = 500;
  long got = 0;
  while (status == 200 && got < size) {
    int n = vumo_file_read(f, r->buf + HEAD_ROOM + got, (size_t)(size - got));
    if (n <= 0)
      status = 500;
    else
      got += n;
  }
  vumo_file_close(f);
  r->body_len = (size_t)size;
  return status;
}
