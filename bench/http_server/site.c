/*
 * Turns received HTTP request bytes into answers built from files below one root folder. site_args
 * fills root_dir at start-up, and request handling afterwards only reads it. Each connection needs
 * site_conn_init before site_parse, whose parser callbacks record the target, the keep-alive
 * choice and completion in its site_conn. site_answer then derives a status from that record,
 * loads the file on 200, and has site_reply put the head in front of the body and unpause the
 * parser for the next request.
 */
#include "site.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FILE (16 << 20)

static char root_dir[MAX_PATH];

/* Trimming stops at one character, so "/" survives while "site//" becomes "site"; the separator
   comes back with the target, which starts with '/'. */
static int set_root(const char* dir) {
  size_t n = strlen(dir);
  while (n > 1 && (dir[n - 1] == '/' || dir[n - 1] == '\\')) --n;
  if (n >= sizeof root_dir - SITE_URL_MAX) return -1;
  memcpy(root_dir, dir, n);
  root_dir[n] = 0;
  DWORD attr = GetFileAttributesA(root_dir);
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) ? 0 : -1;
}

int site_args(int argc, char** argv, const char* usage, int (*own)(const char*, const char*)) {
  int port = 0, used = 1;
  const char* root = ".";
  /* used is both the loop's step and its verdict: 0 or a negative value breaks out and is tested
     again below. A "--port" without a value goes to own like an unknown option. */
  for (int i = 1; i < argc; i += used) {
    const char* next = i + 1 < argc ? argv[i + 1] : NULL;
    used = 0;
    if (strcmp(argv[i], "--port") == 0 && next)
      port = atoi(next), used = 2;
    else if (strcmp(argv[i], "--root") == 0 && next)
      root = next, used = 2;
    else if (!(used = own(argv[i], next)) || used < 0)
      break;
  }
  if (!used || used < 0 || port <= 0 || port > 65535) {
    fprintf(stderr, "usage: %s (--port 1-65535)\n", usage);
    return -1;
  }
  if (set_root(root) != 0) {
    fprintf(stderr, "%s is not a folder\n", root);
    return -1;
  }
  return port;
}

static struct site_conn* conn_of(http_parser* p) { return (struct site_conn*)p->data; }

static int on_message_begin(http_parser* p) {
  struct site_conn* c = conn_of(p);
  c->url_len = 0, c->url_long = 0;
  return 0;
}

/* The parser may deliver one target in several pieces, so each is appended. A target that is too
   long still returns 0, letting the request finish parsing and get its 400. */
static int on_url(http_parser* p, const char* at, size_t len) {
  struct site_conn* c = conn_of(p);
  if (len >= SITE_URL_MAX - c->url_len) {
    c->url_long = 1;
    return 0;
  }
  memcpy(c->url + c->url_len, at, len);
  c->url_len += len;
  return 0;
}

static int on_headers_complete(http_parser* p) {
  conn_of(p)->keep = http_should_keep_alive(p);
  return 0;
}

/* Stops the parser behind the request: the next one waits until this one is answered. */
static int on_message_complete(http_parser* p) {
  conn_of(p)->done = 1;
  http_parser_pause(p, 1);
  return 0;
}

static const http_parser_settings settings = {
    .on_message_begin = on_message_begin,
    .on_url = on_url,
    .on_headers_complete = on_headers_complete,
    .on_message_complete = on_message_complete,
};

void site_conn_init(struct site_conn* c) {
  memset(c, 0, sizeof *c);
  http_parser_init(&c->parser, HTTP_REQUEST);
  /* The callbacks find the connection through this pointer to the struct itself, so it must not be
     moved or copied once initialised. */
  c->parser.data = c;
}

long site_parse(struct site_conn* c, const char* data, size_t len) {
  size_t n = http_parser_execute(&c->parser, &settings, data, len);
  enum http_errno e = HTTP_PARSER_ERRNO(&c->parser);
  /* HPE_PAUSED is the normal end of a whole request, set by on_message_complete; n then excludes
     the bytes of the next one. */
  return e == HPE_OK || e == HPE_PAUSED ? (long)n : -1;
}

/* The file below the root that the target names: a '/', then segments of [A-Za-z0-9-_.~]
 * none empty, "." or ".."; a trailing '/' names the folder's index.html. 0 when refused. */
