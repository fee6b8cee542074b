/*
 * Request targets to files below the served folder, and what to answer for them: the file
 * (whole, or one range), a redirect to a folder's slash form, a folder's index.html or its
 * listing, 304 when the client's copy is current. Names are UTF-8 on the wire and UTF-16 to
 * the system, so any name a folder holds can be asked for. resolve() runs in a request's do
 * phase, on a GENP queue or (--no-task) on the I/O queue, and touches only its reply.
 */
#include <string.h>

#include "demo.h"

#include <winternl.h>

wchar_t root_w[MAX_PATH];

static int hexval(int h) {
  int l = h | 0x20;
  return h >= '0' && h <= '9' ? h - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

/* The length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most
 * U+10FFFF), 0 when it is not one. */
static int utf8_len(const unsigned char* p, size_t n) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  int k = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (!k || (size_t)k > n) return 0;
  for (int i = 1; i < k; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && p[1] < 0xA0) return 0;  /* overlong */
  if (c == 0xED && p[1] >= 0xA0) return 0; /* a surrogate */
  if (c == 0xF0 && p[1] < 0x90) return 0;  /* overlong */
  if (c == 0xF4 && p[1] >= 0x90) return 0; /* past U+10FFFF */
  return k;
}

/* A device name, with or without an extension or trailing spaces ("nul.txt", "COM1 ",
 * "lpt\xc2\xb9"): the system opens the device whatever folder it seems to be in. */
