#include "trevanoke/base/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trevanoke::base {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("trevanoke-temp-file-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(TempFileTest, NamesAreFreshPartialFilesInTheFolder) {
  const std::regex form("trevanoke-[A-Za-z0-9]{6}\\.partial");
  // Existing "trevanoke-" files do not get in the way, and no existing file is opened.
  put(dir_ / "trevanoke-aaaaaa.partial", "keep");
  std::vector<TempFile> files;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto f = create_partial_temp_file(dir_);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->path().parent_path(), dir_);
    const std::string name = f->path().filename().string();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_TRUE(fs::is_regular_file(f->path()));
    EXPECT_EQ(fs::file_size(f->path()), 0u);
    files.push_back(std::move(*f));
  }
  EXPECT_EQ(read(dir_ / "trevanoke-aaaaaa.partial"), "keep");
  files.clear();  // dropped unpersisted: all deleted
  EXPECT_EQ(names(), std::vector<std::string>{"trevanoke-aaaaaa.partial"});
}

TEST_F(TempFileTest, CreationRetriesTakenNamesThenGivesUp) {
  put(dir_ / "taken", "x");
  // Two taken names, then a free one.
  int calls = 0;
  auto f = create_temp_file_with_names(
      dir_, [&] { return ++calls <= 2 ? std::string("taken") : std::string("free"); }, 10);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(f->path().filename(), "free");

  // Every name taken: the full number of draws, then the error, and nothing left behind.
  calls = 0;
  auto none = create_temp_file_with_names(
      dir_,
      [&] {
        ++calls;
        return std::string("taken");
      },
      kTempFileMaxAttempts);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(calls, 65536);
  EXPECT_EQ(none.error().kind, ErrorKind::kIo);
  EXPECT_NE(none.error().message.find("too many temporary files exist"), std::string::npos);
  EXPECT_NE(none.error().message.find(dir_.string()), std::string::npos);
  EXPECT_EQ(read(dir_ / "taken"), "x");

  // A missing folder fails at once, naming it.
  calls = 0;
  auto missing = create_temp_file_with_names(
      dir_ / "gone",
      [&] {
        ++calls;
        return std::string("n");
      },
      100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_NE(missing.error().message.find((dir_ / "gone").string()), std::string::npos);
  EXPECT_FALSE(create_partial_temp_file(dir_ / "gone").has_value());
}

TEST_F(TempFileTest, PersistReplacesTheDestination) {
  const fs::path target = dir_ / "recent.json";
  put(target, "old content that is longer");
  auto f = create_partial_temp_file(dir_);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write(std::string_view("new")).has_value());
  ASSERT_TRUE(persist_temp_file(std::move(*f), target, false).has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"recent.json"});
}

TEST_F(TempFileTest, NoOverwritePersistRefusesAnExistingDestination) {
  const fs::path target = dir_ / "IMG_0001.jpg";
  put(target, "the user's file");
  auto f = create_partial_temp_file(dir_);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write(std::string_view("export")).has_value());
  auto r = persist_temp_file(std::move(*f), target, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kExists);
  EXPECT_NE(r.error().kind, ErrorKind::kIo);
  EXPECT_NE(r.error().message.find(target.string()), std::string::npos);
  EXPECT_NE(r.error().message.find(std::strerror(EEXIST)), std::string::npos);
  // The destination is unchanged and the temporary file is gone.
  EXPECT_EQ(read(target), "the user's file");
  EXPECT_EQ(names(), std::vector<std::string>{"IMG_0001.jpg"});

  // Onto a free name it moves.
  auto g = create_partial_temp_file(dir_);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->write(std::string_view("second")).has_value());
  ASSERT_TRUE(persist_temp_file(std::move(*g), dir_ / "IMG_0001-1.jpg", true).has_value());
  EXPECT_EQ(read(dir_ / "IMG_0001-1.jpg"), "second");
  EXPECT_EQ(names(), (std::vector<std::string>{"IMG_0001-1.jpg", "IMG_0001.jpg"}));
}

TEST_F(TempFileTest, FailedPersistDeletesTheTemporaryFile) {
  for (bool no_overwrite : {false, true}) {
    auto f = create_partial_temp_file(dir_);
    ASSERT_TRUE(f.has_value());
    // The destination's folder does not exist.
    auto r = persist_temp_file(std::move(*f), dir_ / "missing" / "out.xmp", no_overwrite);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kIo);
    EXPECT_NE(r.error().message.find((dir_ / "missing" / "out.xmp").string()), std::string::npos);
    EXPECT_TRUE(names().empty());
  }
  // A folder in the way cannot be replaced by a file.
  fs::create_directory(dir_ / "folder");
  auto f = create_partial_temp_file(dir_);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(persist_temp_file(std::move(*f), dir_ / "folder", false).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"folder"});
}

