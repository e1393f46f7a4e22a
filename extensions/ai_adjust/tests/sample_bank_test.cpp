/*
 * Pins down the binary layout of a sample bank and the wording of its errors. A bank starts with
 * twelve bytes, eight of magic and a four-byte little-endian count, followed by samples whose
 * strings and lists carry their length in front. Tests write a bank, change bytes at offsets
 * worked out from that layout and read it back, so a change of layout breaks these offsets as
 * well. The last tests cover the digest check and the messages for bad UTF-8.
 */
#include "extensions/ai_adjust/sample_bank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "trevanoke/base/digest.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

class SampleBank : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pq-bank-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces the whole content, and the stream closes before the call returns. The folder must
  // exist already, since a stream does not create it.
  static void put(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::path dir_;
};

// Fills the optional parts too and picks values that a careless round trip would lose: a NaN, an
// infinity, the last hsl entry and a time that does not fit in 32 bits.
TrainingSample full_sample() {
  TrainingSample s;
  s.key = "0123456789abcdef0123456789abcdef";
  s.features = {1.5f, std::numeric_limits<float>::quiet_NaN(),
                -std::numeric_limits<float>::infinity()};
  s.vision_embedding = {0.25f, -0.5f};
  s.vision_encoder_sha256 = std::string(64, 'a');
  s.stage3_base = SliderValues{};
  (*s.stage3_base)[0] = 0.7f;
  s.stage3_model_sha256 = "b";
  s.targets[11] = 181.81818f;
  s.hsl[23] = -12.0f;
  s.has_raw_wb = true;
  s.trained_unix = 1'766'000'000'123ull;
  return s;
}

// NaN never equals itself, so features are compared as bit patterns and then cleared to let ==
// judge the rest. The sizes must be checked first: the loop indexes both lists, and clearing would
// hide a difference in length.
bool same_bits(const TrainingSample& a, const TrainingSample& b) {
  if (a.features.size() != b.features.size()) return false;
  for (std::size_t i = 0; i < a.features.size(); ++i) {
    if (std::bit_cast<uint32_t>(a.features[i]) != std::bit_cast<uint32_t>(b.features[i]))
      return false;
  }
  TrainingSample x = a, y = b;
  x.features.clear();
  y.features.clear();
  return x == y;
}

TEST_F(SampleBank, RoundTripsEveryFieldBitForBit) {
  TrainingSample empty;
  empty.key = "k";
  const std::vector<TrainingSample> samples{full_sample(), empty};
  // The banks folder does not exist yet, so the writer has to create it.
  const fs::path bank = dir_ / "banks" / "mine.pqbank";
  ASSERT_TRUE(write_sample_bank(bank, samples));
  const auto read = read_sample_bank(bank);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE(same_bits((*read)[0], samples[0]));
  EXPECT_EQ((*read)[1], empty);
  EXPECT_EQ(read_bank_header_count(bank), 2u);
  // The empty sample's size: the key, zero counts and lengths, an absent Stage 3 base.
  const std::size_t full = 4 + 32 + 4 + 12 + 4 + 8 + 4 + 64 + 1 + 52 + 4 + 1 + 52 + 96 + 1 + 8;
  const std::size_t small = 4 + 1 + 4 + 4 + 4 + 1 + 4 + 52 + 96 + 1 + 8;
  EXPECT_EQ(fs::file_size(bank), 12 + full + small);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(bank.parent_path()), fs::directory_iterator()), 1);

  // Bytes after the last sample are not read.
  std::string bytes = bytes_of(bank);
  put(bank, bytes + "trailing");
  EXPECT_TRUE(read_sample_bank(bank));
}

TEST_F(SampleBank, AnEmptyListIsTheHeaderAlone) {
  const fs::path bank = dir_ / "e.pqbank";
  ASSERT_TRUE(write_sample_bank(bank, {}));
  // The length is given because the literal contains zero bytes; without it the string would end
  // after the magic.
  EXPECT_EQ(bytes_of(bank), std::string("PQBANK01\0\0\0\0", 12));
  EXPECT_TRUE(read_sample_bank(bank)->empty());
}

