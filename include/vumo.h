/*
 * vumo: platform and asynchronous-runtime library for Windows, 32-bit x86 and x64.
 *
 * The one public header: every exported function, type and constant, grouped by area.
 * C99 and C++ compatible. All functions use the __cdecl calling convention (on x64, the
 * one convention there is). The same header serves both targets.
 *
 * Words: argument words are uintptr_t, pointer-sized (32 bits on x86, 64 on x64). The
 * variadic forms (those taking `uintptr_t argc, ...`) read argc such words; an int or any
 * other narrower value passed there fills only part of its slot on x64, and the rest reads
 * as anything. Pass every word as a uintptr_t, with VUMO_W(x) for a number, handle or
 * pointer. Ids stay 32 bits on both targets, and so does vumo_fd_t: every Windows handle
 * and socket fits in 32 bits.
 *
 * Errors: functions that return a count, an id or a status return -1 on failure, functions
 * that return a pointer return NULL, and both set errno to a positive error number of the
 * C runtime (EINVAL, EAGAIN, ENOMEM, ...). A function never clears errno on success. The
 * few functions that follow another rule say so. That errno is the one of the C runtime the
 * library is built against (msvcrt); a caller built against another runtime (the universal
 * C runtime of MSVC, or of mingw with UCRT) reads the same number with vumo_errno.
 */

/* Contents, in order. Each section opens with its model and a "How to use" paragraph
 * naming the calls to start with; examples/ holds small programs built on them.
 *
 *   Shared types
 *   Logging and fatal reports
 *   Threads, locks and conditions
 *   Memory, files and system information
 *   Atomics and barriers
 *   Time and ticks
 *   Events, read-write locks, thread-local keys and thread times
 *   Red-black tree
 *   Modules and platform objects
 *   Multiplex queues
 *   Cross-queue calls
 *   Timers
 *   Continuations: prepared and resume functions of a callback
 *   Queue pools
 *   Reference objects
 *   Files
 *   Registered shared objects
 *   Socket addresses and IPv6 helpers
 *   Routes and network events
 *   Asynchronous name resolution
 *   Descriptors on queues
 *   Sockets on queues
 *   Tasks
 *   Inputs
 *   Work queues
 *   HTTP parser
 *   Crash dumps
 */
#ifndef VUMO_H
#define VUMO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

/* The release this header belongs to. The build reads these three numbers: the DLL's version
 * resource and the CMake and pkg-config packages carry the same version. */
#define VUMO_VERSION_MAJOR 0
#define VUMO_VERSION_MINOR 1
#define VUMO_VERSION_PATCH 0

/* A program linked with the static library (libvumo.a) defines VUMO_STATIC; the CMake
 * target vumo::vumo and `pkg-config --cflags vumo` of a static installation do it. */
#if defined(VUMO_STATIC)
#define VUMO_API
#elif defined(VUMO_BUILDING)
#define VUMO_API __declspec(dllexport)
#else
#define VUMO_API __declspec(dllimport)
#endif

/* One argument word of a variadic form: x (a number, a handle or a pointer) as a uintptr_t.
 * A negative number reads back as the same intptr_t. */
#define VUMO_W(x) ((uintptr_t)(x))

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
 * Shared types
 *
 * How to use: these are the words every section shares. A function handed to a queue has
 * the type vumo_argv_f: it gets the tick at which it was queued, the object it is bound to
 * (NULL for none) and the words the caller passed after argc.
 * ------------------------------------------------------------------------------------- */

/* A tick or a time, in the unit the producing function names. */
typedef uint64_t vumo_ts_t;

/* A reference-object id: the same layout as a queue id (bit 15 set: invalid, -1 usual). */
typedef int32_t vumo_ref_t;

/* A live reference object as handed to a function bound to it; NULL for an unbound call. */
typedef struct vumo_refobj *vumo_refobj_t;

/* Handed instead of the object when it is gone or destroyed (or for a free-only run): the
 * function may then only release what its arguments own. */
#define VUMO_INVALID_REFOBJ ((vumo_refobj_t)1)

/* The type of every queued function. queued_ts points to the millisecond tick at which the
 * call was queued (for a call run in place: just before it ran). For argument calls argc is
 * the word count and argv the words; for data calls argc is the byte length and argv the
 * data's address. */
typedef void (__cdecl *vumo_argv_f)(const vumo_ts_t *queued_ts, vumo_refobj_t robj,
                                    uintptr_t argc, uintptr_t argv[]);

/* ---------------------------------------------------------------------------------------
 * Logging and fatal reports
 *
 * One process-wide sink and one level. A message is handed to the sink, unformatted,
 * when its level is at most the current level (signed compare); the sink formats.
 * Levels are the syslog severities: 0 emergency ... 7 debug. The library's own messages
 * are level 2 and begin "vumo: ". The default sink discards everything; the default
 * level is 3. Any thread may log; the sink may be called from several threads at once.
 *
 * How to use: install a sink with vumo_set_vlog_func at start-up (until then the library's
 * messages, fatal reports included, go nowhere), choose how much reaches it with
 * vumo_set_log_level, and log your own messages with vumo_log.
 * ------------------------------------------------------------------------------------- */

/* A sink. It must accept a NULL format (a fatal report without a message sends one).
 * Its result is not used. */
typedef int (__cdecl *vumo_vlog_func_t)(int level, const char *format, va_list args);

VUMO_API void __cdecl vumo_log(int level, const char *format, ...);
VUMO_API void __cdecl vumo_vlog(int level, const char *format, va_list args);

/* Level 0: always delivered to an installed sink. */
VUMO_API void __cdecl vumo_printf(const char *format, ...);
VUMO_API void __cdecl vumo_vprintf(const char *format, va_list args);

/* The priority is compared whole: a priority carrying facility bits (above 7) is dropped. */
VUMO_API void __cdecl syslog(int priority, const char *format, ...);
VUMO_API void __cdecl vsyslog(int priority, const char *format, va_list args);

/* Stores level when it is 0..7; any other value leaves the level unchanged. */
VUMO_API void __cdecl vumo_set_log_level(int level);
VUMO_API int __cdecl vumo_get_log_level(void);

/* Installs func for the whole process; NULL installs the silent sink. */
VUMO_API void __cdecl vumo_set_vlog_func(vumo_vlog_func_t func);

/* Hands the message to the sink at level 0, then aborts the process. */
VUMO_API void __cdecl vumo_panic(const char *format, ...);

/* The number the library last stored in errno on the calling thread, for callers whose
 * errno is another C runtime's (UCRT) and so never sees it. Like errno it is not cleared on
 * success: read it right after a failure. 0 on a thread that has seen no failure. */
VUMO_API int __cdecl vumo_errno(void);

/* The branch ("release/X.Y.Z") and the seven-digit commit id the build was made from.
 * A build from a tree without git reports the commit "0000000". */
VUMO_API const char *__cdecl vumo_get_git_branch(void);
VUMO_API const char *__cdecl vumo_get_git_commit(void);

/* ---------------------------------------------------------------------------------------
 * Threads, locks and conditions
 *
 * How to use: vumo_lock_create, vumo_lock_lock and vumo_lock_unlock for mutual exclusion;
 * vumo_cond_create with vumo_cond_timedwait and vumo_cond_signal to wait for a predicate
 * under a lock. Work that needs a thread of its own is usually better run on a queue (see
 * Multiplex queues).
 * ------------------------------------------------------------------------------------- */

/* Thread priority levels. */
#define VUMO_THRD_PRI_DEFAULT 0 /* the thread keeps the priority it was created with */
#define VUMO_THRD_PRI_LOW 1     /* below normal */
#define VUMO_THRD_PRI_NORMAL 2  /* normal */
#define VUMO_THRD_PRI_HIGH 3    /* above normal */
#define VUMO_THRD_PRI_HIGHEST 4 /* highest */
#define VUMO_THRD_PRI_RT 5      /* time critical */

typedef struct vumo_lock *vumo_lock_t;
typedef struct vumo_cond *vumo_cond_t;

/* Both return the calling thread's operating-system thread id. */
VUMO_API uint32_t __cdecl vumo_thread_self(void);
VUMO_API uint32_t __cdecl vumo_thread_self_id(void);

VUMO_API void __cdecl vumo_msleep(uint32_t ms);
/* Returns at once for 0; the real resolution is that of the system timer. */
VUMO_API void __cdecl vumo_usleep(uint32_t us);

/* A lock; non-zero recursive lets the holder lock it again. NULL when memory runs out.
 * A non-recursive lock knows its holder: unlocking it from another thread ends the
 * process with a fatal report, and so does locking it again from the holder. */
VUMO_API vumo_lock_t __cdecl vumo_lock_create(int recursive);
VUMO_API void __cdecl vumo_lock_destroy(vumo_lock_t lock);
VUMO_API void __cdecl vumo_lock_lock(vumo_lock_t lock);
/* 1 when taken, 0 when not. The holder of a non-recursive lock gets 0 with errno EBUSY;
 * a lock held by another thread gives 0 with errno untouched. */
VUMO_API int __cdecl vumo_lock_trylock(vumo_lock_t lock);
VUMO_API void __cdecl vumo_lock_unlock(vumo_lock_t lock);

/* A condition; waiters are woken in arrival order. NULL when memory runs out. Destroying a
 * condition waits until no thread waits on it. */
VUMO_API vumo_cond_t __cdecl vumo_cond_create(void);
VUMO_API void __cdecl vumo_cond_destroy(vumo_cond_t cond);
/* lock must be held exactly once by the caller. Returns 0. Re-check the predicate. */
VUMO_API int __cdecl vumo_cond_wait(vumo_cond_t cond, vumo_lock_t lock);
/* 1 when woken by a signal or broadcast, 0 when timeout_ms (negative: no limit) ran out. */
VUMO_API int __cdecl vumo_cond_timedwait(vumo_cond_t cond, vumo_lock_t lock,
                                         int32_t timeout_ms);
/* Need not be called with the caller's lock held. */
VUMO_API void __cdecl vumo_cond_signal(vumo_cond_t cond);
VUMO_API void __cdecl vumo_cond_broadcast(vumo_cond_t cond);

/* ---------------------------------------------------------------------------------------
 * Memory, files and system information
 *
 * How to use: vumo_malloc and vumo_free, the library's allocator (what the library hands
 * out as memory is freed with vumo_free); vumo_processors_count and vumo_os_version to size
 * and describe the machine.
 * ------------------------------------------------------------------------------------- */

/* The allocator: blocks are at least 4-byte aligned; NULL on failure with errno as the C
 * runtime sets it. What the library allocates for a caller is freed with vumo_free. */
VUMO_API void *__cdecl vumo_malloc(size_t size);
/* NULL with errno ENOMEM when n * size does not fit in a size_t (32 bits on x86, 64 on x64). */
VUMO_API void *__cdecl vumo_calloc(size_t n, size_t size);
VUMO_API void *__cdecl vumo_realloc(void *p, size_t size);
VUMO_API void __cdecl vumo_free(void *p);
/* NULL for a NULL s, errno untouched. */
VUMO_API char *__cdecl vumo_strdup(const char *s);

VUMO_API uint32_t __cdecl vumo_page_size(void);
/* The logical processors the system reports, asked afresh on every call. */
VUMO_API int __cdecl vumo_processors_count(void);
/* Writes "Windows major.minor.build" into buf (cut to len - 1 characters). Returns 0. */
VUMO_API int __cdecl vumo_os_version(char *buf, size_t len);
/* Writes 32 lower-case hexadecimal digits of a new UUID and a NUL. len must be at least 33
 * (else EINVAL). -1 with errno untouched when the system cannot make a unique UUID. */
VUMO_API int __cdecl vumo_get_uuid(char *buf, size_t len);
/* A new block holding "."; free it with vumo_free. */
VUMO_API char *__cdecl vumo_get_data_path(void);

/* The C runtime's file functions; results and errno exactly as they give them. The open
 * shares the file with everyone; mode is used only with the create flag (_O_CREAT). */
VUMO_API int __cdecl vumo_os_open(const char *path, int flags, int mode);
VUMO_API int __cdecl vumo_os_fstat(int fd, struct _stat64i32 *st);
VUMO_API int __cdecl vumo_os_stat(const char *path, struct _stat64i32 *st);
VUMO_API int __cdecl vumo_os_mkdir(const char *path);
VUMO_API int __cdecl vumo_os_rmdir(const char *path);
VUMO_API int __cdecl vumo_os_rename(const char *from, const char *to);
VUMO_API int __cdecl vumo_os_unlink(const char *path);

/* Percent-encodes src for a URI component (A-Z a-z 0-9 - . _ ~ pass) into dst of dst_len
 * bytes. Returns the encoded length, or -1 when dst is NULL, dst_len is 0 or src did not
 * fit; then dst holds the encoded prefix, never half an escape. A NULL src encodes as "". */
VUMO_API int __cdecl vumo_uri_encode(char *dst, const char *src, size_t dst_len);

/* ---------------------------------------------------------------------------------------
 * Atomics and barriers
 *
 * How to use: vumo_atomic_inc and vumo_atomic_dec_and_test for a reference count,
 * vumo_atomic_cmpxchg for any other update that must not be torn.
 * ------------------------------------------------------------------------------------- */

/* A 32-bit word and a pointer-sized word (the same width here) that several threads update
 * through the functions below. Every read-modify-write is one locked instruction and a full
 * barrier. vumo_atomic_read and vumo_atomic_set are plain aligned loads and stores: never
 * torn, but with no ordering of their own; pair them with vumo_mb / vumo_rmb / vumo_wmb
 * where order matters. Any thread may call any of them. */
typedef int32_t vumo_atomic_t;
typedef intptr_t vumo_atomic_intptr_t;

VUMO_API int32_t __cdecl vumo_atomic_read(const volatile vumo_atomic_t *v);
VUMO_API void __cdecl vumo_atomic_set(volatile vumo_atomic_t *v, int32_t i);
VUMO_API void __cdecl vumo_atomic_inc(volatile vumo_atomic_t *v);
VUMO_API void __cdecl vumo_atomic_dec(volatile vumo_atomic_t *v);
/* 1 when the new value is 0, else 0. */
VUMO_API int __cdecl vumo_atomic_inc_and_test(volatile vumo_atomic_t *v);
VUMO_API int __cdecl vumo_atomic_dec_and_test(volatile vumo_atomic_t *v);
/* The amount comes first. Both return the new value (wrapping on overflow). */
VUMO_API int32_t __cdecl vumo_atomic_add_return(int32_t i, volatile vumo_atomic_t *v);
VUMO_API int32_t __cdecl vumo_atomic_sub_return(int32_t i, volatile vumo_atomic_t *v);
/* Stores new_value when *v equals old. Returns the value found: old exactly when it stored. */
VUMO_API int32_t __cdecl vumo_atomic_cmpxchg(volatile vumo_atomic_t *v, int32_t old,
                                             int32_t new_value);
/* Stores new_value; returns the previous value. */
VUMO_API int32_t __cdecl vumo_atomic_xchg(volatile vumo_atomic_t *v, int32_t new_value);

/* The same operations on vumo_atomic_intptr_t. */
VUMO_API intptr_t __cdecl vumo_atomic_intptr_read(const volatile vumo_atomic_intptr_t *v);
VUMO_API void __cdecl vumo_atomic_intptr_set(volatile vumo_atomic_intptr_t *v, intptr_t i);
VUMO_API void __cdecl vumo_atomic_intptr_inc(volatile vumo_atomic_intptr_t *v);
VUMO_API void __cdecl vumo_atomic_intptr_dec(volatile vumo_atomic_intptr_t *v);
VUMO_API int __cdecl vumo_atomic_intptr_inc_and_test(volatile vumo_atomic_intptr_t *v);
VUMO_API int __cdecl vumo_atomic_intptr_dec_and_test(volatile vumo_atomic_intptr_t *v);
VUMO_API intptr_t __cdecl vumo_atomic_intptr_add_return(intptr_t i,
                                                        volatile vumo_atomic_intptr_t *v);
VUMO_API intptr_t __cdecl vumo_atomic_intptr_sub_return(intptr_t i,
                                                        volatile vumo_atomic_intptr_t *v);
VUMO_API intptr_t __cdecl vumo_atomic_intptr_cmpxchg(volatile vumo_atomic_intptr_t *v,
                                                     intptr_t old, intptr_t new_value);
VUMO_API intptr_t __cdecl vumo_atomic_intptr_xchg(volatile vumo_atomic_intptr_t *v,
                                                  intptr_t new_value);

/* Fences: full (mfence), loads (lfence), stores (sfence). */
VUMO_API void __cdecl vumo_mb(void);
VUMO_API void __cdecl vumo_rmb(void);
VUMO_API void __cdecl vumo_wmb(void);

