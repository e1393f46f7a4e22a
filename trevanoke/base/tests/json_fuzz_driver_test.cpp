// Tests of the fuzz driver's corpus loading and seeded mutator.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "trevanoke/base/fuzz/fuzz_mutator.h"

namespace trevanoke::base::fuzz {
namespace {

namespace fs = std::filesystem;

// Checks how fuzzing inputs are gathered and changed. A temporary folder tree is built before each
// corpus test and removed after it, and load_corpus reads it in a fixed order or fails as a whole.
// The mutator tests need no files: they draw many inputs from a small corpus in memory and check
// that a seed fixes the sequence and that a length limit holds.
class CorpusFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable string, and root_
    // may be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "json-fuzz-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "b" / "deep");
    write(root_ / "b" / "deep" / "z.json", "[1]");
    write(root_ / "a.json", "{}");
    write(root_ / "b" / "c.json", "\"text\"");
    write(root_ / "empty", "");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the loader opens it.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path root_;
};

TEST_F(CorpusFolder, LoadsFoldersRecursivelyInSortedOrder) {
  auto corpus = load_corpus({root_, root_ / "a.json"});
  ASSERT_TRUE(corpus.has_value()) << corpus.error().message;
  // The folder gives four files sorted by path, then a.json follows again because it was also
  // named directly. Repeats are kept.
  ASSERT_EQ(corpus->size(), 5u);
  EXPECT_EQ((*corpus)[0].path.filename(), "a.json");
  EXPECT_EQ((*corpus)[1].path.filename(), "c.json");
  EXPECT_EQ((*corpus)[2].path.filename(), "z.json");
  EXPECT_EQ((*corpus)[3].path.filename(), "empty");
  EXPECT_EQ((*corpus)[4].path.filename(), "a.json");
  EXPECT_EQ(std::string((*corpus)[1].data.begin(), (*corpus)[1].data.end()), "\"text\"");
  EXPECT_TRUE((*corpus)[3].data.empty());
}

TEST_F(CorpusFolder, RefusesMissingAndOversizedFiles) {
  auto missing = load_corpus({root_ / "nothing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kIo);
  // With a limit of 2 bytes "{}" still fits, but "[1]" has 3 and makes the whole load fail.
  auto large = load_corpus({root_}, 2);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().kind, ErrorKind::kTooLarge);
}

std::vector<CorpusEntry> small_corpus() {
  std::vector<CorpusEntry> c;
  for (std::string s : {"{\"a\":[1,2,3]}", "[true,false,null]", "\"x\"", ""}) {
    c.push_back(CorpusEntry{"", Bytes(s.begin(), s.end())});
  }
  return c;
}

TEST(FuzzMutator, IsDeterministicForASeed) {
  auto corpus = small_corpus();
  Mutator a(42, 256), b(42, 256), c(43, 256);
  bool differs = false;
  std::size_t changed = 0;
  for (int i = 0; i < 500; ++i) {
    Bytes x = a.next(corpus);
    Bytes y = b.next(corpus);
    Bytes z = c.next(corpus);
    ASSERT_EQ(x, y) << i;
    differs = differs || x != z;
    bool is_seed = false;
    for (const auto& e : corpus) is_seed = is_seed || e.data == x;
    // An unchanged seed may come out now and then, so up to 99 of the 500 inputs are allowed to
    // match one.
    if (!is_seed) ++changed;
  }
  EXPECT_TRUE(differs);
  EXPECT_GT(changed, 400u);  // nearly every input is a real mutation
}

TEST(FuzzMutator, KeepsToTheMaximumLength) {
  // The seed is longer than the limit of 16, so even a plain copy of it would have to be cut.
  std::vector<CorpusEntry> corpus{CorpusEntry{"", Bytes(100, 'a')}};
  Mutator m(7, 16);
  for (int i = 0; i < 2000; ++i) EXPECT_LE(m.next(corpus).size(), 16u);
  Mutator empty(7, 8);
  std::size_t nonempty = 0;
  for (int i = 0; i < 200; ++i) {
    Bytes x = empty.next({});
    EXPECT_LE(x.size(), 8u);
    nonempty += x.empty() ? 0u : 1u;
  }
  EXPECT_GT(nonempty, 0u);  // an empty corpus still yields inputs
}

TEST(FuzzMutator, RngSequenceIsFixed) {
  // SplitMix64 from seed 0: the first outputs are fixed by the algorithm, not the platform.
  Rng r(0);
  EXPECT_EQ(r.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(r.next(), 0x6E789E6AA1B965F4ull);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(r.below(7), 7u);
}

}  // namespace
}  // namespace trevanoke::base::fuzz
