/*
 * HTTP pieces the server and the generator share: framing a message (a head, then a body
 * of its Content-Length) and the body of an error answer.
 */
#include <errno.h>
#include <string.h>

#include "demo.h"

int ieq_prefix(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if ((*s | 0x20) != (*prefix | 0x20)) return 0;
  return 1;
}

/* The end of a message head at data: the offset behind its empty line, 0 when it has none
 * yet. Bare LF line ends are taken too, as the parser takes them. */
size_t head_end(const char* p, size_t len) {
  for (size_t i = 1; i < len; ++i)
    if (p[i] == '\n' && (p[i - 1] == '\n' || (i >= 2 && p[i - 1] == '\r' && p[i - 2] == '\n')))
      return i + 1;
  return 0;
}

/* The Content-Length value of a head, 0 without one, -1 when it is not a number. */
long content_length(const char* p, size_t head) {
  for (size_t i = 0; i + 15 < head; ++i) {
    if ((i == 0 || p[i - 1] == '\n') && ieq_prefix(p + i, "content-length:")) {
      size_t j = i + 15;
      while (j < head && (p[j] == ' ' || p[j] == '\t')) ++j;
      long v = 0;
      int digits = 0;
      for (; j < head && p[j] >= '0' && p[j] <= '9' && v < 100000000; ++j, ++digits)
        v = v * 10 + (p[j] - '0');
      return digits ? v : -1;
    }
  }
  return 0;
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