/* ---------------------------------------------------------------------------------------
 * Time and ticks
 *
 * How to use: vumo_tick_now, the millisecond tick that queues and timers use; vumo_tick_us
 * or vumo_tick_ns to measure an interval; vumo_time_ms for the wall-clock time.
 * ------------------------------------------------------------------------------------- */

/* Two clocks. The tick is monotonic from an arbitrary origin (in practice system start) and
 * never steps; every timeout and time stamp of the library is a tick. The time is the wall
 * clock since 1970-01-01 00:00 UTC. Coarser units are the finer value divided, truncating:
 * vumo_tick_now() == vumo_tick_ns() / 1000000 taken at the same moment. The start values
 * are both clocks as read once while the library was loaded. Any thread may call these. */
struct timeval;

VUMO_API vumo_ts_t __cdecl vumo_tick_ns(void);
VUMO_API vumo_ts_t __cdecl vumo_tick_us(void);
/* The tick in milliseconds: the library's working clock. */
VUMO_API vumo_ts_t __cdecl vumo_tick_now(void);

VUMO_API vumo_ts_t __cdecl vumo_time_us(void);
VUMO_API vumo_ts_t __cdecl vumo_time_ms(void);
VUMO_API vumo_ts_t __cdecl vumo_time_sec(void);

VUMO_API vumo_ts_t __cdecl vumo_start_tick_ns(void);
VUMO_API vumo_ts_t __cdecl vumo_start_tick_us(void);
VUMO_API vumo_ts_t __cdecl vumo_start_tick_ms(void);
VUMO_API vumo_ts_t __cdecl vumo_start_time_us(void);
VUMO_API vumo_ts_t __cdecl vumo_start_time_ms(void);
VUMO_API vumo_ts_t __cdecl vumo_start_time_sec(void);

/* A struct timeval in one unit, computed in signed 64-bit arithmetic (both fields keep their
 * sign) and returned as the 64 bits of the signed result: {-1, -1500} gives -1001 ms. In
 * vumo_ms_from_tv the microseconds are divided by 1000 first, truncating toward zero. */
VUMO_API vumo_ts_t __cdecl vumo_ms_from_tv(const struct timeval *tv);
VUMO_API vumo_ts_t __cdecl vumo_us_from_tv(const struct timeval *tv);
VUMO_API vumo_ts_t __cdecl vumo_ns_from_tv(const struct timeval *tv);

/* ---------------------------------------------------------------------------------------
 * Events, read-write locks, thread-local keys and thread times
 *
 * How to use: vumo_event_create, vumo_event_set and vumo_event_timedwait to let one thread
 * wait, with a bound, for another; vumo_rwlock_rdlock and vumo_rwlock_wrlock for data read
 * often and changed rarely.
 * ------------------------------------------------------------------------------------- */

/* An event: set (manual reset: every waiter passes until vumo_event_reset) or pulsed (one
 * waiter consumes the pulse; it stays pending while nobody waits; a second pulse before it is
 * consumed does nothing; pulsing a set event turns it into a pending pulse). A wait is one
 * wake-up: a waiter woken by a set that was reset meanwhile, or by a pulse another thread
 * consumed first, returns as well. NULL when memory runs out. Destroying an event waits until
 * no thread waits on it. Any thread may call these. */
typedef struct vumo_event *vumo_event_t;

VUMO_API vumo_event_t __cdecl vumo_event_create(void);
VUMO_API void __cdecl vumo_event_destroy(vumo_event_t ev);
VUMO_API void __cdecl vumo_event_set(vumo_event_t ev);
VUMO_API void __cdecl vumo_event_pulse(vumo_event_t ev);
VUMO_API void __cdecl vumo_event_reset(vumo_event_t ev);
VUMO_API void __cdecl vumo_event_wait(vumo_event_t ev);
/* 1 when the event was set or pulsed (already, or during the wait), 0 when timeout_ms ran
 * out (negative: no limit). A waiter whose time ran out still consumes a pulse that arrived
 * before it returned, and then returns 0. */
VUMO_API int __cdecl vumo_event_timedwait(vumo_event_t ev, int32_t timeout_ms);

/* A read-write lock. Readers share it; a writer excludes everyone. Writers do not queue:
 * a waiting writer polls every 10 us or more while readers are inside, so a stream of
 * readers can keep it out. The lock is not recursive. NULL when memory runs out. */
typedef struct vumo_rwlock *vumo_rwlock_t;

VUMO_API vumo_rwlock_t __cdecl vumo_rwlock_create(void);
VUMO_API void __cdecl vumo_rwlock_destroy(vumo_rwlock_t rw);
VUMO_API void __cdecl vumo_rwlock_rdlock(vumo_rwlock_t rw);
VUMO_API void __cdecl vumo_rwlock_rdunlock(vumo_rwlock_t rw);
/* 1 when the read lock was taken; 0 while a writer holds it or someone is queued. */
VUMO_API int __cdecl vumo_rwlock_tryrdlock(vumo_rwlock_t rw);
VUMO_API void __cdecl vumo_rwlock_wrlock(vumo_rwlock_t rw);
VUMO_API void __cdecl vumo_rwlock_wrunlock(vumo_rwlock_t rw);
/* 1 when the write lock was taken; 0 when readers are inside. Waits for another writer to
 * leave first. */
VUMO_API int __cdecl vumo_rwlock_trywrlock(vumo_rwlock_t rw);
/* Turns the caller's read lock into the write lock, waiting for the other readers to leave;
 * no other writer gets in between, so what the caller read stays true. Two readers
 * upgrading at once would wait for each other for good: the second ends the process
 * (abort), and so does the holder of the write lock calling it. */
VUMO_API void __cdecl vumo_rwlock_rd2wrlock(vumo_rwlock_t rw);
/* Turns the caller's write lock into a read lock; no writer gets in between. */
VUMO_API void __cdecl vumo_rwlock_wr2rdlock(vumo_rwlock_t rw);

/* Thread-local keys: one operating-system slot each; a thread's value is NULL until it sets
 * one. */
typedef uint32_t vumo_tls_key_t;

/* 0 with the key in *key_out; -1 with errno EPERM when no key is left, or EINVAL for a NULL
 * key_out (*key_out untouched in both cases). */
VUMO_API int __cdecl vumo_tls_key_create(vumo_tls_key_t *key_out);
/* 0, or -1 with errno EPERM when the system refuses (a key not allocated). */
VUMO_API int __cdecl vumo_tls_key_delete(vumo_tls_key_t key);
/* The calling thread's value; NULL when never set (or for a key the system refuses). */
VUMO_API void *__cdecl vumo_tls_key_get(vumo_tls_key_t key);
/* 0, or -1 with errno EPERM when the system refuses. */
VUMO_API int __cdecl vumo_tls_key_set(vumo_tls_key_t key, void *value);

/* The processor times of the thread whose handle is given (a HANDLE with query access; the
 * pseudo-handle of the calling thread works). Returns 0 and stores, through each output
 * that is not NULL: *state_out 2 (the thread may be running), *sys_us_out and *usr_us_out
 * the kernel-mode and user-mode times in microseconds. When the system refuses the handle,
 * returns -1 and leaves errno and the outputs untouched. */
VUMO_API int __cdecl vumo_get_thread_times(void *thread_handle, int *state_out,
                                           uint64_t *sys_us_out, uint64_t *usr_us_out);

/* ---------------------------------------------------------------------------------------
 * Red-black tree
 *
 * How to use: embed a vumo_rb_node_t in your record, make the tree with vumo_rb_root_init
 * and a compare function, then vumo_rb_insert_node and vumo_find_rb_node. The tree
 * allocates nothing; the caller locks.
 * ------------------------------------------------------------------------------------- */

/* An intrusive balanced search tree: the caller's record embeds a node, the tree links the
 * nodes and never allocates. The order is the root's comparison, which compares a node of
 * the tree with another node or with a key given as extra arguments. The tree has no lock:
 * its owner guards it. Nodes must be at least 4-byte aligned (every vumo_malloc block is):
 * the colour lives in the low bits of the parent word. */
typedef struct vumo_rb_node {
  uintptr_t parent_color;     /* parent address | colour in bit 0 (1 black, 0 red); a value
                                 below 4 means no parent: the node is the root */
  struct vumo_rb_node *right; /* nodes ordered after this one */
  struct vumo_rb_node *left;  /* nodes ordered before this one */
} vumo_rb_node_t;

/* Negative when node orders before the thing compared, 0 when equal, positive after. What
 * is compared is the function's own rule; the usual one compares with other when it is not
 * NULL and else reads the key from keys. keys may be read with va_arg: every call gets a
 * fresh copy of the list. */
typedef int (__cdecl *vumo_rb_cmp_f)(vumo_rb_node_t *node, vumo_rb_node_t *other,
                                     va_list keys);

/* A traversal callback; a nonzero result stops the walk. */
typedef int (__cdecl *vumo_rb_walk_f)(vumo_rb_node_t *node, void *arg);

typedef struct vumo_rb_root {
  vumo_rb_node_t *node; /* the root node, NULL for an empty tree */
  vumo_rb_cmp_f cmp;
  int count;            /* nodes in the tree */
} vumo_rb_root_t;

/* An empty tree ordered by cmp. */
VUMO_API void __cdecl vumo_rb_root_init(vumo_rb_root_t *root, vumo_rb_cmp_f cmp);

/* Links node into the tree; the walk calls cmp(existing, node, <the extra arguments>).
 * Duplicates are kept, each after the equal nodes already there. */
VUMO_API void __cdecl vumo_rb_insert_node(vumo_rb_root_t *root, vumo_rb_node_t *node, ...);

/* A node n with cmp(n, node, <extra arguments>) == 0, or NULL. Among equal nodes, the first
 * met on the way down from the root (not necessarily the first inserted). */
VUMO_API vumo_rb_node_t *__cdecl vumo_find_rb_node(const vumo_rb_root_t *root,
                                                    vumo_rb_node_t *node, ...);
VUMO_API vumo_rb_node_t *__cdecl vumo_vfind_rb_node(const vumo_rb_root_t *root,
                                                     vumo_rb_node_t *node, va_list keys);

/* Walks down as an insertion of that key would and returns the address of the empty link
 * where it would be attached (&root->node for an empty tree). Each output that is not NULL
 * receives: parent_out the last node visited, floor_out the greatest node ordered at or
 * before the key, ceil_out the least node ordered after it (each NULL when there is none). */
VUMO_API vumo_rb_node_t **__cdecl vumo_find_rb_links(vumo_rb_root_t *root,
                                                     vumo_rb_node_t **parent_out,
                                                     vumo_rb_node_t **floor_out,
                                                     vumo_rb_node_t **ceil_out,
                                                     vumo_rb_node_t *node, ...);
VUMO_API vumo_rb_node_t **__cdecl vumo_vfind_rb_links(vumo_rb_root_t *root,
                                                      vumo_rb_node_t **parent_out,
                                                      vumo_rb_node_t **floor_out,
                                                      vumo_rb_node_t **ceil_out,
                                                      vumo_rb_node_t *node, va_list keys);

/* Unlinks node, which must be in this tree. Other nodes keep their addresses; node's own
 * fields are left as they were. */
VUMO_API void __cdecl vumo_rb_erase(vumo_rb_root_t *root, vumo_rb_node_t *node);

/* Finds a node as vumo_find_rb_node does and erases it: that node, or NULL when none. */
VUMO_API vumo_rb_node_t *__cdecl vumo_rb_remove(vumo_rb_root_t *root, vumo_rb_node_t *node,
                                                ...);

/* Walks the tree calling fn(node, arg): dlr pre-order (node, left, right), ldr in order
 * (ascending), lrd post-order (left, right, node). Stops at the first nonzero result and
 * returns it; 0 when no call stopped the walk. A post-order callback may free the node it
 * is given, to empty a tree before re-initialising its root (the other walks read the
 * node's links after the call). No callback may erase nodes: erasing rebalances the tree
 * under the walk, which would then miss nodes. */
VUMO_API int __cdecl vumo_rb_traverse_dlr(vumo_rb_root_t *root, vumo_rb_walk_f fn, void *arg);
VUMO_API int __cdecl vumo_rb_traverse_ldr(vumo_rb_root_t *root, vumo_rb_walk_f fn, void *arg);
VUMO_API int __cdecl vumo_rb_traverse_lrd(vumo_rb_root_t *root, vumo_rb_walk_f fn, void *arg);

/* ---------------------------------------------------------------------------------------
 * Modules and platform objects
 *
 * A module is a named entry point: a component registers it, others find it by name and
 * call it with argument words. Finding a name that is not registered loads "lib<name>.dll"
 * from the folder of vumo.dll first, then through the system's search order, and the
 * library is expected to register the module from its DllMain; a name holding '/', '\\',
 * ':' or ".." is never loaded. Loaded libraries are never unloaded. Any thread.
 *
 * How to use: the component calls vumo_module_register; its user calls vumo_module_get,
 * then vumo_module_call, then vumo_module_put.
 * ------------------------------------------------------------------------------------- */

typedef struct vumo_module *vumo_module_t;

/* A module's function; its result is handed back to the caller of the module call. */
typedef int (__cdecl *vumo_module_entry_f)(uintptr_t argc, uintptr_t argv[]);

/* 0. EINVAL for a NULL or empty name or a NULL entry, EEXIST when the name is registered,
 * ENOMEM. The name is not copied: it must stay valid while the module is registered. */
VUMO_API int __cdecl vumo_module_register(const char *name, vumo_module_entry_f entry);
/* Removes the module, then waits until every reference taken by vumo_module_get has been
 * given back (with no limit), then frees it. 0; EINVAL for a NULL or empty name, ENOENT
 * when the name is not registered. Never call it while holding a reference to that module. */
VUMO_API int __cdecl vumo_module_unregister(const char *name);
/* The module with one more reference, loading its library first when it is not registered.
 * NULL with errno EINVAL for a NULL or empty name, or for a name that is not registered and
 * holds '/', '\\', ':' or ".." (nothing is loaded); NULL with errno untouched when it is
 * not found even after loading. */
VUMO_API vumo_module_t __cdecl vumo_module_get(const char *name);
/* Gives back one reference taken by vumo_module_get. 0; EINVAL for NULL. Giving back more
 * than were taken aborts the process. */
VUMO_API int __cdecl vumo_module_put(vumo_module_t module);
/* Calls the module's entry on the calling thread with argc and the argc words that follow
 * (call) or the argc words of the array argv (call_args), copied into a vector of the call's
 * own (NULL for argc 0). The entry's result, whatever its value; -1 with errno E2BIG for more
 * than 64 words, EINVAL for a NULL module or a NULL argv with argc > 0, nothing called. */
