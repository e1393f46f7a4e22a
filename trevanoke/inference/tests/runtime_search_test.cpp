// The one search for the runtime library and the resource folders: the order of the places, the
// files it accepts (links only within their own folder), repeated folders listed once, and the
// environment's forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "trevanoke/inference/runtime_search.h"
#include "trevanoke/inference/tests/runtime_env.h"

namespace trevanoke::inference {
namespace {

namespace fs = std::filesystem;

// A temporary tree with library files (any bytes: the search never opens them) in its folders.
class TempTree {
 public:
  const fs::path& root() const { return dir_.path(); }
  fs::path library(const fs::path& folder) const {
    return dir_.write(folder / kRuntimeLibraryName, "not a library");
  }

 private:
  testing::TempDir dir_;
};

std::vector<fs::path> paths(std::initializer_list<fs::path> list) {
  return list;
}

TEST(RuntimeSearch, FoldersBesideAPathAndTheListSeparator) {
  EXPECT_EQ(runtime_dirs_beside("/opt/pelquora/bin/pelquora"),
            paths({"/opt/pelquora/bin", "/opt/pelquora/bin/lib"}));
  EXPECT_EQ(runtime_dirs_beside("pelquora"), paths({"", "lib"}));
  EXPECT_TRUE(runtime_dirs_beside("/").empty());
  EXPECT_TRUE(runtime_dirs_beside("").empty());

  EXPECT_EQ(split_runtime_dirs("/a:/b"), paths({"/a", "/b"}));
  EXPECT_EQ(split_runtime_dirs("/a::/b"), paths({"/a", "", "/b"}));
  EXPECT_EQ(split_runtime_dirs(""), paths({""}));
  // A folder name may hold ";" on this platform: only ":" separates.
  EXPECT_EQ(split_runtime_dirs("/a;b:/c"), paths({"/a;b", "/c"}));
  // Quoted stretches may hold the separator; the quotes go.
  EXPECT_EQ(split_runtime_dirs(R"("/a:b":"/c")"), paths({"/a:b", "/c"}));
  EXPECT_EQ(split_runtime_dirs(R"(/x/"y:z"/w:/v)"), paths({"/x/y:z/w", "/v"}));
  EXPECT_EQ(split_runtime_dirs(R"("/open:/c)"), paths({"/open:/c"}));
}

TEST(RuntimeSearch, CandidatesKeepOnlyFilesAndListEachOnce) {
  TempTree tree;
  const fs::path a = tree.library("a");
  fs::create_directories(tree.root() / "empty");
  fs::create_directories(tree.root() / "dir" / kRuntimeLibraryName);  // a folder of that name
  const std::vector<fs::path> folders = {tree.root() / "empty",  tree.root() / "dir",
                                         tree.root() / "a",      tree.root() / "./a",
                                         tree.root() / "a" / "", tree.root() / "missing"};
  EXPECT_EQ(onnx_runtime_library_candidates(std::nullopt, folders), paths({a}));
  EXPECT_TRUE(onnx_runtime_library_candidates(fs::path(), paths({tree.root() / "empty"})).empty());
  // An explicit path comes first, once, and only when it names a file.
  const fs::path b = tree.library("b");
  EXPECT_EQ(onnx_runtime_library_candidates(b, folders), paths({b, a}));
  EXPECT_EQ(onnx_runtime_library_candidates(a, folders), paths({a}));
  EXPECT_EQ(onnx_runtime_library_candidates(tree.root() / "dir" / kRuntimeLibraryName, folders),
            paths({a}));
  EXPECT_EQ(onnx_runtime_library_candidates(tree.root() / "nothing.so", folders), paths({a}));
}

TEST(RuntimeSearch, LinksCountOnlyWhenTheyResolveInsideTheirOwnFolder) {
  TempTree tree;
  const fs::path real = tree.root() / "rt" / "libonnxruntime.so.1.30.0";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "x";
  fs::create_directories(tree.root() / "rt" / "versions");
  std::ofstream(tree.root() / "rt" / "versions" / "lib.so") << "x";
  fs::create_directories(tree.root() / "elsewhere");
  std::ofstream(tree.root() / "elsewhere" / "lib.so") << "x";

  // In its own folder: accepted.
  fs::path soname = tree.root() / "rt" / kRuntimeLibraryName;
  fs::create_symlink("libonnxruntime.so.1.30.0", soname);
  EXPECT_TRUE(is_acceptable_runtime_file(soname));
  EXPECT_EQ(onnx_runtime_library_candidates(std::nullopt, paths({tree.root() / "rt"})),
            paths({soname}));
  // A chain of links that ends below the link's folder: accepted.
  fs::path chain = tree.root() / "rt" / "chain.so";
  fs::create_symlink(soname.filename(), chain);
  EXPECT_TRUE(is_acceptable_runtime_file(chain));
  fs::path below = tree.root() / "rt" / "below.so";
  fs::create_symlink("versions/lib.so", below);
  EXPECT_TRUE(is_acceptable_runtime_file(below));
  // A link that leads out of its folder, a broken one and one to a folder: refused.
  fs::create_directories(tree.root() / "out");
  fs::path outward = tree.root() / "out" / kRuntimeLibraryName;
  fs::create_symlink(tree.root() / "elsewhere" / "lib.so", outward);
  EXPECT_FALSE(is_acceptable_runtime_file(outward));
  EXPECT_TRUE(onnx_runtime_library_candidates(std::nullopt, paths({tree.root() / "out"})).empty());
  fs::path broken = tree.root() / "rt" / "broken.so";
  fs::create_symlink("gone.so", broken);
  EXPECT_FALSE(is_acceptable_runtime_file(broken));
  fs::path to_folder = tree.root() / "rt" / "folder.so";
  fs::create_symlink("versions", to_folder);
  EXPECT_FALSE(is_acceptable_runtime_file(to_folder));
}

TEST(RuntimeSearch, PlacesInTheirOrder) {
  TempTree tree;
  const fs::path r = tree.root() / "res";
  const fs::path explicit_lib = tree.library("explicit");
  const std::vector<fs::path> want = {
      explicit_lib,
      tree.library("host1"),
      tree.library("host2"),
      tree.library("exe"),
      tree.library("exe/lib"),
      tree.library("data/Pelquora Editor/runtime"),
      tree.library("data/pelquora-editor/runtime"),
      tree.library("data/trevanoke/runtime"),
      tree.library("res"),
      tree.library("res/lib"),
      tree.library("res/resources"),
      tree.library("res/Frameworks"),
      tree.library("Frameworks"),  // res/../Frameworks
      tree.library("res/runtime"),
  };
  RuntimeSearchEnvironment env{
      .ort_lib = explicit_lib.string(),
      .host_runtime_dirs = (tree.root() / "host1").string() + ":" +
                           (tree.root() / "nothing").string() + ":" +
                           (tree.root() / "host2").string(),
      .executable = tree.root() / "exe" / "pelquora",
      .local_data_home = tree.root() / "data",
  };
  std::vector<fs::path> got = locate_onnx_runtime(paths({r}), env);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(fs::equivalent(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
  }
  // The same folder named twice (as a host folder and a resource folder, or the executable's
  // folder as a resource folder) gives its library once, at the earlier place.
  env.ort_lib.reset();
  env.host_runtime_dirs = r.string();
  got = locate_onnx_runtime(paths({r, tree.root() / "exe"}), env);
  EXPECT_EQ(std::count(got.begin(), got.end(), r / kRuntimeLibraryName), 1);
  EXPECT_EQ(got.front(), r / kRuntimeLibraryName);
  EXPECT_EQ(std::count(got.begin(), got.end(), tree.root() / "exe" / kRuntimeLibraryName), 1);
}

TEST(RuntimeSearch, TheExplicitLibraryVariable) {
  TempTree tree;
  const fs::path lib = tree.library("x");
  RuntimeSearchEnvironment env;
  // A folder or a missing file adds nothing; a name that is not UTF-8 is ignored.
  env.ort_lib = (tree.root() / "x").string();
  EXPECT_TRUE(locate_onnx_runtime({}, env).empty());
  env.ort_lib = (tree.root() / "missing.so").string();
  EXPECT_TRUE(locate_onnx_runtime({}, env).empty());
  env.ort_lib = lib.string() + "\xff";
  EXPECT_TRUE(locate_onnx_runtime({}, env).empty());
  // A relative value is kept as given (the loader refuses it later).
  const fs::path cwd = fs::current_path();
  fs::current_path(tree.root() / "x");
  env.ort_lib = std::string(kRuntimeLibraryName);
  EXPECT_EQ(locate_onnx_runtime({}, env), paths({fs::path(kRuntimeLibraryName)}));
  fs::current_path(cwd);
}

TEST(RuntimeSearch, TheProcessEnvironment) {
  TempTree tree;
  const fs::path lib = tree.library("host");
  setenv(kHostRuntimeDirsVariable, (tree.root() / "host").c_str(), 1);
  unsetenv(kOrtLibVariable);
  setenv("XDG_DATA_HOME", (tree.root() / "data").c_str(), 1);
  RuntimeSearchEnvironment env = current_runtime_search_environment();
  EXPECT_EQ(env.local_data_home, tree.root() / "data");
  EXPECT_FALSE(env.ort_lib.has_value());
  ASSERT_TRUE(env.executable.has_value());
  EXPECT_TRUE(env.executable->is_absolute());
  EXPECT_EQ(locate_onnx_runtime({}).front(), lib);
  // A relative XDG_DATA_HOME is ignored for HOME's folder; without an absolute HOME there is none.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(local_data_home(), fs::path("/home/someone/.local/share"));
  setenv("HOME", "relative", 1);
  EXPECT_FALSE(local_data_home().has_value());
}

TEST(RuntimeSearch, ResourceFoldersAndPathEquality) {
  EXPECT_EQ(resource_search_dirs(fs::path("/usr/share/pelquora-editor"), fs::path("/opt/p/bin/p")),
            paths({"/usr/share/pelquora-editor", "/opt/p/bin", "/opt/p/bin/../Resources"}));
  EXPECT_EQ(resource_search_dirs(std::nullopt, fs::path("/opt/p/bin/p")),
            paths({"/opt/p/bin", "/opt/p/bin/../Resources"}));
  EXPECT_EQ(resource_search_dirs(std::nullopt, std::nullopt), paths({}));
  EXPECT_FALSE(resource_search_dirs(std::nullopt).empty());  // this test's own folder

  EXPECT_TRUE(same_path_components("/a//b/./c", "/a/b/c"));
  EXPECT_TRUE(same_path_components("./a", "a"));
  EXPECT_FALSE(same_path_components("/a/b", "a/b"));
  EXPECT_FALSE(same_path_components("/a/../b", "/b"));
}

}  // namespace
}  // namespace trevanoke::inference
