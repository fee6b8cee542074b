// Files: the open flag table, transfers and positions, and refused handles; asynchronous
// operations in order in all three forms, their refusals, and closing with operations queued.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include "support/fd_pair.h"  // first: the socket headers go before windows.h

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vumo.h"

namespace {

// Drives the vumo_file_* calls against real files in a temporary folder. The synchronous part
// checks each result and errno, using plain Win32 calls to prepare or inspect files where the
// library's own view would prove little. The asynchronous part passes a Recorder as the first
// argument word and a tag as the second; completions run on other threads, copy what they saw into
// the recorder, and the waiting test then compares order, results and bytes. The recorder lives on
// the test's stack and signals at an exact count, so that count must match the completions that
// carry it.
constexpr int kRead = 0, kWrite = 1, kBoth = 2;
// These are or'ed onto an access mode held in the low two bits, so kWrite | kCreate | kTrunc is
// 0x301.
constexpr int kCreate = 0x100, kTrunc = 0x200, kExcl = 0x400;

// A folder of this process's own under the temporary folder, emptied and removed at the end.
class FileTest : public testing::Test {
 protected:
  // GetTempPathA ends its result with a backslash, so the folder name is appended directly. That
  // name depends only on the process id, and a folder left behind by an earlier process with the
  // same id is accepted rather than failing the test.
  void SetUp() override {
    char tmp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(sizeof tmp, tmp));
    dir_ = std::string(tmp) + "vumo_file_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((dir_ + "\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
      // FindFirstFileA has already delivered an entry, hence do/while. The pattern also yields "."
      // and "..", on which the delete merely fails.
      do DeleteFileA((dir_ + "\\" + fd.cFileName).c_str());
      while (FindNextFileA(find, &fd));
      FindClose(find);
    }
    // Succeeds only on an empty folder: a file that a test still holds open survives the loop
    // above and keeps the folder with it.
    RemoveDirectoryA(dir_.c_str());
  }

  std::string path(const char* name) const { return dir_ + "\\" + name; }

  // A file holding `content`, written without the library.
  void make(const std::string& p, const char* content) {
    // Share mode 0 keeps everyone else out while this handle is open, so it has to be closed
    // before the library opens the same path. CREATE_ALWAYS replaces earlier content.
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n;
    // strlen sets the length, so content stops at its first zero byte. A failed ASSERT returns
    // from make() alone; the calling test carries on.
    ASSERT_TRUE(WriteFile(h, content, static_cast<DWORD>(strlen(content)), &n, nullptr));
    CloseHandle(h);
  }

  static bool exists(const std::string& p) {
    return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string dir_;
};

TEST_F(FileTest, OpenFlagsChooseTheDisposition) {
  // A failed open returns the negated system error as its result. kUnopened only fills the size
  // column of rows that fail, since the loop moves on before comparing sizes.
  constexpr int kExists = -80;  // ERROR_FILE_EXISTS
  constexpr int kMissing = -2;  // ERROR_FILE_NOT_FOUND
  constexpr long kUnopened = -100;
  // kExcl matters only beside kCreate. On an existing file kWrite | kTrunc | kExcl opens and
  // empties it, while adding kCreate turns the same row into -80. On a missing file, any row
  // without kCreate gives -2.
  struct Row {
    int flags;
    bool existed;
    int error;  // 0: opened
    long size;  // the size seen through the handle
  } const rows[] = {
      {kWrite, true, 0, 3},
      {kWrite, false, kMissing, kUnopened},
      {kWrite | kCreate, true, 0, 3},
      {kWrite | kCreate, false, 0, 0},
      {kWrite | kTrunc, true, 0, 0},
      {kWrite | kTrunc, false, kMissing, kUnopened},
      {kWrite | kCreate | kTrunc, true, 0, 0},
      {kWrite | kCreate | kTrunc, false, 0, 0},
      {kWrite | kExcl, true, 0, 3},
      {kWrite | kExcl, false, kMissing, kUnopened},
      {kWrite | kCreate | kExcl, true, kExists, kUnopened},
      {kWrite | kCreate | kExcl, false, 0, 0},
      {kWrite | kTrunc | kExcl, true, 0, 0},
      {kWrite | kTrunc | kExcl, false, kMissing, kUnopened},
      {kWrite | kCreate | kTrunc | kExcl, true, kExists, kUnopened},
      {kWrite | kCreate | kTrunc | kExcl, false, 0, 0},
      {kRead, true, 0, 3},
      {kBoth | kCreate, false, 0, 0},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << r.flags << (r.existed ? " existing" : " missing"));
    // Each row gets a name of its own, f0, f1 and so on, so a row marked missing can't find a file
    // that an earlier row created.
    std::string p = path(("f" + std::to_string(i++)).c_str());
    if (r.existed) make(p, "abc");
    errno = 0;
    vumo_fd_t fd = vumo_file_open(p.c_str(), r.flags);
    EXPECT_EQ(0, errno);  // open reports through its result alone
    if (r.error) {
      EXPECT_EQ(r.error, fd);
      EXPECT_EQ(r.existed, exists(p));  // nothing created
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(r.size, vumo_file_size(fd));
    EXPECT_EQ(0, vumo_file_close(fd));
  }
}

TEST_F(FileTest, AccessModeThreeIsRefusedBeforeTheSystem) {
  std::string p = path("mode3");
  // Mode 3 sets both access bits, which names no mode. Adding kCreate shows that the refusal comes
  // before anything is created, which the exists() check after the loop confirms.
  for (int flags : {3, 3 | kCreate}) {
    errno = 0;
    EXPECT_EQ(-22, vumo_file_open(p.c_str(), flags));
    EXPECT_EQ(0, errno);
  }
  EXPECT_FALSE(exists(p));
  EXPECT_EQ(-22, vumo_file_open(nullptr, kRead));
}