// The last check runs once the file is flushed and just before the move: the destination is
// still as it was, and a check that fails leaves it so, with the temporary file gone.
TEST_F(TempFileTest, APersistRunsItsLastCheckJustBeforeTheMove) {
  const fs::path target = dir_ / "IMG_1.xmp";
  for (const bool passes : {true, false}) {
    put(target, "another program's sidecar");
    auto f = create_partial_temp_file(dir_);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write(std::string_view("ours")).has_value());
    const fs::path temp = f->path();
    int checks = 0;
    auto r = persist_temp_file(std::move(*f), target, false, [&]() -> Status {
      ++checks;
      EXPECT_EQ(read(temp), "ours");
      EXPECT_EQ(read(target), "another program's sidecar");
      if (passes) return {};
      return fail(ErrorKind::kExists, "the sidecar changed");
    });
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(r.has_value(), passes);
    if (!passes) {
      EXPECT_EQ(r.error().message, "the sidecar changed");
    }
    EXPECT_EQ(read(target), passes ? "ours" : "another program's sidecar");
    EXPECT_EQ(names(), std::vector<std::string>{"IMG_1.xmp"});
  }
}

TEST_F(TempFileTest, PersistedFilesGetOrdinaryPermissions) {
  const mode_t old = ::umask(022);
  auto r = write_file_atomic(dir_ / "sidecar.xmp", std::string_view("<x/>"));
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "sidecar.xmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TempFileTest, CopyFallbackForFileSystemsWithoutNoReplaceRename) {
  const fs::path source = dir_ / "trevanoke-src000.partial";
  std::string big;
  for (int i = 0; i < 20'000; ++i) big += static_cast<char>('a' + i % 26);  // several blocks
  put(source, big);
  ASSERT_TRUE(temp_file_detail::copy_to_new_file(source, dir_ / "out.tif").has_value());
  EXPECT_EQ(read(dir_ / "out.tif"), big);
  EXPECT_FALSE(fs::exists(source));

  // An existing destination is the exists error and stays as it was.
  put(source, "again");
  auto r = temp_file_detail::copy_to_new_file(source, dir_ / "out.tif");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kExists);
  EXPECT_EQ(read(dir_ / "out.tif"), big);

  // A source that cannot be read leaves no destination behind.
  auto bad = temp_file_detail::copy_to_new_file(dir_ / "no-source", dir_ / "new.tif");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::kIo);
  EXPECT_FALSE(fs::exists(dir_ / "new.tif"));
}

TEST_F(TempFileTest, WriteFileAtomicReplacesWholeFiles) {
  const fs::path target = dir_ / "external-editors.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{\"a\":1}")).has_value());
  EXPECT_EQ(read(target), "{\"a\":1}");
  const std::vector<uint8_t> bytes = {0, 1, 2, 255};
  ASSERT_TRUE(write_file_atomic(target, std::span<const uint8_t>(bytes)).has_value());
  EXPECT_EQ(read(target), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(names(), std::vector<std::string>{"external-editors.json"});

  auto r = write_file_atomic(dir_ / "nowhere" / "a.json", std::string_view("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIo);
  EXPECT_EQ(r.error().message.rfind("Could not save " + (dir_ / "nowhere" / "a.json").string(), 0),
            0u)
      << r.error().message;
}

TEST_F(TempFileTest, LeftoverPartialFilesAreRemoved) {
  put(dir_ / "trevanoke-q7Xk2P.partial", "left by a crash");
  // Only the exact form of our names: a longer one is someone else's.
  put(dir_ / "trevanoke-longer-name.partial", "not ours");
  put(dir_ / "photo.partial", "not ours");
  put(dir_ / "trevanoke-q7Xk2P.partial.jpg", "not ours");
  put(dir_ / "my-trevanoke-a.partial", "not ours");
  put(dir_ / "Trevanoke-q7Xk2P.partial", "not ours");
  put(dir_ / "trevanoke-q7Xk2P.Partial", "not ours");
  // Our writers make plain files only: a folder, a link or a pipe of that name is someone
  // else's (and a pipe is never opened, which could wait for a writer).
  fs::create_directory(dir_ / "trevanoke-folder.partial");
  fs::create_symlink(dir_ / "photo.partial", dir_ / "trevanoke-link00.partial");
  ASSERT_EQ(::mkfifo((dir_ / "trevanoke-fifo00.partial").c_str(), 0600), 0);
  // A file in a subfolder is left alone.
  fs::create_directory(dir_ / "sub");
  put(dir_ / "sub" / "trevanoke-abcdef.partial", "deeper");

  auto r = remove_leftover_partial_files(dir_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "Trevanoke-q7Xk2P.partial", "my-trevanoke-a.partial", "photo.partial",
                         "sub", "trevanoke-fifo00.partial", "trevanoke-folder.partial",
                         "trevanoke-link00.partial", "trevanoke-longer-name.partial",
                         "trevanoke-q7Xk2P.Partial", "trevanoke-q7Xk2P.partial.jpg"}));
  EXPECT_EQ(read(dir_ / "photo.partial"), "not ours");
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "trevanoke-abcdef.partial"));

  auto missing = remove_leftover_partial_files(dir_ / "no-such-folder");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0u);

  EXPECT_TRUE(is_partial_temp_file_name("trevanoke-abc123.partial"));
  EXPECT_FALSE(is_partial_temp_file_name("trevanoke.partial"));
  EXPECT_FALSE(is_partial_temp_file_name("trevanoke-abc123.partia"));
  EXPECT_FALSE(is_partial_temp_file_name("trevanoke-abc12.partial"));
  EXPECT_FALSE(is_partial_temp_file_name("trevanoke-abc12-.partial"));
  EXPECT_FALSE(is_partial_temp_file_name("trevanoke-abc1234.partial"));
}

