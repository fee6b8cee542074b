// Synchronous files: the open flag table, transfers and positions, and refused handles.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "vumo.h"

namespace {

constexpr int kRead = 0, kWrite = 1, kBoth = 2;
constexpr int kCreate = 0x100, kTrunc = 0x200, kExcl = 0x400;

// A folder of this process's own under the temporary folder, emptied and removed at the end.
class FileTest : public testing::Test {
 protected:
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
      do DeleteFileA((dir_ + "\\" + fd.cFileName).c_str());
      while (FindNextFileA(find, &fd));
      FindClose(find);
    }
    RemoveDirectoryA(dir_.c_str());
  }

  std::string path(const char* name) const { return dir_ + "\\" + name; }

  // A file holding `content`, written without the library.
  void make(const std::string& p, const char* content) {
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, content, static_cast<DWORD>(strlen(content)), &n, nullptr));
    CloseHandle(h);
  }

  static bool exists(const std::string& p) {
    return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string dir_;
};

TEST_F(FileTest, OpenFlagsChooseTheDisposition) {
  constexpr int kExists = -80;  // ERROR_FILE_EXISTS
  constexpr int kMissing = -2;  // ERROR_FILE_NOT_FOUND
  constexpr long kUnopened = -100;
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
  errno = 0;
  EXPECT_EQ(-1, vumo_file_write(ro, "x", 1));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(errno));
  errno = 0;
  EXPECT_EQ(-1, vumo_file_read(wo, buf, sizeof buf));
  EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(errno));
  EXPECT_EQ(1, vumo_file_write(wo, "x", 1));  // shared: both handles open at once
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
  EXPECT_EQ(6, vumo_file_lseek(fd, 1, SEEK_CUR));
  EXPECT_EQ(5, vumo_file_read(fd, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "world", 5));
  EXPECT_EQ(0, vumo_file_read(fd, buf, sizeof buf));  // the end
  EXPECT_EQ(0, vumo_file_read(fd, nullptr, 0));

  EXPECT_EQ(6, vumo_file_lseek(fd, -5, SEEK_END));
  EXPECT_EQ(2, vumo_file_write(fd, "WO", 2));
  EXPECT_EQ(20, vumo_file_lseek(fd, 20, SEEK_SET));  // beyond the end: a hole on write
  EXPECT_EQ(1, vumo_file_write(fd, "!", 1));
  EXPECT_EQ(21, vumo_file_size(fd));
  EXPECT_EQ(0, vumo_file_lseek(fd, 0, SEEK_SET));
  char all[21];
  EXPECT_EQ(21, vumo_file_read(fd, all, sizeof all));
  EXPECT_EQ(0, memcmp(all, "hello WOrld\0\0\0\0\0\0\0\0\0!", 21));
  EXPECT_EQ(0, vumo_file_close(fd));
}

TEST_F(FileTest, SeekErrors) {
  vumo_fd_t fd = vumo_file_open(path("seek").c_str(), kBoth | kCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(4, vumo_file_lseek(fd, 4, SEEK_SET));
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
    errno = 1234;
    EXPECT_EQ(-1, vumo_file_size(bad));
    EXPECT_EQ(1234, errno);  // the size reports no error number
  }
}

}  // namespace