TEST_F(FileTest, AccessModeGovernsTransfers) {
  std::string p = path("access");
  make(p, "abc");
  char buf[4];
  vumo_fd_t ro = vumo_file_open(p.c_str(), kRead);
  vumo_fd_t wo = vumo_file_open(p.c_str(), kWrite);
  ASSERT_GE(ro, 0);
  ASSERT_GE(wo, 0);
  // The transfer calls return -1 and leave the system's own error code in errno, unlike open,
  // which returns the negated code. errno is cleared first so a stale value can't satisfy the
  // check.
  errno = 0;
  EXPECT_EQ(-1, vumo_file_write(ro, "x", 1));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(errno));
  errno = 0;
  EXPECT_EQ(-1, vumo_file_read(wo, buf, sizeof buf));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(errno));
  EXPECT_EQ(1, vumo_file_write(wo, "x", 1));  // shared: both handles open at once
  // Each handle keeps its own position, so the write through wo leaves ro at 0. The read asks for
  // 4 bytes and gets the 3 that exist.
  EXPECT_EQ(3, vumo_file_read(ro, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "xbc", 3));
  EXPECT_EQ(0, vumo_file_close(ro));
  EXPECT_EQ(0, vumo_file_close(wo));
}

TEST_F(FileTest, ReadWriteSeekRoundTrip) {
  vumo_fd_t fd = vumo_file_open(path("rt").c_str(), kBoth | kCreate | kTrunc);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, vumo_file_size(fd));
  EXPECT_EQ(11, vumo_file_write(fd, "hello world", 11));
  EXPECT_EQ(11, vumo_file_size(fd));
  EXPECT_EQ(0, vumo_file_write(fd, nullptr, 0));

  char buf[16] = {};
  EXPECT_EQ(0, vumo_file_lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(5, vumo_file_read(fd, buf, 5));
  EXPECT_STREQ("hello", buf);
  // The read of "hello" left the position at 5; one more skips the space and gives 6. The next
  // read asks for 16 bytes and gets the 5 that remain.
  EXPECT_EQ(6, vumo_file_lseek(fd, 1, SEEK_CUR));
  EXPECT_EQ(5, vumo_file_read(fd, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "world", 5));
  EXPECT_EQ(0, vumo_file_read(fd, buf, sizeof buf));  // the end
  EXPECT_EQ(0, vumo_file_read(fd, nullptr, 0));

  // The size is 11, so 5 back from the end is 6, the start of "world". Writing "WO" there
  // overwrites in place and doesn't lengthen the file.
  EXPECT_EQ(6, vumo_file_lseek(fd, -5, SEEK_END));
  EXPECT_EQ(2, vumo_file_write(fd, "WO", 2));
  EXPECT_EQ(20, vumo_file_lseek(fd, 20, SEEK_SET));  // beyond the end: a hole on write
  EXPECT_EQ(1, vumo_file_write(fd, "!", 1));
  EXPECT_EQ(21, vumo_file_size(fd));
  EXPECT_EQ(0, vumo_file_lseek(fd, 0, SEEK_SET));
  char all[21];
  EXPECT_EQ(21, vumo_file_read(fd, all, sizeof all));
  // Bytes 0 to 10 are the text, 11 to 19 the nine zeros of the hole, and 20 the "!". The zeros are
  // why this is memcmp and not a string comparison.
  EXPECT_EQ(0, memcmp(all, "hello WOrld\0\0\0\0\0\0\0\0\0!", 21));
  EXPECT_EQ(0, vumo_file_close(fd));
}

TEST_F(FileTest, SeekErrors) {
  vumo_fd_t fd = vumo_file_open(path("seek").c_str(), kBoth | kCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(4, vumo_file_lseek(fd, 4, SEEK_SET));
  // The nearest values outside the valid range 0 to 2. A bad whence gives EINVAL, whereas the
  // negative target further down gives the system's own code, so errno can hold either kind of
  // number.
  for (int whence : {-1, 3}) {
    errno = 0;
    EXPECT_EQ(-1, vumo_file_lseek(fd, 0, whence));
    EXPECT_EQ(EINVAL, errno);
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_file_lseek(fd, -1, SEEK_SET));
  EXPECT_EQ(ERROR_NEGATIVE_SEEK, static_cast<DWORD>(errno));
  EXPECT_EQ(4, vumo_file_lseek(fd, 0, SEEK_CUR));  // unmoved by the failures

  // A position past LONG_MAX would come back as a negative long, some of them inside the
  // error range: it is reported as an overflow instead.
  EXPECT_EQ(LONG_MAX, vumo_file_lseek(fd, LONG_MAX, SEEK_SET));
  // long has 32 bits on Windows: the position is 2147483647, and one more no longer fits.
  errno = 0;
  EXPECT_EQ(-1, vumo_file_lseek(fd, 1, SEEK_CUR));
  EXPECT_EQ(EOVERFLOW, errno);
  EXPECT_EQ(0, vumo_file_lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(0, vumo_file_close(fd));
}

TEST_F(FileTest, SizePastLongMaxIsAnOverflow) {
  std::string p = path("big");
  HANDLE h =
      CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  LARGE_INTEGER end;
  // This is 2147483649, two past LONG_MAX. Cut down to a 32-bit long it would read as -2147483647,
  // so the size has to be checked before it is narrowed.
  end.QuadPart = 0x80000001LL;  // sparse on the host's file system: nothing is written
  ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  CloseHandle(h);
  vumo_fd_t fd = vumo_file_open(p.c_str(), kRead);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_size(fd));
  EXPECT_EQ(EOVERFLOW, errno);
  EXPECT_EQ(0, vumo_file_close(fd));
}

TEST_F(FileTest, RefusedHandlesAndBuffers) {
  vumo_fd_t fd = vumo_file_open(path("closed").c_str(), kBoth | kCreate);
  ASSERT_GE(fd, 0);
  char buf[4];
  // A null buffer is refused only when there is something to move; ReadWriteSeekRoundTrip passes
  // null with length 0 and gets 0.
  errno = 0;
  EXPECT_EQ(-1, vumo_file_read(fd, nullptr, 1));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_write(fd, nullptr, 1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, vumo_file_close(fd));

  // A closed handle, and -1 (no handle; to the system, the current process, which a close
  // would "succeed" on).
  for (vumo_fd_t bad : {fd, -1, -2}) {
    SCOPED_TRACE(bad);
    // The initialisers run in order and all of them finish before the first result is checked, so
    // errno would tell only about the last call. The close is therefore asked again below, where
    // its errno can be read.
    struct Call {
      const char* name;
      long result;
    } const calls[] = {
        {"read", vumo_file_read(bad, buf, sizeof buf)},
        {"write", vumo_file_write(bad, "x", 1)},
        {"lseek", vumo_file_lseek(bad, 0, SEEK_SET)},
        {"close", vumo_file_close(bad)},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(-1, c.result);
    }
    errno = 0;
    EXPECT_EQ(-1, vumo_file_close(bad));
    EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(errno));
    // An arbitrary value that must survive the call. It covers a bad handle only: a size too large
    // for long does set errno, as SizePastLongMaxIsAnOverflow shows.
    errno = 1234;
    EXPECT_EQ(-1, vumo_file_size(bad));
    EXPECT_EQ(1234, errno);  // the size reports no error number
  }
}