static int is_device_name(const char* seg, size_t n) {
  static const char* const names[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  size_t base = 0;
  while (base < n && seg[base] != '.') ++base;
  while (base > 0 && seg[base - 1] == ' ') --base;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (base == strlen(names[i]) && ieq_prefix(seg, names[i])) return 1;
  if (base < 4 || !(ieq_prefix(seg, "com") || ieq_prefix(seg, "lpt"))) return 0;
  const unsigned char* d = (const unsigned char*)seg + 3;
  return (base == 4 && d[0] >= '0' && d[0] <= '9') || /* COM1, LPT9, and the superscripts */
         (base == 5 && d[0] == 0xC2 && (d[1] == 0xB9 || d[1] == 0xB2 || d[1] == 0xB3));
}

/* An 8.3 short name ("PROGRA~1", "LONGFI~1.TXT"): the system takes it for the long name it
 * stands for, which the checks here never saw. Refused is any 8.3-shaped segment with a '~'
 * after the first character of its base. */
static int is_short_name(const char* seg, size_t n) {
  size_t dot = 0;
  while (dot < n && seg[dot] != '.') ++dot;
  if (dot == 0 || dot > 8 ||
      (dot < n && (n - dot - 1 > 3 || memchr(seg + dot + 1, '.', n - dot - 1))))
    return 0;
  return memchr(seg + 1, '~', dot - 1) != NULL;
}

/* Maps a request target to a path below the root. Refuses (400) anything that could name a
 * file elsewhere or something other than a plain file: a target not starting with '/', bad
 * escapes, NUL and control characters, malformed or overlong UTF-8, backslashes, ':' (drive
 * letters and streams), wildcards and the other characters the system does not take in
 * names, empty, "." and ".." segments, segments ending in '.' or ' ' (the system would drop
 * them), device names and short names. 0 with the UTF-16 path in *out (vumo_free it) and
 * *folder set when the target ends in '/'. */
int map_path(const char* target, wchar_t** out, int* folder) {
  size_t tl = strlen(target);
  char* dec = vumo_malloc(tl + 1);
  size_t n = 0;
  if (!dec) return 500;
  int status = target[0] == '/' ? 0 : 400;
  for (const char* p = target; !status && *p && *p != '?' && *p != '#'; ++p) {
    int c = (unsigned char)*p;
    if (c == '%') {
      int hi = hexval((unsigned char)p[1]), lo = hi < 0 ? -1 : hexval((unsigned char)p[2]);
      if (lo < 0) status = 400;
      c = hi * 16 + lo, p += 2;
    }
    if (c < 0x20 || c == 0x7F || strchr("\\:*?\"<>|", c)) status = 400;
    dec[n++] = (char)c;
  }
  dec[n] = 0;
  for (size_t i = 0; !status && i < n;) {
    int k = utf8_len((const unsigned char*)dec + i, n - i);
    if (!k) status = 400;
    i += k ? (size_t)k : 1;
  }
  /* Segments between the slashes; the last may be empty (a folder). */
  for (size_t i = 1, start = 1; !status && i <= n; ++i) {
    if (i < n && dec[i] != '/') continue;
    size_t len = i - start;
    const char* seg = dec + start;
    if (len == 0 && i < n) status = 400; /* "//" */
    if (len > 0 && (seg[len - 1] == '.' || seg[len - 1] == ' ' || is_device_name(seg, len) ||
                    is_short_name(seg, len)))
      status = 400; /* ".", "..", "a.", "a ", "nul", "PROGRA~1" */
    start = i + 1;
  }
  if (!status) {
    *folder = dec[n - 1] == '/';
    size_t rl = wcslen(root_w);
    int wn = MultiByteToWideChar(CP_UTF8, 0, dec, (int)n, NULL, 0);
    wchar_t* w = wn > 0 ? vumo_malloc((rl + (size_t)wn + 16) * sizeof *w) : NULL;
    if (!w) {
      status = wn > 0 ? 500 : 400;
    } else {
      memcpy(w, root_w, rl * sizeof *w);
      MultiByteToWideChar(CP_UTF8, 0, dec, (int)n, w + rl, wn);
      w[rl + (size_t)wn] = 0;
      for (wchar_t* q = w + rl; *q; ++q)
        if (*q == '/') *q = '\\';
      *out = w;
    }
  }
  vumo_free(dec);
  return status;
}

/* Content types by extension, without regard to case. */
const char* content_type(const wchar_t* path) {
  static const struct {
    const wchar_t* ext;
    const char* type;
  } types[] = {
      {L"html", "text/html; charset=utf-8"},
      {L"htm", "text/html; charset=utf-8"},
      {L"css", "text/css; charset=utf-8"},
      {L"js", "text/javascript; charset=utf-8"},
      {L"mjs", "text/javascript; charset=utf-8"},
      {L"json", "application/json"},
      {L"map", "application/json"},
      {L"txt", "text/plain; charset=utf-8"},
      {L"xml", "application/xml"},
      {L"svg", "image/svg+xml"},
      {L"png", "image/png"},
      {L"jpg", "image/jpeg"},
      {L"jpeg", "image/jpeg"},
      {L"gif", "image/gif"},
      {L"webp", "image/webp"},
      {L"ico", "image/x-icon"},
      {L"avif", "image/avif"},
      {L"wasm", "application/wasm"},
      {L"woff", "font/woff"},
      {L"woff2", "font/woff2"},
      {L"ttf", "font/ttf"},
      {L"otf", "font/otf"},
      {L"pdf", "application/pdf"},
      {L"mp4", "video/mp4"},
      {L"webm", "video/webm"},
      {L"mp3", "audio/mpeg"},
      {L"ogg", "audio/ogg"},
      {L"wav", "audio/wav"},
      {L"zip", "application/zip"},
      {L"gz", "application/gzip"},
  };
  const wchar_t* dot = wcsrchr(path, L'.');
  const wchar_t* sep = wcsrchr(path, L'\\');
  for (size_t i = 0; dot && dot > sep && i < sizeof types / sizeof types[0]; ++i)
    if (_wcsicmp(dot + 1, types[i].ext) == 0) return types[i].type;
  return "application/octet-stream";
}

/* ---- answers ---------------------------------------------------------------------------- */

static int add_header(struct reply* r, const char* fmt, ...) {
  size_t used = strlen(r->extra);
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(r->extra + used, sizeof r->extra - used, fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t)n >= sizeof r->extra - used) r->extra[used] = 0;
  return n;
}

