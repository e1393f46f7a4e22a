/*
 * Checks which names count as .lcp files, first on bare strings, then through a listing of a
 * temporary folder.
 */
#include "trevanoke/engine/geometry/lens_profile_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace trevanoke::engine {
namespace {

TEST(LcpFiles, FolderFilter) {
  EXPECT_TRUE(is_lcp_file_name("Canon EF 50mm.LCP"));
  EXPECT_TRUE(is_lcp_file_name("a.lcp"));
  EXPECT_FALSE(is_lcp_file_name(".lcp"));
  EXPECT_FALSE(is_lcp_file_name("a.lcp.bak"));
  EXPECT_FALSE(is_lcp_file_name("alcp"));

  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/modelB-lcp-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  for (const char* name : {"a.lcp", "B.LCP", ".lcp", "x.lcp.bak", "notes.txt"}) {
    std::ofstream(dir / name) << "<x/>";
  }
  // A directory must stay out of the result even when its name matches.
  std::filesystem::create_directory(dir / "folder.lcp");
  auto files = lcp_files_in_folder(dir);
  std::vector<std::string> names;
  for (const auto& f : files) {
    names.push_back(f.path.filename().string());
    EXPECT_EQ(f.size, 4u);
  }
  // Sorting makes the comparison independent of listing order; 'B' (66) comes before 'a' (97).
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.LCP", "a.lcp"}));
  EXPECT_TRUE(lcp_files_in_folder(dir / "missing").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::engine