// --- asynchronous operations ----------------------------------------------------------

// One completion as its function saw it. argv[0] of every operation is the recorder, argv[1]
// the test's tag for the operation, the rest extra words.
struct Completion {
  uintptr_t tag;
  int cancelled;
  long result;
  // seen() sets this to true and only on_read overwrites it, so it stays true for writes and
  // seeks, which have no buffer.
  bool null_data;
  // Copied inside the completion function, so the comparisons made later on the test's thread
  // don't depend on how long the operation's buffer lives.
  std::string data;
  std::vector<uintptr_t> words;
  DWORD thread;
};

// Collects completions and announces the expected count.
class Recorder {
 public:
  // The count must be exact and above zero: add() signals only at the moment the size equals it.
  // Completions beyond it are still stored, and the size checks in the tests catch those that
  // arrive before wait() takes its copy.
  explicit Recorder(size_t expected) : expected_(expected) {}
  void add(Completion c) {
    std::lock_guard<std::mutex> guard(m_);
    all_.push_back(std::move(c));
    if (all_.size() == expected_) done_.set();
  }
  // The completions once the expected count has arrived; empty after the bound.
  std::vector<Completion> wait() {
    // Waits without holding the mutex, since add() needs it to deliver the very completion that
    // sets the event. The lock is taken afterwards because further completions may still be
    // arriving.
    if (!done_.wait()) return {};
    std::lock_guard<std::mutex> guard(m_);
    return all_;
  }
  uintptr_t word() { return reinterpret_cast<uintptr_t>(this); }

 private:
  std::mutex m_;
  std::vector<Completion> all_;
  size_t expected_;
  vumo_test::Event done_;
};

Completion seen(int cancelled, ssize_t result, uintptr_t argc, const uintptr_t* argv) {
  return {argv[1],
          cancelled,
          static_cast<long>(result),
          true,
          {},
          std::vector<uintptr_t>(argv + 2, argv + argc),
          GetCurrentThreadId()};
}

void __cdecl on_read(int cancelled, vumo_fd_t, ssize_t result, void* data, uintptr_t argc,
                     uintptr_t argv[]) {
  Completion c = seen(cancelled, result, argc, argv);
  c.null_data = !data;
  // A null buffer, an error or a zero result leaves the string empty; null_data is what tells a
  // NULL buffer from an empty one.
  if (data && result > 0) c.data.assign(static_cast<const char*>(data), result);
  reinterpret_cast<Recorder*>(argv[0])->add(std::move(c));
}

void __cdecl on_op(int cancelled, vumo_fd_t, ssize_t result, uintptr_t argc, uintptr_t argv[]) {
  reinterpret_cast<Recorder*>(argv[0])->add(seen(cancelled, result, argc, argv));
}

// The va_list forms, reached as a caller reaches them.
int aread_args(vumo_fd_t fd, size_t len, vumo_file_aread_f f, uintptr_t argc, ...) {
  va_list a;
  // The list ends at va_end, which may come before the completion runs, so the call has to take
  // the words out of it before returning.
  va_start(a, argc);
  int r = vumo_file_aread_args(fd, len, f, argc, a);
  va_end(a);
  return r;
}
int awrite_args(vumo_fd_t fd, const void* data, size_t len, vumo_file_aop_f f, uintptr_t argc,
                ...) {
  va_list a;
  va_start(a, argc);
  int r = vumo_file_awrite_args(fd, data, len, f, argc, a);
  va_end(a);
  return r;
}
int alseek_args(vumo_fd_t fd, long offset, int whence, vumo_file_aop_f f, uintptr_t argc, ...) {
  va_list a;
  va_start(a, argc);
  int r = vumo_file_alseek_args(fd, offset, whence, f, argc, a);
  va_end(a);
  return r;
}

std::vector<uintptr_t> tags_of(const std::vector<Completion>& all) {
  std::vector<uintptr_t> tags;
  // Keeps the order in which the completions arrived, which is what the order checks compare.
  for (const Completion& c : all) tags.push_back(c.tag);
  return tags;
}

std::string content(const std::string& p) {
  // Shares reading and writing, so it can look at a file that is still open elsewhere. At most 256
  // bytes are returned, enough for the short files compared here, and a file that can't be opened
  // yields a marker so the comparison fails visibly.
  HANDLE h = CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char buf[256];
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  return std::string(buf, n);
}

