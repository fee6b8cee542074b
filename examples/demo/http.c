/*
 * HTTP for both sides: framing a message (a head, then a body of its Content-Length), the
 * parse of a request head into a struct request, the head of an answer, and dates.
 *
 * The parser handle refuses a text piece longer than its copy buffer (63 bytes for a header
 * name), so a request is fed to it in slices no longer than that: every piece then fits,
 * and the pieces of one element are joined here, up to the limits of this server. One
 * parser and its joining buffers serve every connection of a queue, as a request is parsed
 * whole, on the queue's thread, before the next one.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"

int ieq_prefix(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if ((*s | 0x20) != (*prefix | 0x20)) return 0;
  return 1;
}

static int ieq(const char* a, size_t n, const char* b) {
  return strlen(b) == n && ieq_prefix(a, b);
}

/* The end of a message head at data: the offset behind its empty line, 0 when it has none
 * yet. Bare LF line ends are taken too, as the parser takes them. */
size_t head_end(const char* p, size_t len) {
  for (size_t i = 1; i < len; ++i)
    if (p[i] == '\n' && (p[i - 1] == '\n' || (i >= 2 && p[i - 1] == '\r' && p[i - 2] == '\n')))
      return i + 1;
  return 0;
}

/* The first header line of a head whose name is name (with its colon): the offset of its
 * value, 0 when there is none. */
static size_t header_at(const char* p, size_t head, const char* name) {
  size_t k = strlen(name);
  for (size_t i = 0; i + k < head; ++i)
    if ((i == 0 || p[i - 1] == '\n') && ieq_prefix(p + i, name)) {
      size_t j = i + k;
      while (j < head && (p[j] == ' ' || p[j] == '\t')) ++j;
      return j;
    }
  return 0;
}

/* The Content-Length value of a head, 0 without one, -1 when it is not a number. */
long content_length(const char* p, size_t head) {
  size_t j = header_at(p, head, "content-length:");
  if (!j) return 0;
  long v = 0;
  int digits = 0;
  for (; j < head && p[j] >= '0' && p[j] <= '9' && v < 100000000; ++j, ++digits)
    v = v * 10 + (p[j] - '0');
  return digits ? v : -1;
}

int expects_continue(const char* p, size_t head) {
  size_t j = header_at(p, head, "expect:");
  return j && ieq_prefix(p + j, "100-continue");
}

/* The body of an error response; the generator checks it. */
int error_body(char* buf, size_t size, int status) {
  return snprintf(buf, size, "%d %s\n", status, vumo_http_parser_status_str(status));
}

/* Framing: a head, then a body of its Content-Length; 0 while incomplete. A head that never
 * ends, or a length that cannot fit, is delivered as it is when lenient (parsing then fails
 * and the answer is 400), else fails the descriptor. */
int frame_message(const void* data, size_t len, size_t max, int lenient) {
  size_t head = head_end(data, len < MAX_HEAD ? len : MAX_HEAD);
  long body = head ? content_length(data, head) : 0;
  if (!head && len < MAX_HEAD) return 0;
  if (!head || body < 0 || (size_t)body > max - head)
    return lenient ? (int)(head ? head : MAX_HEAD) : -EPROTO;
  return head + (size_t)body <= len ? (int)(head + (size_t)body) : 0;
}

/* A request's framing: empty lines before a request are a message of their own, which the
 * server drops; a head without its end within MAX_HEAD bytes, or with a body too large for
 * the buffer, goes whole as it is, and its parse says why it is refused. */
int frame_request_bytes(const char* p, size_t len) {
  size_t blank = 0;
  while (blank < len && (p[blank] == '\r' || p[blank] == '\n')) ++blank;
  if (blank) return (int)blank;
  return frame_message(p, len, MAX_MSG, 1);
}

/* ---- the parse of a request ------------------------------------------------------------ */

struct request_parser {
  vumo_http_parser_t handle;
  struct request* req;
  const char* data; /* the message being parsed */
  size_t len;
  char* target; /* joined pieces */
  size_t target_len;
  char field[64];
  size_t field_len; /* may exceed the buffer: only the length of a long name counts */
  char value[MAX_FIELD + 1];
  size_t value_len;
  int in_value, headers_done;
};

static void copy_value(char* to, size_t size, const char* v, size_t n) {
  if (n >= size) n = 0; /* too long to be one we answer to: as if absent */
  memcpy(to, v, n);
  to[n] = 0;
}

