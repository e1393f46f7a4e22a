// The runtime's installation from a zip archive: which files it keeps, entries that try to leave
// the folder, CRC checks, and the atomic replacement of an old runtime tied to the pinned digest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/runtime_install.h"

namespace pelquora::app::vision {
namespace {

using testing::read_file;
using testing::sha256_hex;
using testing::write_file;
using testing::write_zip;
using testing::ZipEntry;
namespace fs = std::filesystem;

// The tests pack small zip archives, install them into a runtime folder and look at what arrives
// there, what is refused and what remains of an earlier runtime. The name filter, the path check
// and the rename retry are tested alone, without an archive. The installation tests share one
// archive path that each write replaces, so the digest is taken after the archive is final; the
// same digest later serves to verify the installed files. Folder listings are sorted before they
// are compared, because directory iteration has no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RuntimeInstallTest, TheRuntimeKeepsItsServerAndSharedLibrariesOnly) {
  struct Case {
    std::string_view name;
    bool kept;
  };
  // Letter case is ignored for the server and for libraries. After ".so" a version of numbers
  // parted by dots may follow: "libllama.so.0.0.6" is kept, while "libfoo.so.x", with a letter,
  // and "libfoo.so.", with nothing after the dot, are not. A bare ".so" has no name before the
  // suffix and is dropped.
  const Case cases[] = {
      {"llama-server", true},      {"LLAMA-SERVER", true},
      {"libllama.so", true},       {"libggml-cpu-haswell.so", true},
      {"LIBGGML.SO", true},        {"libmtmd.so.0", true},
      {"libllama.so.0.0.6", true}, {"llama-server.exe", false},
      {"ggml.dll", false},         {"LICENSE", false},
      {"llama-cli", false},        {"libfoo.so.x", false},
      {"libfoo.so.", false},       {".so", false},
      {"notes.sox", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_runtime_file_name(c.name), c.kept) << c.name;
}

TEST(RuntimeInstallTest, EntryPathsThatLeaveTheArchiveHaveNoSafeForm) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> last;
  };
  // Both slashes separate parts, and ".." takes back the part before it: "a/../libllama.so" folds
  // to "libllama.so", while "a/../../libllama.so" climbs one level too far and has no result. The
  // entry with a zero byte gives its length of 3, since a view made from the bare literal would
  // end at "a".
  const Case cases[] = {
      {"build/bin/llama-server", "llama-server"},
      {"./libllama.so", "libllama.so"},
      {"a/../libllama.so", "libllama.so"},
      {"build\\bin\\llama-server", "llama-server"},
      {"../libllama.so", std::nullopt},
      {"a/../../libllama.so", std::nullopt},
      {"/usr/lib/libllama.so", std::nullopt},
      {"\\libllama.so", std::nullopt},
      {"C:/libllama.so", std::nullopt},
      {"..", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    auto parts = safe_relative_parts(c.path);
    // This assertion ends the test on a disagreement, so below it a result in parts means that
    // c.last holds a value too and may be dereferenced.
    ASSERT_EQ(parts.has_value(), c.last.has_value()) << c.path;
    if (parts) {
      EXPECT_EQ(parts->back(), *c.last) << c.path;
    }
  }
}

class InstallTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  // The installer's staging folder is expected beside this one, as vision-model/runtime-staging.
  fs::path runtime() const { return dir_.path() / "vision-model" / "runtime"; }
  fs::path archive() const { return dir_.path() / "llama-runtime.zip"; }
  // An old runtime that a failed installation must leave as it was.
  void install_old_runtime() {
    write_zip(archive(), {{"llama-server", "old server"}, {"libold.so", "old"}});
    // A failed ASSERT returns from this helper only; the calling test would go on.
    ASSERT_TRUE(install_vision_runtime(archive(), runtime(), sha256_hex(archive())));
  }
  // A refused installation has to leave the old files with their content and also clear away its
  // own staging folder.
  void expect_old_runtime_untouched() {
    EXPECT_EQ(read_file(runtime() / "llama-server"), "old server");
    EXPECT_EQ(read_file(runtime() / "libold.so"), "old");
    EXPECT_FALSE(fs::exists(root() / "vision-model" / "runtime-staging"));
  }
  pelquora::app::testing::TempDir dir_;
};