class AsyncFileTest : public FileTest {
 protected:
  // A file of this test holding `data`, opened with flags: the handle, or a negative value.
  vumo_fd_t open_made(const char* name, const char* data, int flags) {
    std::string p = path(name);
    make(p, data);
    return vumo_file_open(p.c_str(), flags);
  }
};

TEST_F(AsyncFileTest, ReadsFollowOneAnotherInEveryForm) {
  vumo_fd_t fd = open_made("reads", "0123456789", kRead);
  ASSERT_GE(fd, 0);
  Recorder rec(6);
  uintptr_t w[] = {rec.word(), 3, 0x33};
  ASSERT_EQ(0, vumo_file_aread(fd, 3, on_read, 3, rec.word(), VUMO_W(1), VUMO_W(0x11)));
  ASSERT_EQ(0, aread_args(fd, 3, on_read, 3, rec.word(), VUMO_W(2), VUMO_W(0x22)));
  ASSERT_EQ(0, vumo_file_aread_argv(fd, 3, on_read, 3, w));
  ASSERT_EQ(0, vumo_file_aread(fd, 0, on_read, 2, rec.word(), VUMO_W(4)));  // moves nothing
  ASSERT_EQ(0, vumo_file_aread(fd, 3, on_read, 2, rec.word(), VUMO_W(5)));
  ASSERT_EQ(0, vumo_file_aread(fd, 3, on_read, 2, rec.word(), VUMO_W(6)));  // at the end
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(6u, all.size());
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4, 5, 6}), tags_of(all));
  struct Row {
    long result;
    const char* data;  // null: a NULL buffer
    std::vector<uintptr_t> words;
  } const rows[] = {{3, "012", {0x11}}, {3, "345", {0x22}}, {3, "678", {0x33}},
                    {0, nullptr, {}},   {1, "9", {}},       {0, nullptr, {}}};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, all[i].cancelled);
    EXPECT_EQ(rows[i].result, all[i].result);
    EXPECT_EQ(rows[i].data == nullptr, all[i].null_data);
    EXPECT_EQ(rows[i].data ? rows[i].data : "", all[i].data);
    EXPECT_EQ(rows[i].words, all[i].words);
    EXPECT_NE(GetCurrentThreadId(), all[i].thread);  // never on the caller's thread
  }
  EXPECT_EQ(0, vumo_file_close(fd));
}

// A handle keeps the buffer of a read, and a write's copy, for the next one: reads and
// writes that grow and shrink each move their own bytes alone, whatever buffer they got.
// Each write here is asked for by the completion of the one before, when its copy is back.
struct WriteChain {
  static constexpr const char* kPieces[] = {"0123456789", "ab", "", "CDEFGHIJKLMNOP", "x", "yz"};
  static constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  vumo_fd_t fd = -1;
  Recorder rec{kCount};
  size_t next = 0;  // touched by one completion at a time

  int ask() {
    const char* piece = kPieces[next];
    return vumo_file_awrite(fd, piece, strlen(piece), on_write, 3, rec.word(), next++,
                            reinterpret_cast<uintptr_t>(this));
  }
  static void __cdecl on_write(int cancelled, vumo_fd_t fd, ssize_t result, uintptr_t argc,
                               uintptr_t argv[]) {
    auto* chain = reinterpret_cast<WriteChain*>(argv[2]);
    if (chain->next < kCount) EXPECT_EQ(0, chain->ask());
    on_op(cancelled, fd, result, argc - 1, argv);
  }
};

TEST_F(AsyncFileTest, WritesOfChangingLengthsWriteTheirOwnBytes) {
  std::string p = path("wlengths");
  WriteChain chain;
  chain.fd = vumo_file_open(p.c_str(), kWrite | kCreate | kTrunc);
  ASSERT_GE(chain.fd, 0);
  ASSERT_EQ(0, chain.ask());
  std::vector<Completion> all = chain.rec.wait();
  ASSERT_EQ(WriteChain::kCount, all.size());
  std::string expected;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i, all[i].tag);
    EXPECT_EQ(0, all[i].cancelled);
    EXPECT_EQ(static_cast<long>(strlen(WriteChain::kPieces[i])), all[i].result);
    expected += WriteChain::kPieces[i];
  }
  EXPECT_EQ(0, vumo_file_close(chain.fd));
  EXPECT_EQ(expected, content(p));
}

TEST_F(AsyncFileTest, ReadsOfChangingLengthsHandOverTheirOwnBytes) {
  vumo_fd_t fd = open_made("lengths", "abcdefghijklmnopqrstuvwxyz", kRead);
  ASSERT_GE(fd, 0);
  struct Row {
    size_t len;
    const char* data;  // null: a NULL buffer
  } const rows[] = {{4, "abcd"},  {2, "ef"},    {9, "ghijklmno"}, {1, "p"},
                    {0, nullptr}, {5, "qrstu"}, {64, "vwxyz"},    {3, nullptr}};
  constexpr size_t kRows = sizeof rows / sizeof rows[0];
  Recorder rec(kRows);
  for (size_t i = 0; i < kRows; ++i)
    ASSERT_EQ(0, vumo_file_aread(fd, rows[i].len, on_read, 2, rec.word(), i));
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(kRows, all.size());
  for (size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i, all[i].tag);
    EXPECT_EQ(0, all[i].cancelled);
    EXPECT_EQ(rows[i].data ? rows[i].data : "", all[i].data);
    EXPECT_EQ(rows[i].data == nullptr, all[i].null_data);
  }
  EXPECT_EQ(0, vumo_file_close(fd));
}

