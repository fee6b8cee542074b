/* A single-loop libuv HTTP/1.1 file server, a baseline of the HTTP benchmark:
 *
 *   uv_server --port N [--root DIR] [--sync]
 *
 * serves DIR (default: the current folder) on 127.0.0.1 until killed, from one libuv loop.
 * Requests on a kept connection are answered in order, one at a time. Each answer reads its
 * file the way libuv does, uv_fs_open, uv_fs_fstat, uv_fs_read until all is read and
 * uv_fs_close, each step on libuv's thread pool with its callback on the loop, and then
 * writes; with --sync the loop thread itself opens and reads the file with plain CreateFile
 * and ReadFile. */
#include <uv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "site.h"

#define IN_SIZE 16384

struct conn {
  uv_tcp_t tcp;
  uv_write_t write;
  uv_fs_t fs;
  uv_file file;
  char path[MAX_PATH];
  int status;  /* of the answer being read */
  char* body;  /* its buffer, from site_body */
  size_t size; /* the file's size */
  size_t got;  /* the bytes read */
  struct site_conn req;
  struct site_reply out;
  int bad;     /* the request was malformed: answered 400, then closed */
  int keep;    /* site_answer's verdict */
  int busy;    /* an answer is being read or written */
  int closing; /* the connection ends as soon as it is not busy */
  int stopped; /* reading stopped: the buffer is full while busy */
  size_t in_pos, in_len;
  char in[IN_SIZE];
};

static uv_loop_t* loop;
static int use_sync;

static void on_closed(uv_handle_t* h) {
  struct conn* c = (struct conn*)h;
  free(c->out.buf);
  free(c);
}

static void conn_end(struct conn* c) {
  c->closing = 1;
  if (!c->busy && !uv_is_closing((uv_handle_t*)&c->tcp)) uv_close((uv_handle_t*)&c->tcp, on_closed);
}

static void serve(struct conn* c);

static void on_written(uv_write_t* w, int status) {
  struct conn* c = (struct conn*)w->data;
  c->busy = 0;
  free(c->out.buf);
  c->out.buf = NULL;
  if (status < 0 || !c->keep || c->closing) {
    conn_end(c);
    return;
  }
  serve(c);
}

static void send_answer(struct conn* c) {
  if (c->keep < 0 || c->closing) {
    c->busy = 0;
    conn_end(c);
    return;
  }
  uv_buf_t b = uv_buf_init((char*)c->out.data, (unsigned)c->out.len);
  c->write.data = c;
  if (uv_write(&c->write, (uv_stream_t*)&c->tcp, &b, 1, on_written) != 0) {
    c->busy = 0;
    conn_end(c);
  }
}

/* The file, step by step on the thread pool: open, size, read, close, then the answer. */
static void file_done(struct conn* c) {
  c->keep = site_reply(&c->req, c->status, c->path, c->body, c->got, &c->out);
  c->body = NULL;
  send_answer(c);
}

static void file_closed(uv_fs_t* fs) {
  uv_fs_req_cleanup(fs);
  file_done((struct conn*)fs->data);
}

static void file_close(struct conn* c) {
  if (uv_fs_close(loop, &c->fs, c->file, file_closed) != 0) {
    c->status = 500;
    file_done(c);
  }
}

static void file_read(uv_fs_t* fs) {
  struct conn* c = (struct conn*)fs->data;
  ssize_t n = fs->result;
  uv_fs_req_cleanup(fs);
  if (n <= 0) {
    c->status = 500;
  } else if ((c->got += (size_t)n) < c->size) {
    uv_buf_t b = uv_buf_init(c->body + SITE_ROOM + c->got, (unsigned)(c->size - c->got));
    if (uv_fs_read(loop, &c->fs, c->file, &b, 1, (int64_t)c->got, file_read) == 0) return;
    c->status = 500;
  }
  file_close(c);
}

static void file_sized(uv_fs_t* fs) {
  struct conn* c = (struct conn*)fs->data;
  /* libuv opens folders too: a folder is not found, as with CreateFile */
  if (fs->result < 0)
    c->status = 500;
  else if ((fs->statbuf.st_mode & S_IFMT) == S_IFDIR)
    c->status = 404;
  else
    c->status = site_body((long long)fs->statbuf.st_size, &c->body);
  c->size = c->status == 200 ? (size_t)fs->statbuf.st_size : 0;
  uv_fs_req_cleanup(fs);
  if (c->status == 200 && c->size > 0) {
    uv_buf_t b = uv_buf_init(c->body + SITE_ROOM, (unsigned)c->size);
    if (uv_fs_read(loop, &c->fs, c->file, &b, 1, 0, file_read) == 0) return;
    c->status = 500;
  }
  file_close(c);
}

