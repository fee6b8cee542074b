// Parsing throughput of the HTTP parser handle against http-parser called directly.
//
// The handle's callback only counts events; the baseline runs the same parser with an empty
// settings table, so the ratio is the cost of the handle: its callback table, the text
// copies and the once-only checks.
#include <stdio.h>
#include <stdlib.h>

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

constexpr int kRuns = 7;

long g_events;

void __cdecl count(vumo_http_parser_t, int, ...) { ++g_events; }

// ns per message through the handle; reset after each message so every one is delivered whole.
double through_handle(const std::string& msg, int reps) {
  vumo_http_parser_t h = vumo_http_parser_create(count, nullptr);
  double t = bench::best_of(kRuns, [&] {
    for (int i = 0; i < reps; ++i) {
      if (vumo_http_parser_execute(h, msg.data(), msg.size()) != static_cast<int>(msg.size()))
        abort();
      vumo_http_parser_reset(h);
    }
  });
  vumo_http_parser_destroy(h);
  return t * 1e9 / reps;
}

double direct(const std::string& msg, int reps) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  http_parser p;
  double t = bench::best_of(kRuns, [&] {
    for (int i = 0; i < reps; ++i) {
      http_parser_init(&p, HTTP_BOTH);
      if (http_parser_execute(&p, &settings, msg.data(), msg.size()) != msg.size()) abort();
    }
  });
  return t * 1e9 / reps;
}

void compare(const char* what, const std::string& msg, int reps) {
  g_events = 0;
  double vumo_ns = through_handle(msg, reps);
  long events = g_events / (static_cast<long>(kRuns) * reps);
  double base_ns = direct(msg, reps);
  double mb = static_cast<double>(msg.size()) / 1e6;
  printf("%s: %zu bytes, %ld events, vumo %.0f MB/s, baseline %.0f MB/s\n", what,
         msg.size(), events, mb / (vumo_ns * 1e-9), mb / (base_ns * 1e-9));
  bench::report(what, vumo_ns, base_ns, ">= 0.9x");
}

}  // namespace

int main() {
  compare("http parse: 400-byte GET, 8 headers", typical_get(), 200000);
  compare("http parse: 64 KiB chunked response, 4 KiB chunks", chunked_response(4096), 5000);
  return 0;
}
