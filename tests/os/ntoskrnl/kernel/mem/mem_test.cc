#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vumo.h"

namespace {

TEST(UriEncode, Cases) {
  struct Row {
    const char* src;
    size_t dst_len;
    int result;
    const char* stored;
  } const rows[] = {
      // "a b" into 5 bytes: the escape never takes the byte before the NUL.
      {"a b", 64, 5, "a%20b"},
      {"a b", 5, -1, "a"},
      {"a b", 6, 5, "a%20b"},
      {"", 1, 0, ""},
      {"x", 1, -1, ""},
      {"-._~", 16, 4, "-._~"},
      {"/", 16, 3, "%2F"},
      {"AZaz09", 16, 6, "AZaz09"},
      {"\xff\x01", 16, 6, "%FF%01"},
      {"abc", 3, -1, "ab"},
      {nullptr, 8, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.src ? r.src : "(null)") << " / " << r.dst_len);
    char dst[64];
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(r.result, vumo_uri_encode(dst, r.src, r.dst_len));
    EXPECT_STREQ(r.stored, dst);
  }
}

TEST(UriEncode, RejectsNoBuffer) {
  char dst[4];
  EXPECT_EQ(-1, vumo_uri_encode(nullptr, "a", 4));
  EXPECT_EQ(-1, vumo_uri_encode(dst, "a", 0));
}

TEST(Uuid, NeedsThirtyThreeBytes) {
  char buf[64];
  memset(buf, '#', sizeof buf);
  // 32 hex digits and the NUL make 33 bytes. The '#' filling shows whether the NUL was really
  // written.
  ASSERT_EQ(0, vumo_get_uuid(buf, 33));
  ASSERT_EQ(32u, strlen(buf));
  EXPECT_EQ(std::string::npos, std::string(buf).find_first_not_of("0123456789abcdef"));

  char other[33];
  ASSERT_EQ(0, vumo_get_uuid(other, sizeof other));
  EXPECT_STRNE(buf, other);

  errno = 0;
  EXPECT_EQ(-1, vumo_get_uuid(buf, 32));
  EXPECT_EQ(EINVAL, errno);
}

TEST(Allocator, BlocksAreAlignedAndCallocChecksOverflow) {
  for (size_t size : {1u, 3u, 7u, 100u, 65536u}) {
    void* p = vumo_malloc(size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) & 3);
    vumo_free(p);
  }
  auto* z = static_cast<unsigned char*>(vumo_calloc(16, 16));
  ASSERT_NE(nullptr, z);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(0, z[i]);
  z = static_cast<unsigned char*>(vumo_realloc(z, 4096));
  ASSERT_NE(nullptr, z);
  vumo_free(z);

  EXPECT_EQ(nullptr, vumo_calloc(SIZE_MAX / 0x10000 + 1, 0x10000));  // one past a size_t
  EXPECT_EQ(nullptr, vumo_calloc(SIZE_MAX, 2));
  vumo_free(nullptr);
}

TEST(Allocator, StrdupCopiesAndTakesNull) {
  char* s = vumo_strdup("queue");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("queue", s);
  vumo_free(s);
  errno = 1234;
  EXPECT_EQ(nullptr, vumo_strdup(nullptr));
  EXPECT_EQ(1234, errno);
}

TEST(SystemInfo, Values) {
  EXPECT_EQ(4096u, vumo_page_size());
  EXPECT_GE(vumo_processors_count(), 1);

  char v[64];
  EXPECT_EQ(0, vumo_os_version(v, sizeof v));
  unsigned major, minor, build;
  EXPECT_EQ(3, sscanf(v, "Windows %u.%u.%u", &major, &minor, &build)) << v;
  // Eight bytes hold just "Windows" and its NUL: text that does not fit is cut, and the call still
  // returns 0.
  char small[8];
  EXPECT_EQ(0, vumo_os_version(small, sizeof small));
  EXPECT_STREQ("Windows", small);

  char* a = vumo_get_data_path();
  char* b = vumo_get_data_path();
  EXPECT_STREQ(".", a);
  EXPECT_NE(a, b);
  vumo_free(a);
  vumo_free(b);
}

TEST(FileWrappers, RoundTrip) {
  const char* dir = "mem_test.dir";
  const char* file = "mem_test.dir/f";
  const char* moved = "mem_test.dir/g";
  // Leftovers of a run that stopped at a failed ASSERT would make the mkdir below fail. The
  // results are ignored because normally there is nothing to remove.
  vumo_os_unlink(moved);
  vumo_os_rmdir(dir);

  ASSERT_EQ(0, vumo_os_mkdir(dir));
  errno = 0;
  EXPECT_EQ(-1, vumo_os_mkdir(dir));
  EXPECT_EQ(EEXIST, errno);

  int fd = vumo_os_open(file, _O_CREAT | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, _write(fd, "hello", 5));
  struct _stat64i32 st;
  ASSERT_EQ(0, vumo_os_fstat(fd, &st));
  EXPECT_EQ(5, st.st_size);
  _close(fd);

  // Without the create flag the mode is not used: opening an existing file works whatever
  // mode the caller passes.
  fd = vumo_os_open(file, _O_RDONLY, 0x7fffffff);
  ASSERT_GE(fd, 0);
  _close(fd);

  ASSERT_EQ(0, vumo_os_rename(file, moved));
  errno = 0;
  EXPECT_EQ(-1, vumo_os_stat(file, &st));
  EXPECT_EQ(ENOENT, errno);
  ASSERT_EQ(0, vumo_os_stat(moved, &st));
  EXPECT_EQ(5, st.st_size);
  // A directory must be empty before it can be removed, so the file goes first.
  EXPECT_EQ(0, vumo_os_unlink(moved));
  EXPECT_EQ(0, vumo_os_rmdir(dir));
  EXPECT_EQ(-1, vumo_os_rmdir(dir));
}

}  // namespace