VUMO_API int __cdecl vumo_module_call(vumo_module_t module, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_module_call_args(vumo_module_t module, uintptr_t argc,
                                           const uintptr_t argv[]);
/* Calls the entry with the caller's argv itself: no copy, no limit on argc. The entry's
 * result; -1 with errno EINVAL for a NULL module. */
VUMO_API int __cdecl vumo_module_call_argv(vumo_module_t module, uintptr_t argc,
                                           uintptr_t argv[]);

/* There is no separate platform object here: get returns obj unchanged, put does nothing. */
VUMO_API void *__cdecl vumo_platform_obj_get(void *obj);
VUMO_API void __cdecl vumo_platform_obj_put(void *obj);

/* ---------------------------------------------------------------------------------------
 * Multiplex queues
 *
 * A queue is a thread with a mailbox: it runs the calls, timers and I/O completions handed
 * to it one at a time, so state touched only from them needs no lock. How to use:
 * vumo_mpq_create for a queue of your own (vumo_mpq_create_flags with VUMO_MPQ_F_IO for
 * one that holds sockets and handles), or vumo_main_start and vumo_main_wait for the main
 * queue; vumo_mpq_destroy_wait ends one. examples/timers.c and examples/echo.c show both.
 * ------------------------------------------------------------------------------------- */

/* A queue id: generation in bits 31..16, table slot in bits 15..0; an id with bit 15 set is
 * invalid, -1 is the usual invalid id. An id whose queue ended never resolves again (until
 * 65535 creations later the same slot is reused). */
typedef int32_t vumo_mpq_t;

/* Names the caller's own queue where a function accepts it. */
#define VUMO_MPQ_THIS ((vumo_mpq_t)-2)

/* Creation flags: callers may give the low 16 bits. */
#define VUMO_MPQ_F_NONBLOCK 0x1u   /* queuing onto a full queue fails with EAGAIN */
#define VUMO_MPQ_F_NO_STALL 0x2u   /* left out of stall detection */
#define VUMO_MPQ_F_IO 0x4u         /* completion-port backend: can hold descriptors */
#define VUMO_MPQ_F_NO_TIMES 0x8u   /* left out of vumo_get_times */
#define VUMO_MPQ_F_UNLISTED 0x40000000u  /* library only: no id, not in the table */
#define VUMO_MPQ_F_NO_DESTROY 0x80000000u /* vumo_mpq_destroy(_wait) refuse with EPERM */

/* Runs on the new queue's thread before its loop; a negative result fails the creation,
 * and the creator's errno is errno as the callback left it. */
typedef int (__cdecl *vumo_mpq_init_f)(void *arg);
/* Runs once on the queue's thread at its end (also after a failed init). */
typedef void (__cdecl *vumo_mpq_fini_f)(void *arg);

/* Creates a queue with its own thread, named name, at priority level 0..5, holding at most
 * max_queued (1..1000000) calls not yet run. Returns the id once init has returned; -1 with
 * EINVAL (arguments), ENOMEM, EOVERFLOW (2048 queues exist), or init's errno; after a
 * failure past the thread's start, fini has run on that thread. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_create(int priority, int max_queued, const char *name,
                                            vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                                            void *arg);
/* The same with creation flags; EINVAL for flags of 0x10000 and above. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_create_flags(unsigned flags, int priority, int max_queued,
                                                  const char *name, vumo_mpq_init_f init,
                                                  vumo_mpq_fini_f fini, void *arg);
/* Asks the queue to end; it ends asynchronously, after running what was queued before.
 * 0; EINVAL for an id that does not resolve; EPERM for a VUMO_MPQ_F_NO_DESTROY queue. */
VUMO_API int __cdecl vumo_mpq_destroy(vumo_mpq_t qid);
/* Asks the queue to end and waits until it has. 0; EINVAL; EBUSY on the queue's own
 * thread; EPERM (VUMO_MPQ_F_NO_DESTROY); ESRCH when its thread vanished without ending it. */
VUMO_API int __cdecl vumo_mpq_destroy_wait(vumo_mpq_t qid);
/* Waits until the queue has ended, without asking it to. Errors as vumo_mpq_destroy_wait. */
VUMO_API int __cdecl vumo_mpq_wait(vumo_mpq_t qid);
/* op 0 ORs bits into the flag word, 1 ANDs it with bits, 2 XORs them; other ops change
 * nothing. 0; EINVAL for an id that does not resolve. qid may be VUMO_MPQ_THIS. Do not
 * change VUMO_MPQ_F_IO, and leave VUMO_MPQ_F_NO_STALL at its end as it was at creation. */
VUMO_API int __cdecl vumo_mpq_change_flags(vumo_mpq_t qid, int op, unsigned bits);
/* The flag word; -1 with EINVAL for an id that does not resolve (a word with every bit set
 * also reads -1: test errno when unsure of the id). qid may be VUMO_MPQ_THIS. */
VUMO_API int __cdecl vumo_mpq_get_flags(vumo_mpq_t qid);
/* The calling thread's queue id, or -1 (errno untouched) when it runs none. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_this(void);
/* The calling thread's queue id, adopting the thread as an I/O queue (max queued 10000)
 * when it runs none; -1 with the creation's errno. An adopted queue runs its calls only in
 * vumo_mpq_itc_ack and vumo_mpq_loop; exit() from an adopted thread aborts the process
 * until vumo_mpq_loop has returned. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_current(void);
/* Runs the calling thread's (adopted) queue until it is asked to end, then tears it down.
 * Returns at once without a queue; never call it from inside the queue's own loop. The
 * result carries no information. */
VUMO_API int __cdecl vumo_mpq_loop(void);
/* The queue argument of the calling thread's queue (creation's arg; 0 for adopted queues);
 * 0 with EINVAL without a queue. */
VUMO_API void *__cdecl vumo_mpq_get_q_arg(void);
/* 0; EINVAL without a queue. */
VUMO_API int __cdecl vumo_mpq_set_q_arg(void *arg);
/* The name of the queue running on operating-system thread tid, the watchdog "vumo_angel"
 * included, cut to len - 1 characters ("" for a queue without a name; nothing written for
 * len 0). 0; ESRCH without such a queue. */
VUMO_API int __cdecl vumo_thrd_getname(unsigned tid, char *buf, size_t len);

/* The main queue "vumo_main": an I/O queue that refuses vumo_mpq_destroy, holds at most
 * 100000 calls (then EAGAIN) and is stopped by exit(). 0 once its init returned; EEXIST
 * while one exists or starts; the creation errors of vumo_mpq_create. */
VUMO_API int __cdecl vumo_main_start(int priority, vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                                     void *arg);
/* 0 once the main queue has ended; EINVAL without one; EBUSY on its own thread; ESRCH. */
VUMO_API int __cdecl vumo_main_wait(void);
/* 0 after asking the main queue to end; EINVAL without one. */
VUMO_API int __cdecl vumo_main_exit(void);
/* Asks the main queue to end and waits for it. Errors as vumo_main_wait. */
VUMO_API int __cdecl vumo_main_exit_wait(void);
/* The main queue's id, or -1 without one. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_main(void);
/* 1 on the main queue's thread, else 0. */
VUMO_API int __cdecl vumo_mpq_is_main(void);

/* ---------------------------------------------------------------------------------------
 * Cross-queue calls
 *
 * How to use: vumo_mpq_queue hands a function and its words to a queue and goes on;
 * vumo_mpq_call runs it there and waits for it (at once when the caller is that queue);
 * vumo_mpq_run waits for nobody.
 * ------------------------------------------------------------------------------------- */

/* Every queued function can take up to 64 words or 8192 bytes of data. */
#define VUMO_MPQ_MAX_ARGS 64
#define VUMO_MPQ_MAX_DATA 8192

/* Three families hand f to queue qid, with `ref` an object to bind the call to (-1: none)
 * and `name` a label copied into the call (may be NULL):
 *  - queue: always appended, also to the caller's own queue; the caller does not wait. When
 *    done_qid names a queue (-1: none), f runs there a second time after its first run.
 *    VUMO_MPQ_THIS is not accepted.
 *  - call: on the caller's own queue (its id or VUMO_MPQ_THIS) f runs at once, nested;
 *    otherwise it is appended and the caller waits until it has run.
 *  - run: given the caller's own queue id f runs at once, nested; otherwise (also for
 *    VUMO_MPQ_THIS) it is appended and the caller does not wait.
 * Forms: `...` words (each a uintptr_t: VUMO_W), `_args` a va_list of words, `_argv` an
 * array of words (copied when the caller does not wait), `_data` len bytes (likewise).
 * Calls from one thread to one queue run in the order they were appended.
 * 0; -1 with EINVAL (the target does not resolve), E2BIG (argc > 64), EMSGSIZE
 * (len > 8192), EAGAIN (the target is full and VUMO_MPQ_F_NONBLOCK), EINTR (the caller
 * waited for room and its own queue was asked to end), EDEADLK (the caller's own queue is
 * full: only its own thread could make room), EPERM (done_qid is the caller's own queue
 * and its loop has ended). */
VUMO_API int __cdecl vumo_mpq_queue(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                    const char *name, vumo_argv_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_queue_args(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                         const char *name, vumo_argv_f f, uintptr_t argc,
                                         va_list args);
VUMO_API int __cdecl vumo_mpq_queue_argv(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                         const char *name, vumo_argv_f f, uintptr_t argc,
                                         const uintptr_t *argv);
VUMO_API int __cdecl vumo_mpq_queue_data(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                         const char *name, vumo_argv_f f, size_t len,
                                         const void *data);
VUMO_API int __cdecl vumo_mpq_call(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                   vumo_argv_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_call_args(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                        vumo_argv_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_mpq_call_argv(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                        vumo_argv_f f, uintptr_t argc, uintptr_t *argv);
VUMO_API int __cdecl vumo_mpq_call_data(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                        vumo_argv_f f, size_t len, void *data);
VUMO_API int __cdecl vumo_mpq_run(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                  vumo_argv_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_run_args(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                       vumo_argv_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_mpq_run_argv(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                       vumo_argv_f f, uintptr_t argc, uintptr_t *argv);
VUMO_API int __cdecl vumo_mpq_run_data(vumo_mpq_t qid, vumo_ref_t ref, const char *name,
                                       vumo_argv_f f, size_t len, void *data);

/* Inside a queued function: word `index` of the running argument call into *arg (arg may be
 * NULL). 0; EINVAL without a queue or inside a data call; EPERM outside calls or when the
 * call has no argument array; ENOENT when index >= argc. */
VUMO_API int __cdecl vumo_mpq_run_func_arg(unsigned index, uintptr_t *arg);
/* Inside a queued function: the running data call's length and address (either pointer may
 * be NULL). 0; EINVAL without a queue or inside an argument call; EPERM outside calls or
 * when the call has no data. */
VUMO_API int __cdecl vumo_mpq_run_func_data(size_t *len, void **data);
/* The running call's done queue; -1 when it has none or outside calls (errno untouched);
 * -1 with EINVAL without a queue. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_run_func_done_qid(void);
/* 1 when robj is bound to one of the calls running on the calling thread, else 0 (always 0
 * for NULL and VUMO_INVALID_REFOBJ). */
VUMO_API int __cdecl vumo_mpq_running_refobj(vumo_refobj_t robj);
/* Calls appended to the queue and not yet finished; -1 with EINVAL when qid (or
 * VUMO_MPQ_THIS) does not resolve. */
VUMO_API int __cdecl vumo_mpq_queued_count(vumo_mpq_t qid);
/* On a thread whose queue nobody loops (an adopted one): runs the calls queued to it so far
 * and returns how many ran; -1 with EPERM without a queue, ESRCH when it was asked to end. */
VUMO_API int __cdecl vumo_mpq_itc_ack(void);

/* Called on the queue thread after every function a queue runs for a caller: its name, 1
 * when it ran as a free-only call (else 0), the delay since it was queued and its cost, in
 * microseconds. */
typedef void (__cdecl *vumo_perf_hook_f)(const char *name, int flag, int queued_delay_us,
                                         int cost_us);
/* Installs the hook (NULL removes it). 0; EPERM once any queue thread exists. */
VUMO_API int __cdecl vumo_perf_set_callback(vumo_perf_hook_f hook);

/* The calling thread's queue: calls run, timers fired and I/O completions taken (0 for a
 * queue without VUMO_MPQ_F_IO), each stored where the pointer is not NULL. 0; EINVAL when
 * the thread runs no queue. */
VUMO_API int __cdecl vumo_mpq_exec_counters(uint64_t *calls, uint64_t *timers, uint64_t *io);
/* The calling thread's queue: the time it worked before its last wait and that wait's
 * length, in microseconds. 0; EINVAL when the thread runs no queue. */
VUMO_API int __cdecl vumo_mpq_last_costs(uint64_t *busy_us, uint64_t *wait_us);
/* The kernel-mode and user-mode processor times, in microseconds, summed over the threads of
 * every registered queue without VUMO_MPQ_F_NO_TIMES and every profiled thread. */
VUMO_API void __cdecl vumo_get_times(uint64_t *sys_us, uint64_t *usr_us);

/* Live counts of what the library holds. queues counts every queue thread, pool members and
 * the library's own queues included; queued_calls the calls appended to registered queues
 * and not yet finished. The caller sets size to sizeof the structure it was built with; the
 * library fills the fields both versions know. With the environment variable
 * VUMO_LEAK_REPORT set (to anything but an empty text) when the library loads, every queue,
 * timer and object still alive at the process's end is logged at level 2, by name. */
struct vumo_resource_counts {
  uint32_t size, queues, pool_members, timers, refobjs, descriptors, pending_io, queued_calls;
  /* From the second version (size 44) on: over every descriptor on a queue, the output bytes
   * queued and in flight (vumo_fd_get_flow_state), and the descriptors whose reading is
   * paused. */
  uint32_t out_queued_bytes, out_inflight_bytes, paused_reads;
};
/* 0, size set to the bytes filled; -1 with EINVAL for NULL or a size below 32 (the first
 * version). Any thread. */
VUMO_API int __cdecl vumo_get_resource_counts(struct vumo_resource_counts *counts);

/* Sampling profiler. While a profile runs, the watchdog reads the instruction address of
 * every queue thread and profiled thread once a millisecond and counts the hits per address
 * inside the ".text" sections of the modules loaded when vumo.dll started. Kind 1 counts
 * queue threads and threads registered from code of a registered shared object
 * (vumo_so_register); kind 0 counts other profiled threads. Counters stay from one profile
 * to the next until reset or freed. Any thread may call these. */

/* One counter: the module's file path, the start of its ".text" section, the offset in it,
 * the kind and the count; last, once, the end mark (NULL, NULL, 0, kinds, 0). */
typedef void (__cdecl *vumo_profile_data_f)(const char *module, const void *text_start,
                                           uintptr_t offset, int kind, unsigned count,
                                           void *arg);
/* Resets every counter, then starts a profile of period_ms milliseconds (negative: until
 * vumo_profile_stop) on the watchdog, which exists while a queue is registered or a thread is
 * profiled; without it, or with period_ms 0, or while a profile runs, nothing starts. The
 * start is queued: the profile runs shortly after the return. Result: no information. */
VUMO_API int __cdecl vumo_profile_start(int period_ms);
/* Ends the running profile (queued to the watchdog). Result: no information. */
VUMO_API int __cdecl vumo_profile_stop(void);
/* The length in milliseconds of the last finished profile; -1 with EBUSY while a profile
 * runs, ESRCH when none has finished. */
VUMO_API int __cdecl vumo_profile_period(void);
/* Calls f for every counter that is not 0 and is at least min_count (0: any), in address
 * order, kind 1 when kinds has bit 0 and kind 0 when it has bit 1, then the end mark. Nothing
 * with f NULL. f runs under the profiler's locks, holding up the sampler: it must be short
 * and must not call the vumo_profile_ functions. Result: no information. */
VUMO_API int __cdecl vumo_profile_data(vumo_profile_data_f f, int kinds, unsigned min_count,
                                       void *arg);
/* Sets every counter to 0. Result: no information. */
VUMO_API int __cdecl vumo_profile_reset(void);
/* Frees every counter. Result: no information. */
VUMO_API int __cdecl vumo_profile_free(void);
/* Adds the calling thread to the profiled threads (its kind from the caller's code, see
 * above) and starts the watchdog when none runs. 0; -1 with EEXIST on a queue thread (those
 * are sampled anyway) or when the thread is already profiled (its kind is then updated),
 * EPERM when the system gives no handle on the thread. */
VUMO_API int __cdecl vumo_profile_register_this(void);
/* Removes every profiled thread; the watchdog stops when no queue is registered either. */
VUMO_API void __cdecl vumo_profile_clear_registered(void);

/* ---------------------------------------------------------------------------------------
 * Timers
 *
 * A timer calls f with its words on the thread of the queue that owns it, once (one-shot)
 * or every `interval` milliseconds (periodic), when its expiry, a millisecond tick of
 * vumo_tick_now, has been reached. A periodic timer is re-armed from the moment it fires,
 * before f runs: a late timer does not catch up, it drifts. Timers due at the same tick
 * fire in the order they were scheduled. Any thread may use a timer id; changes to a
 * schedule are carried out on the owning queue's thread (in place on that thread, else as
 * a call the caller waits for), so they may also fail with the errors of vumo_mpq_call
 * (EAGAIN for a full VUMO_MPQ_F_NONBLOCK owner, EINTR, EDEADLK). Creators return the new id,
 * or -1 with EINVAL, E2BIG, ENOMEM or EOVERFLOW (20480 timers exist).
 *
 * How to use: vumo_mpq_set_timer (periodic, on the calling thread's queue) or
 * vumo_mpq_set_timer_on_q (on another queue), vumo_mpq_set_oneshot_timer at
 * vumo_tick_now() + delay, and vumo_mpq_kill_timer to end one. See examples/timers.c.
 * ------------------------------------------------------------------------------------- */

/* A timer id: the layout of a queue id, with a table of its own. */
typedef int32_t vumo_timer_t;

/* now points to the tick taken when the queue began running its due timers (the same for
 * every timer of that run). argv is the timer's own copy of its words. */
typedef void (__cdecl *vumo_timer_f)(vumo_timer_t timer, const vumo_ts_t *now, uintptr_t argc,
                                     uintptr_t argv[]);
/* Runs once when the timer's record is freed, on the thread that drops its last reference,
 * with the timer's words. */
typedef void (__cdecl *vumo_timer_dtor_f)(uintptr_t argc, uintptr_t argv[]);

/* On the calling thread's queue (adopting the thread when it runs none), with argc words
 * (at most 64; each a uintptr_t: VUMO_W). dtor may be NULL. The create forms leave the
 * timer unscheduled; the set forms schedule it at now + interval (periodic) or at expire
 * (one-shot; a tick in the past fires at the queue's next loop turn). EINVAL when f is
 * NULL, interval < 0, expire is 0 or adoption fails; E2BIG when argc > 64. */
VUMO_API vumo_timer_t __cdecl vumo_mpq_create_timer(int interval, vumo_timer_f f,
                                                    vumo_timer_dtor_f dtor, uintptr_t argc,
                                                    ...);
VUMO_API vumo_timer_t __cdecl vumo_mpq_create_oneshot_timer(vumo_timer_f f,
                                                            vumo_timer_dtor_f dtor,
                                                            uintptr_t argc, ...);
VUMO_API vumo_timer_t __cdecl vumo_mpq_set_timer(int interval, vumo_timer_f f,
                                                 vumo_timer_dtor_f dtor, uintptr_t argc, ...);
VUMO_API vumo_timer_t __cdecl vumo_mpq_set_oneshot_timer(vumo_ts_t expire, vumo_timer_f f,
                                                         vumo_timer_dtor_f dtor,
                                                         uintptr_t argc, ...);
/* The same on queue qid (its id, or VUMO_MPQ_THIS), returning once the owner has made the
 * timer. The create forms take at most 60 words, the set forms 59 (else E2BIG). EINVAL as
 * above, and when qid does not resolve. */
VUMO_API vumo_timer_t __cdecl vumo_mpq_create_timer_on_q(vumo_mpq_t qid, int interval,
                                                         vumo_timer_f f, vumo_timer_dtor_f dtor,
                                                         uintptr_t argc, ...);
VUMO_API vumo_timer_t __cdecl vumo_mpq_create_oneshot_timer_on_q(vumo_mpq_t qid,
                                                                 vumo_timer_f f,
                                                                 vumo_timer_dtor_f dtor,
                                                                 uintptr_t argc, ...);
VUMO_API vumo_timer_t __cdecl vumo_mpq_set_timer_on_q(vumo_mpq_t qid, int interval,
                                                      vumo_timer_f f, vumo_timer_dtor_f dtor,
                                                      uintptr_t argc, ...);
VUMO_API vumo_timer_t __cdecl vumo_mpq_set_oneshot_timer_on_q(vumo_mpq_t qid, vumo_ts_t expire,
                                                              vumo_timer_f f,
                                                              vumo_timer_dtor_f dtor,
                                                              uintptr_t argc, ...);

/* Schedules the timer (again) at now + interval; a negative interval means the timer's own.
 * The interval becomes the timer's: a one-shot timer given one turns periodic. 0; ENOENT
 * when the timer does not resolve (or was killed meanwhile); EINVAL when both intervals are
 * negative or the owner does not resolve. */
VUMO_API int __cdecl vumo_mpq_resched_timer(vumo_timer_t timer, int interval);
/* Schedules the timer (again) at expire and makes it one-shot. 0; EINVAL when expire is 0
 * or the owner does not resolve; ENOENT. */
VUMO_API int __cdecl vumo_mpq_resched_oneshot_timer(vumo_timer_t timer, vumo_ts_t expire);
/* Unschedules the timer; it stays and can be rescheduled. 0; ENOENT; EINVAL (owner). */
VUMO_API int __cdecl vumo_mpq_cancel_timer(vumo_timer_t timer);
/* Unschedules and deletes the timer: its id stops resolving. Its destructor runs when the
 * last reference goes: on the calling thread before this returns, unless the timer is
 * running (then once its function returns) or another thread holds it. A timer function
 * may kill its own timer. 0; ENOENT; EINVAL when the owner does not resolve or the timer
 * was killed meanwhile. */
VUMO_API int __cdecl vumo_mpq_kill_timer(vumo_timer_t timer);
/* 0 and *active = 1 while the timer is scheduled, else 0 (active may be NULL); ENOENT. */
VUMO_API int __cdecl vumo_mpq_timer_active(vumo_timer_t timer, int *active);
/* 0 and *arg = word index of the timer (arg may be NULL); ENOENT; EINVAL when
 * index >= argc. */
VUMO_API int __cdecl vumo_mpq_timer_arg(vumo_timer_t timer, unsigned index, uintptr_t *arg);
/* 0 and *interval = the timer's interval, -1 for a one-shot timer (may be NULL); ENOENT. */
VUMO_API int __cdecl vumo_mpq_timer_interval(vumo_timer_t timer, int *interval);

/* ---------------------------------------------------------------------------------------
 * Continuations: prepared and resume functions of a callback
 *
 * On a queue thread, work chained from one callback can be prepared and resumed. sp is the
 * address of a local variable of the function that registers: it orders registrations
 * along a chain of continuations. The variadic and va_list forms take at most 64 words
 * (else E2BIG); the _argv forms set no limit.
 *
 * How to use: from a callback that starts chained operations, vumo_task_resume registers
 * what runs once all of them have completed; vumo_task_prepare what runs (and may veto)
 * before each next one.
 * ------------------------------------------------------------------------------------- */

/* status 0: about to run the next chained operation; 1: dropped. Negative: veto. */
typedef int (__cdecl *vumo_task_prepare_f)(int status, uintptr_t argc, uintptr_t argv[]);
/* status 0: every chained operation of the callback succeeded; 1: one failed, was
 * cancelled, or its exec was refused. */
typedef void (__cdecl *vumo_task_resume_f)(int status, uintptr_t argc, uintptr_t argv[]);

/* Registers f to run before the next chained operation of the running callback (or with
 * status 1 at its end). 0; -1 with E2BIG, EPERM (not on a queue thread), ENOMEM. */
VUMO_API int __cdecl vumo_task_prepare(const void *sp, const char *name, vumo_task_prepare_f f,
                                       uintptr_t argc, ...);
VUMO_API int __cdecl vumo_task_prepare_args(const void *sp, const char *name,
                                            vumo_task_prepare_f f, uintptr_t argc,
                                            va_list args);
VUMO_API int __cdecl vumo_task_prepare_argv(const void *sp, const char *name,
                                            vumo_task_prepare_f f, uintptr_t argc,
                                            const uintptr_t *argv);
/* Registers f to run once every chained operation started from the running callback has
 * completed; without such operations it runs at once, before this returns. 0; -1 with
 * E2BIG or EPERM. Running out of memory for the record ends the process. */
VUMO_API int __cdecl vumo_task_resume(const void *sp, const char *name, vumo_task_resume_f f,
                                      uintptr_t argc, ...);
VUMO_API int __cdecl vumo_task_resume_args(const void *sp, const char *name,
                                           vumo_task_resume_f f, uintptr_t argc,
                                           va_list args);
VUMO_API int __cdecl vumo_task_resume_argv(const void *sp, const char *name,
                                           vumo_task_resume_f f, uintptr_t argc,
                                           uintptr_t *argv);

/* ---------------------------------------------------------------------------------------
 * Queue pools
 *
 * A pool is a growable set of queues with one configuration and one name. A call handed to
 * a pool runs on its least-loaded queue; a queue is added, one at a time, only when every
 * queue the pool has is busy, up to the pool's maximum. Queues are named "<pool>.<slot>"
 * and refuse vumo_mpq_destroy. Four default pools exist from the start and are never
 * destroyed: "CPUP" and "GPUP" (one queue per processor), "GENP" (two per processor; it
 * also lends queues through vumo_mpq_alloc) and "LTWP" (up to 32 queues for long blocking
 * work, left out of stall detection, given back after 3 to 6 idle seconds). All start with
 * no queue. A pool's init must not use its own pool. Any thread may call these functions.
 *
 * How to use: vumo_mpqp_queue or vumo_mpqp_call on a default pool: vumo_cpup() for
 * computation, vumo_ltwp() for blocking calls, vumo_genp() for the rest. vumo_mpqp_create
 * only for a pool with a configuration of its own.
 * ------------------------------------------------------------------------------------- */

typedef struct vumo_mpqp *vumo_mpqp_t;

/* A pool of at most max_queues (1..65536) queues, each made with flags (below 0x10000),
 * priority level 0..5 and max_queued (1..1000000), and init, fini and arg as for
 * vumo_mpq_create. idle > 0: a queue that ran nothing for idle consecutive seconds gives
 * the pool's last queue back, then one more each second, and after 2 x idle seconds every
 * queue; idle < 0: never by idleness. The name is cut to 31 characters (NULL: none).
 * Creates no queue. NULL with EINVAL (idle 0 or above 715827882, other arguments out of
 * range) or ENOMEM. */
VUMO_API vumo_mpqp_t __cdecl vumo_mpqp_create(int max_queues, unsigned flags, int priority,
                                              int max_queued, int idle, const char *name,
                                              vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                                              void *arg);
/* Asks every queue of the pool to end (waiting for them when wait is non-zero) and frees
 * the pool; the handle must not be used afterwards. Does nothing for NULL and for the
 * default pools. */
VUMO_API void __cdecl vumo_mpqp_destroy(vumo_mpqp_t pool, int wait);

/* As vumo_mpq_queue and its forms, on the pool's least-loaded queue. The id of the queue
 * that took the call; -1 with EINVAL (NULL pool), E2BIG (argc > 64) or EMSGSIZE
 * (len > 8192), neither of which adds a queue; the error of making the pool's first queue;
 * or the queuing errors of vumo_mpq_queue. */
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                            vumo_ref_t ref, const char *name, vumo_argv_f f,
                                            uintptr_t argc, ...);
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue_args(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                 vumo_ref_t ref, const char *name,
                                                 vumo_argv_f f, uintptr_t argc, va_list args);
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue_argv(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                 vumo_ref_t ref, const char *name,
                                                 vumo_argv_f f, uintptr_t argc,
                                                 const uintptr_t *argv);
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue_data(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                 vumo_ref_t ref, const char *name,
                                                 vumo_argv_f f, size_t len, const void *data);
/* As vumo_mpq_call and its forms, on the pool's least-loaded queue: returns once f has run,
 * with the id of the queue that ran it. Errors as vumo_mpqp_queue, with the call errors of
 * vumo_mpq_call. */
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call(vumo_mpqp_t pool, vumo_ref_t ref, const char *name,
                                           vumo_argv_f f, uintptr_t argc, ...);
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call_args(vumo_mpqp_t pool, vumo_ref_t ref,
                                                const char *name, vumo_argv_f f,
                                                uintptr_t argc, va_list args);
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call_argv(vumo_mpqp_t pool, vumo_ref_t ref,
                                                const char *name, vumo_argv_f f,
                                                uintptr_t argc, uintptr_t *argv);
VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call_data(vumo_mpqp_t pool, vumo_ref_t ref,
                                                const char *name, vumo_argv_f f, size_t len,
                                                void *data);

/* A tail call: f runs once, on the queue of the pool that reaches it last, after every
 * queue of the pool has run every call appended to it before; then, when done_qid names a
 * queue, a second time there, as for vumo_mpq_queue. The pool gets its first queue when it
 * has none. The first queue's append waits for room (or fails) as vumo_mpq_queue does; the
 * others take the call without a room check. 0; -1 with EINVAL (NULL pool), E2BIG (more
 * than 64 words, `...` and va_list forms only), ENOMEM, the error of making the first
 * queue, or the queuing error of the first queue (then f never runs). */
VUMO_API int __cdecl vumo_mpqp_pool_tail_queue(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                               vumo_ref_t ref, const char *name, vumo_argv_f f,
                                               uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpqp_pool_tail_queue_args(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                    vumo_ref_t ref, const char *name,
                                                    vumo_argv_f f, uintptr_t argc,
                                                    va_list args);
VUMO_API int __cdecl vumo_mpqp_pool_tail_queue_argv(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                    vumo_ref_t ref, const char *name,
                                                    vumo_argv_f f, uintptr_t argc,
                                                    const uintptr_t *argv);

/* Asks the pool's last queue to end (it ends asynchronously, after what was queued to it).
 * 0; -1 with EPERM when the pool has fewer than two queues or its last one is lent,
 * EINVAL for NULL. */
VUMO_API int __cdecl vumo_mpqp_shrink(vumo_mpqp_t pool);
/* Asks every queue of the pool to end, lent ones too. Without wait 0; with wait 0 once
 * they have ended, -1 with ESRCH when a queue's thread vanished, or EBUSY when the caller
 * is one of the queues (it ends after the running call; the others were waited for).
 * EINVAL for NULL. */
VUMO_API int __cdecl vumo_mpqp_shrink_all(vumo_mpqp_t pool, int wait);

/* Lends a GENP queue: a queue of its own until the pool is full, then the least shared.
 * Its id; -1 with the error of making a queue when the pool has none and cannot make one. */
VUMO_API vumo_mpq_t __cdecl vumo_mpq_alloc(void);
/* Gives a lent queue back; it stays in the pool. 0; -1 with EINVAL when qid is not a GENP
 * queue, EPERM when it is not lent. */
VUMO_API int __cdecl vumo_mpq_free(vumo_mpq_t qid);

/* The default pools. */
VUMO_API vumo_mpqp_t __cdecl vumo_cpup(void);
VUMO_API vumo_mpqp_t __cdecl vumo_gpup(void);
VUMO_API vumo_mpqp_t __cdecl vumo_genp(void);
VUMO_API vumo_mpqp_t __cdecl vumo_ltwp(void);
/* Asks every queue of the four default pools to end, without waiting (CPUP, GPUP, GENP,
 * LTWP in this order). The main queue's end does the same. */
VUMO_API void __cdecl vumo_shrink_resources(void);

/* ---------------------------------------------------------------------------------------
 * Reference objects
 *
 * A reference object holds one caller pointer (`arg`) with a destructor, a reference count
 * and a read-write lock, and is named by an id: a stale or foreign id is refused, never
 * followed. Calls by id run a function with the object pinned (hold), under its read lock
 * (read) or under its write lock (write). Queued calls bound to an object (the `ref`
 * argument of the queue families) run under its read lock unless it was created with
 * no_call_lock, and get VUMO_INVALID_REFOBJ once it is gone. At most 20480 objects of all
 * kinds exist at once. Any thread may call every function.
 *
 * Misuse ends the process (abort): a read call inside the same thread's write call on the
 * object; a nested read call on an object created without `recursive`; a write call while
 * the thread is inside its own read or write call on the object; a destroy while the thread
 * is inside its own read or write call on it, or from inside a queued call bound to it
 * (unless the object has no_call_lock).
 *
 * How to use: vumo_ref_create makes an object holding your pointer; pass its id as `ref`
 * to the queue families to bind calls to it, use it by id with vumo_ref_read and
 * vumo_ref_write, and end it with vumo_ref_destroy(ref, 1).
 * ------------------------------------------------------------------------------------- */

/* Runs once, on the thread that drops the last reference, with the object's arg. */
typedef void (__cdecl *vumo_ref_dtor_f)(void *arg);
/* The function of a call by id: the object's arg and the caller's words. */
typedef void (__cdecl *vumo_ref_argv_f)(void *arg, uintptr_t argc, uintptr_t *argv);

/* A new object holding arg, with dtor (may be NULL) to run when it is freed. Each flag is
 * tested for non-zero: no_call_lock, bound queued calls take no read lock; recursive, read
 * calls may nest on one thread; destroy_wait, a deleting destroy waits until every other
 * thread's call on the object has returned. The new id; -1 with ENOMEM, or EOVERFLOW when
 * 20480 objects exist. */
VUMO_API vumo_ref_t __cdecl vumo_ref_create(void *arg, vumo_ref_dtor_f dtor, int no_call_lock,
                                            int recursive, int destroy_wait);
/* Marks the object destroyed, waiting for the read and write calls and bound queued calls in
 * progress; later read and write calls fail with EPERM and bound calls get
 * VUMO_INVALID_REFOBJ, hold calls still run. With do_delete the id also stops resolving and
 * the object is freed once the last call using it has returned (on that call's thread).
 * 0; -1 with ENOENT (no object), EPERM (already marked, do_delete 0), EINVAL (another
 * deleting destroy of the same object came first). */
VUMO_API int __cdecl vumo_ref_destroy(vumo_ref_t ref, int do_delete);

/* Calls by id: f(arg, argc, words) with the object pinned and no lock (hold; also on a
 * marked object), under its read lock (read) or its write lock (write). Inside a queued call
 * bound to the object (without no_call_lock) read takes no lock and write upgrades the
 * call's read lock, which the call holds again afterwards. Forms: `...` words (VUMO_W),
 * `_args` a va_list of words (both copied first), `_argv` an array of argc words. 0 once f has
 * returned; -1 with EINVAL (NULL f, or ref invalid or naming no object), EPERM (read and
 * write only: the object is marked destroyed; f is not called). */
VUMO_API int __cdecl vumo_ref_hold(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_ref_hold_args(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        va_list args);
VUMO_API int __cdecl vumo_ref_hold_argv(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        uintptr_t *argv);
VUMO_API int __cdecl vumo_ref_read(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_ref_read_args(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        va_list args);
VUMO_API int __cdecl vumo_ref_read_argv(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        uintptr_t *argv);
VUMO_API int __cdecl vumo_ref_write(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_ref_write_args(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                         va_list args);
VUMO_API int __cdecl vumo_ref_write_argv(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                         uintptr_t *argv);

/* 1 when the calling thread holds the object's read lock: inside a queued call bound to it
 * (without no_call_lock) or inside a read call on it; else 0 (also for an id that names no
 * object). A write call does not count. errno is left untouched. */
VUMO_API int __cdecl vumo_ref_locked(vumo_ref_t ref);

/* For the object handed to a bound queued function: its arg and its id; no lookup. NULL or
 * -1 with EINVAL for NULL or VUMO_INVALID_REFOBJ. */
VUMO_API void *__cdecl vumo_refobj_arg(vumo_refobj_t robj);
VUMO_API vumo_ref_t __cdecl vumo_refobj_id(vumo_refobj_t robj);
/* A read call on the object handed to a bound queued function, as vumo_ref_read (inside its
 * own bound call it takes no lock). 0; -1 with EINVAL (NULL f, NULL or
 * VUMO_INVALID_REFOBJ), EPERM (marked destroyed). */
VUMO_API int __cdecl vumo_refobj_read(vumo_refobj_t robj, vumo_ref_argv_f f, uintptr_t argc,
                                      ...);
VUMO_API int __cdecl vumo_refobj_read_args(vumo_refobj_t robj, vumo_ref_argv_f f,
                                           uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_refobj_read_argv(vumo_refobj_t robj, vumo_ref_argv_f f,
                                           uintptr_t argc, uintptr_t *argv);

/* ---------------------------------------------------------------------------------------
 * Files
 *
 * Synchronous operations on Windows file handles, any thread. Failures carry the Windows
 * system error code (GetLastError) where the system refused; a negative handle other than
 * one the library returned is refused as ERROR_INVALID_HANDLE (6).
 *
 * How to use: vumo_file_open and vumo_file_close; vumo_file_aread and vumo_file_awrite read
 * and write without blocking the caller, completing on a GENP queue. See
 * examples/filecopy.c.
 * ------------------------------------------------------------------------------------- */

/* A socket or file handle as a 32-bit value; -1 is no handle. 32 bits on x64 as well: every
 * Windows handle and socket fits in them (a handle widens back sign-extended). */
typedef int32_t vumo_fd_t;

/* Opens path shared for reading, writing and deletion. flags & 3 is the access mode: 0 read,
 * 1 write, 2 both. The bits 0x100 (_O_CREAT), 0x200 (_O_TRUNC) and 0x400 (_O_EXCL) choose:
 * none or 0x400 open an existing file; 0x100 open or create; 0x200 or 0x600 truncate an
 * existing file (needs write access); 0x300 create or truncate; 0x500 or 0x700 create a
 * new file only. Other bits are ignored. Returns the handle, or the negated system error
 * code (-2 for a missing file), or -22 for access mode 3 or a NULL path; errno untouched. */
VUMO_API vumo_fd_t __cdecl vumo_file_open(const char *path, int flags);
/* Closes the handle, first ending its asynchronous operations: those not yet completed
 * complete with cancelled = 1 (see below). 0, or -1 with errno the system error code. */
VUMO_API int __cdecl vumo_file_close(vumo_fd_t file);
/* Read and write at the handle's position, at most 0x7FFFFFFF bytes per call. The byte
 * count (0 at the end of a file), or -1 with errno the system error code, or EINVAL for a
 * NULL buffer with len > 0. */
VUMO_API int __cdecl vumo_file_read(vumo_fd_t file, void *buf, size_t len);
VUMO_API int __cdecl vumo_file_write(vumo_fd_t file, const void *buf, size_t len);
/* Moves the position by offset from the start (whence 0), the position (1) or the end (2).
 * The new position, or -1 with errno EINVAL for another whence, the system error code, or
 * EOVERFLOW when the new position does not fit a long (the position has moved). */
VUMO_API long __cdecl vumo_file_lseek(vumo_fd_t file, long offset, int whence);
/* The file's size; -1 with errno untouched when the system cannot tell it, -1 with errno
 * EOVERFLOW when it does not fit a long. */
VUMO_API long __cdecl vumo_file_size(vumo_fd_t file);

/* Asynchronous operations. Each is run on a queue of the LTWP pool as the blocking system
 * call, then reported to f on a GENP queue. The operations of one handle run one at a time,
 * in the order they were asked for (a read starts where the previous operation left the
 * position), and their completions come in that order, never on the caller's queue. The
 * handle gets a task on its first operation, kept until vumo_file_close; closing cancels what
 * has not completed, also from inside a completion, and the cancelled completions keep their
 * turn (they may come after vumo_file_close has returned). Any thread.
 *
 * Completions: cancelled is 0 when the operation ran and 1 when the close came first (then
 * result is 0, data NULL, and the system call may or may not have run). result is the byte
 * count or the new position, or a negated error: a Windows system error code, -12 (ENOMEM)
 * for a read buffer that could not be had, -22 (EINVAL) for an unknown whence, -132
 * (EOVERFLOW) for a position past what a long holds. A read's data holds result bytes when result > 0,
 * NULL for an empty read; it is the library's and valid until f returns. argc and argv are
 * the caller's words. */
typedef void (__cdecl *vumo_file_aread_f)(int cancelled, vumo_fd_t file, ssize_t result,
                                          void *data, uintptr_t argc, uintptr_t argv[]);
typedef void (__cdecl *vumo_file_aop_f)(int cancelled, vumo_fd_t file, ssize_t result,
                                        uintptr_t argc, uintptr_t argv[]);

/* Each operation takes argc caller words: `...` words (VUMO_W), `_args` a va_list of words
 * (both copied first), `_argv` an array; at most 55. 0 once the operation is queued; -1 with EINVAL
 * (aread: f NULL; awrite: data NULL with len > 0; the handle is a descriptor on a queue),
 * E2BIG (more than 55 words), EBADF (a negative handle), ENOMEM, or the error of making the
 * handle's task or of queuing the operation. A refused operation calls nothing. */
/* Reads at most len bytes (at most 0x7FFFFFFF) at the handle's position; f must be set. */
VUMO_API int __cdecl vumo_file_aread(vumo_fd_t file, size_t len, vumo_file_aread_f f,
                                     uintptr_t argc, ...);
VUMO_API int __cdecl vumo_file_aread_args(vumo_fd_t file, size_t len, vumo_file_aread_f f,
                                          uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_file_aread_argv(vumo_fd_t file, size_t len, vumo_file_aread_f f,
                                          uintptr_t argc, const uintptr_t *argv);
/* Writes len bytes of data, copied before the call returns (data may be NULL for len 0); f
 * may be NULL. */
VUMO_API int __cdecl vumo_file_awrite(vumo_fd_t file, const void *data, size_t len,
                                      vumo_file_aop_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_file_awrite_args(vumo_fd_t file, const void *data, size_t len,
                                           vumo_file_aop_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_file_awrite_argv(vumo_fd_t file, const void *data, size_t len,
                                           vumo_file_aop_f f, uintptr_t argc,
                                           const uintptr_t *argv);
/* Moves the position as vumo_file_lseek does; f (may be NULL) gets the new position. */
VUMO_API int __cdecl vumo_file_alseek(vumo_fd_t file, long offset, int whence,
                                      vumo_file_aop_f f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_file_alseek_args(vumo_fd_t file, long offset, int whence,
                                           vumo_file_aop_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_file_alseek_argv(vumo_fd_t file, long offset, int whence,
                                           vumo_file_aop_f f, uintptr_t argc,
                                           const uintptr_t *argv);

/* ---------------------------------------------------------------------------------------
 * Registered shared objects
 *
 * The code ranges that count as the library's own family: vumo.dll's own ".text" section,
 * and the ".text" section of each module registered here. Crash dumps and the profiler
 * treat code in these ranges as the library's. Ranges are never removed.
 *
 * How to use: once at start-up, vumo_so_register("name", (const void *)some_function_of_yours)
 * so that faults and profiler samples in your module count as the library's family.
 * ------------------------------------------------------------------------------------- */

/* Registers the module whose ".text" section holds addr (any address inside its code)
 * under name, which is not copied and must stay valid for good. 0; -1 with errno EEXIST
 * when that section is already registered (vumo.dll's own always is), ENOENT when addr is
 * in no loaded module's ".text" section, EINVAL for a NULL name, ENOMEM. Any thread. */
VUMO_API int __cdecl vumo_so_register(const char *name, const void *addr);

/* ---------------------------------------------------------------------------------------
 * Socket addresses and IPv6 helpers
 *
 * Families are the Windows values. Text forms, parsed strictly (the whole text, nothing
 * else, no spaces):
 *  - IPv4: a dotted quad, four decimal numbers 0..255 without leading zeros ("0" is one).
 *  - IPv6: groups of one to four hexadecimal digits separated by ':', at most one "::" for
 *    one or more zero groups, the last 32 bits optionally a dotted quad, 16 bytes exactly.
 *    Printed in lowercase without leading zeros, the first longest run of two or more zero
 *    groups as "::", and ::a.b.c.d / ::ffff:a.b.c.d for the IPv4-compatible and -mapped
 *    forms.
 *  - A socket address's IPv6 text may end in "%" and a decimal scope id (1..4294967295,
 *    no leading zeros); it is printed so when the scope id is not 0. Bare addresses have none.
 * Printers write the whole text with its NUL or nothing: when it does not fit in size bytes
 * the buffer is left as it was and errno is ENOSPC; they return buf either way.
 * The address functions are pure and safe on any thread; the NAT64 functions use the prefix
 * of the calling thread's queue, or 64:ff9b::/96 when it has none.
 *
 * How to use: vumo_ip_sk_addr_from_string makes an address from text and a port,
 * vumo_sk_addr_len gives the length a socket call wants, vumo_ip_sk_addr_str prints one.
 * ------------------------------------------------------------------------------------- */

#define VUMO_AF_INET 2
#define VUMO_AF_INET6 23

/* The layouts of the system's sockaddr_in and sockaddr_in6. Ports and IPv4 addresses are in
 * network byte order. */
typedef struct vumo_sk_addr_in {
  uint16_t family;   /* VUMO_AF_INET */
  uint16_t port;
  uint8_t addr[4];
  uint8_t zero[8];
} vumo_sk_addr_in_t;

typedef struct vumo_sk_addr_in6 {
  uint16_t family;   /* VUMO_AF_INET6 */
  uint16_t port;
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
} vumo_sk_addr_in6_t;

/* A 28-byte socket address: a family first, then the IPv4 or IPv6 form. */
typedef union vumo_sk_addr {
  uint16_t family;
  vumo_sk_addr_in_t in4;
  vumo_sk_addr_in6_t in6;
} vumo_sk_addr_t;

/* Room for any socket address (the system's SOCKADDR_STORAGE): 128 bytes, 8-byte aligned. */
typedef union vumo_sk_storage {
  uint16_t family;
  vumo_sk_addr_t sk;
  uint8_t bytes[128];
  int64_t align;
} vumo_sk_storage_t;

/* One address per family; a family of 0 marks an empty member. */
typedef struct vumo_ip_addr {
  vumo_sk_addr_in_t in4;
  vumo_sk_addr_in6_t in6;
} vumo_ip_addr_t;

/* 16 for VUMO_AF_INET, 28 for VUMO_AF_INET6, 0 for another family or NULL. */
VUMO_API int __cdecl vumo_sk_addr_len(const vumo_sk_addr_t *addr);
/* 1 when a and b have the same family and either both families are 0 or the addresses
 * (4 or 16 bytes) are equal; ports, flow information and scope ids are not compared. 0
 * otherwise, and for NULL. */
VUMO_API int __cdecl vumo_sk_addr_ip_equal(const vumo_sk_addr_t *a, const vumo_sk_addr_t *b);
/* Zeroes addr (16 bytes for VUMO_AF_INET, 28 for VUMO_AF_INET6), then sets the family and
 * the port (given in host order). 0; -1 with EINVAL for another family or NULL addr, nothing
 * written. */
VUMO_API int __cdecl vumo_ip_sk_addr_init_with_port(vumo_sk_addr_t *addr, int af,
                                                    unsigned short port);
/* Parses text into addr with port (host order): a text containing ':' as IPv6 (with an
 * optional "%scope"; result 28), any other as IPv4 (result 16). Zeroes the first 16 bytes
 * (all 28 for IPv6) first; 0 when the text does not parse, the family then left 0. 0 for a
 * NULL addr (nothing written) or NULL text. */
VUMO_API int __cdecl vumo_ip_sk_addr_from_string(vumo_sk_addr_t *addr, const char *text,
                                                 unsigned short port);
/* The port in host order for VUMO_AF_INET and VUMO_AF_INET6, else 0. */
VUMO_API int __cdecl vumo_ip_sk_addr_port(const vumo_sk_addr_t *addr);
/* The address without port or brackets as text (IPv6 with "%scope" when the scope id is not
 * 0); "<Unknown af N>" for another family. Returns buf (see the printers' rule above; a NULL
 * addr writes nothing and sets EINVAL). */
VUMO_API char *__cdecl vumo_ip_sk_addr_str(const vumo_sk_addr_t *addr, char *buf, size_t size);
/* Parses a bare address: a text containing ':' as IPv6 into 16 bytes (result 16), any other
 * as IPv4 into 4 bytes (result 4). 0 when it does not parse (or for NULL), nothing written. */
VUMO_API int __cdecl vumo_inet_addr_from_string(void *addr, const char *text);
/* A bare 4-byte (VUMO_AF_INET) or 16-byte (VUMO_AF_INET6) address as text; "<Unknown af N>"
 * for another family. Returns buf (printers' rule; a NULL addr writes nothing, EINVAL). */
VUMO_API char *__cdecl vumo_inet_addr_str(int af, const void *addr, char *buf, size_t size);
/* Empties both members (families 0). NULL is ignored. */
VUMO_API void __cdecl vumo_ip_addr_init(vumo_ip_addr_t *pair);

/* NAT64 synthesis: dst becomes the IPv6 address made of the calling thread's queue prefix
 * (or 64:ff9b::/96) and src's IPv4 address, with src's port; flow information and scope id
 * 0. src's family is not examined. dst may be src. 0; -1 with EINVAL for NULL. */
VUMO_API int __cdecl vumo_ipv6_sk_addr_from_ipv4(vumo_sk_addr_t *dst,
                                                 const vumo_sk_addr_t *src);
/* IPv4 extraction: an IPv4 src is copied (family, port, address); an IPv6 src whose first 12
 * address bytes are the calling thread's queue prefix, ::ffff:0:0/96 or 64:ff9b::/96 gives
 * the IPv4 address of its last 4 bytes with its port. dst may be src. 0; -1 with EINVAL for
 * any other src (dst untouched) or NULL. */
VUMO_API int __cdecl vumo_ipv6_sk_addr_to_ipv4(vumo_sk_addr_t *dst, const vumo_sk_addr_t *src);
/* Tests of a 16-byte IPv6 address: its first 12 bytes are 64:ff9b::/96 (nat64),
 * ::ffff:0:0/96 (v4_mapped), or any of those two or the calling thread's queue prefix
 * (v4_compatible). 1 or 0; 0 for NULL. */
VUMO_API int __cdecl vumo_ipv6_addr_nat64(const void *in6);
VUMO_API int __cdecl vumo_ipv6_addr_v4_mapped(const void *in6);
VUMO_API int __cdecl vumo_ipv6_addr_v4_compatible(const void *in6);

/* The calling thread's queue NAT64 prefix (its 12 bytes, valid until the queue changes it),
 * or NULL when the thread runs no queue or its queue has none. */
VUMO_API const void *__cdecl vumo_mpq_get_ipv6_prefix(void);
/* Sets the NAT64 prefix of queue qid (VUMO_MPQ_THIS: the caller's own) to the first 12 bytes
 * of prefix; NULL removes it; ::ffff:0:0/96 and 64:ff9b::/96 are ignored (a prefix stored
 * before stays). Runs on that queue's thread: from another thread the caller waits for it.
 * 0; -1 with EINVAL (no queue has this id), ENOMEM (the copy could not be made: the queue has
 * no prefix), or the errors of vumo_mpq_call. The prefix goes with the queue. */
VUMO_API int __cdecl vumo_mpq_set_ipv6_prefix_on_q(vumo_mpq_t qid, const void *prefix);

/* ---------------------------------------------------------------------------------------
 * Routes and network events
 *
 * The library watches the system's default routes, one per family, for one subscriber
 * queue, and calls its callback on that queue when they appear, disappear or change. The
 * route state is known only while a subscription exists: before the first and after its
 * end no default route is known. A subscription ends when its queue unsubscribes or ends.
 *
 * How to use: vumo_subscribe_net_events on the queue that should hear of changes (its
 * callback runs at once when a default route exists), then vumo_get_default_rt for the
 * routes of both families.
 * ------------------------------------------------------------------------------------- */

/* A route: valid when if_index >= 0 and the gateway family is VUMO_AF_INET or
 * VUMO_AF_INET6. if_type and if_name come from the system's adapter list (-1 and the index
 * in decimal for an interface not in it); cellnet is always 0 on this platform. */
typedef struct vumo_rt {
  int32_t if_index;
  int32_t if_type;
  char if_name[64];
  int32_t cellnet;
  vumo_sk_storage_t gateway;  /* the next hop */
} vumo_rt_t;

/* The IPv4 and the IPv6 default route; valid when either is. */
typedef struct vumo_def_rt {
  vumo_rt_t rt4;
  vumo_rt_t rt6;
} vumo_def_rt_t;

/* Events: a and b point to copies that live for the call. */
#define VUMO_NET_EV_DOWN 1        /* the routes went away; a and b empty */
#define VUMO_NET_EV_UP 2          /* routes appeared, as last known or first; a new, b empty */
#define VUMO_NET_EV_UP_CHANGED 3  /* routes appeared, unlike the last known; a last, b new */
#define VUMO_NET_EV_CHANGED 4     /* the routes changed; a old, b new */
typedef void (__cdecl *vumo_net_events_f)(int event, void *arg, const vumo_def_rt_t *a,
                                          const vumo_def_rt_t *b);

/* Reads the system's default routes into def_rt (both invalidated first; per family the
 * lowest metric, the first row of equal ones): the number of families found, 0..2. -1 with
 * EINVAL for NULL. Any thread. */
VUMO_API int __cdecl vumo_get_default_rt(vumo_def_rt_t *def_rt);
/* Clears both routes completely (index and type -1, empty name, cellnet 0, gateway zero).
 * 0; -1 with EINVAL for NULL. */
VUMO_API int __cdecl vumo_init_def_rt(vumo_def_rt_t *def_rt);
/* Make the routes invalid (index -1, gateway family 0). NULL is ignored. */
VUMO_API void __cdecl vumo_invalidate_def_rt(vumo_def_rt_t *def_rt);
VUMO_API void __cdecl vumo_invalidate_rt(vumo_rt_t *rt);
/* 1 when valid, else 0 (also for NULL). */
VUMO_API int __cdecl vumo_rt_valid(const vumo_rt_t *rt);
VUMO_API int __cdecl vumo_def_rt_valid(const vumo_def_rt_t *def_rt);
/* 1 when equal: both indexes negative, or the same index and type and gateway address
 * (ports and names are not compared); pairs when both members are. 0 otherwise or for NULL. */
VUMO_API int __cdecl vumo_same_rt(const vumo_rt_t *a, const vumo_rt_t *b);
VUMO_API int __cdecl vumo_same_def_rt(const vumo_def_rt_t *a, const vumo_def_rt_t *b);
/* "IPv4: [(index,name,type,cellnet:0)->gateway]" (or IPv6) into buf, returning buf; the
 * constant "<EMPTY RT>" for an invalid route. Both texts are cut to size - 1 characters and
 * a NUL (errno is then ENOSPC). */
VUMO_API const char *__cdecl vumo_rt_str(const vumo_rt_t *rt, char *buf, size_t size);
/* The valid members' texts joined by "; " into buf, returning buf; the constant
 * "<EMPTY DEF_RT>" when neither is valid, buf then left empty. */
VUMO_API const char *__cdecl vumo_def_rt_str(const vumo_def_rt_t *def_rt, char *buf,
                                             size_t size);

/* f not NULL: subscribes the calling thread's queue; f then runs on it with event 2 before
 * this returns when a default route exists, and later for every change. -1 with EINVAL (no
 * queue, or the system refused the notification), EEXIST (a subscription exists), ENOSYS
 * (the system has no route-change notification).
 * f NULL: ends the calling queue's subscription and forgets the routes. -1 with EINVAL (no
 * queue), EPERM (another queue's subscription, or none). 0 on success. */
VUMO_API int __cdecl vumo_subscribe_net_events(vumo_net_events_f f, void *arg);
/* Asks for a fresh look at the routes: queues it on the subscriber's queue (a and b are not
 * used). 0; -1 with EINVAL when nobody is subscribed, or the errors of vumo_mpq_queue. Any
 * thread. */
VUMO_API int __cdecl vumo_net_route_changed(uintptr_t a, uintptr_t b);
/* 1 when no default route is known (also without a subscription), else 0. Any thread. */
VUMO_API int __cdecl vumo_network_is_down(void);
/* The cellnet flag of the known default route of family af; -1 with EINVAL for another
 * family or when no route of that family is known. Any thread. */
VUMO_API int __cdecl vumo_is_mobile_net(int af);

/* ---------------------------------------------------------------------------------------
 * Asynchronous name resolution
 *
 * A host is resolved on a queue of the LTWP pool, where the system's blocking resolver may
 * take its time; the results go into the caller's array, then f is queued onto queue qid
 * (VUMO_MPQ_THIS: the caller's own) with argc + 3 words: the host pointer, the number of
 * entries written, the array pointer, then the caller's words. When that queue no longer
 * exists f runs at once on the pool queue with robj VUMO_INVALID_REFOBJ, to release what its
 * words own. host and the array are not copied: they must stay valid until f has run.
 * The host goes to the system resolver as given, names and address literals alike, with
 * AI_ADDRCONFIG and no family preference; the entries follow the system's order. An empty
 * host, or one longer than 253 bytes, is not a name and is not looked up. A host that is not
 * looked up or does not resolve gives a count of 0; results beyond max_addrs are dropped. Any
 * thread may ask.
 *
 * How to use: vumo_tcp_resolve_host_async (or vumo_udp_resolve_host_async) with an array
 * for the results and the function to queue back when they are in.
 * ------------------------------------------------------------------------------------- */

/* One result: 152 bytes. */
typedef struct vumo_host_addr {
  uint16_t family;          /* VUMO_AF_INET or VUMO_AF_INET6 */
  int32_t socktype;         /* 1 stream, 2 datagram */
  int32_t protocol;         /* 6 TCP, 17 UDP */
  vumo_sk_storage_t addr;   /* with the requested port */
  int32_t addrlen;          /* 16 or 28 */
} vumo_host_addr_t;

/* 0 once the request is queued; -1 with EPERM (argc > 64), E2BIG (argc > 55: the request
 * adds 9 words to the caller's), EINVAL (NULL host or f, NULL addrs with max_addrs > 0), or
 * the error of queuing onto the pool. The TCP forms ask for stream addresses, the UDP forms
 * for datagram ones; the asyncv forms take the words in a va_list. */
VUMO_API int __cdecl vumo_tcp_resolve_host_async(const char *host, unsigned short port,
                                                 vumo_host_addr_t *addrs, size_t max_addrs,
                                                 vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc,
                                                 ...);
VUMO_API int __cdecl vumo_tcp_resolve_host_asyncv(const char *host, unsigned short port,
                                                  vumo_host_addr_t *addrs, size_t max_addrs,
                                                  vumo_mpq_t qid, vumo_argv_f f,
                                                  uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_udp_resolve_host_async(const char *host, unsigned short port,
                                                 vumo_host_addr_t *addrs, size_t max_addrs,
                                                 vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc,
                                                 ...);
VUMO_API int __cdecl vumo_udp_resolve_host_asyncv(const char *host, unsigned short port,
                                                  vumo_host_addr_t *addrs, size_t max_addrs,
                                                  vumo_mpq_t qid, vumo_argv_f f,
                                                  uintptr_t argc, va_list args);

/* ---------------------------------------------------------------------------------------
 * Descriptors on queues
 *
 * A socket or file handle opened for overlapped I/O can be put on an I/O queue (one created
 * with VUMO_MPQ_F_IO; a thread adopted as a queue is one), its owning queue. The library
 * keeps one read outstanding into a receive buffer of the descriptor's own, cuts the input
 * into messages with the caller's framing callback, copies every write and hands one at a
 * time to the system, and calls the data and event callbacks on the owning queue's thread.
 * A failure reaches the event callback once; the descriptor then leaves its queue but stays
 * open until its owner closes it with vumo_close. Any thread may write, delete or close:
 * the request runs on the owning queue while the caller waits (at once when the caller is
 * that queue, so callbacks may use them on their own descriptor). Errors are C error
 * numbers or Windows system error codes, whichever the failing step produced.
 *
 * How to use: vumo_mpq_add_fd with VUMO_FD_BUILTIN_READ and VUMO_FD_BUILTIN_WRITE for a
 * handle opened for overlapped I/O, vumo_write to send, vumo_close to end it. Sockets have
 * forms of their own in the next section.
 * ------------------------------------------------------------------------------------- */

struct _OVERLAPPED;

/* Starts an overlapped read of at most len bytes into buf with ov (the read extra area of
 * extra_size bytes is at the next multiple of four behind buf + len). Returns the byte
 * count when the system finished at once, -997 (the negated ERROR_IO_PENDING) while it
 * runs, or a negated system error code. The completion always comes through the queue's
 * completion port, also when the start finished at once. argv are the descriptor's words. */
typedef int (__cdecl *vumo_fd_read_f)(vumo_fd_t fd, void *buf, size_t len, size_t extra_size,
                                      struct _OVERLAPPED *ov, uintptr_t argc,
                                      uintptr_t argv[]);
/* The same for a write of len bytes from buf. */
typedef int (__cdecl *vumo_fd_write_f)(vumo_fd_t fd, const void *buf, size_t len,
                                       size_t extra_size, struct _OVERLAPPED *ov,
                                       uintptr_t argc, uintptr_t argv[]);
/* Framing: the length of the first whole message at data (1 to len), 0 while the bytes do
 * not yet hold one, or a negative error to fail the descriptor. */
typedef int (__cdecl *vumo_fd_chk_msg_f)(const void *data, size_t len, uintptr_t argc,
                                         uintptr_t argv[]);
/* One delivery of len bytes (one message with framing, else what arrived); len 0 means the
 * end of input. extra points at the read extra area, NULL when there is none. The data is
 * the library's: valid during the call only. */
typedef void (__cdecl *vumo_fd_data_f)(void *data, size_t len, uintptr_t argc,
                                       uintptr_t argv[], void *extra);
/* event VUMO_FD_DRAINED: the write queue became empty after a write or a connect
 * completed. VUMO_FD_OUTPUT_LOW, only for a descriptor that set flow marks: its output fell
 * to the low mark after it had passed the high one, and reading resumes. Negative: the
 * descriptor failed with that error (a negated Windows error code, -138 for a connect
 * timeout or a write stall, -22 when the framing callback claimed more bytes than were
 * buffered, -115 when a message outgrew the buffer, -20000 for a completion status that
 * could not be translated, or the framing callback's own value). */
typedef void (__cdecl *vumo_fd_event_f)(vumo_fd_t fd, int event, uintptr_t argc,
                                        uintptr_t argv[]);

/* As read_f or write_f: the built-in reader (ReadFile) or writer (WriteFile). */
#define VUMO_FD_BUILTIN_READ ((vumo_fd_read_f)1)
#define VUMO_FD_BUILTIN_WRITE ((vumo_fd_write_f)1)
#define VUMO_FD_DRAINED 1
#define VUMO_FD_OUTPUT_LOW 2
#define VUMO_FD_MAX_MSG_SIZE 0x400000     /* the largest receive buffer */
#define VUMO_FD_MIN_FRAMED_MSG_SIZE 1024  /* the smallest one with a framing callback */
#define VUMO_FD_MAX_WRITE 0x8000000       /* one write, and the default output budget */

/* Puts fd on the calling thread's queue (adopting the thread when it runs none) with a
 * receive buffer for messages of up to max_msg_size bytes (1 to VUMO_FD_MAX_MSG_SIZE; with
 * chk_msg at least VUMO_FD_MIN_FRAMED_MSG_SIZE) and argc words (at most 64) handed to every
 * callback. read_f and data_f are required; chk_msg and event_f may be NULL, and so may
 * write_f (queued writes then fail with ERROR_INVALID_FUNCTION). The first read is posted
 * before it returns. 0; -1 with E2BIG (argc, checked first), EPERM (no queue could be
 * adopted), EINVAL (not an I/O queue, sizes, no read_f or data_f), EBADF (fd -1), EEXIST
 * (fd is already on a queue; the call pauses 1 s first), EBUSY (added meanwhile, after
 * 1 s), ENOMEM, or the system's error for associating fd with the queue's port. */
VUMO_API int __cdecl vumo_mpq_add_fd(vumo_fd_t fd, size_t max_msg_size, vumo_fd_read_f read_f,
                                     vumo_fd_write_f write_f, vumo_fd_chk_msg_f chk_msg,
                                     vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                     uintptr_t argc, ...);
/* The same on queue qid (or VUMO_MPQ_THIS), waiting until that queue has added it. E2BIG
 * for argc > 64, EINVAL when qid does not resolve, E2BIG for argc > 56, then as above. */
VUMO_API int __cdecl vumo_mpq_add_fd_on_q(vumo_mpq_t qid, vumo_fd_t fd, size_t max_msg_size,
                                          vumo_fd_read_f read_f, vumo_fd_write_f write_f,
                                          vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                          vumo_fd_event_f event_f, uintptr_t argc, ...);
/* Takes fd off its queue without closing it and without callbacks; completions of
 * operations still running call no callback either. The system keeps the descriptor bound
 * to that queue's port: adding it again fails (with the system's ERROR_INVALID_PARAMETER).
 * 0; -1 with EBADF (fd is on no queue), EINVAL (its queue has ended) or ENOENT (its entry
 * changed meanwhile). */
VUMO_API int __cdecl vumo_mpq_del_fd(vumo_fd_t fd);
/* 0 and *arg = word index of fd (nothing stored for a NULL arg); -1 with EBADF (fd is on no
 * queue) or ENOENT (index >= argc). Any thread: the words never change. */
VUMO_API int __cdecl vumo_mpq_fd_arg(vumo_fd_t fd, uintptr_t index, uintptr_t *arg);
/* Closes any socket or handle. One on a queue is deleted and closed by its queue, and no
 * callback runs for it afterwards; one on no queue is closed at once. 0; -1 with EINVAL
 * (its queue has ended), EBADF (fd is an asynchronous file's: close it as such), or the
 * system's error for the close. */
VUMO_API int __cdecl vumo_close(vumo_fd_t fd);
/* Copies len bytes (at most the descriptor's output budget, VUMO_FD_MAX_WRITE unless
 * vumo_fd_set_flow set another) for writing to fd, after the writes queued before; an idle
 * descriptor starts writing them at once (with WriteFile, or WSASend for a socket, whatever
 * its write function). At most one write is in progress with the system at a time. The write
 * is accepted whole or not at all: len; -1 with EINVAL (NULL data with a non-zero len), EBADF
 * (fd is on no queue, or its queue has ended), EMSGSIZE (len above the budget), EAGAIN (the
 * output bytes, queued and in flight until their writes complete, would exceed the budget),
 * ENOMEM, or the system's error when it refused the write at once (the descriptor stays on
 * its queue and event_f is not called). */
VUMO_API int __cdecl vumo_write(vumo_fd_t fd, const void *data, size_t len);

/* Flow control of a descriptor on a queue. Output bytes are those accepted by vumo_write or
 * the send functions and not yet written: queued, or handed to the system and not yet
 * completed. Every setting starts as below and holds until changed or the descriptor leaves
 * its queue. */
typedef struct vumo_fd_flow {
  /* The output bytes a write may bring the descriptor to: 1 to VUMO_FD_MAX_WRITE (the
   * default). A smaller budget than the bytes already there refuses writes until they
   * drain. */
  uint32_t out_budget;
  /* Back-pressure to reading, off while high_mark is 0 (the default): once the output bytes
   * exceed high_mark (below out_budget) the descriptor stops reading: no data_f call, no
   * read posted, so a stream peer's sends fill its own window. Once they fall to low_mark
   * (at most high_mark) it reads again, after event_f received VUMO_FD_OUTPUT_LOW. */
  uint32_t high_mark;
  uint32_t low_mark;
  /* Milliseconds output may go without a completed write (0, the default: for ever; at most
   * INT32_MAX). Beyond them the descriptor fails once, as a connect timeout does: event_f
   * receives -138 and the descriptor leaves its queue, open. */
  uint32_t write_stall_ms;
} vumo_fd_flow_t;

/* What vumo_fd_get_flow_state reports. read_paused is 0 while reading runs, else why it is
 * paused: VUMO_FD_PAUSED_BY_CALLER, VUMO_FD_PAUSED_BY_MARK, or both. */
typedef struct vumo_fd_flow_state {
  uint32_t queued_bytes;    /* accepted, not yet handed to the system */
  uint32_t inflight_bytes;  /* handed to the system, their writes not yet completed */
  uint32_t read_paused;
} vumo_fd_flow_state_t;
#define VUMO_FD_PAUSED_BY_CALLER 1
#define VUMO_FD_PAUSED_BY_MARK 2

/* Sets every flow setting of fd from *flow, on fd's queue (any thread; the caller waits, and
 * a call from that queue runs in place). The marks and the budget apply at once: output
 * already above the high mark pauses reading. 0; -1 with EINVAL (NULL flow, an out_budget of
 * 0 or above VUMO_FD_MAX_WRITE, low_mark above high_mark, high_mark not below out_budget, or
 * write_stall_ms above INT32_MAX) or EBADF (fd is on no queue, or its queue has ended). */
VUMO_API int __cdecl vumo_fd_set_flow(vumo_fd_t fd, const vumo_fd_flow_t *flow);
/* Pause and resume fd's reading for the caller's own reasons, on fd's queue (any thread, as
 * vumo_fd_set_flow). While paused, data_f is not called, also from within a data_f call that
 * paused (the rest of what was read stays buffered), and no read is posted; the read already
 * posted may complete into the buffer. Resuming delivers what is buffered, then reads on;
 * reading stays paused while the high mark holds it. Pausing twice is pausing once. 0; -1
 * with EBADF as vumo_fd_set_flow. */
VUMO_API int __cdecl vumo_fd_pause_read(vumo_fd_t fd);
VUMO_API int __cdecl vumo_fd_resume_read(vumo_fd_t fd);
/* Fills *state for fd, on fd's queue (any thread, as vumo_fd_set_flow). 0; -1 with EINVAL
 * (NULL state) or EBADF as vumo_fd_set_flow. */
VUMO_API int __cdecl vumo_fd_get_flow_state(vumo_fd_t fd, vumo_fd_flow_state_t *state);

/* ---------------------------------------------------------------------------------------
 * Sockets on queues
 *
 * Sockets on I/O queues, built on the descriptors above: datagram and stream sockets,
 * connects with a timeout, listeners that accept, and sends with flags and destination
 * addresses. Every socket made here is overlapped. The forms without _on_q put the socket
 * on the calling thread's queue (adopting the thread when it runs none; EPERM when that
 * fails); the _on_q forms run on queue qid (or VUMO_MPQ_THIS) while the caller waits, and
 * EINVAL means qid does not resolve. argc words (at most 64, E2BIG, checked first) reach
 * every callback; an _on_q form passes at most 59 (datagram, listen), 58 (stream) or 55
 * (connect) and gives E2BIG beyond. Errors are C error numbers or Windows system error
 * codes, whichever the failing step produced; the errors of vumo_mpq_add_fd apply to every
 * addition.
 *
 * How to use: a server makes a socket with vumo_socket, binds it with vumo_bind and hands
 * it to vumo_mpq_listen, then puts each accepted socket on a queue with
 * vumo_mpq_add_stream_socket; a client calls vumo_mpq_connect; both send with vumo_write.
 * See examples/echo.c.
 * ------------------------------------------------------------------------------------- */

struct sockaddr;

/* One IPv4 and one IPv6 socket; -1 marks an absent one. */
typedef struct vumo_ip_sk {
  vumo_fd_t in4;
  vumo_fd_t in6;
} vumo_ip_sk_t;

/* Bytes of the accept record a listener delivers for each connection: the accepted socket
 * (a vumo_fd_t) at offset 0, the remote address at 8 (up to 128 bytes; a vumo_sk_addr_t for
 * IP), its length (an int) at 136. The accepted socket is the caller's: on no queue, closed
 * by the caller. */
#define VUMO_SK_ACCEPT_RECORD_SIZE 144
#define VUMO_SK_ACCEPT_ADDR 8
#define VUMO_SK_ACCEPT_ADDR_LEN 136
/* The sender address a datagram socket's data callback finds at extra (a vumo_sk_addr_t for
 * IP, up to 128 bytes), and its length (an int) at extra + 128. */
#define VUMO_SK_FROM_LEN 128

/* A new overlapped socket (WSASocketA). A datagram socket (SOCK_DGRAM or protocol 17) does
 * not fail its reads when an earlier send drew an ICMP port-unreachable answer. The socket,
 * or -1 with the system's last error saying why (errno untouched). Any thread. */
VUMO_API vumo_fd_t __cdecl vumo_socket(int af, int type, int protocol);
/* The system's bind, getsockname, getpeername, getsockopt and setsockopt: their result (0,
 * or -1 with the system's last error; errno untouched). Any thread. */
VUMO_API int __cdecl vumo_bind(vumo_fd_t fd, const struct sockaddr *addr, int addrlen);
VUMO_API int __cdecl vumo_getsockname(vumo_fd_t fd, struct sockaddr *addr, int *addrlen);
VUMO_API int __cdecl vumo_getpeername(vumo_fd_t fd, struct sockaddr *addr, int *addrlen);
VUMO_API int __cdecl vumo_getsockopt(vumo_fd_t fd, int level, int optname, void *optval,
                                     int *optlen);
VUMO_API int __cdecl vumo_setsockopt(vumo_fd_t fd, int level, int optname, const void *optval,
                                     int optlen);

/* Puts a datagram socket on a queue: each datagram (at most max_msg_size bytes) is one
 * delivery, extra pointing at its sender's address. A larger datagram is dropped and
 * reading goes on; port-unreachable answers to earlier sends are no failure, also for a
 * socket made elsewhere. 0 or -1 with errno. */
VUMO_API int __cdecl vumo_mpq_add_dgram_socket(vumo_fd_t fd, size_t max_msg_size,
                                               vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                               uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_add_dgram_socket_on_q(vumo_mpq_t qid, vumo_fd_t fd,
                                                    size_t max_msg_size, vumo_fd_data_f data_f,
                                                    vumo_fd_event_f event_f, uintptr_t argc,
                                                    ...);
/* Puts a connected stream socket on a queue, with chk_msg (may be NULL) cutting its input
 * into messages as for vumo_mpq_add_fd. 0 or -1 with errno. */
VUMO_API int __cdecl vumo_mpq_add_stream_socket(vumo_fd_t fd, size_t max_msg_size,
                                                vumo_fd_chk_msg_f chk_msg,
                                                vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                                uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_add_stream_socket_on_q(vumo_mpq_t qid, vumo_fd_t fd,
                                                     size_t max_msg_size,
                                                     vumo_fd_chk_msg_f chk_msg,
                                                     vumo_fd_data_f data_f,
                                                     vumo_fd_event_f event_f, uintptr_t argc,
                                                     ...);
/* Puts an unbound stream socket on a queue and connects it to addr (read before the call
 * returns). Writes made meanwhile are queued and go out once connected, before event_f
 * receives VUMO_FD_DRAINED. The outcome reaches event_f once: VUMO_FD_DRAINED when
 * connected (reading then starts), else the negated error, -138 when timeout_ms (negative:
 * no limit) ran out first; the socket then leaves the queue, open. 0; -1 with errno as for
 * an addition, or the system's error for a start it refused (a socket bound before fails
 * with its bind error), and the socket is then on no queue. A socket whose connect failed,
 * at the start or later, stays bound to this queue's port (and, once the start got that
 * far, to the wildcard address): the system lets it be neither connected nor added again
 * (ERROR_INVALID_PARAMETER). To try again, close it with vumo_close and make a new one. */
VUMO_API int __cdecl vumo_mpq_connect(vumo_fd_t fd, const struct sockaddr *addr, int addrlen,
                                      int timeout_ms, size_t max_msg_size,
                                      vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                      vumo_fd_event_f event_f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_connect_on_q(vumo_mpq_t qid, vumo_fd_t fd,
                                           const struct sockaddr *addr, int addrlen,
                                           int timeout_ms, size_t max_msg_size,
                                           vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                           vumo_fd_event_f event_f, uintptr_t argc, ...);
/* vumo_mpq_connect with the socket of sk that fits addr: the IPv4 socket for an IPv4
 * address, else the IPv6 one with the NAT64 form of it (the calling thread's queue prefix,
 * or 64:ff9b::/96); the IPv6 socket for an IPv6 address, else the IPv4 one when the address
 * carries an IPv4 address. EINVAL when no socket fits (or NULL). The choice is made on the
 * calling thread, also for the _on_q form. */
VUMO_API int __cdecl vumo_mpq_ip_sk_connect(const vumo_ip_sk_t *sk, const vumo_sk_addr_t *addr,
                                            int timeout_ms, size_t max_msg_size,
                                            vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                            vumo_fd_event_f event_f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_ip_sk_connect_on_q(vumo_mpq_t qid, const vumo_ip_sk_t *sk,
                                                 const vumo_sk_addr_t *addr, int timeout_ms,
                                                 size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                                                 vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                                 uintptr_t argc, ...);
/* listen(fd, backlog), then the socket goes on a queue and accepts, one accept at a time:
 * data_f receives one accept record (VUMO_SK_ACCEPT_RECORD_SIZE bytes, extra NULL) per
 * connection. An accept that fails (a client that reset first) is dropped and the next one
 * posted; the listener keeps listening. An accepted socket has the listener's context, so
 * getsockname, getpeername and shutdown work on it. Sockets made for accepts that never
 * reach data_f are closed by the library. 0 or -1 with errno (the system's error for
 * listen). */
VUMO_API int __cdecl vumo_mpq_listen(vumo_fd_t fd, int backlog, vumo_fd_data_f data_f,
                                     vumo_fd_event_f event_f, uintptr_t argc, ...);
VUMO_API int __cdecl vumo_mpq_listen_on_q(vumo_mpq_t qid, vumo_fd_t fd, int backlog,
                                          vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                          uintptr_t argc, ...);
/* vumo_write with send flags: started with WSASend on an idle socket, queued otherwise.
 * len, or -1 with errno as for vumo_write. Any thread. */
VUMO_API int __cdecl vumo_send(vumo_fd_t fd, const void *data, size_t len, int flags);
/* vumo_send to addr (copied; addrlen 0 to 128, NULL addr only with 0): started with
 * WSASendTo. len; -1 with errno EINVAL for the address, else as vumo_send. Any thread. */
VUMO_API int __cdecl vumo_sendto(vumo_fd_t fd, const void *data, size_t len, int flags,
                                 const struct sockaddr *addr, int addrlen);

/* Sets both members to -1, then makes an IPv4 socket when the current IPv4 default route is
 * valid and an IPv6 socket when the IPv6 one is. The number made (1 or 2), or -1 when none
 * was (the system's last error, or no valid default route; errno untouched), EINVAL for
 * NULL. */
VUMO_API int __cdecl vumo_ip_sk_create(vumo_ip_sk_t *sk, int type, int protocol);
/* Binds the IPv4 socket to addrs->in4 and the IPv6 socket to addrs->in6, each when present
 * and the address's family is not 0. The number of binds that succeeded, or -1 when none
 * did (errno untouched; EINVAL for NULL). */
VUMO_API int __cdecl vumo_ip_sk_bind(const vumo_ip_sk_t *sk, const vumo_ip_addr_t *addrs);
/* Binds fd to the wildcard address of af (VUMO_AF_INET or VUMO_AF_INET6) with port (host
 * order): bind's result; -1 with errno EINVAL for another family. */
VUMO_API int __cdecl vumo_ip_sk_bind_port_only(vumo_fd_t fd, int af, unsigned short port);
/* Closes each present member as vumo_close does and sets it to -1. NULL is ignored. */
VUMO_API void __cdecl vumo_ip_sk_close(vumo_ip_sk_t *sk);
/* vumo_sendto with the socket of sk that fits addr, chosen as by vumo_mpq_ip_sk_connect. */
VUMO_API int __cdecl vumo_ip_sk_sendto(const vumo_ip_sk_t *sk, const void *data, size_t len,
                                       int flags, const vumo_sk_addr_t *addr);

/* ---------------------------------------------------------------------------------------
 * Tasks
 *
 * A task runs a stream of operations for one logical object. Each operation has a do phase,
 * which runs on a queue of the pool its type names (types 0 to 3), and a done phase, which
 * runs one at a time and in dispatch order on the task's own queue or, without one, on a
 * GENP queue the task borrows while it has calls there. An asynchronous task (type 4) runs
 * its do phases on a GENP queue and an operation's done phase only once
 * vumo_task_async_done names it; a serial one runs those in dispatch order too. A serial
 * task of types 0 to 3 runs one operation at a time. Exclusive functions run only while
 * no operation is in flight, before any operation accepted after them.
 *
 * Every operation accepted by exec ends exactly once: with its done phase (status
 * TASK_OP_DONE), or cancelled (TASK_OP_CANCELLED) by clear, by the task's destruction, by
 * vumo_task_remove_waiting_ops_head, or by a dispatch that failed later. A function may see
 * TASK_OP_DO and then TASK_OP_CANCELLED. Cancelled functions get VUMO_INVALID_REFOBJ
 * (except those cancelled from the waiting list by a failed dispatch or a remove, which get
 * the task) and may then only release what their words own.
 *
 * A task with an own queue is used (exec, exclusive exec, clear, remove head) only on that
 * queue's thread; any other thread aborts the process. A task without own queue may be used
 * from any thread. A task is a reference object: vumo_ref_destroy ends it.
 *
 * How to use: vumo_task_create (a type, serial or not, an own queue or -1), vumo_task_exec
 * for each operation, vumo_ref_destroy(task, 1) at the end. See examples/pipeline.c.
 * ------------------------------------------------------------------------------------- */

typedef vumo_ref_t vumo_task_t;

/* Task types: the pool of the do phase. */
#define VUMO_TASK_CPU 0   /* CPUP */
#define VUMO_TASK_GPU 1   /* GPUP */
#define VUMO_TASK_GEN 2   /* GENP; without own queue the done phase follows in the same call */
#define VUMO_TASK_LTW 3   /* LTWP; calls bound to the task take no read lock */
#define VUMO_TASK_ASYNC 4 /* do on a GENP queue; done when vumo_task_async_done says so */

/* Operation statuses. */
#define TASK_OP_DO 0
#define TASK_OP_DONE 1      /* also the status of exclusive functions */
#define TASK_OP_CANCELLED 2

/* An operation's function: robj is the task (or VUMO_INVALID_REFOBJ), seq its sequence
 * number (0 for an operation cancelled before dispatch and for exclusive functions). */
typedef void (__cdecl *vumo_task_op_f)(vumo_refobj_t robj, int status, uintptr_t seq,
                                       uintptr_t argc, uintptr_t argv[]);
/* Runs on the task's "AsyncObjectWait" queue after each do phase of an asynchronous task,
 * while the task lives: also when the operation has completed or was cleared meanwhile. */
typedef void (__cdecl *vumo_task_wait_f)(vumo_refobj_t robj, uintptr_t seq, uintptr_t argc,
                                         uintptr_t argv[]);

/* A task of type 0..4. qid: its own queue, or an invalid id (-1) for none; chained (only with
 * an own queue) makes every exec a member of its callback's wait group (see Continuations);
 * wait_f only for type 4. The id; -1 with EINVAL (type, wait_f, chained without qid),
 * ENOMEM, EOVERFLOW, or the error of creating the wait queue. */
VUMO_API vumo_task_t __cdecl vumo_task_create(void *arg, vumo_ref_dtor_f dtor, int type,
                                              int serial, vumo_mpq_t qid, int chained,
                                              vumo_task_wait_f wait_f);
/* Accepts an operation: dispatched at once, or kept in the waiting list while the task is
 * busy (a serial task with work in flight, or exclusive functions waiting). 0; -1 with
 * EINVAL (no such task), EPERM (marked destroyed; with an own queue: not on a queue thread
 * whose loop runs), ENOMEM, E2BIG (types 0 to 3: more than 59 words), ECONNABORTED (a
 * prepared function vetoed it), or the pool's queuing error. A failed exec ran nothing. */
VUMO_API int __cdecl vumo_task_exec(vumo_task_t task, const char *name, vumo_task_op_f f,
                                    uintptr_t argc, ...);
VUMO_API int __cdecl vumo_task_exec_args(vumo_task_t task, const char *name, vumo_task_op_f f,
                                         uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_task_exec_argv(vumo_task_t task, const char *name, vumo_task_op_f f,
                                         uintptr_t argc, const uintptr_t *argv);
/* Runs f(task, TASK_OP_DONE, 0, ...) under the task's lock once nothing is in flight: at
 * once when the task is idle, else after the last in-flight done phase and before the next
 * waiting operation. f must not call the task's functions. 0; -1 with EINVAL, EPERM. */
VUMO_API int __cdecl vumo_task_exclusive_exec(vumo_task_t task, vumo_task_op_f f,
                                              uintptr_t argc, ...);
VUMO_API int __cdecl vumo_task_exclusive_exec_args(vumo_task_t task, vumo_task_op_f f,
                                                   uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_task_exclusive_exec_argv(vumo_task_t task, vumo_task_op_f f,
                                                   uintptr_t argc, const uintptr_t *argv);
/* Completes the oldest pending operation of an asynchronous task (the _opaque form: the one
 * numbered seq, 0 for the oldest); its done phase runs on the task's queue, after its do
 * phase. A number that is not pending completes nothing. Any thread. 0; -1 with EINVAL (no
 * such task, not type 4), EPERM (marked destroyed), or the error of queuing the completion. */
VUMO_API int __cdecl vumo_task_async_done(vumo_task_t task);
VUMO_API int __cdecl vumo_task_async_done_opaque(vumo_task_t task, uintptr_t seq);
/* Cancels everything the task holds: exclusive, waiting, pending and parked operations, in
 * this order; operations whose queued calls are in flight are cancelled when those arrive
 * (an asynchronous one whose do phase runs: once it has returned). The task stays usable; an
 * asynchronous task's wait queue is replaced by a fresh one, without waiting for the old
 * one's wait functions. 0; -1 with ENOENT (no such task), EPERM (marked destroyed). */
VUMO_API int __cdecl vumo_task_clear(vumo_task_t task);
/* Cancels the oldest waiting operation (its function gets the task and TASK_OP_CANCELLED).
 * 0; -1 with EINVAL, EPERM, ENOENT (nothing waiting). */
VUMO_API int __cdecl vumo_task_remove_waiting_ops_head(vumo_task_t task);
/* The number of waiting operations; -1 with EINVAL. */
VUMO_API int __cdecl vumo_task_waiting_ops_count(vumo_task_t task);
/* The task's type (0..4); -1 with EINVAL. */
VUMO_API int __cdecl vumo_task_get_type(vumo_task_t task);

/* ---------------------------------------------------------------------------------------
 * Inputs
 *
 * An input feeds work to one queue: its own, or else a GENP queue. A plain input (created
 * with max_waitings 0) runs each exec as a synchronous call there; an input with a waiting
 * list accepts up to max_waitings execs and runs them later, one at a time, in order. Any
 * thread. An input is a reference object: vumo_ref_destroy ends it, cancelling what waits.
 *
 * How to use: vumo_input_create (max_waitings 0 for synchronous calls, else the length of
 * the waiting list), then vumo_input_exec for each piece of work.
 * ------------------------------------------------------------------------------------- */

typedef vumo_ref_t vumo_input_t;

/* status 0: run; 1: cancelled (robj VUMO_INVALID_REFOBJ when the input is being freed). */
typedef void (__cdecl *vumo_input_f)(vumo_refobj_t robj, int status, uintptr_t argc,
                                     uintptr_t argv[]);

/* The id; -1 with ENOMEM or EOVERFLOW. */
VUMO_API vumo_input_t __cdecl vumo_input_create(void *arg, vumo_ref_dtor_f dtor,
                                                unsigned max_waitings, vumo_mpq_t qid);
/* Plain input: returns once f has run (with status 1 and VUMO_INVALID_REFOBJ when the input
 * was destroyed before the call reached it). With a waiting list: returns once f is stored.
 * 0; -1 with E2BIG (more than 64 words in the `...` and va_list forms; a plain input takes
 * at most 63), EINVAL (no such input, or marked destroyed), EBUSY (waiting list full), or
 * the call or queuing error. */
VUMO_API int __cdecl vumo_input_exec(vumo_input_t input, const char *name, vumo_input_f f,
                                     uintptr_t argc, ...);
VUMO_API int __cdecl vumo_input_exec_args(vumo_input_t input, const char *name,
                                          vumo_input_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_input_exec_argv(vumo_input_t input, const char *name,
                                          vumo_input_f f, uintptr_t argc,
                                          const uintptr_t *argv);
/* Cancels the oldest waiting entry on the calling thread (status 1, robj the input). 0; -1
 * with EINVAL (no such input, plain, or marked destroyed), ENOENT (nothing waiting). */
VUMO_API int __cdecl vumo_input_remove_waitings_head(vumo_input_t input);
/* The number of waiting entries; -1 with EINVAL (no such input, or plain). */
VUMO_API int __cdecl vumo_input_waitings_count(vumo_input_t input);

/* ---------------------------------------------------------------------------------------
 * Work queues
 *
 * A work queue holds a bounded list of items and runs them, one after another and in
 * acceptance order, on one queue: its own, or a GENP queue it borrows while items are
 * outstanding. Any thread. A work queue is a reference object: vumo_ref_destroy ends it,
 * cancelling what waits.
 *
 * How to use: vumo_queue_create (on a queue of its own, or -1 to borrow one), then
 * vumo_queue_add for each item; vumo_queue_count tells what is outstanding.
 * ------------------------------------------------------------------------------------- */

typedef vumo_ref_t vumo_queue_t;

/* status 0: run; 1: cancelled (robj VUMO_INVALID_REFOBJ when the work queue is being
 * freed). queued_ts: when the item was accepted (millisecond tick). */
typedef void (__cdecl *vumo_queue_item_f)(vumo_refobj_t robj, int status,
                                          const vumo_ts_t *queued_ts, uintptr_t argc,
                                          uintptr_t argv[]);

/* The id; -1 with ENOMEM or EOVERFLOW. At most 4294967295 items wait at first. */
VUMO_API vumo_queue_t __cdecl vumo_queue_create(void *arg, vumo_ref_dtor_f dtor, vumo_mpq_t qid);
/* add: returns once the item is accepted; call: once it has run; run: as call when the caller
 * is on the work queue's queue, else as add. 0; -1 with E2BIG (more than 64 words in the
 * `...` and va_list forms), EINVAL (no such work queue, or marked destroyed), EAGAIN (as
 * many items wait as the limit allows), or the queuing error (then nothing stays). */
VUMO_API int __cdecl vumo_queue_add(vumo_queue_t wq, const char *name, vumo_queue_item_f f,
                                    uintptr_t argc, ...);
VUMO_API int __cdecl vumo_queue_add_args(vumo_queue_t wq, const char *name,
                                         vumo_queue_item_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_queue_add_argv(vumo_queue_t wq, const char *name,
                                         vumo_queue_item_f f, uintptr_t argc,
                                         const uintptr_t *argv);
VUMO_API int __cdecl vumo_queue_call(vumo_queue_t wq, const char *name, vumo_queue_item_f f,
                                     uintptr_t argc, ...);
VUMO_API int __cdecl vumo_queue_call_args(vumo_queue_t wq, const char *name,
                                          vumo_queue_item_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_queue_call_argv(vumo_queue_t wq, const char *name,
                                          vumo_queue_item_f f, uintptr_t argc,
                                          const uintptr_t *argv);
VUMO_API int __cdecl vumo_queue_run(vumo_queue_t wq, const char *name, vumo_queue_item_f f,
                                    uintptr_t argc, ...);
VUMO_API int __cdecl vumo_queue_run_args(vumo_queue_t wq, const char *name,
                                         vumo_queue_item_f f, uintptr_t argc, va_list args);
VUMO_API int __cdecl vumo_queue_run_argv(vumo_queue_t wq, const char *name,
                                         vumo_queue_item_f f, uintptr_t argc,
                                         const uintptr_t *argv);
/* Cancels every waiting item, in order, on the calling thread (status 1, robj the work
 * queue). The number cancelled; -1 with EINVAL (no such work queue, or marked destroyed). */
VUMO_API int __cdecl vumo_queue_clear(vumo_queue_t wq);
/* The number of waiting items; -1 with EINVAL. */
VUMO_API int __cdecl vumo_queue_count(vumo_queue_t wq);
/* The limit on waiting items for later additions. 0; -1 with EINVAL (max 0, no such queue). */
VUMO_API int __cdecl vumo_queue_set_max(vumo_queue_t wq, unsigned max);
/* Inside an item function: 0 and *out = word index of the running item (out may be NULL).
 * -1 with EINVAL (not on a queue thread, no such work queue), EPERM (not on the work queue's
 * queue, or no item running), ENOENT (index >= the item's word count). */
VUMO_API int __cdecl vumo_queue_run_func_arg(vumo_queue_t wq, unsigned index, uintptr_t *out);

/* ---------------------------------------------------------------------------------------
 * HTTP parser
 *
 * How to use: vumo_http_parser_create with a callback, vumo_http_parser_execute on each
 * chunk of bytes as it arrives, vumo_http_parser_destroy at the end.
 * ------------------------------------------------------------------------------------- */

/* A push parser for HTTP/1.x requests and responses. A handle is fed bytes as they arrive
 * and calls one callback per event, on the thread that feeds it, inside vumo_http_parser_execute.
 * A handle has no lock: one thread at a time uses it. */
typedef struct vumo_http_parser *vumo_http_parser_t;

/* The callback: event is one of the VUMO_HTTP_ON_ values, or a parse error number (1..33, the
 * parser's error numbers; see vumo_http_parser_errno_name). The arguments after event depend
 * on it:
 *   VUMO_HTTP_ON_URL, _STATUS, _HEADER_FIELD, _HEADER_VALUE: const char *text, a NUL-terminated
 *     copy of one piece of that element, valid only during the call. An element split across
 *     two execute calls comes as two pieces of the same event: the caller joins them.
 *   VUMO_HTTP_ON_BODY: const char *at, size_t len: body bytes inside the data given to
 *     execute, not copied.
 *   every other event: nothing.
 * The callback may call vumo_http_parser_reset on VUMO_HTTP_ON_MESSAGE_COMPLETE, to have the
 * next message in the same input delivered whole; it never destroys the handle or feeds it. */
typedef void (__cdecl *vumo_http_parser_cb_f)(vumo_http_parser_t parser, int event, ...);

#define VUMO_HTTP_ON_MESSAGE_BEGIN 0x1001    /* every message */
#define VUMO_HTTP_ON_URL 0x1002              /* text, pieces of at most 2047 bytes */
#define VUMO_HTTP_ON_STATUS 0x1003           /* text, pieces of at most 63 bytes */
#define VUMO_HTTP_ON_HEADER_FIELD 0x1004     /* text, pieces of at most 63 bytes */
#define VUMO_HTTP_ON_HEADER_VALUE 0x1005     /* text, pieces of at most 511 bytes */
#define VUMO_HTTP_ON_HEADERS_COMPLETE 0x1006 /* once until the next reset */
#define VUMO_HTTP_ON_BODY 0x1007             /* at, len; every body piece */
#define VUMO_HTTP_ON_MESSAGE_COMPLETE 0x1008 /* once until the next reset */
#define VUMO_HTTP_ON_CHUNK_HEADER 0x1009     /* every chunk header */
#define VUMO_HTTP_ON_CHUNK_COMPLETE 0x100A   /* every chunk end */

/* A new handle for requests and responses alike (the first message decides, until the next
 * reset). callback may be NULL: events are then dropped. arg is kept for
 * vumo_http_parser_arg. NULL when memory runs out (errno ENOMEM). Any thread. */
VUMO_API vumo_http_parser_t __cdecl vumo_http_parser_create(vumo_http_parser_cb_f callback,
                                                            void *arg);
/* Frees the handle; NULL is ignored. Never from inside its callback. */
VUMO_API void __cdecl vumo_http_parser_destroy(vumo_http_parser_t parser);
/* The arg given to create. NULL with errno EINVAL for a NULL handle. */
VUMO_API void *__cdecl vumo_http_parser_arg(vumo_http_parser_t parser);

/* Parses len bytes of data, calling the callback for each event. Returns the number of bytes
 * consumed: len, or less when the parser stopped early (a protocol upgrade: the rest is not
 * HTTP), and at most INT_MAX per call. len 0 tells the parser the input has ended: a
 * response whose body runs to the end of the input completes, a message cut short is a parse
 * error.
 * A parse error (also a text piece over its limit: error HPE_CB_url, HPE_CB_status,
 * HPE_CB_header_field or HPE_CB_header_value) calls the callback once with the error number
 * as the event (vumo_http_parser_errno gives it during that call), resets the handle and
 * returns -1 with errno EPROTO; the rest of data is not parsed. -1 with errno EINVAL for a
 * NULL handle, or NULL data with a non-zero len. */
VUMO_API int __cdecl vumo_http_parser_execute(vumo_http_parser_t parser, const char *data,
                                              size_t len);
/* Makes the handle fresh again for requests and responses alike, keeping callback and arg:
 * headers complete and message complete will be delivered again. NULL is ignored. */
VUMO_API void __cdecl vumo_http_parser_reset(vumo_http_parser_t parser);

/* The HTTP major and minor version and the status code (0 for a request) of the current
 * message once headers complete has been delivered since the last reset; until then -1 with
 * errno untouched. -1 with errno EINVAL for a NULL handle. */
VUMO_API int __cdecl vumo_http_parser_major(vumo_http_parser_t parser);
VUMO_API int __cdecl vumo_http_parser_minor(vumo_http_parser_t parser);
VUMO_API int __cdecl vumo_http_parser_status(vumo_http_parser_t parser);
/* The parser's current error number: 0 except inside the callback of an error event.
 * -1 with errno EINVAL for a NULL handle. */
VUMO_API int __cdecl vumo_http_parser_errno(vumo_http_parser_t parser);

/* The name ("HPE_INVALID_URL") and the description ("invalid URL") of a parse error number
 * 0..33 (0 is "HPE_OK", "success"); static strings. NULL with errno EINVAL for another
 * number. Any thread. */
VUMO_API const char *__cdecl vumo_http_parser_errno_name(int err);
VUMO_API const char *__cdecl vumo_http_parser_errno_descr(int err);
/* The reason phrase of an HTTP status code ("Not Found" for 404), "<unknown>" for a code the
 * parser does not know; a static string. Any thread. */
VUMO_API const char *__cdecl vumo_http_parser_status_str(int code);

/* ---------------------------------------------------------------------------------------
 * Crash dumps
 *
 * While attached, a fault that belongs to the library or to registered code (on a queue
 * thread, at an address inside a registered shared object, or with such code on the
 * faulting stack), an abort(), SIGINT or SIGTERM raised there, and a C runtime
 * invalid-parameter or pure-call report write a minidump of the normal type to
 * "<folder>\<new unique id>.dmp"; so does a queue that stalls for 9 to 17 seconds, from the
 * watchdog thread. Other faults are left to the handlers their code installed. The
 * library's top-level exception filter stays first while attached: a later
 * SetUnhandledExceptionFilter does not displace it, and the filter so installed runs after
 * the library's and the one it replaced.
 *
 * How to use: vumo_xdump_attach(folder, callback) once in main; vumo_xdump_detach when
 * done. See examples/crashdump.c.
 * ------------------------------------------------------------------------------------- */

/* What the callback learns about a dump written; valid only during the callback. */
typedef struct vumo_xdump_info {
  const char *path;         /* the dump file, ANSI code page, at most 259 bytes */
  int kind;                 /* 0: a fault, 1: a stall */
  const void *fault_addr;   /* the fault's address (a stall: where the watchdog stood) */
  const void *module_start; /* load address of the module holding fault_addr */
  const void *module_end;   /* module_start plus its image size */
} vumo_xdump_info_t;

/* Called on the faulting thread (the watchdog for stalls; for a stack overflow, the
 * library's dump thread, as the faulting one has no stack left) of a process that may be
 * about to end, after each dump whose fault address lies in a module; the result is not
 * used. */
typedef int (__cdecl *vumo_xdump_cb_f)(const vumo_xdump_info_t *info);

/* Attaches with dir (ANSI code page, cut to 259 characters; NULL: no dump is ever written)
 * and callback (may be NULL). 0; 5 when already attached (nothing changes); ENOMEM when
 * memory runs out (nothing attached). Not errno: the result is the status. After a dump for
 * a signal, the signal's earlier handler function runs, or its default action ends the
 * process with a non-zero status. Attach and detach from one thread. */
VUMO_API int __cdecl vumo_xdump_attach(const char *dir, vumo_xdump_cb_f callback);
/* Detaches: no more dumps; the earlier top-level filter, C runtime and signal handlers are
 * back. 0; 5 when not attached. */
VUMO_API int __cdecl vumo_xdump_detach(void);

#ifdef __cplusplus
}
#endif

#endif /* VUMO_H */