/* One whole header line, joined. */
static void on_header(struct request_parser* rp) {
  struct request* r = rp->req;
  const char *f = rp->field, *v = rp->value;
  size_t fn = rp->field_len, vn = rp->value_len;
  rp->value[vn] = 0;
  if (fn + vn > MAX_FIELD && !r->refuse) r->refuse = 431;
  if (fn >= sizeof rp->field) return;
  if (ieq(f, fn, "host")) {
    r->hosts++;
  } else if (ieq(f, fn, "connection")) {
    for (const char* t = v; *t; ++t) { /* a list of tokens */
      if (ieq_prefix(t, "close")) r->conn_close = 1;
      if (ieq_prefix(t, "keep-alive")) r->conn_keep_alive = 1;
    }
  } else if (ieq(f, fn, "if-none-match")) {
    copy_value(r->if_none_match, sizeof r->if_none_match, v, vn);
  } else if (ieq(f, fn, "if-modified-since")) {
    copy_value(r->if_modified_since, sizeof r->if_modified_since, v, vn);
  } else if (ieq(f, fn, "range")) {
    copy_value(r->range, sizeof r->range, v, vn);
  } else if (ieq(f, fn, "if-range")) {
    copy_value(r->if_range, sizeof r->if_range, v, vn);
  }
}

static void __cdecl on_parse(vumo_http_parser_t p, int event, ...) {
  struct request_parser* rp = vumo_http_parser_arg(p);
  struct request* r = rp->req;
  va_list ap;
  va_start(ap, event);
  const char* piece = event >= VUMO_HTTP_ON_URL && event <= VUMO_HTTP_ON_HEADER_VALUE
                          ? va_arg(ap, const char*)
                          : NULL;
  size_t n = piece ? strlen(piece) : 0;
  switch (event) {
    case VUMO_HTTP_ON_URL:
      if (rp->target_len + n > MAX_TARGET) {
        r->refuse = 414;
      } else {
        memcpy(rp->target + rp->target_len, piece, n);
        rp->target_len += n;
      }
      break;
    case VUMO_HTTP_ON_HEADER_FIELD:
      if (rp->in_value) on_header(rp), rp->field_len = rp->value_len = 0, rp->in_value = 0;
      if (rp->field_len + n < sizeof rp->field) memcpy(rp->field + rp->field_len, piece, n);
      rp->field_len += n;
      break;
    case VUMO_HTTP_ON_HEADER_VALUE:
      rp->in_value = 1;
      if (rp->value_len + n <= MAX_FIELD) {
        memcpy(rp->value + rp->value_len, piece, n);
        rp->value_len += n;
      } else if (!r->refuse) {
        r->refuse = 431;
      }
      break;
    case VUMO_HTTP_ON_HEADERS_COMPLETE:
      if (rp->in_value) on_header(rp);
      rp->headers_done = 1;
      r->major = vumo_http_parser_major(p), r->minor = vumo_http_parser_minor(p);
      break;
    case VUMO_HTTP_ON_MESSAGE_COMPLETE:
      r->complete = 1;
      break;
    default:
      break;
  }
  va_end(ap);
}

struct request_parser* request_parser_create(void) {
  struct request_parser* rp = vumo_calloc(1, sizeof *rp);
  if (rp && !(rp->target = vumo_malloc(MAX_TARGET + 1))) vumo_free(rp), rp = NULL;
  if (rp && !(rp->handle = vumo_http_parser_create(on_parse, rp))) {
    vumo_free(rp->target);
    vumo_free(rp);
    rp = NULL;
  }
  return rp;
}

void request_parser_destroy(struct request_parser* rp) {
  if (!rp) return;
  vumo_http_parser_destroy(rp->handle);
  vumo_free(rp->target);
  vumo_free(rp);
}

/* The slice fed to the parser at a time: its shortest copy buffer, that of a header name. */
enum { PARSE_SLICE = 63 };

/* Takes an absolute-form target ("http://host/path") to its path. */
static const char* origin_form(const char* t) {
  const char* s = ieq_prefix(t, "http://") ? t + 7 : ieq_prefix(t, "https://") ? t + 8 : NULL;
  if (!s) return t;
  const char* slash = strchr(s, '/');
  return slash ? slash : "/";
}

