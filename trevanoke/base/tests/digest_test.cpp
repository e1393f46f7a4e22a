/*
 * Checks SHA-256, MD5 and 64-bit FNV-1a against published values, incremental hashing against
 * one-shot hashing, and file hashing against the sha256sum and md5sum commands run through a
 * shell. The file tests work in a scratch folder named after the process id and remove it as their
 * last step. Failed and cancelled reads are told apart by the kind of their error.
 */
#include "trevanoke/base/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace trevanoke::base {
namespace {

namespace fs = std::filesystem;

// The first word printed by a command such as "sha256sum FILE".
std::string first_word_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // Without a pipe the result is an empty string, so the caller's comparison with a hex digest
  // fails.
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  // The tools print the digest, then a space and the file name. If the output has no space, find
  // gives npos and the whole of it is returned.
  return out.substr(0, out.find(' '));
}

// The process id keeps test processes that run at the same time out of each other's files. Calls
// within one process give the same path, and create_directories accepts a folder that exists.
fs::path scratch_folder() {
  fs::path dir =
      fs::temp_directory_path() / ("trevanoke-digest-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

TEST(Digest, Sha256StandardVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The 56-byte text leaves no room in its 64-byte block for the padding and the 8-byte length, so
  // a second block is needed. The million letters fill exactly 15625 blocks, so their padding gets
  // a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(sha256(c.input)), c.hex) << c.input.substr(0, 20);
  }
  const uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(to_hex(sha256(std::span<const uint8_t>(bytes))), cases[1].hex);
}

TEST(Digest, Md5StandardVectors) {
  struct Case {
    const char* input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(md5(c.input)), c.hex) << c.input;
}

TEST(Digest, IncrementalEqualsOneShotAcrossSplitPoints) {
  std::string text;
  // The cast keeps the low byte of values up to 2096, so the text holds zero bytes and bytes above
  // 0x7f as well as letters.
  for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 7 + 3);
  for (DigestAlgorithm algorithm : {DigestAlgorithm::kSha256, DigestAlgorithm::kMd5}) {
    const std::string whole =
        algorithm == DigestAlgorithm::kSha256 ? to_hex(sha256(text)) : to_hex(md5(text));
    // Both algorithms work on 64-byte blocks: splits at 63, 64 and 65 leave the first block one
    // byte short, just full, or full with one byte over. Splits at 0 and 300 make one of the two
    // updates empty.
    for (std::size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 299u, 300u}) {
      Digester d(algorithm);
      d.update(std::string_view(text).substr(0, split));
      d.update(std::string_view(text).substr(split));
      const auto out = d.finish();
      ASSERT_EQ(out.size(), digest_size(algorithm));
      EXPECT_EQ(to_hex(out), whole) << split;
      // finish ends the digest: a second call gives no bytes, not the same digest again.
      EXPECT_TRUE(d.finish().empty());
    }
  }
}

TEST(Digest, FilesMatchTheCoreutilsTools) {
  // A real camera file from a Debian package (several read blocks), and files of our own that
  // end on and around a block boundary.
  std::vector<fs::path> files;
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  // The camera file is optional; on a machine without it the generated files are still compared.
  if (fs::exists(cr2)) files.push_back(cr2);
  const fs::path dir = scratch_folder();
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    fs::path p = dir / ("f" + std::to_string(size));
    // The stream closes at the end of each pass, so the content has left its buffer before the
    // loop below hashes the file.
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131) >> 3));
    files.push_back(p);
  }
  for (const fs::path& p : files) {
    auto s = sha256_file(p);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // The single quotes keep the shell from splitting or expanding the path, which must hold no
    // single quote itself.
    EXPECT_EQ(to_hex(*s), first_word_of("sha256sum '" + p.string() + "'")) << p;
    auto m = digest_file(DigestAlgorithm::kMd5, p);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(to_hex(*m), first_word_of("md5sum '" + p.string() + "'")) << p;
  }
  fs::remove_all(dir);
}

TEST(Digest, FileErrorsNameTheFile) {
  const fs::path dir = scratch_folder();
  const fs::path missing = dir / "no such photo.jpg";
  auto r = sha256_file(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIo);
  EXPECT_NE(r.error().message.find(missing.string()), std::string::npos) << r.error().message;

  // A folder opens but cannot be read.
  auto folder = digest_file(DigestAlgorithm::kMd5, dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, ErrorKind::kIo);
  EXPECT_NE(folder.error().message.find(dir.string()), std::string::npos);

  const fs::path file = dir / "a";
  std::ofstream(file) << "abc";
  CancelFlag flag;
  // Set before the call, so the outcome does not depend on timing, even for a file of three bytes.
  flag.cancel();
  auto cancelled = sha256_file(file, &flag);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
  fs::remove_all(dir);
}

TEST(Digest, HexAndFnv1a64) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");

  // Published FNV-1a 64 test values; computed at compile time as well.
  static_assert(fnv1a_64("") == 0xcbf29ce484222325ULL);
  static_assert(fnv1a_64("a") == 0xaf63dc4c8601ec8cULL);
  static_assert(fnv1a_64("foobar") == 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a_64(std::string_view("foobar")), 0x85944171f73967e8ULL);
  // Chained updates equal one pass; bytes above 0x7f are not sign-extended.
  EXPECT_EQ(fnv1a_64("bar", fnv1a_64("foo")), fnv1a_64("foobar"));
  // Where char is signed, widening 0xff without a cast to unsigned would set all the upper bits
  // and change the hash. The span and text forms must therefore agree on these bytes.
  const uint8_t high[] = {0xff, 0x80};
  EXPECT_EQ(fnv1a_64(std::span<const uint8_t>(high)), 0x0a9a2607b6f6e56aULL);
  EXPECT_EQ(fnv1a_64(std::string_view("\xff\x80")), 0x0a9a2607b6f6e56aULL);
}

}  // namespace
}  // namespace trevanoke::base