/* A body made here, behind the head's room. */
static int set_body(struct reply* r, const char* data, size_t len) {
  vumo_free(r->buf);
  if (!(r->buf = vumo_malloc(HEAD_ROOM + len + 1))) return 500;
  memcpy(r->buf + HEAD_ROOM, data, len);
  r->body_len = r->length = len;
  return 0;
}

/* Any of the entity tags of an If-None-Match list is etag (weakly: a W/ prefix is ignored),
 * or the list is "*". */
static int etag_matches(const char* list, const char* etag) {
  size_t n = strlen(etag);
  for (const char* p = list; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '*') return 1;
    if (p[0] == 'W' && p[1] == '/') p += 2;
    if (strncmp(p, etag, n) == 0 && (p[n] == 0 || p[n] == ',' || p[n] == ' ')) return 1;
    while (*p && *p != ',') ++p;
  }
  return 0;
}

/* A single "bytes=" range of a file of size bytes: 1 with [*from, *from + *len) when it
 * is satisfiable, 0 when the header is to be ignored (several ranges, another unit, bad
 * syntax), -1 when it cannot be satisfied. */
static int parse_range(const char* v, uint64_t size, uint64_t* from, uint64_t* len) {
  if (strncmp(v, "bytes=", 6) != 0 || strchr(v, ',')) return 0;
  const char* p = v + 6;
  uint64_t a = 0, b = 0;
  int da = 0, db = 0;
  for (; *p >= '0' && *p <= '9' && da < 19; ++p, ++da) a = a * 10 + (uint64_t)(*p - '0');
  if (*p++ != '-') return 0;
  for (; *p >= '0' && *p <= '9' && db < 19; ++p, ++db) b = b * 10 + (uint64_t)(*p - '0');
  if (*p || (!da && !db) || (da && db && b < a)) return 0;
  if (!da) { /* the last b bytes */
    if (!b || !size) return -1;
    *from = b < size ? size - b : 0, *len = size - *from;
    return 1;
  }
  if (a >= size) return -1;
  *from = a, *len = (db && b < size ? b + 1 : size) - a;
  return 1;
}

static void utf8_of(const wchar_t* w, char* out, int size) {
  if (WideCharToMultiByte(CP_UTF8, 0, w, -1, out, size, NULL, NULL) <= 0) out[0] = 0;
}

/* A growing body for the listing. */
struct text {
  char* p;
  size_t len, cap;
  int failed;
};

static void put(struct text* t, const char* s, size_t n) {
  if (t->failed) return;
  if (t->len + n + 1 > t->cap) {
    size_t cap = (t->cap ? t->cap * 2 : 4096) + n;
    char* p = vumo_realloc(t->p, cap);
    if (!p) {
      t->failed = 1;
      return;
    }
    t->p = p, t->cap = cap;
  }
  memcpy(t->p + t->len, s, n), t->len += n;
}

static void put_str(struct text* t, const char* s) { put(t, s, strlen(s)); }

static void put_escaped(struct text* t, const char* s) {
  for (; *s; ++s) {
    const char* e = *s == '&'    ? "&amp;"
                    : *s == '<'  ? "&lt;"
                    : *s == '>'  ? "&gt;"
                    : *s == '"'  ? "&quot;"
                    : *s == '\'' ? "&#39;"
                                 : NULL;
    put(t, e ? e : s, e ? strlen(e) : 1);
  }
}

static void put_href(struct text* t, const char* s) {
  for (; *s; ++s) {
    unsigned char c = (unsigned char)*s;
    char esc[4];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        strchr("-_.~", c))
      put(t, (const char*)&c, 1);
    else
      snprintf(esc, sizeof esc, "%%%02X", c), put(t, esc, 3);
  }
}