static int map_path(const char* url, size_t len, char* out, size_t size) {
  size_t n = 0;
  while (n < len && url[n] != '?' && url[n] != '#') ++n;
  if (n == 0 || url[0] != '/') return 0;
  /* i runs up to n itself, where a '/' is assumed, so the last segment is checked too. "/a//b" is
     refused at its empty segment, but "/a/" passes because its empty one is at i == n. */
  for (size_t i = 1, start = 1; i <= n; ++i) {
    int ch = i < n ? (unsigned char)url[i] : '/';
    if (ch != '/') {
      int ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_' || ch == '.' || ch == '~';
      if (!ok) return 0;
      continue;
    }
    size_t seg = i - start;
    if ((seg == 0 && i < n) || (seg == 1 && url[start] == '.') ||
        (seg == 2 && url[start] == '.' && url[start + 1] == '.'))
      return 0;
    start = i + 1;
  }
  int w =
      snprintf(out, size, "%s%.*s%s", root_dir, (int)n, url, url[n - 1] == '/' ? "index.html" : "");
  /* snprintf returns the length it wanted, so a path cut short by size is refused. */
  return w > 0 && (size_t)w < size;
}

static const char* content_type(const char* path) {
  const char* dot = strrchr(path, '.');
  if (dot && strcmp(dot, ".html") == 0) return "text/html; charset=utf-8";
  if (dot && strcmp(dot, ".css") == 0) return "text/css";
  if (dot && strcmp(dot, ".txt") == 0) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

static const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

int site_target(struct site_conn* c, int bad, char* path, size_t size) {
  /* Tested before the method, so a POST with a refused target gets 400, not 405. */
  if (bad || c->url_long || !map_path(c->url, c->url_len, path, size)) return 400;
  if (c->parser.method != HTTP_GET && c->parser.method != HTTP_HEAD) return 405;
  return 200;
}

int site_load(const char* path, char** buf, size_t* len) {
  *buf = NULL, *len = 0;
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    /* Opening a folder this way fails with ERROR_ACCESS_DENIED, so a target naming one without the
       trailing '/' gets 404. */
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_ACCESS_DENIED ? 404
                                                                                              : 500;
  }
  LARGE_INTEGER size;
  int status = GetFileSizeEx(h, &size) ? site_body(size.QuadPart, buf) : 500;
  while (status == 200 && *len < (size_t)size.QuadPart) {
    DWORD n;
    /* Zero bytes before the expected size means the file shrank after it was measured. An empty
       file skips the loop and stays 200. */
    if (!ReadFile(h, *buf + SITE_ROOM + *len, (DWORD)(size.QuadPart - *len), &n, NULL) || n == 0)
      status = 500;
    else
      *len += n;
  }
  CloseHandle(h);
  if (status != 200) {
    free(*buf);
    *buf = NULL;
  }
  return status;
}

int site_body(long long size, char** buf) {
  if (size < 0 || size > MAX_FILE) return 500;
  return (*buf = malloc(SITE_ROOM + (size_t)size)) ? 200 : 500;
}

int site_reply(struct site_conn* c, int status, const char* path, char* buf, size_t body,
               struct site_reply* r) {
  int head_only = c->parser.method == HTTP_HEAD;
  /* After a malformed request the start of the next one is unknown, so 400 closes the connection
     whatever the client asked. */
  int keep = status != 400 && c->keep;
  if (status != 200) {
    free(buf);
    if (!(buf = malloc(SITE_ROOM + 64))) return -1;
    body = (size_t)snprintf(buf + SITE_ROOM, 64, "%d %s\n", status, reason(status));
  }
  char head[SITE_ROOM];
  /* h must stay below SITE_ROOM, since the copy below counts back from the body by h; keep that in
     mind when adding header lines. */
  int h = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\nServer: bench\r\nContent-Type: %s\r\n"
                   "Content-Length: %u\r\n%s\r\n",
                   status, reason(status),
                   status == 200 ? content_type(path) : "text/plain; charset=utf-8", (unsigned)body,
                   !keep                       ? "Connection: close\r\n"
                   : c->parser.http_minor == 0 ? "Connection: keep-alive\r\n"
                                               : "");
  /* The head is right-aligned against the body so that one send covers both: with h = 120 it fills
     buf[136, 256). */
  memcpy(buf + SITE_ROOM - h, head, (size_t)h);
  r->buf = buf;
  r->data = buf + SITE_ROOM - h;
  /* A HEAD answer keeps the Content-Length of the full body but sends only the head. */
  r->len = (size_t)h + (head_only ? 0 : body);
  c->done = 0;
  http_parser_pause(&c->parser, 0);
  return keep;
}

int site_answer(struct site_conn* c, int bad, struct site_reply* r) {
  char path[MAX_PATH];
  char* buf = NULL;
  size_t body = 0;
  int status = site_target(c, bad, path, sizeof path);
  if (status == 200) status = site_load(path, &buf, &body);
  /* path is unset when the target was refused; site_reply reads it only on 200. */
  return site_reply(c, status, path, buf, body, r);
}