// Beside photos only strays go: a file written lately may be a live writer's.
TEST_F(TempFileTest, WithAMinimumAgeOnlyOldPartialFilesAreRemoved) {
  put(dir_ / "trevanoke-old001.partial", "killed");
  put(dir_ / "trevanoke-new001.partial", "being written");
  put(dir_ / "trevanoke-fut001.partial", "clock skew");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir_ / "trevanoke-old001.partial", now - std::chrono::minutes(6));
  fs::last_write_time(dir_ / "trevanoke-new001.partial", now - std::chrono::minutes(4));
  fs::last_write_time(dir_ / "trevanoke-fut001.partial", now + std::chrono::hours(1));
  auto r = remove_leftover_partial_files(dir_, kStrayPartialFileAge);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"trevanoke-fut001.partial", "trevanoke-new001.partial"}));
}

// A writer holds its temporary file locked from its creation until it is moved into place or
// deleted, so that a sweep, with no minimum age, tells a live writer's file (of this process or
// another) from one a killed writer left.
TEST_F(TempFileTest, APartialFileALiveWriterHoldsIsNotLeftover) {
  auto live = create_partial_temp_file(dir_);
  ASSERT_TRUE(live.has_value()) << live.error().message;
  ASSERT_TRUE(live->write(std::string_view("being written")).has_value());
  // Another writer's file, held through a descriptor of its own.
  put(dir_ / "trevanoke-0ther1.partial", "another writer");
  const int other = ::open((dir_ / "trevanoke-0ther1.partial").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  put(dir_ / "trevanoke-dead01.partial", "killed");

  auto r = remove_leftover_partial_files(dir_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 1u);
  std::vector<std::string> held = {live->path().filename().string(), "trevanoke-0ther1.partial"};
  std::sort(held.begin(), held.end());
  EXPECT_EQ(names(), held);
  ASSERT_TRUE(persist_temp_file(std::move(*live), dir_ / "done.json", false).has_value());
  EXPECT_EQ(read(dir_ / "done.json"), "being written");

  // Once its writer is gone the file is a leftover.
  ::close(other);
  r = remove_leftover_partial_files(dir_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"done.json"});
}

TEST_F(TempFileTest, MovedTempFilesOwnTheirFileOnce) {
  auto f = create_partial_temp_file(dir_);
  ASSERT_TRUE(f.has_value());
  const fs::path path = f->path();
  TempFile a = std::move(*f);
  EXPECT_EQ(a.path(), path);
  EXPECT_TRUE(fs::exists(path));
  TempFile b = std::move(a);
  // Assigning over a live file deletes that one.
  auto g = create_partial_temp_file(dir_);
  ASSERT_TRUE(g.has_value());
  const fs::path other = g->path();
  b = std::move(*g);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(other));
  ASSERT_TRUE(b.write(std::string_view("data")).has_value());
  ASSERT_TRUE(b.sync().has_value());
}

}  // namespace
}  // namespace trevanoke::base