TEST_F(AsyncFileTest, WritesAndSeeksTakeEffectInTheOrderAsked) {
  std::string p = path("writes");
  vumo_fd_t fd = vumo_file_open(p.c_str(), kBoth | kCreate | kTrunc);
  ASSERT_GE(fd, 0);
  Recorder rec(10);
  char defg[] = "defg";
  uintptr_t w3[] = {rec.word(), 3}, w7[] = {rec.word(), 7};
  ASSERT_EQ(0, vumo_file_awrite(fd, "abc", 3, on_op, 2, rec.word(), VUMO_W(1)));
  ASSERT_EQ(0, awrite_args(fd, nullptr, 0, on_op, 2, rec.word(), VUMO_W(2)));
  ASSERT_EQ(0, vumo_file_awrite_argv(fd, defg, 4, on_op, 2, w3));
  memset(defg, 'X', 4);                                    // copied when asked for
  ASSERT_EQ(0, vumo_file_awrite(fd, "h", 1, nullptr, 0));  // no completion function
  ASSERT_EQ(0, vumo_file_alseek(fd, 2, SEEK_SET, on_op, 2, rec.word(), VUMO_W(4)));
  ASSERT_EQ(0, vumo_file_aread(fd, 2, on_read, 2, rec.word(), VUMO_W(5)));
  ASSERT_EQ(0, alseek_args(fd, -1, SEEK_END, on_op, 2, rec.word(), VUMO_W(6)));
  ASSERT_EQ(0, vumo_file_alseek_argv(fd, 0, SEEK_CUR, on_op, 2, w7));
  ASSERT_EQ(0, vumo_file_alseek(fd, 0, 3, on_op, 2, rec.word(), VUMO_W(8)));
  ASSERT_EQ(0, vumo_file_alseek(fd, -1, SEEK_SET, on_op, 2, rec.word(), VUMO_W(9)));
  ASSERT_EQ(0, vumo_file_aread(fd, 16, on_read, 2, rec.word(), VUMO_W(10)));
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(10u, all.size());
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), tags_of(all));
  const long results[] = {3, 0, 4, 2, 2, 7, 7, -EINVAL, -static_cast<long>(ERROR_NEGATIVE_SEEK), 1};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].tag);
    EXPECT_EQ(0, all[i].cancelled);
    EXPECT_EQ(results[i], all[i].result);
  }
  EXPECT_EQ("cd", all[4].data);
  EXPECT_EQ("h", all[9].data);  // the failed seeks left the position at 7
  EXPECT_EQ(0, vumo_file_close(fd));
  EXPECT_EQ("abcdefgh", content(p));
}

