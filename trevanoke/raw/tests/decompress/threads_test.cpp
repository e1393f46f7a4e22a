// Real camera files decoded on one thread and on the whole pool give the same samples to the bit,
// and damaged copies fail (or decode) alike: the decoders that spread their work (the CRW
// chunks decoded speculatively, the DCT tiles of a DNG, the lossless JPEG of a CR2) must not
// depend on the thread count.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <filesystem>
#include <string>
#include <vector>

#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

RawResult<RawImage> decode(const std::vector<uint8_t>& file) {
  const base::ByteView bytes(file.data(), file.size());
  TREVANOKE_ASSIGN_OR_RETURN(const RawInfo info, read_raw_info(bytes));
  return decode_raw_pixels(bytes, info, nullptr);
}

// Decodes on the pool and on one thread: both fail with the same error, or both give the same
// samples and levels.
void expect_same_on_one_thread(const std::vector<uint8_t>& file, const std::string& what) {
  auto pool = decode(file);
  std::optional<RawResult<RawImage>> one;
  tbb::task_arena(1).execute([&] { one = decode(file); });
  ASSERT_EQ(pool.has_value(), one->has_value()) << what;
  if (!pool) {
    EXPECT_EQ(pool.error(), one->error()) << what;
    return;
  }
  const RawImage& a = *pool;
  const RawImage& b = **one;
  ASSERT_EQ(a.samples.width(), b.samples.width()) << what;
  ASSERT_EQ(a.samples.height(), b.samples.height()) << what;
  ASSERT_FALSE(a.samples.empty()) << what;
  for (std::size_t y = 0; y < a.samples.height(); ++y) {
    ASSERT_TRUE(
        std::equal(a.samples.row(y), a.samples.row(y) + a.samples.width(), b.samples.row(y)))
        << what << ": row " << y;
  }
  EXPECT_EQ(a.black, b.black) << what;
  EXPECT_EQ(a.white, b.white) << what;
}

struct RealFile {
  const char* path;
  uint64_t image_data;  // an offset inside the coded image data, for the damaged copies
};

const RealFile kRealFiles[] = {
    {"../shared/rawsamples/Canon_EOS-D30.CRW", 1'800'000},
    {"../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng", 1'600'000},
    {testing::kCanon30dCr2, 4'000'000},
};

TEST(DecodeThreads, RealFilesGiveTheSameSamplesOnOneThreadAndOnThePool) {
  int found = 0;
  for (const RealFile& f : kRealFiles) {
    if (!std::filesystem::exists(f.path)) continue;
    ++found;
    expect_same_on_one_thread(testing::read_file(f.path), f.path);
  }
  if (found == 0) GTEST_SKIP() << "neither rawsamples nor rawtran-doc is here";
}

// Damage inside the coded data: a marker (the JPEG-coded readers feed zeros from there), bytes
// that begin no valid code, noise, and a file cut short.
TEST(DecodeThreads, DamagedCopiesFailOrDecodeAlike) {
  int found = 0;
  for (const RealFile& f : kRealFiles) {
    if (!std::filesystem::exists(f.path)) continue;
    ++found;
    const std::vector<uint8_t> file = testing::read_file(f.path);
    ASSERT_GT(file.size(), f.image_data + 4096) << f.path;
    auto marker = file;
    marker[f.image_data] = 0xFF;
    marker[f.image_data + 1] = 0xD9;
    auto ones = file;
    for (uint64_t i = f.image_data; i < f.image_data + 2048; i += 2) {
      ones[i] = 0xFF;
      ones[i + 1] = 0x00;
    }
    auto noise = file;
    for (uint64_t i = f.image_data; i < f.image_data + 512; ++i) {
      noise[i] = static_cast<uint8_t>(noise[i] * 167 + 13);
    }
    const std::vector<uint8_t> cut(file.begin(),
                                   file.begin() + static_cast<std::ptrdiff_t>(f.image_data));
    for (const auto& [what, bytes] : {std::pair{"a marker", marker}, std::pair{"one bits", ones},
                                      std::pair{"noise", noise}, std::pair{"cut short", cut}}) {
      expect_same_on_one_thread(bytes, std::string(f.path) + " with " + what);
    }
  }
  if (found == 0) GTEST_SKIP() << "neither rawsamples nor rawtran-doc is here";
}

}  // namespace
}  // namespace trevanoke::raw