int request_parse(struct request_parser* rp, const char* data, size_t len, struct request* r) {
  memset(r, 0, sizeof *r);
  r->major = r->minor = -1;
  rp->req = r, rp->target_len = 0, rp->field_len = rp->value_len = 0;
  rp->in_value = rp->headers_done = 0;
  int failed = 0;
  for (size_t at = 0; at < len && !failed; at += PARSE_SLICE) {
    size_t n = len - at < PARSE_SLICE ? len - at : PARSE_SLICE;
    failed = vumo_http_parser_execute(rp->handle, data + at, n) < 0;
  }
  vumo_http_parser_reset(rp->handle);
  size_t m = 0;
  while (m < len && m < sizeof r->method - 1 && data[m] != ' ') r->method[m] = data[m], ++m;
  r->method[m] = 0;
  r->get = strcmp(r->method, "GET") == 0, r->head = strcmp(r->method, "HEAD") == 0;
  rp->target[rp->target_len] = 0;
  const char* t = origin_form(rp->target);
  if (!r->refuse && !(r->target = vumo_strdup(t))) return -ENOMEM;
  if (r->refuse) return 0;
  size_t line = 0, head = head_end(data, len);
  while (line < len && data[line] != '\n') ++line;
  int has_version = 0;
  for (size_t i = 0; i + 6 <= line; ++i) has_version |= memcmp(data + i, " HTTP/", 6) == 0;
  if (len >= MAX_HEAD && !head)
    r->refuse = 431;
  else if (head && content_length(data, head) > MAX_BODY)
    r->refuse = 413;
  else if (failed || !r->complete || !has_version)
    r->refuse = 400; /* a version-less line too: it could not read an answer */
  else if (r->major != 1)
    r->refuse = 505;
  else if (r->minor >= 1 ? r->hosts != 1 : r->hosts > 1)
    r->refuse = 400;
  return 0;
}

/* ---- dates ------------------------------------------------------------------------------ */

static const char* const wdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Seconds since 1601, the system's file-time origin, and back. */
enum { FILETIME_PER_SECOND = 10000000 };

int64_t filetime_seconds(const FILETIME* ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft->dwLowDateTime, u.HighPart = ft->dwHighDateTime;
  return (int64_t)(u.QuadPart / FILETIME_PER_SECOND);
}

static void seconds_systemtime(int64_t s, SYSTEMTIME* st) {
  ULARGE_INTEGER u;
  u.QuadPart = (uint64_t)s * FILETIME_PER_SECOND;
  FILETIME ft = {u.LowPart, u.HighPart};
  FileTimeToSystemTime(&ft, st);
}

int64_t now_seconds(void) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return filetime_seconds(&ft);
}

void http_date(int64_t s, char out[32]) {
  SYSTEMTIME st;
  seconds_systemtime(s, &st);
  snprintf(out, 32, "%s, %02u %s %04u %02u:%02u:%02u GMT", wdays[st.wDayOfWeek % 7], st.wDay,
           months[(st.wMonth + 11) % 12], st.wYear, st.wHour, st.wMinute, st.wSecond);
}

void log_date(int64_t s, char out[32]) {
  SYSTEMTIME st;
  seconds_systemtime(s, &st);
  snprintf(out, 32, "%02u/%s/%04u:%02u:%02u:%02u +0000", st.wDay, months[(st.wMonth + 11) % 12],
           st.wYear, st.wHour, st.wMinute, st.wSecond);
}

/* An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since 1601, -1 for anything
 * else (the older forms are not taken: the condition is then ignored, which is allowed). */
int64_t parse_http_date(const char* v) {
  char wd[4], mon[4];
  unsigned day, year, h, m, s;
  if (sscanf(v, "%3s, %2u %3s %4u %2u:%2u:%2u GMT", wd, &day, mon, &year, &h, &m, &s) != 7)
    return -1;
  SYSTEMTIME st = {0};
  for (int i = 0; i < 12; ++i)
    if (strcmp(mon, months[i]) == 0) st.wMonth = (WORD)(i + 1);
  st.wYear = (WORD)year, st.wDay = (WORD)day, st.wHour = (WORD)h, st.wMinute = (WORD)m;
  st.wSecond = (WORD)s;
  FILETIME ft;
  if (!st.wMonth || !SystemTimeToFileTime(&st, &ft)) return -1;
  return filetime_seconds(&ft);
}