/* The listing of a folder: every entry, folders with a trailing slash, names escaped. */
static int list_folder(struct reply* r, const wchar_t* dir) {
  size_t dl = wcslen(dir);
  wchar_t* pattern = vumo_malloc((dl + 2) * sizeof *pattern);
  if (!pattern) return 500;
  memcpy(pattern, dir, dl * sizeof *pattern);
  pattern[dl] = L'*', pattern[dl + 1] = 0;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern, &fd);
  vumo_free(pattern);
  struct text t = {0};
  char name[MAX_PATH * 3];
  const char* path = r->req.target;
  put_str(&t, "<!doctype html>\n<meta charset=\"utf-8\">\n<title>");
  put_escaped(&t, path);
  put_str(&t, "</title>\n<h1>");
  put_escaped(&t, path);
  put_str(&t, "</h1>\n<ul>\n");
  if (strcmp(path, "/") != 0) put_str(&t, "<li><a href=\"../\">../</a></li>\n");
  for (int more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &fd)) {
    if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
    int dir_entry = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    utf8_of(fd.cFileName, name, sizeof name);
    put_str(&t, "<li><a href=\"");
    put_href(&t, name);
    put_str(&t, dir_entry ? "/\">" : "\">");
    put_escaped(&t, name);
    put_str(&t, dir_entry ? "/</a></li>\n" : "</a></li>\n");
  }
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  put_str(&t, "</ul>\n");
  int status = t.failed ? 500 : set_body(r, t.p, t.len);
  vumo_free(t.p);
  r->type = "text/html; charset=utf-8";
  return status ? status : 200;
}

/* ---- open files ------------------------------------------------------------------------- */

/* The files answered whole stay open between requests, so that a page asked for again costs
 * no open and close (three trips to the system between them). The GENP threads share the
 * table under a lock; a request holds its entry while it reads, with positional reads, so
 * that several threads read one handle at once. An entry is used only while the file's size
 * and times are still those it was opened with: any change, a rename over it included,
 * opens the file again. Those are all the system tells without opening it, and a copy that
 * kept the size and times of the file it replaced can pass them (under wine its creation
 * time then matches too): an entry is therefore also opened again once it is FILE_TRUST_MS
 * old, which bounds how long such a replacement goes unseen. Entries not used for
 * FILE_IDLE_MS are closed by a timer on the main queue, so that a file is not held open long
 * after its last request. */
enum { FILE_SLOTS = 256, FILE_TRUST_MS = 1000, FILE_IDLE_MS = 2000, FILE_SWEEP_MS = 1000 };

struct open_file {
  wchar_t* path;
  HANDLE h;
  WIN32_FILE_ATTRIBUTE_DATA attr; /* the path's, when it was opened */
  int users;                      /* requests reading it now */
  int dropped;                    /* in no slot: the last user closes it */
  vumo_ts_t opened, last_used;
};

static struct {
  vumo_lock_t lock;
  struct open_file* slot[FILE_SLOTS];
  uint32_t hash[FILE_SLOTS]; /* of each slot's path, compared before the path */
  int closed;                /* after the service's end: nothing more is kept */
  vumo_timer_t sweeper;
} files = {.sweeper = -1};

/* NtReadFile, found when the table is made (see read_at). */
typedef NTSTATUS(NTAPI* nt_read_file_f)(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                        void* apc_context, IO_STATUS_BLOCK* io, void* buf,
                                        ULONG len, LARGE_INTEGER* offset, ULONG* key);
static nt_read_file_f nt_read_file;

static uint32_t path_hash(const wchar_t* p) {
  uint32_t h = 2166136261u;
  for (; *p; ++p) h = (h ^ (uint32_t)*p) * 16777619u;
  return h;
}

/* Entry f still stands for the file whose attributes are a. */
static int still_valid(const struct open_file* f, const WIN32_FILE_ATTRIBUTE_DATA* a,
                       vumo_ts_t now) {
  const WIN32_FILE_ATTRIBUTE_DATA* b = &f->attr;
  return now - f->opened < FILE_TRUST_MS && a->nFileSizeLow == b->nFileSizeLow &&
         a->nFileSizeHigh == b->nFileSizeHigh &&
         CompareFileTime(&a->ftLastWriteTime, &b->ftLastWriteTime) == 0 &&
         CompareFileTime(&a->ftCreationTime, &b->ftCreationTime) == 0;
}

