/*
 * Checks the import of a profile document from a foreign folder into the store, together with the
 * model and sample bank that lie beside it. Each test writes its files into a source folder,
 * imports them and looks at both the result and the store. The rule behind most tests is all or
 * nothing: a refused document, model or bank leaves no profile, copy or temporary file behind. A
 * model that is named but absent is the exception and does not stop the import.
 */
#include "extensions/ai_adjust/profile_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "extensions/ai_adjust/sample_bank.h"
#include "trevanoke/base/digest.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

// Every test gets its own folder, named after the process and the test, so tests running in
// parallel do not meet. The source and the store are siblings in it, and a relative path that
// climbs out of the source stays inside the test's folder.
class ProfileImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            fmt::format("pq-import-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "source");
    store_ = open_profile_store(base_ / "data", {});
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes the document only. The model path goes in as given, without a check and without
  // creating the file, so a test can name a path that climbs out or does not exist.
  fs::path write_profile(const std::string& id, std::optional<std::string> model,
                         std::string digest = "") {
    PelquoraProfile p;
    p.id = id;
    p.name = "Shared " + id;
    p.stage = ProfileStage::kStage1;
    p.stage1 = RidgeModel{};
    if (model) {
      p.stage = ProfileStage::kStage3;
      p.stage3 = Stage3Model{};
      p.stage3->onnx_model = *model;
      p.stage3->onnx_sha256 = digest;
    }
    const fs::path path = base_ / "source" / (id + ".pqprofile");
    // EXPECT is used because ASSERT returns without a value, which a function returning a path
    // cannot do.
    EXPECT_TRUE(save_profile_json(path, p));
    return path;
  }
  void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path base_;
  ProfileStore store_;
};

TEST_F(ProfileImportTest, GivesAFreshIdEachTimeAndSaysWhatTheDigestsShow) {
  const fs::path path = write_profile("pelquora-default", std::nullopt);
  const auto a = import_profile_file(store_, path);
  ASSERT_TRUE(a) << a.error();
  // The built-in profile's id is not taken over from a file, so the import gets a generic one. The
  // second import finds that taken and appends -2 instead of replacing the first.
  EXPECT_EQ(a->profile.id, "imported-profile");
  EXPECT_EQ(a->digest_note, kImportDigestNote);
  const auto b = import_profile_file(store_, path);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->profile.id, "imported-profile-2");
  EXPECT_TRUE(parse_profile_json(profile_path(store_, "imported-profile-2")));
}

TEST_F(ProfileImportTest, CompanionPathsThatCouldLeaveTheFolderAreRefused) {
  // Backslashes and drive letters are judged the same way on every platform, because a profile may
  // be carried from one system to another. The last entry starts inside the folder and climbs out
  // of it later, so looking at the first component alone is not enough.
  for (const char* unsafe :
       {"../model.onnx", "..\\model.onnx", "C:model.onnx", "C:\\model.onnx", "/etc/model.onnx",
        "\\\\server\\share\\m.onnx", "   ", "a/../../m.onnx"}) {
    EXPECT_FALSE(is_safe_companion_path(unsafe)) << unsafe;
  }
  for (const char* safe : {"./model.onnx", "sub/model.onnx", "sub\\model.onnx", " model.onnx "}) {
    EXPECT_TRUE(is_safe_companion_path(safe)) << safe;
  }
  const fs::path path = write_profile("p", "../outside.onnx");
  EXPECT_EQ(import_profile_file(store_, path).error(),
            fmt::format("unsafe Stage 3 model path `../outside.onnx` in {}", path.string()));
  EXPECT_FALSE(fs::exists(profile_path(store_, "p")));
}

