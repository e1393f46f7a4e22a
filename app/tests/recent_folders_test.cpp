/*
 * Checks how the list of recent folders is stored, read back and edited, and how a typed folder
 * path is brought to one form. The loading tests put `recent.json` into a fresh TempDir, by a save
 * or as raw text, and loading then filters it against what exists on disk. The push and remove
 * calls work on a vector alone. The path cases go from plain text to a real symlink, because a
 * link changes what `..` means.
 */
#include "app/recent_folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/tests/test_support.h"

namespace pelquora::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RecentFolders, UnreadableFilesGiveAnEmptyList) {
  testing::TempDir dir;
  EXPECT_TRUE(load_recent_folders(dir.path()).empty());  // missing
  // `/` exists, so a loader that kept the good part of `["/", 3]` or of the unclosed array would
  // return one entry. One bad element voids the whole list.
  for (const char* text : {R"({"a":1})", R"(["/", 3])", "[\"/\"", "", "null"}) {
    write(dir.path() / "recent.json", text);
    EXPECT_TRUE(load_recent_folders(dir.path()).empty()) << text;
  }
}

TEST(RecentFolders, KeepsTwentyExistingFoldersInFileOrder) {
  testing::TempDir dir;
  std::vector<std::string> all;
  for (int i = 0; i < 25; ++i) {
    fs::path f = dir.path() / ("shoot" + std::to_string(i));
    // The odd numbers below 10 give 5 folders and 10 to 24 give 15, so 20 of the 25 names exist.
    if (i >= 10 || i % 2 == 1) fs::create_directories(f);
    all.push_back(f.string());
  }
  // A file that is not a folder does not count either.
  write(dir.path() / "plain-file", "x");
  // Goes in after `shoot11`, so `all[1]` is still `shoot1`, the first entry that exists.
  all.insert(all.begin() + 12, (dir.path() / "plain-file").string());
  ASSERT_TRUE(save_recent_folders(dir.path(), all));
  auto loaded = load_recent_folders(dir.path());
  // The limit must count existing folders, not entries: the first 20 of the 26 saved ones hold
  // just 14 folders, the 5 odd ones and `shoot10` to `shoot18`.
  ASSERT_EQ(loaded.size(), 20u);
  EXPECT_EQ(loaded.front(), all[1]);
  for (const auto& f : loaded) EXPECT_TRUE(fs::is_directory(f)) << f;

  // 25 existing folders of which the first 10 are gone: the other 15.
  for (int i = 0; i < 10; ++i) fs::remove_all(dir.path() / ("shoot" + std::to_string(i)));
  // The list was not saved again, so the drop to 15 comes from checking the disk at load time.
  EXPECT_EQ(load_recent_folders(dir.path()).size(), 15u);
}