static void file_free(struct open_file* f) {
  CloseHandle(f->h);
  vumo_free(f->path);
  vumo_free(f);
}

/* The slot holding path, -1 when none does. Under the lock. */
static int file_slot(const wchar_t* path, uint32_t hash) {
  for (int i = 0; i < FILE_SLOTS; ++i)
    if (files.slot[i] && files.hash[i] == hash && wcscmp(files.slot[i]->path, path) == 0) return i;
  return -1;
}

/* Takes slot i's entry out of the table; the entry to close now, or NULL when a request
 * still reads it (the last one closes it). Under the lock. */
static struct open_file* file_unslot(int i) {
  struct open_file* f = files.slot[i];
  files.slot[i] = NULL;
  f->dropped = 1;
  return f->users ? NULL : f;
}

/* An entry for path, whose attributes a the caller has just read: the cached one when the
 * file is unchanged, else a new one, kept in a free slot or in that of the entry unused the
 * longest (or in none when every entry is being read). 0 with *out to give back with
 * file_release, or the status of a failed open. */
static int file_acquire(const wchar_t* path, const WIN32_FILE_ATTRIBUTE_DATA* a,
                        struct open_file** out) {
  uint32_t hash = path_hash(path);
  struct open_file *stale = NULL, *f;
  vumo_ts_t now = vumo_tick_now();
  vumo_lock_lock(files.lock);
  int i = file_slot(path, hash);
  if (i >= 0 && still_valid(files.slot[i], a, now)) {
    f = files.slot[i];
    f->users++;
    f->last_used = now;
    vumo_lock_unlock(files.lock);
    *out = f;
    return 0;
  }
  if (i >= 0) stale = file_unslot(i);
  vumo_lock_unlock(files.lock);
  if (stale) file_free(stale);

  size_t pl = wcslen(path);
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED ? 403 : 404;
  f = vumo_malloc(sizeof *f);
  wchar_t* copy = f ? vumo_malloc((pl + 1) * sizeof *copy) : NULL;
  if (!copy) {
    vumo_free(f);
    CloseHandle(h);
    return 500;
  }
  memcpy(copy, path, (pl + 1) * sizeof *copy);
  now = vumo_tick_now();
  *f = (struct open_file){
      .path = copy, .h = h, .attr = *a, .users = 1, .dropped = 1, .opened = now, .last_used = now};

  /* Another request may have opened the same file meanwhile: the first one kept wins. */
  struct open_file* evicted = NULL;
  vumo_lock_lock(files.lock);
  int at = files.closed ? FILE_SLOTS : file_slot(path, hash);
  if (at >= 0 && at < FILE_SLOTS && still_valid(files.slot[at], a, now)) {
    struct open_file* kept = files.slot[at];
    kept->users++;
    kept->last_used = now;
    vumo_lock_unlock(files.lock);
    file_free(f);
    *out = kept;
    return 0;
  }
  if (at >= 0 && at < FILE_SLOTS) evicted = file_unslot(at);
  for (int k = 0; at < 0 && k < FILE_SLOTS; ++k)
    if (!files.slot[k]) at = k;
  for (int k = 0; at < 0 && k < FILE_SLOTS; ++k) /* full: the entry unused the longest */
    if (!files.slot[k]->users && (at < 0 || files.slot[k]->last_used < files.slot[at]->last_used))
      at = k;
  if (at >= 0 && at < FILE_SLOTS) {
    if (files.slot[at]) evicted = file_unslot(at);
    files.slot[at] = f, files.hash[at] = hash;
    f->dropped = 0;
  }
  vumo_lock_unlock(files.lock);
  if (evicted) file_free(evicted);
  *out = f;
  return 0;
}

