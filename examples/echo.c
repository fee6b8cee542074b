/* An echo server and its client on one queue, over TCP on the loopback interface.
 *
 * A message is a 4-byte big-endian length and that many bytes. The descriptor layer cuts the
 * input into messages with frame_len, so each data callback sees one whole message. The
 * server writes every message back; the client sends a few, checks each answer in order and
 * ends the program. Everything runs on the main queue: callbacks never race each other. */
#include <stdio.h>
#include <string.h>

#include "vumo.h"

#define STREAM 1      /* SOCK_STREAM */
#define MAX_BODY 1000 /* longer messages are not this protocol */
#define MESSAGES 5

static vumo_fd_t listener = -1, client = -1;
static int answered, failed;

/* Framing: the length of the first whole message, 0 while it is incomplete. */
static int __cdecl frame_len(const void* data, size_t len, uintptr_t argc, uintptr_t argv[]) {
  const unsigned char* p = data;
  size_t body;
  (void)argc, (void)argv;
  if (len < 4) return 0;
  body = (size_t)p[0] << 24 | (size_t)p[1] << 16 | (size_t)p[2] << 8 | p[3];
  if (body > MAX_BODY) return -1; /* fails the connection */
  return len >= 4 + body ? (int)(4 + body) : 0;
}

static void send_message(vumo_fd_t fd, const char* text) {
  unsigned char msg[4 + MAX_BODY];
  size_t n = strlen(text);
  msg[0] = 0, msg[1] = 0, msg[2] = (unsigned char)(n >> 8), msg[3] = (unsigned char)n;
  memcpy(msg + 4, text, n);
  if (vumo_write(fd, msg, 4 + n) < 0) failed = 1; /* the write is copied: msg may go */
}

static void finish(int ok) {
  if (!ok) failed = 1;
  vumo_close(client);
  vumo_close(listener);
  vumo_main_exit(); /* the loop ends after this callback */
}

/* Server side: argv[0] is the accepted socket. len 0 is the client's end of input. */
static void __cdecl server_data(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                                void* extra) {
  (void)argc, (void)extra;
  if (len == 0)
    vumo_close((vumo_fd_t)argv[0]);
  else
    vumo_write((vumo_fd_t)argv[0], data, len);
}

static void __cdecl server_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  if (event < 0) vumo_close(fd); /* a failed descriptor has left its queue: close it */
}

/* The listener delivers one accept record per connection. */
static void __cdecl on_accept(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                              void* extra) {
  vumo_fd_t s;
  (void)len, (void)argc, (void)argv, (void)extra;
  memcpy(&s, data, sizeof s);
  if (vumo_mpq_add_stream_socket(s, 4096, frame_len, server_data, server_event, 1, (uintptr_t)s) !=
      0)
    vumo_close(s);
}

/* Client side: the answers come back in the order the messages went out. */
static void __cdecl client_data(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                                void* extra) {
  char expected[32];
  (void)argc, (void)argv, (void)extra;
  if (len == 0) {
    finish(0);
    return;
  } /* the server hung up early */
  snprintf(expected, sizeof expected, "hello %d", answered + 1);
  if (len != 4 + strlen(expected) || memcmp((char*)data + 4, expected, len - 4) != 0) {
    finish(0);
    return;
  }
  printf("echo: %.*s\n", (int)(len - 4), (char*)data + 4);
  if (++answered == MESSAGES) finish(1);
}

static void __cdecl client_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)fd, (void)argc, (void)argv;
  if (event < 0) {
    fprintf(stderr, "echo: the connection failed with %d\n", event);
    finish(0);
  }
}

static void __cdecl give_up(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                            uintptr_t argv[]) {
  (void)timer, (void)now, (void)argc, (void)argv;
  fprintf(stderr, "echo: no answer within 10 s\n");
  finish(0);
}

/* Runs on the main queue: a listener on an ephemeral port, then a client connecting to it. */
static void __cdecl start(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                          uintptr_t argv[]) {
  vumo_sk_addr_t addr;
  int len = (int)sizeof addr, i;
  (void)queued, (void)robj, (void)argc, (void)argv;
  vumo_ip_sk_addr_from_string(&addr, "127.0.0.1", 0);
  listener = vumo_socket(VUMO_AF_INET, STREAM, 0);
  if (listener == -1 || vumo_bind(listener, (const struct sockaddr*)&addr, 16) != 0 ||
      vumo_getsockname(listener, (struct sockaddr*)&addr, &len) != 0 ||
      vumo_mpq_listen(listener, 8, on_accept, server_event, 0) != 0) {
    finish(0);
    return;
  }
  printf("echo: listening on port %d\n", vumo_ip_sk_addr_port(&addr));

  client = vumo_socket(VUMO_AF_INET, STREAM, 0);
  if (client == -1 || vumo_mpq_connect(client, (const struct sockaddr*)&addr, 16, 5000, 4096,
                                       frame_len, client_data, client_event, 0) != 0) {
    finish(0);
    return;
  }
  vumo_mpq_set_oneshot_timer(vumo_tick_now() + 10000, give_up, NULL, 0);
  /* Writes made before the connection stands are queued and go out once it does. */
  for (i = 1; i <= MESSAGES; ++i) {
    char text[32];
    snprintf(text, sizeof text, "hello %d", i);
    send_message(client, text);
  }
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (vumo_main_start(VUMO_THRD_PRI_NORMAL, NULL, NULL, NULL) != 0) return 1;
  vumo_mpq_call(vumo_mpq_main(), -1, "start", start, 0); /* runs there; we wait */
  vumo_main_wait();
  printf("echo: %d of %d messages came back%s\n", answered, MESSAGES,
         failed ? ", with a failure" : "");
  return failed || answered != MESSAGES;
}