TEST_F(AsyncFileTest, RefusedOperationsQueueNothing) {
  vumo_fd_t fd = open_made("refused", "abc", kBoth);
  ASSERT_GE(fd, 0);
  Recorder rec(2);
  std::vector<uintptr_t> words(56);
  words[0] = rec.word();
  for (size_t i = 1; i < words.size(); ++i) words[i] = 1000 + i;
  struct Row {
    const char* what;
    int result;
    int err;
  } const rows[] = {
      {"read without f", vumo_file_aread(fd, 1, nullptr, 2, rec.word(), VUMO_W(0)), EINVAL},
      {"write of NULL", vumo_file_awrite(fd, nullptr, 1, on_op, 2, rec.word(), VUMO_W(0)), EINVAL},
      {"read, 56 words", vumo_file_aread_argv(fd, 1, on_read, 56, words.data()), E2BIG},
      {"write, 56 words", vumo_file_awrite_argv(fd, "x", 1, on_op, 56, words.data()), E2BIG},
      {"seek, 56 words", vumo_file_alseek_argv(fd, 0, SEEK_SET, on_op, 56, words.data()), E2BIG},
      {"read of -1", vumo_file_aread(-1, 1, on_read, 2, rec.word(), VUMO_W(0)), EBADF},
      {"write of -1", vumo_file_awrite(-1, "x", 1, on_op, 2, rec.word(), VUMO_W(0)), EBADF},
      {"seek of -2", vumo_file_alseek(-2, 0, SEEK_SET, on_op, 2, rec.word(), VUMO_W(0)), EBADF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(-1, r.result);
  }
  // errno of each, asked again one at a time.
  errno = 0;
  EXPECT_EQ(-1, vumo_file_aread(fd, 1, nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_awrite(fd, nullptr, 1, nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_alseek_argv(fd, 0, SEEK_SET, nullptr, 56, words.data()));
  EXPECT_EQ(E2BIG, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_aread(-1, 1, on_read, 0));
  EXPECT_EQ(EBADF, errno);

  // 55 words get through whole; the operations of a handle complete in the order asked, so
  // nothing refused above can come after them unseen.
  words[1] = 1;
  ASSERT_EQ(0, vumo_file_aread_argv(fd, 3, on_read, 55, words.data()));
  ASSERT_EQ(0, vumo_file_aread(fd, 3, on_read, 2, rec.word(), VUMO_W(2)));
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ((std::vector<uintptr_t>{1, 2}), tags_of(all));
  EXPECT_EQ(std::vector<uintptr_t>(words.begin() + 2, words.begin() + 55), all[0].words);
  EXPECT_EQ("abc", all[0].data);
  EXPECT_EQ(0, all[1].result);
  EXPECT_EQ(0, vumo_file_close(fd));
}

// Nothing is ever sent through the pipe; the function is there to be registered with the
// descriptor.
void __cdecl on_pipe_data(void*, size_t, uintptr_t, uintptr_t*, void*) {}

TEST_F(AsyncFileTest, DescriptorOnAQueueIsRefused) {
  vumo_test::PipePair pipe = vumo_test::pipe_pair();
  ASSERT_TRUE(pipe.ok());
  vumo_mpq_t q = vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 1000, "afile", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, q);
  vumo_fd_t fd = vumo_test::fd_of(pipe.server);
  ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q, fd, 1024, VUMO_FD_BUILTIN_READ, VUMO_FD_BUILTIN_WRITE,
                                    nullptr, on_pipe_data, nullptr, 0));
  errno = 0;
  EXPECT_EQ(-1, vumo_file_aread(fd, 1, on_read, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_awrite(fd, "x", 1, nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_file_alseek(fd, 0, SEEK_SET, nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, vumo_close(fd));  // still the queue's descriptor
  CloseHandle(pipe.client);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

// The first completion closes the handle and opens another file, which the system may give
// the same handle value. It waits until the test has asked for everything: an operation
// asked for after the close would be one of the other file's.
struct CloseInCompletion {
  Recorder rec{4};
  vumo_test::Event asked;
  vumo_fd_t fd = -1;
  std::string other_path;
  vumo_fd_t other = -1;
  // A value that stays only if close_on_read never ran, distinct from both success and -1.
  int close_result = -100;
};

void __cdecl close_on_read(int cancelled, vumo_fd_t fd, ssize_t result, void* data, uintptr_t argc,
                           uintptr_t argv[]) {
  auto* ctx = reinterpret_cast<CloseInCompletion*>(argv[2]);
  ctx->asked.wait();
  ctx->close_result = vumo_file_close(fd);
  ctx->other = vumo_file_open(ctx->other_path.c_str(), kBoth);
  on_read(cancelled, fd, result, data, argc, argv);
}

TEST_F(AsyncFileTest, CloseInACompletionCancelsWhatFollows) {
  std::string p = path("closing"), other = path("other");
  make(p, "0123456789");
  make(other, "untouched");
  CloseInCompletion ctx;
  ctx.other_path = other;
  ctx.fd = vumo_file_open(p.c_str(), kBoth);
  ASSERT_GE(ctx.fd, 0);
  const uintptr_t c = reinterpret_cast<uintptr_t>(&ctx);
  Recorder& rec = ctx.rec;
  ASSERT_EQ(0, vumo_file_aread(ctx.fd, 2, close_on_read, 3, rec.word(), VUMO_W(1), c));
  ASSERT_EQ(0, vumo_file_aread(ctx.fd, 2, on_read, 2, rec.word(), VUMO_W(2)));
  ASSERT_EQ(0, vumo_file_awrite(ctx.fd, "XXXX", 4, on_op, 2, rec.word(), VUMO_W(3)));
  ASSERT_EQ(0, vumo_file_alseek(ctx.fd, 0, SEEK_SET, on_op, 2, rec.word(), VUMO_W(4)));
  ASSERT_EQ(0, vumo_file_awrite(ctx.fd, "YY", 2, nullptr, 0));
  ctx.asked.set();
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ(1u, all[0].tag);
  EXPECT_EQ(0, all[0].cancelled);
  EXPECT_EQ("01", all[0].data);
  EXPECT_EQ(0, ctx.close_result);
  // The cancellations follow in the order asked, as completions do.
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4}), tags_of(all));
  for (size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].tag);
    EXPECT_EQ(i + 1, all[i].tag);
    EXPECT_EQ(1, all[i].cancelled);
    EXPECT_EQ(0, all[i].result);
    EXPECT_TRUE(all[i].null_data);
  }
  ASSERT_GE(ctx.other, 0);
  EXPECT_EQ(0, vumo_file_close(ctx.other));
  // Nothing after the close reached either file, whatever handle value the second one got.
  EXPECT_EQ("0123456789", content(p));
  EXPECT_EQ("untouched", content(other));
}

// Records the read, then, unless it was cancelled, asks for the next one from its
// completion, as a reader streaming a file does: argv[1] is the tag, argv[2] the tag whose
// completion closes the handle right after asking.
void __cdecl read_on(int cancelled, vumo_fd_t fd, ssize_t result, void* data, uintptr_t argc,
                     uintptr_t argv[]) {
  on_read(cancelled, fd, result, data, argc, argv);
  if (cancelled) return;
  EXPECT_EQ(0, vumo_file_aread(fd, 1, read_on, 3, argv[0], argv[1] + 1, argv[2]));
  if (argv[1] == argv[2]) EXPECT_EQ(0, vumo_file_close(fd));
}

TEST_F(AsyncFileTest, ReadsAskedFromCompletionsFollowOnUntilTheClose) {
  constexpr uintptr_t kCloseAt = 6;
  vumo_fd_t fd = open_made("streamed", "0123456789", kRead);
  ASSERT_GE(fd, 0);
  Recorder rec(kCloseAt + 1);
  ASSERT_EQ(0, vumo_file_aread(fd, 1, read_on, 3, rec.word(), VUMO_W(1), VUMO_W(kCloseAt)));
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(kCloseAt + 1, all.size());
  for (uintptr_t i = 0; i < kCloseAt; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 1, all[i].tag);
    EXPECT_EQ(0, all[i].cancelled);
    EXPECT_EQ(std::string(1, static_cast<char>('0' + i)), all[i].data);
  }
  // The read asked for right before the close is cancelled, and asks for nothing more.
  EXPECT_EQ(kCloseAt + 1, all[kCloseAt].tag);
  EXPECT_EQ(1, all[kCloseAt].cancelled);
  EXPECT_TRUE(all[kCloseAt].null_data);
}