TEST_F(InstallTest, AReleaseArchiveInstallsFlatWithItsServerExecutable) {
  // As Info-ZIP packs a release folder: the files under build/bin with a licence and a tool.
  const fs::path tree = root() / "tree";
  write_file(tree / "build" / "bin" / "llama-server", "#!/bin/sh\n");
  write_file(tree / "build" / "bin" / "libllama.so", "lib");
  write_file(tree / "build" / "bin" / "libggml-base.so", "base");
  write_file(tree / "build" / "bin" / "llama-cli", "tool");
  // The licence and llama-cli are in the archive but fail the name filter, so neither may show up
  // in the listing below.
  write_file(tree / "LICENSE", "MIT");
  testing::zip_folder_with_tool(tree, archive());
  // A staging folder left over by an interrupted installation goes first.
  write_file(root() / "vision-model" / "runtime-staging" / "stale.so", "stale");

  auto installed = install_vision_runtime(archive(), runtime(), sha256_hex(archive()));
  ASSERT_TRUE(installed) << installed.error();
  // The build/bin prefix is gone and stale.so was not carried over from the old staging folder.
  // The manifest is not in the archive: the installation adds it.
  EXPECT_EQ(names_in(runtime()),
            (std::vector<std::string>{"libggml-base.so", "libllama.so", "llama-server",
                                      "runtime-manifest.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((runtime() / "llama-server").c_str(), &st), 0);
  // Without the owner's execute bit the server could not be started as a program.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(fs::exists(root() / "vision-model" / "runtime-staging"));
  EXPECT_TRUE(verify_installed_runtime(runtime(), sha256_hex(archive())));
}

TEST_F(InstallTest, EntriesThatClimbOutAreAbsoluteOrLinksAreNeverWritten) {
  install_old_runtime();
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  // The two links carry names the filter would keep, so only their entry type can rule them out.
  // The other file entries fail on their paths.
  write_zip(archive(), {{"../evil.so", "climbs"},
                        {"build/../../evil2.so", "climbs"},
                        {(outside / "absolute.so").string(), "absolute"},
                        {"build/libggml.so", "", ZipEntry::Type::kSymlink, "/etc/passwd"},
                        {"build/llama-server", "", ZipEntry::Type::kSymlink, "/bin/sh"},
                        {"build/", "", ZipEntry::Type::kDir}});
  auto installed = install_vision_runtime(archive(), runtime(), sha256_hex(archive()));
  ASSERT_FALSE(installed);
  // Bad entries do not raise an error of their own. They are passed over, and the installation
  // fails because no regular llama-server is left.
  EXPECT_EQ(installed.error(), "Extracted archive did not contain llama-server.");
  expect_old_runtime_untouched();
  EXPECT_FALSE(fs::exists(root() / "vision-model" / "evil.so"));
  EXPECT_FALSE(fs::exists(root() / "evil2.so"));
  EXPECT_FALSE(fs::exists(root() / "evil.so"));
  EXPECT_TRUE(fs::is_empty(outside));

  // Beside a real server the same entries are skipped and only the real files install.
  std::vector<ZipEntry> mixed = {{"../evil.so", "climbs"},
                                 {"build/libggml.so", "", ZipEntry::Type::kSymlink, "/etc/passwd"},
                                 {"build/llama-server", "new server"}};
  write_zip(archive(), mixed);
  ASSERT_TRUE(install_vision_runtime(archive(), runtime(), sha256_hex(archive())));
  // The old libold.so is gone as well: a successful installation does not merge with the runtime
  // before it.
  EXPECT_EQ(names_in(runtime()),
            (std::vector<std::string>{"llama-server", "runtime-manifest.json"}));
  EXPECT_FALSE(fs::exists(root() / "vision-model" / "evil.so"));
}

TEST_F(InstallTest, AnEntryWithABadChecksumFailsTheInstallation) {
  install_old_runtime();
  const std::string content(4000, 'x');
  // Storing the entry uncompressed leaves its 4,000 bytes readable in the archive, so the search
  // below can find them.
  write_zip(archive(), {{"llama-server", content}}, /*store=*/true);
  // Flip one stored byte: the local header and the directory still give the old CRC-32.
  std::string bytes = read_file(archive());
  const std::size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // Offset 100 lies well inside the run of 4,000 bytes, so the zip structures around it stay
  // intact.
  bytes[at + 100] = 'y';
  write_file(archive(), bytes);
  // The digest is taken after the change and agrees with the altered archive, which leaves the
  // entry's checksum to reveal the flipped byte.
  auto installed = install_vision_runtime(archive(), runtime(), sha256_hex(archive()));
  ASSERT_FALSE(installed);
  // A find from the end limited to position 0 matches only at the start, so this checks the prefix
  // and leaves the zip library's own wording open.
  EXPECT_EQ(installed.error().rfind("Could not extract runtime file llama-server: ", 0), 0u)
      << installed.error();
  expect_old_runtime_untouched();
}

// A deflated entry whose listed size (in its local header and in the central directory) is
// smaller than its data: Python's zipfile writes it, the sizes are then lowered. Extraction
// stops at the listed size and refuses the entry instead of writing what follows.
TEST_F(InstallTest, AnEntryLargerThanItsListedSizeIsRefused) {
  if (std::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no python3";
  install_old_runtime();
  // The script packs 1,000,000 zero bytes and then overwrites the uncompressed size with 1,000 in
  // both places that list it. The archive has a single entry, so the first match of each signature
  // is the right one.
  const std::string script =
      "import struct, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('llama-server', b'\\0' * 1000000)\n"
      "b = bytearray(open(sys.argv[1], 'rb').read())\n"
      "for sig, at in ((b'PK\\3\\4', 22), (b'PK\\1\\2', 24)):\n"
      "    i = b.find(sig)\n"
      "    b[i + at:i + at + 4] = struct.pack('<I', 1000)\n"
      "open(sys.argv[1], 'wb').write(bytes(b))\n";
  write_file(dir_.path() / "shrink.py", script);
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string command =
      "python3 '" + (dir_.path() / "shrink.py").string() + "' '" + archive().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto installed = install_vision_runtime(archive(), runtime(), sha256_hex(archive()));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().rfind("Could not extract runtime file llama-server: ", 0), 0u)
      << installed.error();
  expect_old_runtime_untouched();
}

TEST_F(InstallTest, SomethingThatIsNotAZipArchiveIsRefused) {
  install_old_runtime();
  write_file(archive(), "<html>Not Found</html>");
  auto installed = install_vision_runtime(archive(), runtime(), sha256_hex(archive()));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().rfind("Could not open zip archive: ", 0), 0u) << installed.error();
  fs::remove(archive());
  // The archive no longer exists, so no digest can be taken from it and a fixed text is passed. A
  // missing file is reported with the same prefix as one that is not a zip.
  installed = install_vision_runtime(archive(), runtime(), std::string(64, '0'));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().rfind("Could not open zip archive: ", 0), 0u) << installed.error();
  expect_old_runtime_untouched();
}

TEST_F(InstallTest, ANewRuntimeReplacesTheOldOneWhole) {
  install_old_runtime();
  write_zip(archive(), {{"bin/llama-server", "new server"}, {"bin/libnew.so", "new"}});
  ASSERT_TRUE(install_vision_runtime(archive(), runtime(), sha256_hex(archive())));
  // The absence of libold.so shows that the folder is replaced and not written over file by file.
  EXPECT_EQ(names_in(runtime()),
            (std::vector<std::string>{"libnew.so", "llama-server", "runtime-manifest.json"}));
  EXPECT_EQ(read_file(runtime() / "llama-server"), "new server");
  // Neither the staging folder nor a copy of the old runtime may stay behind beside the new one.
  EXPECT_EQ(names_in(root() / "vision-model"), (std::vector<std::string>{"runtime"}));
}

TEST_F(InstallTest, TheInstalledFilesAreCheckedAgainstThePinnedArchiveDigest) {
  write_zip(archive(), {{"llama-server", "server"}, {"libllama.so", "lib"}});
  const std::string pinned = sha256_hex(archive());
  ASSERT_TRUE(install_vision_runtime(archive(), runtime(), pinned));
  // Verification gets the runtime folder and the digest but not the archive, so it relies on what
  // the installation left in that folder.
  ASSERT_TRUE(verify_installed_runtime(runtime(), pinned));

  auto expect_refused = [&](std::string_view why) {
    auto r = verify_installed_runtime(runtime(), pinned);
    ASSERT_FALSE(r) << why;
    EXPECT_NE(r.error().find("does not match its pinned SHA-256 digest"), std::string::npos);
  };
  // A configuration that now pins another archive.
  EXPECT_FALSE(verify_installed_runtime(runtime(), std::string(64, 'c')));
  write_file(runtime() / "libllama.so", "patched");
  expect_refused("changed library");
  write_file(runtime() / "libllama.so", "lib");
  // Putting the old content back is enough to pass again, although the file was rewritten: the
  // content counts, not the time of writing.
  ASSERT_TRUE(verify_installed_runtime(runtime(), pinned));
  // The files that were installed are unchanged here; one library that was not part of the
  // installation is enough for a refusal.
  write_file(runtime() / "libggml-evil.so", "dropped in");
  expect_refused("extra library");
  fs::remove(runtime() / "libggml-evil.so");
  fs::remove(runtime() / "libllama.so");
  expect_refused("missing library");
  fs::remove(runtime() / "runtime-manifest.json");
  expect_refused("no manifest");
}

TEST(RetryRenameTest, FourFailuresThenSuccessInstallsAndFiveFailuresReportTheLast) {
  int calls = 0;
  auto flaky = [&]() -> std::expected<void, std::string> {
    // Calls 1 to 4 fail and call 5 succeeds, which is the last try that the limit of 5 allows.
    if (++calls < 5) return std::unexpected("busy " + std::to_string(calls));
    return {};
  };
  EXPECT_TRUE(retry_rename(flaky, 5, std::chrono::milliseconds(0)));
  EXPECT_EQ(calls, 5);
  calls = 0;
  auto never = [&]() -> std::expected<void, std::string> {
    // Each failure carries its number, so "busy 5" shows both that five tries were made and that
    // the last error is the one returned.
    return std::unexpected("busy " + std::to_string(++calls));
  };
  auto r = retry_rename(never, 5, std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "busy 5");
}

}  // namespace
}  // namespace pelquora::app::vision