static void file_release(struct open_file* f) {
  vumo_lock_lock(files.lock);
  int last = --f->users == 0 && f->dropped;
  vumo_lock_unlock(files.lock);
  if (last) file_free(f);
}

/* The file at path is gone: its entry goes too. */
static void file_forget(const wchar_t* path) {
  vumo_lock_lock(files.lock);
  int i = file_slot(path, path_hash(path));
  struct open_file* f = i >= 0 ? file_unslot(i) : NULL;
  vumo_lock_unlock(files.lock);
  if (f) file_free(f);
}

/* Closes the entries unused since before now - idle_ms; a negative idle_ms drops every
 * entry, those being read then closed by their last reader. The handles are closed outside the
 * lock: each close is a trip to the system that the GENP threads need not wait for. */
static void files_close_idle(vumo_ts_t now, int idle_ms) {
  struct open_file* idle[FILE_SLOTS];
  int n = 0;
  vumo_lock_lock(files.lock);
  for (int i = 0; i < FILE_SLOTS; ++i) {
    struct open_file* f = files.slot[i];
    if (f && (idle_ms < 0 || (!f->users && now - f->last_used >= (vumo_ts_t)idle_ms)))
      if ((f = file_unslot(i))) idle[n++] = f;
  }
  vumo_lock_unlock(files.lock);
  while (n) file_free(idle[--n]);
}

static void __cdecl files_sweep(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                                uintptr_t argv[]) {
  (void)timer, (void)argc, (void)argv;
  files_close_idle(*now, FILE_IDLE_MS);
}

int files_start(void) {
  nt_read_file =
      (nt_read_file_f)(void (*)(void))GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtReadFile");
  if (!(files.lock = vumo_lock_create(0))) return -1;
  files.sweeper = vumo_mpq_set_timer_on_q(vumo_mpq_main(), FILE_SWEEP_MS, files_sweep, NULL, 0);
  return files.sweeper == -1 ? -1 : 0;
}

/* At the service's end: every entry is closed, those still read by their last reader, and
 * requests after this keep nothing open. */
void files_stop(void) {
  if (!files.lock) return;
  if (files.sweeper != -1) vumo_mpq_kill_timer(files.sweeper), files.sweeper = -1;
  vumo_lock_lock(files.lock);
  files.closed = 1;
  vumo_lock_unlock(files.lock);
  files_close_idle(0, -1);
}

/* Reads [r->offset, r->offset + r->length) of the file into the reply's body, behind the
 * head's room. Each read names its offset, as the handle's position is shared with the other
 * readers. The read goes to NtReadFile without a completion key: ReadFile with an OVERLAPPED
 * names the OVERLAPPED as one, and the system then asks whether the handle has a completion
 * port to post to, a trip of its own per read. */
static int read_at(HANDLE h, char* buf, DWORD len, uint64_t at, DWORD* got) {
  if (nt_read_file) {
    IO_STATUS_BLOCK io;
    LARGE_INTEGER offset;
    offset.QuadPart = (LONGLONG)at;
    NTSTATUS st = nt_read_file(h, NULL, NULL, NULL, &io, buf, len, &offset, NULL);
    *got = st >= 0 ? (DWORD)io.Information : 0;
    return st >= 0;
  }
  OVERLAPPED ov = {.Offset = (DWORD)at, .OffsetHigh = (DWORD)(at >> 32)};
  return ReadFile(h, buf, len, got, &ov);
}

static int read_body(struct reply* r, HANDLE h) {
  if (!(r->buf = vumo_malloc(HEAD_ROOM + (size_t)r->length))) return 500;
  size_t got = 0;
  while (got < r->length) {
    DWORD n;
    if (!read_at(h, r->buf + HEAD_ROOM + got, (DWORD)(r->length - got), r->offset + got, &n) ||
        !n) {
      r->body_len = got;
      return 500; /* shorter than it was a moment ago */
    }
    got += n;
  }
  r->body_len = got;
  return 0;
}

/* Opens a file for the answer: the whole body read now when it fits one chunk, else a
 * handle of the answer's own, positioned at its start, for the server to stream. */
