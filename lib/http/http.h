// The HTTP parser handle: an http-parser state record with the caller's callback around it.
//
// One constant callback table serves every handle; each entry finds its handle from the
// parser record it is given. Text pieces are copied into bounded NUL-terminated buffers on
// the stack of the entry; body pieces are passed on where they lie. Headers complete and
// message complete reach the caller once per reset, guarded by the handle's flags.
//
// A handle has no lock: one thread at a time feeds it, and the callback runs on that thread
// inside the execute call. Only this module sees http_parser.h, and it compiles the parser's
// source itself (see http.cc), so that the parser calls the table's entries directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "http_parser.h"
#include "vumo.h"

// Handle flags, cleared at creation and by every reset.
inline constexpr uint32_t HTTP_F_HEADERS_COMPLETE = 1u << 0;
inline constexpr uint32_t HTTP_F_MESSAGE_COMPLETE = 1u << 1;

struct vumo_http_parser {
  http_parser parser;              // its user-data pointer holds the caller's argument
  vumo_http_parser_cb_f callback;  // null: events are dropped
  uint32_t flags;                  // HTTP_F_*
};

namespace vumo {

// The longest text piece each text event copies; a longer piece is a callback error of the
// parser for that element.
inline constexpr size_t kHttpUrlMax = 2047;
inline constexpr size_t kHttpStatusMax = 63;
inline constexpr size_t kHttpFieldMax = 63;
inline constexpr size_t kHttpValueMax = 511;

// The parser's error numbers run 0..kHttpErrnoMax.
inline constexpr int kHttpErrnoMax = HPE_INVALID_TRANSFER_ENCODING;

// A new handle, or err_ptr(-ENOMEM).
vumo_http_parser* http_handle_create(vumo_http_parser_cb_f callback, void* arg);
void http_handle_destroy(vumo_http_parser* h);
// The parser fresh for requests and responses, the user data kept, the flags cleared.
void http_handle_reset(vumo_http_parser* h);
// The bytes consumed, or -EPROTO after a parse error (reported through the callback, then
// the handle reset).
int http_handle_execute(vumo_http_parser* h, const char* data, size_t len);

}  // namespace vumo
