/* What the benchmark's file servers share: requests parsed with http-parser, one at a time
 * per connection, and answers built from a file opened and read per request, the way the
 * demo answers them. Any thread may build an answer; a connection's state is used by one
 * thread at a time. */
#ifndef BENCH_HTTP_SITE_H
#define BENCH_HTTP_SITE_H

#include <stddef.h>

#include "http_parser.h"

#define SITE_URL_MAX 1024
#define SITE_ROOM 256 /* bytes in front of a body for the head */

struct site_conn {
  http_parser parser;
  char url[SITE_URL_MAX];
  size_t url_len;
  int url_long; /* the target did not fit: answered 400 */
  int keep;     /* the request lets the connection stay open */
  int done;     /* a whole request is parsed; the parser waits, paused, for its answer */
};

/* The command line of a server program: "--port N" (1-65535), "--root DIR" (the folder
 * served, default the current one) and the program's own options, which own(option, next
 * argument or NULL) takes: it returns how many arguments it used, 1 or 2, or 0 for an
 * option it does not know. The port, or -1 when the line was refused (said on stderr). */
int site_args(int argc, char** argv, const char* usage, int (*own)(const char*, const char*));

void site_conn_init(struct site_conn* c);

/* Parses up to len bytes and stops after the first whole request (c->done). The bytes
 * consumed; -1 for a malformed request, which is answered 400 and ends the connection. */
long site_parse(struct site_conn* c, const char* data, size_t len);

/* An answer: head and body, the len bytes at data, inside buf, which the caller frees. */
struct site_reply {
  char* buf;
  const char* data;
  size_t len;
};

/* The answer to the request parsed (c->done; or bad = 1 for the one site_parse refused).
 * Reads the file now (site_target, site_load, site_reply). Returns 1 when the connection
 * stays open after it, 0 when it closes; -1 without memory. Makes the parser ready for the
 * next request. */
int site_answer(struct site_conn* c, int bad, struct site_reply* r);

/* The steps of site_answer, for a server that reads files its own way. */
/* The status of the request as far as its target tells (200: the file's path in path). */
int site_target(struct site_conn* c, int bad, char* path, size_t size);
/* Opens, sizes, reads and closes the file with CreateFile and ReadFile: the status, and on
 * 200 the len bytes at *buf + SITE_ROOM. */
int site_load(const char* path, char** buf, size_t* len);
/* A buffer for a body of size bytes behind SITE_ROOM: 200, or 500 (too large, no memory). */
int site_body(long long size, char** buf);
/* The answer of status with, on 200, the body of body bytes at buf + SITE_ROOM (buf from
 * site_body; it becomes r->buf, or is freed). As site_answer returns. */
int site_reply(struct site_conn* c, int status, const char* path, char* buf, size_t body,
               struct site_reply* r);

#endif
