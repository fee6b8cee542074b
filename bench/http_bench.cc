// Parsing throughput of the HTTP parser handle against http-parser called directly.
//
// The handle's callback only counts events. The baseline runs the same parser with a settings
// table of ten callbacks that only count events too, which is the least a direct user of the
// parser has to run to see the same events (the body pieces included), so the ratio is the
// cost of the handle: its table entries calling on, the text copies and the once-only checks.
// The baseline's parser is built with the flags the library compiles its own copy with (see
// cmake/http_parser.cmake), so that both sides run the same parser code.
// The parser with an empty table, which delivers nothing, is printed for reference.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "bench.h"
#include "http_parser.h"
#include "vumo.h"

namespace {

// A browser-like GET of about 400 bytes with eight headers.
std::string typical_get() {
  std::string s =
      "GET /static/app/v2/scripts/main.bundle.js?build=20240611&locale=en-GB HTTP/1.1\r\n"
      "Host: www.example-shop.com\r\n"
      "User-Agent: ExampleBrowser/5.0 (Windows NT 10.0; Win64; x64) Engine/2024\r\n"
      "Accept: */*\r\n"
      "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Referer: https://www.example-shop.com/\r\n"
      "Cookie: session=4f9a2c1e8b7d6a5f0c3e; theme=dark; consent=1\r\n"
      "Connection: keep-alive\r\n"
      "\r\n";
  return s;
}

// A response with a 64 KiB body in chunks of chunk_size bytes (a buffered writer's 4 KiB is
// typical). The parser skips over chunk data, so the time goes to headers and chunk lines.
std::string chunked_response(size_t chunk_size) {
  std::string s =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  char head[16];
  snprintf(head, sizeof head, "%zx\r\n", chunk_size);
  std::string chunk(chunk_size, 'x');
  for (size_t n = 0; n < 65536; n += chunk_size) s += head + chunk + "\r\n";
  s += "0\r\n\r\n";
  return s;
}

constexpr int kRuns = 101;

long g_events;

void __cdecl count(vumo_http_parser_t, int, ...) { ++g_events; }

int count_notify(http_parser*) {
  ++g_events;
  return 0;
}

int count_data(http_parser*, const char*, size_t) {
  ++g_events;
  return 0;
}

http_parser_settings counting_settings() {
  http_parser_settings s;
  s.on_message_begin = count_notify;
  s.on_url = count_data;
  s.on_status = count_data;
  s.on_header_field = count_data;
  s.on_header_value = count_data;
  s.on_headers_complete = count_notify;
  s.on_body = count_data;
  s.on_message_complete = count_notify;
  s.on_chunk_header = count_notify;
  s.on_chunk_complete = count_notify;
  return s;
}

// Seconds for reps messages through the handle, reset after each so every one is delivered
// whole; *events gets the number of events seen.
double through_handle(vumo_http_parser_t h, const std::string& msg, int reps, long* events) {
  g_events = 0;
  double t0 = bench::now_s();
  for (int i = 0; i < reps; ++i) {
    if (vumo_http_parser_execute(h, msg.data(), msg.size()) != static_cast<int>(msg.size()))
      abort();
    vumo_http_parser_reset(h);
  }
  double t = bench::now_s() - t0;
  *events = g_events;
  return t;
}

double direct(const http_parser_settings* settings, const std::string& msg, int reps,
              long* events) {
  http_parser p;
  g_events = 0;
  double t0 = bench::now_s();
  for (int i = 0; i < reps; ++i) {
    http_parser_init(&p, HTTP_BOTH);
    if (http_parser_execute(&p, settings, msg.data(), msg.size()) != msg.size()) abort();
  }
  double t = bench::now_s() - t0;
  *events = g_events;
  return t;
}

// The three take turns, so that a change in the machine's load falls on all of them alike;
// each keeps its best round.
void compare(const char* what, const std::string& msg, int reps, const char* target) {
  vumo_http_parser_t h = vumo_http_parser_create(count, nullptr);
  const http_parser_settings counting = counting_settings();
  http_parser_settings empty;
  http_parser_settings_init(&empty);
  double vumo_s = 1e300, base_s = 1e300, bare_s = 1e300;
  long vumo_events = 0, base_events = 0, bare_events = 0;
  for (int run = 0; run < kRuns; ++run) {
    vumo_s = std::min(vumo_s, through_handle(h, msg, reps, &vumo_events));
    base_s = std::min(base_s, direct(&counting, msg, reps, &base_events));
    bare_s = std::min(bare_s, direct(&empty, msg, reps, &bare_events));
  }
  vumo_http_parser_destroy(h);
  // Both sides must have seen the same events, or the comparison is of different work.
  if (vumo_events != base_events || bare_events != 0) abort();
  double vumo_ns = vumo_s * 1e9 / reps, base_ns = base_s * 1e9 / reps;
  double bare_ns = bare_s * 1e9 / reps;
  double mb = static_cast<double>(msg.size()) / 1e6;
  printf(
      "%s: %zu bytes, %ld events, vumo %.0f MB/s, baseline %.0f MB/s, parser without "
      "callbacks %.1f ns\n",
      what, msg.size(), vumo_events / reps, mb / (vumo_ns * 1e-9), mb / (base_ns * 1e-9), bare_ns);
  bench::report(what, vumo_ns, base_ns, target);
}

}  // namespace

int main() {
  compare("http parse: 400-byte GET, 8 headers", typical_get(), 2000, ">= 0.9x");
  compare("http parse: 64 KiB chunked response, 4 KiB chunks", chunked_response(4096), 2000,
          ">= 0.95x");
  return 0;
}