TEST_F(SampleBank, LimitsHoldOnBothSidesAndAFailedWriteKeepsTheOldBank) {
  const fs::path bank = dir_ / "l.pqbank";
  TrainingSample at_limit;
  // Both limits are inclusive: 256 and 4096 pass, one more is refused.
  at_limit.key = std::string(256, 'k');
  at_limit.features.assign(4096, 1.0f);
  ASSERT_TRUE(write_sample_bank(bank, std::vector{at_limit}));
  const std::string before = bytes_of(bank);
  TrainingSample over = at_limit;
  over.key.push_back('k');
  EXPECT_EQ(write_sample_bank(bank, std::vector{over}).error(),
            "string length 257 exceeds limit 256");
  over = at_limit;
  over.features.push_back(0.0f);
  EXPECT_EQ(write_sample_bank(bank, std::vector{over}).error(),
            "vector length 4097 exceeds limit 4096");
  // Neither refused write changed the bank, and the count of directory entries below shows that no
  // partial file was left.
  EXPECT_EQ(bytes_of(bank), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The reader refuses the same lengths before reading their bytes.
  std::string bytes = before;
  // The key length follows the header. 256 is stored as 00 01 00 00, so a first byte of 1 turns it
  // into 257.
  bytes[12] = 1;
  bytes[13] = 1;  // key length 257
  put(bank, bytes);
  EXPECT_EQ(read_sample_bank(bank).error(), "string length 257 exceeds limit 256");
}

TEST_F(SampleBank, DamagedFilesAreRefusedWithTheirReason) {
  const fs::path bank = dir_ / "d.pqbank";
  ASSERT_TRUE(write_sample_bank(bank, std::vector{full_sample()}));
  const std::string good = bytes_of(bank);
  const std::string p = bank.string();
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string bad_stage3 = good;
  // Skips the header, key, features, embedding and encoder digest, 12 + 36 + 16 + 12 + 68 = 144
  // bytes, to land on the flag before the Stage 3 base.
  bad_stage3[12 + 4 + 32 + 4 + 12 + 4 + 8 + 4 + 64] = 2;
  std::string bad_raw_wb = good;
  // The sample ends with this flag and the eight bytes of the time, so the flag is ninth from the
  // end.
  bad_raw_wb[good.size() - 9] = 7;
  std::string too_many = good;
  too_many[8] = '\x41';
  too_many[9] = '\x42';
  too_many[10] = '\x0f';  // 1,000,001
  std::string bad_key = good;
  // The first byte of the key, after the header and the length. 0xff never occurs in UTF-8, and
  // the index in the message counts from the start of the string, not of the file.
  bad_key[16] = '\xff';
  // Five bytes end inside the magic, and that error names the bank. Ten end inside the count and
  // the third cut inside the last sample's time, where the message is only that of the short read.
  const Case cases[] = {
      {good.substr(0, 5), "could not read bank header " + p + ": failed to fill whole buffer"},
      {good.substr(0, 10), "failed to fill whole buffer"},
      {good.substr(0, good.size() - 3), "failed to fill whole buffer"},
      {"PQBANK02" + good.substr(8), "unsupported sample bank header in " + p},
      {too_many, "sample bank " + p + " declares invalid sample count (1000001)"},
      {bad_stage3, "corrupted sample bank " + p + ": invalid stage3 flag 2"},
      {bad_raw_wb, "corrupted sample bank " + p + ": invalid raw_wb flag 7"},
      {bad_key, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    put(bank, c.bytes);
    const auto read = read_sample_bank(bank);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // The quick header count refuses the same number as the full reader, but answers with no value
  // instead of a reason.
  put(bank, too_many);
  EXPECT_EQ(read_bank_header_count(bank), std::nullopt);
  EXPECT_EQ(read_bank_header_count(dir_ / "missing"), std::nullopt);
  EXPECT_TRUE(read_sample_bank(dir_ / "missing").error().starts_with("could not open bank "));
}

TEST_F(SampleBank, DigestsAreCheckedWithoutRegardToCaseOrSpace) {
  fs::create_directories(dir_);
  const fs::path model = dir_ / "m.onnx";
  put(model, "weights");
  const std::string hex =
      trevanoke::base::to_hex(trevanoke::base::sha256(std::string_view("weights")));
  EXPECT_EQ(file_sha256_hex(model), hex);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file_sha256(model, upper + "\n"));
  // A blank digest means there is nothing to compare, so even a missing file passes. With a real
  // digest, as in the last check, it is an error.
  EXPECT_TRUE(verify_file_sha256(dir_ / "missing", "   "));
  EXPECT_EQ(verify_file_sha256(model, std::string(64, '0')).error(),
            "SHA-256 mismatch for " + model.string() + ": expected " + std::string(64, '0') +
                ", got " + hex);
  EXPECT_TRUE(verify_file_sha256(dir_ / "missing", hex).error().starts_with("could not read "));
}

TEST(Utf8Errors, UseTheReadersWording) {
  EXPECT_EQ(utf8_error("ok \xc3\xa9"), std::nullopt);
  // The text ends after the lead byte of a two-byte character, so it counts as incomplete, not
  // invalid.
  EXPECT_EQ(utf8_error("ab\xc3"), "incomplete utf-8 byte sequence from index 2");
  // Here e2 82 begins a three-byte character and z cannot continue it, so the two bytes from index
  // 1 are reported as invalid.
  EXPECT_EQ(utf8_error("a\xe2\x82z"), "invalid utf-8 sequence of 2 bytes from index 1");
}

}  // namespace
}  // namespace pelquora::ai_adjust