TEST_F(AsyncFileTest, CloseWithOperationsQueuedCancelsTheRest) {
  constexpr uintptr_t kOps = 64;
  std::string bytes;
  for (uintptr_t i = 0; i < kOps; ++i) bytes += static_cast<char>('0' + i);
  vumo_fd_t fd = open_made("queued", bytes.c_str(), kRead);
  ASSERT_GE(fd, 0);
  Recorder rec(kOps);
  for (uintptr_t i = 1; i <= kOps; ++i)
    ASSERT_EQ(0, vumo_file_aread(fd, 1, on_read, 2, rec.word(), i));
  EXPECT_EQ(0, vumo_file_close(fd));
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(kOps, all.size());
  // Those that completed did so first and in order, each reading the next byte; every other
  // one was cancelled, once.
  size_t ran = 0;
  while (ran < all.size() && !all[ran].cancelled) {
    SCOPED_TRACE(ran);
    EXPECT_EQ(ran + 1, all[ran].tag);
    EXPECT_EQ(bytes.substr(ran, 1), all[ran].data);
    ++ran;
  }
  std::vector<uintptr_t> tags = tags_of(all);
  for (uintptr_t i = 0; i < kOps; ++i) EXPECT_EQ(i + 1, tags[i]);  // cancelled ones too
  for (size_t i = ran; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].tag);
    EXPECT_EQ(1, all[i].cancelled);
    EXPECT_TRUE(all[i].null_data);
  }
}

// A read of an empty pipe stays in its system call until the pipe's read end is closed,
// which ends it: the first operation is in flight and the others wait while the handle
// closes. Rounds: whether the read has reached its system call by then varies.
TEST_F(AsyncFileTest, CloseWithAnOperationInFlightKeepsTheOrder) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    const vumo_fd_t fd = static_cast<vumo_fd_t>(reinterpret_cast<intptr_t>(r));
    Recorder rec(4);
    ASSERT_EQ(0, vumo_file_aread(fd, 1, on_read, 2, rec.word(), VUMO_W(1)));
    ASSERT_EQ(0, vumo_file_aread(fd, 1, on_read, 2, rec.word(), VUMO_W(2)));
    ASSERT_EQ(0, vumo_file_alseek(fd, 0, SEEK_SET, on_op, 2, rec.word(), VUMO_W(3)));
    ASSERT_EQ(0, vumo_file_awrite(fd, "x", 1, on_op, 2, rec.word(), VUMO_W(4)));
    EXPECT_EQ(0, vumo_file_close(fd));
    std::vector<Completion> all = rec.wait();
    CloseHandle(w);
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4}), tags_of(all));
    for (const Completion& c : all) {
      SCOPED_TRACE(c.tag);
      EXPECT_EQ(1, c.cancelled);
      EXPECT_TRUE(c.null_data);
    }
  }
}

// Threads ask for reads, writes and seeks on a few files and close and reopen them, as do
// completions now and then; each completion is logged with the handle's generation. Within
// a generation every thread's operations complete in the order it asked them, and once one
// was cancelled by the close, so is everything after it.
class Churn {
 public:
  static constexpr int kFiles = 4, kThreads = 6, kOpsEach = 400;
  static constexpr DWORD kBudgetMs = 3000;  // asking stops early on a slow machine

  struct Entry {
    uint32_t gen;
    uint32_t thread;
    uint32_t seq;
    int cancelled;
  };

  explicit Churn(const std::string& dir) {
    for (int i = 0; i < kFiles; ++i) {
      files_[i].path = dir + "\\churn" + std::to_string(i);
      files_[i].fd = vumo_file_open(files_[i].path.c_str(), kBoth | kCreate | kTrunc);
      files_[i].gen = next_gen_++;
    }
  }

  bool opened() const {
    for (const File& f : files_)
      if (f.fd < 0) return false;
    return true;
  }

