/*
 * Checks the reading of regular files under a size cap: what is accepted, which kind and message
 * each refusal gives, and when a missing file counts as an empty value instead of an error. The
 * fixture gives each test an empty folder, which the tests fill with plain files, links and FIFOs
 * and which is removed afterwards.
 */
#include "trevanoke/base/file_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace trevanoke::base {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trevanoke-file-read-test-" + std::to_string(::getpid()));
    // Clears what a killed run with the same process id may have left; mkfifo and create_symlink
    // fail on a name that exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(FileReadTest, ReadsARegularFileUpToTheCap) {
  const fs::path p = write("a.json", "{\"a\":1}");
  // The text is exactly 7 bytes long: a file as large as the cap still passes, as does an empty
  // one with a cap of 0.
  auto text = read_regular_file(p, 7);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "{\"a\":1}");
  ASSERT_TRUE(read_regular_file(write("empty", ""), 0));
  fs::create_symlink(p, dir_ / "link");
  EXPECT_TRUE(read_regular_file(dir_ / "link", 7));
}

// Every one of these would hang, fill memory or read something that is not a file.
TEST_F(FileReadTest, RefusesWhatIsNotASmallRegularFile) {
  const fs::path big = write("big", std::string(100, 'x'));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(big, dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero-link");
  struct Case {
    fs::path path;
    LinkRule links;
    ErrorKind kind;
    std::string message;
  };
  // The cap is 99, so the 100 bytes of "big" are one too many. "link" points to that same file,
  // yet its error is about the link: under kRefuse that is found before the size matters.
  const Case cases[] = {
      {big, LinkRule::kFollow, ErrorKind::kTooLarge, "larger than 99 bytes"},
      {dir_ / "fifo", LinkRule::kFollow, ErrorKind::kInvalid, "not a regular file"},
      {"/dev/zero", LinkRule::kFollow, ErrorKind::kInvalid, "not a regular file"},
      {dir_ / "zero-link", LinkRule::kFollow, ErrorKind::kInvalid, "not a regular file"},
      {dir_, LinkRule::kFollow, ErrorKind::kInvalid, "not a regular file"},
      {dir_ / "link", LinkRule::kRefuse, ErrorKind::kInvalid,
       "a symbolic link, not a regular file"},
      {dir_ / "missing", LinkRule::kFollow, ErrorKind::kIo, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto text = read_regular_file(c.path, 99, c.links);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().kind, c.kind) << c.path;
    EXPECT_EQ(text.error().message, c.message) << c.path;
  }
}

TEST_F(FileReadTest, AMissingFileIsNothingOnlyWhenAskedSo) {
  auto none = read_regular_file_if_present(dir_ / "missing", 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A path below a plain file fails with ENOTDIR, not ENOENT, and counts as missing too.
  auto below_file = read_regular_file_if_present(write("f", "x") / "below", 10);
  ASSERT_TRUE(below_file);
  EXPECT_FALSE(below_file->has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Only absence gives an empty value; a FIFO that exists is still an error.
  EXPECT_FALSE(read_regular_file_if_present(dir_ / "fifo", 10));
}

}  // namespace
}  // namespace trevanoke::base