TEST(RecentFolders, WrittenForm) {
  testing::TempDir dir;
  fs::path data = dir.path() / "new" / "data";  // made on save
  ASSERT_TRUE(save_recent_folders(data, {}));
  EXPECT_EQ(read(data / "recent.json"), "[]");
  // Saving takes the strings as they are, even one that is not absolute; filtering is left to
  // loading.
  ASSERT_TRUE(save_recent_folders(data, {"/a", "C:\\b \"x\""}));
  EXPECT_EQ(read(data / "recent.json"), "[\n  \"/a\",\n  \"C:\\\\b \\\"x\\\"\"\n]");
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(data)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(RecentFolders, OpeningAndRemoving) {
  std::vector<std::string> list = {"/a", "/b", "/c"};
  push_recent_folder(list, "/c");
  EXPECT_EQ(list, (std::vector<std::string>{"/c", "/a", "/b"}));
  std::vector<std::string> full;
  for (int i = 0; i < 20; ++i) full.push_back("/" + std::to_string(i));
  // The list holds `/0` to `/19` and is at its limit, so the push in front drops `/19`.
  push_recent_folder(full, "/new");
  EXPECT_EQ(full.size(), 20u);
  EXPECT_EQ(full.front(), "/new");
  EXPECT_EQ(full.back(), "/18");  // the oldest went
  std::vector<std::string> twice = {"/a", "/b", "/a"};
  remove_recent_folder_entries(twice, "/a");
  EXPECT_EQ(twice, (std::vector<std::string>{"/b"}));
  remove_recent_folder_entries(twice, "/B");  // compared byte for byte
  EXPECT_EQ(twice.size(), 1u);
}

TEST(FolderPathRule, RefusesRelativeAndNulAndNormalisesLexically) {
  struct Case {
    std::string typed;
    std::string expected;  // empty with `refused` set: an error whose text holds `refused`
    std::string refused;
  };
  // The NUL strings carry an explicit length, as a plain literal would end at the NUL. `rel\0`
  // breaks both rules and must report the NUL, so that check comes before the one for an absolute
  // path.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", ""},
      {"  /a/b/\n", "/a/b", ""},
      {"/a//b/./c/", "/a/b/c", ""},
      {"/nowhere/x/../y", "/nowhere/y", ""},  // nothing there to be a link: lexical
      {"/nowhere/x/../x/", "/nowhere/x", ""},
      {"/", "/", ""},
      {"//", "/", ""},
      {"/..", "/", ""},
      {"/a/../..", "/", ""},
      {"", "", ""},  // the caller's "does not exist" message names it
      {".", "", "must be absolute"},
      {"shoots/x", "", "must be absolute"},
      {"~/x", "", "must be absolute"},
      {std::string("/a\0/b", 5), "", "NUL character"},
      {std::string("rel\0", 4), "", "NUL character"},
  };
  for (const Case& c : cases) {
    auto r = normalize_folder_path(c.typed);
    // `refused` decides the branch, not `expected`: an empty typed path is a success whose value
    // is empty.
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << c.typed << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.typed;
    } else {
      ASSERT_FALSE(r) << c.typed << " gave " << *r;
      EXPECT_NE(r.error().find(c.refused), std::string::npos) << r.error();
    }
  }
  auto relative = normalize_folder_path("shoots/x");
  EXPECT_EQ(relative.error(), "Folder path must be absolute (start with /): shoots/x");
}

TEST(FolderPathRule, DotDotAfterALinkFollowsTheLink) {
  testing::TempDir dir;
  const std::string root = normalize_folder_path(dir.path().string()).value();
  fs::create_directories(root + "/real/inner");
  fs::create_directories(root + "/real/sibling");
  fs::create_symlink(root + "/real/inner", root + "/link");
  // The temporary folder may itself lie below a link. Resolving `link/..` yields the canonical
  // path, so the expected value needs the canonical root.
  const std::string real_root = normalize_folder_path(fs::canonical(root).string()).value();
  // "link/.." is the link target's parent, as the system walks it, not `root`.
  EXPECT_EQ(normalize_folder_path(root + "/link/../sibling").value(), real_root + "/real/sibling");
  // `root/sibling` was never made, so dropping `link/..` as text would name a folder that does not
  // exist.
  EXPECT_TRUE(fs::is_directory(normalize_folder_path(root + "/link/../sibling").value()));
  // Below the link nothing is resolved: the user's spelling stays.
  EXPECT_EQ(normalize_folder_path(root + "/link/./x/../").value(), root + "/link");
  EXPECT_EQ(normalize_folder_path(root + "/real/inner/../inner/").value(), root + "/real/inner");
}

TEST(RecentFolders, LoadingKeepsOneNormalisedEntryPerFolderAndDropsRelativeOnes) {
  testing::TempDir dir;
  const fs::path x = dir.path() / "x";
  fs::create_directories(x);
  // The first, second and last entries are spellings of one folder and merge into it; `.` and `x`
  // are relative and go.
  ASSERT_TRUE(save_recent_folders(
      dir.path(), {x.string() + "/", x.string() + "/../x/", ".", "x", x.string() + "//"}));
  EXPECT_EQ(load_recent_folders(dir.path()), std::vector<std::string>{x.string()});
}

}  // namespace
}  // namespace pelquora::app