static int open_body(struct reply* r, const wchar_t* path, const WIN32_FILE_ATTRIBUTE_DATA* a) {
  if (!r->head_only && r->length > CHUNK) {
    HANDLE h =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED ? 403 : 404;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)r->offset;
    if (!SetFilePointerEx(h, at, NULL, FILE_BEGIN)) {
      CloseHandle(h);
      return 500;
    }
    r->file = (vumo_fd_t)(intptr_t)h;
    return 0;
  }
  struct open_file* f;
  int status = file_acquire(path, a, &f);
  if (status) return status;
  if (!r->head_only && r->length) status = read_body(r, f->h);
  file_release(f);
  return status;
}

/* The answer to a GET or HEAD of a file or folder: the status, headers and body in r. */
int resolve(struct reply* r) {
  wchar_t* path = NULL;
  int folder = 0;
  int status = map_path(r->req.target, &path, &folder);
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!status && !GetFileAttributesExW(path, GetFileExInfoStandard, &a)) {
    file_forget(path); /* a file gone is answered 404 at once, never from its old handle */
    status = 404;
  }
  if (!status && (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!folder) { /* to the slash form, keeping the query */
      const char* q = strchr(r->req.target, '?');
      size_t pl = q ? (size_t)(q - r->req.target) : strlen(r->req.target);
      if (add_header(r, "Location: %.*s/%s\r\n", (int)pl, r->req.target, q ? q : "") >=
          (int)sizeof r->extra)
        status = 414;
      else
        status = 301;
    } else {
      size_t pl = wcslen(path);
      wchar_t* index = vumo_malloc((pl + 11) * sizeof *index);
      if (!index) {
        status = 500;
      } else {
        memcpy(index, path, pl * sizeof *index);
        memcpy(index + pl, L"index.html", 11 * sizeof *index);
        if (GetFileAttributesExW(index, GetFileExInfoStandard, &a) &&
            !(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          vumo_free(path), path = index, folder = 0;
        } else {
          vumo_free(index);
          status = opt.list ? list_folder(r, path) : 404;
        }
      }
    }
  } else if (!status && folder) {
    status = 404; /* a file named as a folder */
  }
  if (status) {
    vumo_free(path);
    return status;
  }

  uint64_t size = ((uint64_t)a.nFileSizeHigh << 32) | a.nFileSizeLow;
  int64_t mtime = filetime_seconds(&a.ftLastWriteTime);
  char date[32];
  http_date(mtime, date);
  snprintf(r->etag, sizeof r->etag, "\"%llx-%llx\"", (unsigned long long)mtime,
           (unsigned long long)size);
  add_header(r, "Last-Modified: %s\r\nETag: %s\r\nAccept-Ranges: bytes\r\n", date, r->etag);
  r->type = content_type(path);
  r->length = size;
  int64_t since = r->req.if_modified_since[0] ? parse_http_date(r->req.if_modified_since) : -1;
  if (r->req.if_none_match[0] ? etag_matches(r->req.if_none_match, r->etag)
                              : since >= 0 && mtime <= since) {
    status = 304;
  } else if (r->req.range[0] && (!r->req.if_range[0] || strcmp(r->req.if_range, r->etag) == 0 ||
                                 strcmp(r->req.if_range, date) == 0)) {
    uint64_t from, len;
    int k = parse_range(r->req.range, size, &from, &len);
    if (k < 0) {
      add_header(r, "Content-Range: bytes */%llu\r\n", (unsigned long long)size);
      status = 416;
    } else if (k > 0) {
      add_header(r, "Content-Range: bytes %llu-%llu/%llu\r\n", (unsigned long long)from,
                 (unsigned long long)(from + len - 1), (unsigned long long)size);
      r->offset = from, r->length = len;
      status = 206;
    }
  }
  if (!status || status == 206) {
    int s = open_body(r, path, &a);
    status = s ? s : status ? status : 200;
  }
  vumo_free(path);
  return status;
}
