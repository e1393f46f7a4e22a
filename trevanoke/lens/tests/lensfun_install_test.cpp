/*
 * Exercises the installed database on disk: a root folder with a manifest and, beside it, a folder
 * named after the version that holds the XML files. Loading reads the manifest, bounds the number
 * and size of the files, compares them with the recorded digest and parses them; the cache puts a
 * last good result on top. Each fixture test gets its own root, and install() has to follow the
 * writes it should vouch for, because it records the files as they are at that moment.
 */
#include "trevanoke/lens/lensfun_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "trevanoke/base/temp_file.h"

namespace trevanoke::lens {
namespace {
namespace fs = std::filesystem;

// A small lens that loads without error. The text ">A<" occurs once, so tests can find it and
// change the model name without disturbing anything else.
const char* kLensXml =
    "<lensdatabase version=\"1\"><lens><maker>M</maker><model>A</model><mount>X</mount>"
    "<cropfactor>1</cropfactor></lens></lensdatabase>";

class LensfunFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders. Ids get reused, so a folder left by an earlier run is removed first.
    root_ = fs::temp_directory_path() /
            ("lensfun-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "3");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // Writes a manifest that records the files of folder 3 as they stand.
  void install(std::int64_t version = 3) {
    LensfunManifest m;
    m.version = version;
    auto d = lensfun_files_digest(root_ / std::to_string(version));
    // If no digest can be taken the manifest is written all the same, with its default size and
    // digest. Tests can thus get past the manifest and reach the errors about the files.
    if (d) {
      m.bytes = d->bytes;
      m.sha256 = d->sha256;
    }
    write(std::string(kLensfunManifestName), write_lensfun_manifest(m));
  }
  fs::path root_;
};

TEST(LensfunManifest, ObjectOrArrayOfTheSevenFields) {
  // The extra key "x" is ignored, so a manifest with additional fields stays readable.
  const auto m = parse_lensfun_manifest(
      R"({"version":3,"url":"u","bytes":1,"sha256":"s","downloaded":"d","lenses":2,"cameras":4,"x":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 3);
  // The array form lists the same seven values in the order of the object above and must give an
  // equal manifest.
  EXPECT_EQ(parse_lensfun_manifest(R"([3,"u",1,"s","d",2,4])"), m);
  EXPECT_EQ(parse_lensfun_manifest(R"([-3,"u",1,"s","d",2,4])")->version, -3);
  // A version may be negative, but a byte count of -1 or 1.5 is refused. A repeated key is an
  // error instead of one value winning, and so are a missing field and text after the closing
  // bracket.
  for (
      const char* bad : {
          R"({"version":3,"url":"u","bytes":1.5,"sha256":"s","downloaded":"d","lenses":2,"cameras":4})",
          R"({"version":3,"url":"u","bytes":1,"sha256":"s","downloaded":"d","lenses":2})",
          R"({"version":3,"version":3,"url":"u","bytes":1,"sha256":"s","downloaded":"d","lenses":2,"cameras":4})",
          R"({"version":3,"url":"u","bytes":-1,"sha256":"s","downloaded":"d","lenses":2,"cameras":4})",
          R"([3,"u",1,"s","d",2])",
          R"([3,"u",1,"s","d",2,4] x)",
      }) {
    EXPECT_FALSE(parse_lensfun_manifest(bad)) << bad;
  }
}

TEST_F(LensfunFolder, FilesLoadInByteOrderOfTheirNames) {
  write("3/a.xml", kLensXml);
  // In byte order "B" (0x42) comes before "a" (0x61), whereas an order that ignores case would
  // swap them. The extension is matched in either case, and a file named just ".xml" has no
  // extension at all and is left out. The order matters because lenses enter the database in it.
  write("3/B.XML", std::string(kLensXml).replace(std::string(kLensXml).find(">A<"), 3, ">B<"));
  write("3/c.txt", "not xml");
  write("3/.xml", "not read");
  auto files = lensfun_database_files(root_ / "3");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].filename(), "B.XML");
  install();
  auto installed = load_installed_lensfun(root_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->version, 3);
  ASSERT_EQ(installed->database.lenses.size(), 2u);
  EXPECT_EQ(installed->database.lenses[0].model.name, "B");
  EXPECT_EQ(installed->database.version, 3);
}

TEST_F(LensfunFolder, LoadFailuresSayWhatWentWrong) {
  EXPECT_EQ(load_installed_lensfun(root_).error().message, "Lensfun profiles aren't installed");
  install();
  EXPECT_EQ(load_installed_lensfun(root_).error().message,
            "No Lensfun database files in " + (root_ / "3").string());
  // The parser's own message is passed on behind the name of the file, so a user can tell which
  // one is broken.
  write("3/a.xml", "<lensdatabase><mount/></lensdatabase>");
  install();
  EXPECT_EQ(load_installed_lensfun(root_).error().message,
            "Lensfun database file a.xml: a mount without a name");
  // The manifest isn't renewed after these writes, yet the message is about the count. The number
  // of files is therefore checked before their content is compared with the manifest.
  for (int i = 0; i < 201; ++i) write("3/f" + std::to_string(1000 + i) + ".xml", kLensXml);
  EXPECT_EQ(load_installed_lensfun(root_).error().message, "Too many Lensfun database files");
}

TEST_F(LensfunFolder, TheTotalSizeIsBoundedBeforeAnythingIsRead) {
  // 32 MiB exactly is accepted by the size check (the XML reader then refuses the big files);
  // one byte more is refused before any file is parsed.
  const std::string big(std::size_t{16} << 20, ' ');
  write("3/a.xml", big);
  write("3/b.xml", big);
  EXPECT_NE(load_lensfun_files(root_ / "3").error().message, "The Lensfun database is too large");
  write("3/c.xml", " ");
  EXPECT_EQ(load_lensfun_files(root_ / "3").error().message, "The Lensfun database is too large");
}

TEST_F(LensfunFolder, FilesThatDontMatchTheManifestAreRefused) {
  write("3/a.xml", kLensXml);
  install();
  ASSERT_TRUE(load_installed_lensfun(root_));
  // Same size, other content: the digest tells.
  std::string changed = kLensXml;
  // The + 1 steps over the ">" so that only the letter changes. The file remains a valid lens
  // document, which parsing alone would accept.
  changed[changed.find(">A<") + 1] = 'Z';
  write("3/a.xml", changed);
  EXPECT_EQ(load_installed_lensfun(root_).error().message,
            "The Lensfun database files don't match their manifest");
}

TEST_F(LensfunFolder, CacheFollowsTheManifestAndKeepsTheLastGoodDatabase) {
  LensfunCache cache;
  EXPECT_EQ(cached_installed_lensfun(cache, root_), nullptr);  // no manifest, nothing printed
  write("3/a.xml", kLensXml);
  install();
  const auto first = cached_installed_lensfun(cache, root_);
  ASSERT_NE(first, nullptr);
  // Comparing pointers shows that the database was handed out again, not loaded a second time into
  // an equal copy.
  EXPECT_EQ(cached_installed_lensfun(cache, root_), first);  // unchanged: the same value
  // A reinstall that breaks the files: the load fails, the database in use stays.
  write("3/a.xml", "<lensdatabase><mount/></lensdatabase>");
  install();
  // A trailing space is plain JSON white space, so the manifest still reads as the same values. It
  // describes the broken file correctly, which makes the load fail in the parser and not at the
  // digest.
  write(std::string(kLensfunManifestName),
        write_lensfun_manifest(*read_lensfun_manifest(root_)) + " ");  // a new size
  testing::internal::CaptureStderr();
  EXPECT_EQ(cached_installed_lensfun(cache, root_), first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Lensfun profiles: Lensfun database file a.xml: a mount without a name\n");
  // Within 30 seconds of the failure nothing is retried or printed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cached_installed_lensfun(cache, root_), first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A deleted manifest: no database, silently.
  fs::remove(root_ / kLensfunManifestName);
  // This comes within the pause after the failure and while a good database is still held. A
  // missing manifest outranks both.
  EXPECT_EQ(cached_installed_lensfun(cache, root_), nullptr);
}

TEST(LensfunSource, FixedGivesItsValue) {
  // The fixed source returns the very object it was given, and null if it was given none.
  auto installed = std::make_shared<const InstalledLensfun>();
  EXPECT_EQ(shared_lens_profile(LensfunFixedSource{installed}), installed);
  EXPECT_EQ(shared_lens_profile(LensfunFixedSource{}), nullptr);
}

}  // namespace
}  // namespace trevanoke::lens

namespace trevanoke::lens {
namespace {

// The first start's copy of Debian's database reads back as an installed database whose
// manifest counts what it holds.
TEST(InstallLensfunDatabase, CopiesTheSystemDatabaseOnce) {
  const fs::path source(kSystemLensfunFolder);
  if (!fs::exists(source)) GTEST_SKIP() << "liblensfun-data-v1 is not installed";
  const fs::path folder =
      fs::temp_directory_path() / ("lensfun-install-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  auto installed = install_lensfun_database(source, folder);
  ASSERT_TRUE(installed) << installed.error().message;
  // Success has two values: true when the files were copied, false when a database was already in
  // place. A failure is reported as an error and not as false, so callers must look at both.
  EXPECT_TRUE(*installed);
  EXPECT_FALSE(*install_lensfun_database(source, folder));  // already there
  auto loaded = load_installed_lensfun(folder);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The counts in the manifest are written at installation, so they must agree with what a later
  // load parses.
  EXPECT_EQ(loaded->manifest.lenses, loaded->database.lenses.size());
  EXPECT_EQ(loaded->manifest.cameras, loaded->database.cameras.size());
  EXPECT_GT(loaded->database.lenses.size(), 1000u);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace trevanoke::lens