static void file_opened(uv_fs_t* fs) {
  struct conn* c = (struct conn*)fs->data;
  int e = (int)fs->result;
  uv_fs_req_cleanup(fs);
  if (e < 0) {
    c->status = e == UV_ENOENT || e == UV_EACCES ? 404 : 500;
    file_done(c);
    return;
  }
  c->file = e;
  if (uv_fs_fstat(loop, &c->fs, c->file, file_sized) != 0) {
    c->status = 500;
    file_close(c);
  }
}

static void answer(struct conn* c) {
  if (use_sync) {
    c->keep = site_answer(&c->req, c->bad, &c->out);
    send_answer(c);
    return;
  }
  c->body = NULL;
  c->got = c->size = 0;
  c->fs.data = c;
  c->status = site_target(&c->req, c->bad, c->path, sizeof c->path);
  if (c->status != 200 || uv_fs_open(loop, &c->fs, c->path, UV_FS_O_RDONLY, 0, file_opened) != 0) {
    if (c->status == 200) c->status = 500;
    file_done(c);
  }
}

static void on_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);

static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  (void)suggested;
  struct conn* c = (struct conn*)h;
  if (c->in_pos > 0 && !c->busy) { /* room at the end for the rest of a request begun */
    memmove(c->in, c->in + c->in_pos, c->in_len - c->in_pos);
    c->in_len -= c->in_pos, c->in_pos = 0;
  }
  *buf = uv_buf_init(c->in + c->in_len, (unsigned)(IN_SIZE - c->in_len));
}

/* Parses what was received: answers the next whole request, or reads on. */
static void serve(struct conn* c) {
  if (c->busy || c->closing) return;
  long n = site_parse(&c->req, c->in + c->in_pos, c->in_len - c->in_pos);
  c->bad = n < 0;
  if (!c->bad) c->in_pos += (size_t)n;
  if (c->in_pos == c->in_len) c->in_pos = c->in_len = 0;
  if (!c->bad && !c->req.done) {
    if (c->in_len == IN_SIZE) { /* a head larger than the buffer: not served */
      conn_end(c);
    } else if (c->stopped) {
      c->stopped = 0;
      if (uv_read_start((uv_stream_t*)&c->tcp, on_alloc, on_read) != 0) conn_end(c);
    }
    return;
  }
  c->busy = 1;
  answer(c);
}

static void on_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  (void)buf;
  struct conn* c = (struct conn*)s;
  if (n == UV_ENOBUFS) { /* full while an answer is out: read on when it is written */
    uv_read_stop(s);
    c->stopped = 1;
    return;
  }
  if (n < 0) {
    conn_end(c);
    return;
  }
  c->in_len += (size_t)n;
  serve(c);
}

static void on_connection(uv_stream_t* server, int status) {
  if (status < 0) return;
  struct conn* c = calloc(1, sizeof *c);
  if (!c) return;
  uv_tcp_init(loop, &c->tcp);
  site_conn_init(&c->req);
  if (uv_accept(server, (uv_stream_t*)&c->tcp) != 0 ||
      uv_read_start((uv_stream_t*)&c->tcp, on_alloc, on_read) != 0)
    conn_end(c);
}

static int own_option(const char* opt, const char* next) {
  (void)next;
  if (strcmp(opt, "--sync") != 0) return 0;
  use_sync = 1;
  return 1;
}

int main(int argc, char** argv) {
  int port_no = site_args(argc, argv, "uv_server --port N [--root DIR] [--sync]", own_option);
  if (port_no < 0) return 2;
  loop = uv_default_loop();
  uv_tcp_t server;
  struct sockaddr_in sa;
  uv_tcp_init(loop, &server);
  uv_ip4_addr("127.0.0.1", port_no, &sa);
  int e = uv_tcp_bind(&server, (const struct sockaddr*)&sa, 0);
  if (e == 0) e = uv_listen((uv_stream_t*)&server, SOMAXCONN, on_connection);
  if (e != 0) {
    fprintf(stderr, "uv_server: cannot listen on 127.0.0.1:%d: %s\n", port_no, uv_strerror(e));
    return 1;
  }
  printf("uv_server: serving on http://127.0.0.1:%d/, files read %s\n", port_no,
         use_sync ? "on the loop" : "with uv_fs on the thread pool");
  fflush(stdout);
  return uv_run(loop, UV_RUN_DEFAULT);
}