  void run() {
    std::vector<std::thread> threads;
    const DWORD start = GetTickCount();
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, start] {
        uint32_t rnd = 0x9E3779B9u * (t + 1);
        for (uint32_t seq = 0; seq < kOpsEach && GetTickCount() - start < kBudgetMs; ++seq) {
          rnd = rnd * 1664525u + 1013904223u;
          File& f = files_[(rnd >> 8) % kFiles];
          if ((rnd >> 16) % 40 == 0) {
            AcquireSRWLockExclusive(&f.lock);
            reopen(f);
            ReleaseSRWLockExclusive(&f.lock);
            continue;
          }
          AcquireSRWLockShared(&f.lock);
          ask(f, t, seq, (rnd >> 20) % 3);
          ReleaseSRWLockShared(&f.lock);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (File& f : files_) {
      AcquireSRWLockExclusive(&f.lock);
      EXPECT_EQ(0, vumo_file_close(f.fd));
      f.fd = -1;
      ReleaseSRWLockExclusive(&f.lock);
    }
  }

  // True once every operation asked for has completed, within the bound.
  bool wait_all() {
    target_.store(asked_.load());
    if (completed_.load() >= target_.load()) return true;
    return all_done_.wait();
  }

  // Per generation and thread, the order of the log against the order asked.
  void check() {
    std::lock_guard<std::mutex> guard(m_);
    EXPECT_EQ(asked_.load(), log_.size());
    struct Last {
      uint32_t seq = 0;
      bool any = false;
    };
    std::vector<std::vector<Last>> last(next_gen_, std::vector<Last>(kThreads));
    std::vector<bool> cancelled(next_gen_, false);
    size_t out_of_order = 0, completed_after_cancel = 0;
    for (const Entry& e : log_) {
      Last& l = last[e.gen][e.thread];
      if (l.any && e.seq <= l.seq) ++out_of_order;
      l = {e.seq, true};
      if (e.cancelled)
        cancelled[e.gen] = true;
      else if (cancelled[e.gen])
        ++completed_after_cancel;
    }
    EXPECT_EQ(0u, out_of_order);
    EXPECT_EQ(0u, completed_after_cancel);
  }

 private:
  struct File {
    SRWLOCK lock = SRWLOCK_INIT;
    std::string path;
    vumo_fd_t fd = -1;
    uint32_t gen = 0;
  };

  // What a completion needs: the test, the file and its generation, the asker and its number.
  struct Op {
    Churn* churn;
    File* file;
    uint32_t gen, thread, seq;
  };

  // f's lock held exclusively.
  void reopen(File& f) {
    EXPECT_EQ(0, vumo_file_close(f.fd));
    f.fd = vumo_file_open(f.path.c_str(), kBoth);
    EXPECT_GE(f.fd, 0);
    f.gen = next_gen_.fetch_add(1);
  }

  // f's lock held shared: the handle is the generation's.
  void ask(File& f, uint32_t thread, uint32_t seq, uint32_t kind) {
    uintptr_t w[5] = {reinterpret_cast<uintptr_t>(this), reinterpret_cast<uintptr_t>(&f), f.gen,
                      thread, seq};
    int r = kind == 0   ? vumo_file_aread_argv(f.fd, 16, on_churn_read, 5, w)
            : kind == 1 ? vumo_file_awrite_argv(f.fd, "0123456789abcdef", 16, on_churn, 5, w)
                        : vumo_file_alseek_argv(f.fd, 0, SEEK_SET, on_churn, 5, w);
    EXPECT_EQ(0, r);
    if (r == 0) asked_.fetch_add(1);
  }

  void completed(int cancelled, uintptr_t argv[]) {
    auto* f = reinterpret_cast<File*>(argv[1]);
    const auto gen = static_cast<uint32_t>(argv[2]);
    {
      std::lock_guard<std::mutex> guard(m_);
      log_.push_back(
          {gen, static_cast<uint32_t>(argv[3]), static_cast<uint32_t>(argv[4]), cancelled});
      // Now and then the completion closes its own file, when it is still the generation's
      // and no thread is using it.
      if (!cancelled && ++closes_in_completion_ % 64 == 0 && TryAcquireSRWLockExclusive(&f->lock)) {
        if (f->gen == gen && f->fd >= 0) reopen(*f);
        ReleaseSRWLockExclusive(&f->lock);
      }
    }
    if (completed_.fetch_add(1) + 1 == target_.load()) all_done_.set();
  }

  static void __cdecl on_churn(int cancelled, vumo_fd_t, ssize_t, uintptr_t, uintptr_t argv[]) {
    reinterpret_cast<Churn*>(argv[0])->completed(cancelled, argv);
  }
  static void __cdecl on_churn_read(int cancelled, vumo_fd_t, ssize_t, void*, uintptr_t,
                                    uintptr_t argv[]) {
    reinterpret_cast<Churn*>(argv[0])->completed(cancelled, argv);
  }

  File files_[kFiles];
  std::atomic<uint32_t> next_gen_{0};
  std::atomic<size_t> asked_{0}, completed_{0}, target_{SIZE_MAX};
  std::mutex m_;
  std::vector<Entry> log_;
  uint32_t closes_in_completion_ = 0;
  vumo_test::Event all_done_;
};

TEST_F(AsyncFileTest, ClosesUnderManyThreadsKeepEachHandlesOrder) {
  Churn churn(dir_);
  ASSERT_TRUE(churn.opened());
  churn.run();
  ASSERT_TRUE(churn.wait_all());
  churn.check();
}

// Completions of one handle never overlap: argv[2] counts those running.
void __cdecl on_read_alone(int cancelled, vumo_fd_t fd, ssize_t result, void* data, uintptr_t argc,
                           uintptr_t argv[]) {
  auto* inside = reinterpret_cast<std::atomic<int>*>(argv[2]);
  if (inside->fetch_add(1) != 0) ADD_FAILURE() << "two completions of one handle at once";
  on_read(cancelled, fd, result, data, argc, argv);
  inside->fetch_sub(1);
}

TEST_F(AsyncFileTest, ThreadsAskingAtOnceShareTheHandlesOrder) {
  constexpr uintptr_t kThreads = 8, kEach = 8;
  std::string bytes;
  // One distinct byte for each of the 64 reads, so the data of a completion tells which place in
  // the handle's order it had.
  for (uintptr_t i = 0; i < kThreads * kEach; ++i) bytes += static_cast<char>('0' + i);
  vumo_fd_t fd = open_made("shared", bytes.c_str(), kRead);
  ASSERT_GE(fd, 0);
  Recorder rec(kThreads * kEach);
  std::atomic<int> inside{0};
  vumo_test::Event go;
  std::vector<std::thread> threads;
  for (uintptr_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; everything else is shared by
    // reference and outlives the threads, which are joined below. Tags are t * 8 + i, so tag 19 is
    // thread 2's read number 3.
    threads.emplace_back([&, t] {
      go.wait();  // the first operations race for the handle's record
      for (uintptr_t i = 0; i < kEach; ++i)
        EXPECT_EQ(0, vumo_file_aread(fd, 1, on_read_alone, 4, rec.word(), t * kEach + i,
                                     reinterpret_cast<uintptr_t>(&inside), t));
    });
  }
  go.set();
  // After the joins all 64 reads have been asked for, though their completions may still be under
  // way; the recorder waits for those.
  for (std::thread& t : threads) t.join();
  std::vector<Completion> all = rec.wait();
  ASSERT_EQ(kThreads * kEach, all.size());
  // One order for the handle: the bytes come one after another in completion order, and
  // each thread's reads in the order it asked them.
  std::vector<uintptr_t> last(kThreads, 0);
  // Needed beside last because tag 0 is a real tag: without it, thread 0's first read would be
  // compared with the initial 0 and fail.
  std::vector<bool> seen_any(kThreads, false);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].tag);
    EXPECT_EQ(0, all[i].cancelled);
    // Holds whichever thread asked: completion number i must carry byte number i, so no two reads
    // took the same position and none skipped one.
    EXPECT_EQ(bytes.substr(i, 1), all[i].data);
    const uintptr_t t = all[i].tag / kEach;
    if (seen_any[t]) EXPECT_LT(last[t], all[i].tag);
    seen_any[t] = true;
    last[t] = all[i].tag;
  }
  EXPECT_EQ(0, vumo_file_close(fd));
}

}  // namespace
