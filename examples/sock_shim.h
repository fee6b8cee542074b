/*
 * Stand-in for the socket layer while this tree's vumo.h does not declare it yet: the same
 * names and contracts, built on the public descriptor functions. It is compiled only when
 * the header lacks vumo_mpq_listen_on_q (see CMakeLists.txt), and goes away with it.
 */
#ifndef DEMO_SOCK_SHIM_H
#define DEMO_SOCK_SHIM_H

#include <vumo.h>

struct sockaddr;

vumo_fd_t vumo_socket(int af, int type, int protocol);
int vumo_bind(vumo_fd_t fd, const struct sockaddr *addr, int addrlen);
int vumo_getsockname(vumo_fd_t fd, struct sockaddr *addr, int *addrlen);
int vumo_setsockopt(vumo_fd_t fd, int level, int name, const char *value, int len);
int vumo_mpq_listen_on_q(vumo_mpq_t qid, vumo_fd_t fd, int backlog, vumo_fd_data_f data_f,
                         vumo_fd_event_f event_f, uintptr_t argc, ...);
int vumo_mpq_add_stream_socket(vumo_fd_t fd, size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                               vumo_fd_data_f data_f, vumo_fd_event_f event_f, uintptr_t argc,
                               ...);
int vumo_mpq_connect_on_q(vumo_mpq_t qid, vumo_fd_t fd, const struct sockaddr *addr,
                          int addrlen, int timeout_ms, size_t max_msg_size,
                          vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                          vumo_fd_event_f event_f, uintptr_t argc, ...);
int vumo_send(vumo_fd_t fd, const void *data, size_t len, int flags);

#endif
