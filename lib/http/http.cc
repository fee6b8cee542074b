// The HTTP parser handle and its callback table (see http.h).
//
// http-parser's source is compiled in this file, below the table, rather than linked from its
// library. With the one table in sight the compiler calls the entries directly and inlines
// most of them into the parser, so that an event costs one call, of the caller's callback, as
// it does for a program using the parser on its own. Through the table each event would pay
// the call of an entry on top, about as much again as the parser's own work between two
// events of a chunked body.
#include "lib/http/http.h"

// The parser's source includes these; taken here at file scope, they are done when it is
// compiled inside a namespace below.
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "base/err.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

static_assert(offsetof(vumo_http_parser, parser) == 0, "entries find the handle at the record");
static_assert(HPE_INVALID_TRANSFER_ENCODING == 33, "the error numbering of the 2.9 line");
// The parser's defaults, which its library elsewhere in the build is compiled with too.
static_assert(HTTP_PARSER_STRICT == 1, "strict checks of constants and line ends");
static_assert(HTTP_MAX_HEADER_SIZE == 81920, "headers limited to 80 KiB");

namespace vumo {
namespace {

vumo_http_parser* handle_of(http_parser* p) { return reinterpret_cast<vumo_http_parser*>(p); }

// Text pieces are short (a header name is a dozen bytes): blocks of fixed size, the last one
// overlapping its predecessor, copy them in a few moves. memcpy of an unknown length becomes
// a string-move instruction here, whose start-up costs more than such a whole copy. Nothing
// outside [src, src + len) is read: the piece may end at the end of readable memory. It goes
// into each entry: called from there, inside the parser, the call and the registers the
// parser has to save around it cost more than the copy of a header name.
[[gnu::always_inline]] inline void copy_text(char* dst, const char* src, size_t len) {
  if (len >= 8) {
    for (size_t i = 0; i + 8 < len; i += 8) memcpy(dst + i, src + i, 8);
    memcpy(dst + len - 8, src + len - 8, 8);
  } else if (len >= 4) {
    memcpy(dst, src, 4);
    memcpy(dst + len - 4, src + len - 4, 4);
  } else if (len > 0) {  // 1 to 3 bytes: first, middle and last cover them all
    dst[0] = src[0];
    dst[len / 2] = src[len / 2];
    dst[len - 1] = src[len - 1];
  }
  dst[len] = '\0';
}

// The text entries. The copy lives in the entry's scope, so it is valid exactly during the
// caller's callback; nothing is copied when nobody would read it. Status, header name and
// header value go into the parser at every place it raises them, since a call of its own
// costs about as much as a typical copy.
template <int Event, size_t Max>
[[gnu::always_inline]] inline int on_text(http_parser* p, const char* at, size_t len) {
  if (len > Max) return -1;
  vumo_http_parser* h = handle_of(p);
  if (!h->callback) return 0;
  char copy[Max + 1];
  copy_text(copy, at, len);
  h->callback(h, Event, copy);
  return 0;
}

// The URL's entry stays a call: a request has one URL, so the call costs next to nothing,
// while its 2 KiB buffer, inlined, would widen the parser's frame for all its other paths
// too, and chunked bodies parse measurably slower with it.
[[gnu::noinline]] int on_url(http_parser* p, const char* at, size_t len) {
  return on_text<VUMO_HTTP_ON_URL, kHttpUrlMax>(p, at, len);
}

template <int Event>
int on_notify(http_parser* p) {
  vumo_http_parser* h = handle_of(p);
  if (h->callback) h->callback(h, Event);
  return 0;
}

// Delivered once until the next reset. The flag is set before the call, so that a reset
// from inside the callback clears it again for the next message.
template <int Event, uint32_t Flag>
int on_once(http_parser* p) {
  vumo_http_parser* h = handle_of(p);
  if (h->flags & Flag) return 0;
  h->flags |= Flag;
  if (h->callback) h->callback(h, Event);
  return 0;
}

int on_body(http_parser* p, const char* at, size_t len) {
  vumo_http_parser* h = handle_of(p);
  if (h->callback) h->callback(h, VUMO_HTTP_ON_BODY, at, len);
  return 0;
}

// Headers complete answers 0: the body is parsed as the headers describe it.
constinit const http_parser_settings kSettings = {
    .on_message_begin = on_notify<VUMO_HTTP_ON_MESSAGE_BEGIN>,
    .on_url = on_url,
    .on_status = on_text<VUMO_HTTP_ON_STATUS, kHttpStatusMax>,
    .on_header_field = on_text<VUMO_HTTP_ON_HEADER_FIELD, kHttpFieldMax>,
    .on_header_value = on_text<VUMO_HTTP_ON_HEADER_VALUE, kHttpValueMax>,
    .on_headers_complete = on_once<VUMO_HTTP_ON_HEADERS_COMPLETE, HTTP_F_HEADERS_COMPLETE>,
    .on_body = on_body,
    .on_message_complete = on_once<VUMO_HTTP_ON_MESSAGE_COMPLETE, HTTP_F_MESSAGE_COMPLETE>,
    .on_chunk_header = on_notify<VUMO_HTTP_ON_CHUNK_HEADER>,
    .on_chunk_complete = on_notify<VUMO_HTTP_ON_CHUNK_COMPLETE>,
};

// The parser itself. Its functions get internal linkage here, so that they do not clash with
// its library, which tests and benchmarks link; its header, already included, keeps the
// records and enums at global scope. The handle has no use for some of its functions.
//
// The parser calls http_should_keep_alive before defining it, where the only declaration in
// sight is its header's, which would link in the library for it. Under another name, declared
// here first, the call stays in this copy.
namespace hp {
#define http_should_keep_alive http_keep_alive_here
int http_should_keep_alive(const http_parser* parser);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "http_parser.c"
#pragma GCC diagnostic pop
#undef http_should_keep_alive
}  // namespace hp

bool errno_known(int err) { return err >= 0 && err <= kHttpErrnoMax; }

// The version and status answer only once headers complete has been delivered; before,
// -1 is an answer, not a failure, so errno stays as it is.
int after_headers(const vumo_http_parser* h, int value) {
  return (h->flags & HTTP_F_HEADERS_COMPLETE) ? value : -1;
}

}  // namespace

vumo_http_parser* http_handle_create(vumo_http_parser_cb_f callback, void* arg) {
  auto* h = static_cast<vumo_http_parser*>(mem_alloc(sizeof(vumo_http_parser)));
  if (!h) return err_ptr<vumo_http_parser>(-ENOMEM);
  h->parser.data = arg;  // init keeps the user data
  hp::http_parser_init(&h->parser, HTTP_BOTH);
  h->callback = callback;
  h->flags = 0;
  return h;
}

void http_handle_destroy(vumo_http_parser* h) { mem_free(h); }

void http_handle_reset(vumo_http_parser* h) {
  hp::http_parser_init(&h->parser, HTTP_BOTH);
  h->flags = 0;
}

int http_handle_execute(vumo_http_parser* h, const char* data, size_t len) {
  // The count must fit the result; the caller feeds the rest in the next call.
  if (len > INT_MAX) len = INT_MAX;
  size_t used = hp::http_parser_execute(&h->parser, &kSettings, data, len);
  int err = HTTP_PARSER_ERRNO(&h->parser);
  if (err == HPE_OK) return static_cast<int>(used);
  if (h->callback) h->callback(h, err);
  http_handle_reset(h);
  return -EPROTO;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_http_parser_t __cdecl vumo_http_parser_create(vumo_http_parser_cb_f callback,
                                                            void* arg) {
  return errno_result(http_handle_create(callback, arg));
}

VUMO_API void __cdecl vumo_http_parser_destroy(vumo_http_parser_t parser) {
  if (parser) http_handle_destroy(parser);
}

VUMO_API void* __cdecl vumo_http_parser_arg(vumo_http_parser_t parser) {
  if (!parser) return errno_result(err_ptr(-EINVAL));
  return parser->parser.data;
}

VUMO_API int __cdecl vumo_http_parser_execute(vumo_http_parser_t parser, const char* data,
                                              size_t len) {
  if (!parser || (!data && len)) return errno_result(-EINVAL);
  return errno_result(http_handle_execute(parser, data, len));
}

VUMO_API void __cdecl vumo_http_parser_reset(vumo_http_parser_t parser) {
  if (parser) http_handle_reset(parser);
}

VUMO_API int __cdecl vumo_http_parser_major(vumo_http_parser_t parser) {
  if (!parser) return errno_result(-EINVAL);
  return after_headers(parser, parser->parser.http_major);
}

VUMO_API int __cdecl vumo_http_parser_minor(vumo_http_parser_t parser) {
  if (!parser) return errno_result(-EINVAL);
  return after_headers(parser, parser->parser.http_minor);
}

VUMO_API int __cdecl vumo_http_parser_status(vumo_http_parser_t parser) {
  if (!parser) return errno_result(-EINVAL);
  return after_headers(parser, parser->parser.status_code);
}

VUMO_API int __cdecl vumo_http_parser_errno(vumo_http_parser_t parser) {
  if (!parser) return errno_result(-EINVAL);
  return HTTP_PARSER_ERRNO(&parser->parser);
}

VUMO_API const char* __cdecl vumo_http_parser_errno_name(int err) {
  if (!errno_known(err)) return errno_result(err_ptr<const char>(-EINVAL));
  return hp::http_errno_name(static_cast<http_errno>(err));
}

VUMO_API const char* __cdecl vumo_http_parser_errno_descr(int err) {
  if (!errno_known(err)) return errno_result(err_ptr<const char>(-EINVAL));
  return hp::http_errno_description(static_cast<http_errno>(err));
}

VUMO_API const char* __cdecl vumo_http_parser_status_str(int code) {
  // Any int is a valid argument: without -fstrict-enums the enum carries every int value.
  return hp::http_status_str(static_cast<http_status>(code));
}

}  // extern "C"