TEST_F(ProfileImportTest, ACompanionReachedThroughALinkOutsideIsRefused) {
  put(base_ / "elsewhere" / "secret.onnx", "weights");
  // The written path has no ".." and passes the check on its text. Only resolving the links shows
  // that the file lies outside the source folder.
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "source" / "models");
  const fs::path path = write_profile("linked", "models/secret.onnx");
  EXPECT_EQ(import_profile_file(store_, path).error(),
            "Stage 3 model `models/secret.onnx` escapes the profile directory");
  // The same must hold when the file itself, not a folder above it, is the link.
  fs::create_symlink(base_ / "elsewhere" / "secret.onnx", base_ / "source" / "direct.onnx");
  const fs::path direct = write_profile("direct", "direct.onnx");
  EXPECT_TRUE(import_profile_file(store_, direct).error().find("escapes") != std::string::npos);
  EXPECT_FALSE(fs::exists(store_.root / "profiles" / "direct.onnx"));
}

TEST_F(ProfileImportTest, TheCompanionIsCheckedAndCopiedUnderTheNewId) {
  put(base_ / "source" / "sub" / "net.onnx", "network bytes");
  const std::string digest =
      trevanoke::base::to_hex(trevanoke::base::sha256(std::string_view("network bytes")));
  std::string upper = digest;
  // Same digest in capitals, used below to show that letter case does not matter.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const auto filled = import_profile_file(store_, write_profile("net", "./sub/net.onnx"));
  ASSERT_TRUE(filled) << filled.error();
  // The copy is named after the profile's id and the "./sub/" part is gone. The document gave no
  // digest, so the computed one is filled in.
  EXPECT_EQ(filled->profile.stage3->onnx_model, "net.onnx");
  EXPECT_EQ(filled->profile.stage3->onnx_sha256, digest);
  EXPECT_EQ(file_sha256_hex(store_.root / "profiles" / "net.onnx"), digest);

  const auto kept = import_profile_file(store_, write_profile("upper", "sub/net.onnx", upper));
  ASSERT_TRUE(kept) << kept.error();
  // A digest that was given is kept as it was written, capitals included.
  EXPECT_EQ(kept->profile.stage3->onnx_sha256, upper);

  // 64 characters have the right length for a SHA-256, so the refusal comes from comparing it with
  // the file and not from its form.
  const fs::path wrong = write_profile("wrong", "sub/net.onnx", std::string(64, 'a'));
  EXPECT_EQ(
      import_profile_file(store_, wrong).error(),
      fmt::format("SHA-256 mismatch for companion model {}: expected {}, got {}",
                  (base_ / "source" / "sub/net.onnx").string(), std::string(64, 'a'), digest));

  // Named but missing: the import goes on and keeps the name.
  const auto missing = import_profile_file(store_, write_profile("gone", "gone.onnx"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->profile.stage3->onnx_model, "gone.onnx");
  // Covers the refused import as well as the successful ones above: none may leave a staged copy.
  for (const auto& e : fs::directory_iterator(store_.root / "profiles")) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(ProfileImportTest, TheBankComesAlongOrAStaleOneIsRemoved) {
  TrainingSample s;
  s.key = "0123456789abcdef0123456789abcdef";
  s.features = {1.0f, 2.0f};
  const fs::path path = write_profile("banked", std::nullopt);
  // The bank is found by the document's own name with another extension, and ends up under the new
  // id.
  ASSERT_TRUE(write_sample_bank(base_ / "source" / "banked.pqbank", std::vector{s}));
  const auto a = import_profile_file(store_, path);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(read_sample_bank(bank_path(store_, "banked")), std::vector{s});

  // Without a bank beside it, an old bank under the new id is removed.
  ASSERT_TRUE(write_sample_bank(bank_path(store_, "plain"), std::vector{s}));
  ASSERT_TRUE(import_profile_file(store_, write_profile("plain", std::nullopt)));
  // Keeping it would attach another profile's samples to the imported one.
  EXPECT_FALSE(fs::exists(bank_path(store_, "plain")));

  // The four count bytes read as 4,294,967,295, far above the million samples a bank may declare.
  put(base_ / "source" / "broken.pqbank", "PQBANK01\xff\xff\xff\xff");
  EXPECT_FALSE(import_profile_file(store_, write_profile("broken", std::nullopt)));
  // A bank that ends inside a sample: nothing of the import is left in the store.
  ASSERT_TRUE(write_sample_bank(base_ / "source" / "cut.pqbank", std::vector{s, s}));
  fs::resize_file(base_ / "source" / "cut.pqbank",
                  fs::file_size(base_ / "source" / "cut.pqbank") - 1);
  // With one byte missing the header and the first sample still read well, so the fault appears
  // only after part of the copy has been written. That copy must be removed again, which the loop
  // below checks.
  EXPECT_EQ(import_profile_file(store_, write_profile("cut", std::nullopt)).error(),
            "failed to fill whole buffer");
  EXPECT_FALSE(fs::exists(store_.root / "profiles" / "cut.pqprofile"));
  for (const auto& e : fs::directory_iterator(store_.root / "banks")) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// Sparse files far above what a profile's samples or its network take: each is refused with its
// reason before it is read, and nothing of the import reaches the store.
TEST_F(ProfileImportTest, BanksAndModelsAboveWhatProfilesTakeAreRefusedUnread) {
  const fs::path bank = base_ / "source" / "big.pqbank";
  // The count is little-endian: 40 42 0f 00 is 0x000F4240, exactly the 1,000,000 allowed, so the
  // count cannot be the reason for the refusal. The length 12 is passed because the literal has a
  // zero byte at its end.
  put(bank, std::string("PQBANK01\x40\x42\x0f\x00", 12));  // a million samples
  // 3584 MiB is 3.5 GiB, against a limit of 1 GiB.
  fs::resize_file(bank, std::uintmax_t{3584} << 20);
  const auto big = import_profile_file(store_, write_profile("big", std::nullopt));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "could not open bank " + bank.string() +
                             ": the sample bank is larger than 1073741824 bytes (1 GiB), more "
                             "than the samples of a profile take");
  EXPECT_FALSE(fs::exists(store_.root / "profiles" / "big.pqprofile"));

  const fs::path model = base_ / "source" / "huge.onnx";
  put(model, "onnx");
  // One byte over the limit, which tests the boundary itself.
  fs::resize_file(model, kMaxCompanionModelBytes + 1);
  const auto huge = import_profile_file(store_, write_profile("huge", "huge.onnx"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "Stage 3 model " + model.string() +
                              " was not imported: the companion model is larger than 536870912 "
                              "bytes (512 MiB)");
  EXPECT_FALSE(fs::exists(store_.root / "profiles" / "huge.pqprofile"));
  EXPECT_FALSE(fs::exists(store_.root / "profiles" / "huge.onnx"));
  // The store may not have made the folder yet, and listing a missing one would throw.
  EXPECT_TRUE(!fs::exists(store_.root / "banks") || fs::is_empty(store_.root / "banks"));
}

// A document path that names a device, a FIFO or a huge file is refused without reading it to
// its end (a FIFO with no writer would block the worker for good); so is a bank beside it.
TEST_F(ProfileImportTest, OnlyASmallRegularDocumentAndBankAreRead) {
  const fs::path fifo = base_ / "source" / "fifo.pqprofile";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = base_ / "source" / "huge.pqprofile";
  put(huge, "{");
  fs::resize_file(huge, kProfileMaxBytes + 1);
  for (const fs::path& path : {fs::path("/dev/zero"), fifo, huge}) {
    const auto r = import_profile_file(store_, path);
    ASSERT_FALSE(r) << path;
    // The cause differs between the three paths, so only the common start is compared.
    EXPECT_TRUE(r.error().starts_with("could not read " + path.string() + ": ")) << r.error();
  }
  const fs::path path = write_profile("with-bank", std::nullopt);
  fs::path bank = path;
  bank.replace_extension("pqbank");
  // The bank has the right name, but the link leads to a device that never ends. What counts is
  // the kind of file the link leads to.
  fs::create_symlink("/dev/zero", bank);
  const auto r = import_profile_file(store_, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not open bank " + bank.string() + ": not a regular file");
}

}  // namespace
}  // namespace pelquora::ai_adjust
