// The decode cache: round trips with recovered pixels, every damaged entry a miss (truncated,
// corrupted, trailing bytes, foreign magic, colliding key), the trim order, moved and disabled
// caches, stale temporary files, and cached development.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/decode/cached_develop.h"
#include "trevanoke/decode/decode_cache.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;

// A developed 7 × 5 photo whose recovery changed pixels 3 and 20.
DevelopedPhoto recovered_photo() {
  auto buffer = base::Image3F::create(7, 5).value();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 5; ++y) {
      for (std::size_t x = 0; x < 7; ++x)
        buffer.plane(c)(x, y) = float(c * 100 + y * 7 + x) / 64.0f;
    }
  }
  // The buffer is the recovered image; the developed values of pixels 3 and 20 are overrides.
  std::vector<uint64_t> bits(1, (uint64_t{1} << 3) | (uint64_t{1} << 20));
  std::vector<Rgb> values = {{9, 9, 9}, {-0.0f, 1.5f, 2.5f}};
  auto pair = pixels_with_overrides(std::move(buffer), bits, values).value();
  DevelopedPhoto photo;
  photo.description.make = "Canon";
  photo.image.pixels = std::move(pair.developed);
  photo.image.width = 7;
  photo.image.height = 5;
  photo.image.scale_clipped = 4;
  auto companion = std::make_shared<DevelopedPhoto>();
  companion->image.pixels = std::move(pair.recovered);
  companion->image.width = 7;
  companion->image.height = 5;
  photo.image.recovered->set(companion);
  return photo;
}

bool same_pixels(const PixelStore& a, const PixelStore& b) {
  if (a.pixel_count() != b.pixel_count()) return false;
  for (std::size_t i = 0; i < a.pixel_count(); ++i) {
    if (std::memcmp(a.pixel_at(i).data(), b.pixel_at(i).data(), 12) != 0) return false;
  }
  return true;
}

class DecodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_folder("cache");
    cache_ = std::make_shared<DecodeCache>(dir_ / "decoded", "test-build", uint64_t{1} << 30);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path entry(const std::string& key) { return dir_ / "decoded" / decode_cache_file_name(key); }
  fs::path dir_;
  std::shared_ptr<DecodeCache> cache_;
};

TEST_F(DecodeCacheTest, RoundTripKeepsDevelopedAndRecoveredPixelsBitForBit) {
  const DevelopedPhoto photo = recovered_photo();
  ASSERT_TRUE(write_decode_cache(*cache_, "k1", photo).has_value());
  auto back = read_decode_cache(*cache_, "k1", photo.description);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(same_pixels(back->image.pixels, photo.image.pixels));
  ASSERT_NE(back->image.recovered->get(), nullptr);
  EXPECT_TRUE(same_pixels(back->image.recovered->get()->image.pixels,
                          photo.image.recovered->get()->image.pixels));
  EXPECT_EQ(back->image.scale_clipped, 4u);
  EXPECT_EQ(back->description.make, "Canon");
  EXPECT_FALSE(read_decode_cache(*cache_, "other", photo.description).has_value());
}

TEST_F(DecodeCacheTest, DamagedEntriesAreMissesNeverPixels) {
  const DevelopedPhoto photo = recovered_photo();
  ASSERT_TRUE(write_decode_cache(*cache_, "k", photo).has_value());
  const auto good = testing::read_file(entry("k"));
  auto rewrite = [&](std::vector<uint8_t> bytes) {
    std::ofstream(entry("k"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // Truncated at every length, a torn write of any size.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    rewrite(std::vector<uint8_t>(good.begin(), good.begin() + cut));
    ASSERT_FALSE(read_decode_cache(*cache_, "k", photo.description).has_value()) << cut;
  }
  // A trailing byte, another magic, and a flipped byte anywhere in the data (same length).
  auto longer = good;
  longer.push_back(0);
  rewrite(longer);
  EXPECT_FALSE(read_decode_cache(*cache_, "k", photo.description).has_value());
  auto magic = good;
  magic[0] = 'X';
  rewrite(magic);
  EXPECT_FALSE(read_decode_cache(*cache_, "k", photo.description).has_value());
  for (std::size_t at = good.size() - 1; at > good.size() - 12 * 35 - 32; at -= 37) {
    auto flipped = good;
    flipped[at] ^= 0x10;
    rewrite(flipped);
    ASSERT_FALSE(read_decode_cache(*cache_, "k", photo.description).has_value()) << at;
  }
  // Zeroed data, as a crash after the rename can leave on some file systems.
  auto zeroed = good;
  std::fill(zeroed.end() - 12 * 35 - 32, zeroed.end(), 0);
  rewrite(zeroed);
  EXPECT_FALSE(read_decode_cache(*cache_, "k", photo.description).has_value());
  rewrite(good);
  EXPECT_TRUE(read_decode_cache(*cache_, "k", photo.description).has_value());
}

TEST_F(DecodeCacheTest, TrimDeletesLeastRecentlyUsedFirstAndSweepsStaleTemporaries) {
  const DevelopedPhoto photo = recovered_photo();
  ASSERT_TRUE(write_decode_cache(*cache_, "old", photo).has_value());
  ASSERT_TRUE(write_decode_cache(*cache_, "new", photo).has_value());
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(entry("old"), past);
  const uint64_t one = fs::file_size(entry("new"));
  // Stale and fresh temporary files of a writer that died.
  const fs::path stale = dir_ / "decoded" / "trevanoke-abc123.partial";
  const fs::path legacy = dir_ / "decoded" / ".tmpAb12Cd";
  const fs::path fresh = dir_ / "decoded" / "trevanoke-xyz789.partial";
  for (const auto& p : {stale, legacy, fresh}) std::ofstream(p) << "torn";
  fs::last_write_time(stale, past);
  fs::last_write_time(legacy, past);
  ASSERT_TRUE(trim_decode_cache(dir_ / "decoded", one).has_value());
  EXPECT_FALSE(fs::exists(entry("old")));
  EXPECT_TRUE(fs::exists(entry("new")));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(fresh));  // may belong to a writer at work
  // Opening a cache sweeps too.
  fs::last_write_time(fresh, past);
  DecodeCache reopened(dir_ / "decoded", "test-build", 1 << 30);
  EXPECT_FALSE(fs::exists(fresh));
  // Limit 0: everything goes, the new entry last.
  DecodeCache none(dir_ / "decoded", "test-build", 0);
  ASSERT_TRUE(write_decode_cache(none, "z", photo).has_value());
  EXPECT_TRUE(fs::is_empty(dir_ / "decoded"));
}

TEST_F(DecodeCacheTest, DisabledAndMovedCaches) {
  const DevelopedPhoto photo = recovered_photo();
  auto disabled = DecodeCache::disabled();
  EXPECT_TRUE(write_decode_cache(*disabled, "k", photo).has_value());
  EXPECT_FALSE(read_decode_cache(*disabled, "k", photo.description).has_value());
  set_decode_cache_folder(*cache_, dir_);
  EXPECT_EQ(current_cache_folder(*cache_), dir_ / "Pelquora Editor Cache");
  ASSERT_TRUE(write_decode_cache(*cache_, "k", photo).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "Pelquora Editor Cache" / decode_cache_file_name("k")));
  set_decode_cache_folder(*cache_, std::nullopt);
  EXPECT_EQ(current_cache_folder(*cache_), dir_ / "decoded");
  // Rendered photos and photos without their recovery are refused.
  DevelopedPhoto bare;
  EXPECT_EQ(write_decode_cache(*cache_, "k", bare).error().message, "Image not recovered");
  DevelopedPhoto rendered = recovered_photo();
  rendered.description.rendered = true;
  EXPECT_EQ(write_decode_cache(*cache_, "k", rendered).error().message,
            "The decode cache keeps RAWs only");
}

TEST_F(DecodeCacheTest, KeysFollowContentSizeAndTime) {
  const fs::path file = dir_ / "photo.cr2";
  std::ofstream(file, std::ios::binary) << std::string(100000, 'a');
  const std::string k1 = decode_cache_key_for_file(file, *cache_).value();
  EXPECT_NE(k1.find("-Trevanoke-test-build"), std::string::npos);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_NE(decode_cache_key_for_file(file, *cache_).value(), k1);
  EXPECT_FALSE(decode_cache_key_for_file(dir_ / "missing", *cache_).has_value());
  EXPECT_EQ(decode_cache_file_name("k").size(), 16u + 8u);
}

// The change check's fingerprint digests every byte, and the decode's read takes the same one;
// the cache key sees the last 64 KiB besides the first, the length, the modified time and the
// change time, so a file rewritten in its middle or near its end with its length and modified
// time kept gets a new key, even without the digest of a read (a file read by ranges only).
TEST_F(DecodeCacheTest, TheFingerprintCoversTheWholeFileAndTheKeyItsChanges) {
  const fs::path file = dir_ / "photo.cr2";
  std::string content(300000, 'a');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(file, std::ios::binary) << content;
  const auto before = file_fingerprint(file).value();
  EXPECT_EQ(before.size, content.size());
  EXPECT_EQ(before.content_hash, fmt::format("{:016x}", base::fnv1a_64(std::string_view(content))));
  const auto opened = base::open_regular_file(file, base::kAnyFileSize).value();
  const auto read = read_file_unhashed(opened, content.size()).value();
  EXPECT_EQ(content_digest(*read.bytes), before.content_hash);
  EXPECT_EQ(read_file_unhashed(opened, content.size() - 1).error().kind,
            base::ErrorKind::kTooLarge);
  EXPECT_EQ(read.fingerprint.size, before.size);
  EXPECT_EQ(std::string(read.bytes->begin(), read.bytes->end()), content);

  // Changes in the middle and then in the last 64 KiB, each keeping the length and the time.
  const auto time = fs::last_write_time(file);
  std::vector<std::string> keys = {decode_cache_key_for_file(file, *cache_).value()};
  for (const std::streamoff at : {std::streamoff{150000}, std::streamoff{299000}}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the change time
    const std::string previous = file_fingerprint(file).value().content_hash;
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(at);
      f.put('!');
    }
    fs::last_write_time(file, time);
    EXPECT_NE(file_fingerprint(file).value().content_hash, previous) << at;
    keys.push_back(decode_cache_key_for_file(file, *cache_).value());
  }
  EXPECT_NE(keys[1], keys[0]) << "a change in the middle";
  EXPECT_NE(keys[2], keys[1]) << "a change in the last block";
  EXPECT_EQ(decode_cache_key_for_file(file, *cache_).value(), keys[2]) << "the same file again";
}

// Two files alike at their ends, of one length and one time to the nanosecond, differing in the
// middle: each is its own file (another inode) and, read whole, has its own digest, so neither
// finds the other's development; the same file read twice keeps its key.
TEST_F(DecodeCacheTest, AnotherFileOrOtherContentWithTheSameEndsLengthAndTimeHasAnotherKey) {
  std::string content(300000, 'a');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const fs::path first = dir_ / "a" / "photo.cr2", second = dir_ / "b" / "photo.cr2";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  std::ofstream(first, std::ios::binary) << content;
  content[150000] ^= 0x5A;
  std::ofstream(second, std::ios::binary) << content;
  fs::last_write_time(second, fs::last_write_time(first));

  const CacheFileIdentity a = cache_file_identity(first).value();
  const CacheFileIdentity b = cache_file_identity(second).value();
  ASSERT_EQ(a.head_hash, b.head_hash);
  ASSERT_EQ(a.tail_hash, b.tail_hash);
  ASSERT_EQ(a.size, b.size);
  ASSERT_EQ(a.modified, b.modified);
  EXPECT_NE(a.inode, b.inode);
  EXPECT_NE(decode_cache_key(*cache_, a), decode_cache_key(*cache_, b));

  // The same file, its identity kept: the digest of the read decides.
  const auto read_a = file_fingerprint(first).value();
  const auto read_b = file_fingerprint(second).value();
  ASSERT_NE(read_a.content_hash, read_b.content_hash);
  CacheFileIdentity other = a;
  other.content_hash = read_b.content_hash;
  EXPECT_NE(decode_cache_key(*cache_, cache_file_identity(first, read_a).value()),
            decode_cache_key(*cache_, other));
  EXPECT_EQ(decode_cache_key_for_file(first, *cache_, read_a),
            decode_cache_key_for_file(first, *cache_, read_a));
  EXPECT_NE(decode_cache_key_for_file(first, *cache_, read_a),
            decode_cache_key_for_file(first, *cache_));
}

TEST_F(DecodeCacheTest, CachedDevelopmentOfTheEos30dHitsTheSecondTime) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP();
  const auto key = decode_cache_key_for_file(testing::kCanon30dCr2, *cache_);
  ASSERT_TRUE(key.has_value());
  const CacheKey k{*key, cache_};
  auto first = develop_raw_cached(k, open_raw_photo(testing::kCanon30dCr2).value(), true, nullptr);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->image.fast);
  ASSERT_TRUE(fs::exists(entry(*key)));
  auto second = develop_raw_cached(k, open_raw_photo(testing::kCanon30dCr2).value(), true, nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(same_pixels(first->image.pixels, second->image.pixels));
  // Store off: a miss writes nothing.
  fs::remove(entry(*key));
  ASSERT_TRUE(develop_raw_cached(k, open_raw_photo(testing::kCanon30dCr2).value(), false, nullptr)
                  .has_value());
  EXPECT_FALSE(fs::exists(entry(*key)));
}

// The entry bytes with their header text changed by `edit` (its length word follows), the magic's
// last byte set to `version`, and the data kept as it was, checksum and all.
std::vector<uint8_t> with_header(std::vector<uint8_t> bytes, uint8_t version,
                                 const std::function<void(std::string&)>& edit) {
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 8, 4);
  std::string header(bytes.begin() + 12, bytes.begin() + 12 + length);
  edit(header);
  const auto size = static_cast<uint32_t>(header.size());
  std::vector<uint8_t> out(12 + header.size() + (bytes.size() - 12 - length));
  std::memcpy(out.data(), bytes.data(), 8);
  out[7] = version;
  std::memcpy(out.data() + 8, &size, 4);
  std::memcpy(out.data() + 12, header.data(), header.size());
  std::copy(bytes.begin() + 12 + length, bytes.end(), out.begin() + 12 + header.size());
  return out;
}

// Drops the header member `name` (and its comma), or sets it to `value` when given.
void set_member(std::string& header, const std::string& name,
                const std::optional<std::string>& value) {
  const std::size_t at = header.find("\"" + name + "\":");
  if (at == std::string::npos) {
    if (value) header.insert(header.size() - 1, ",\"" + name + "\":" + *value);
    return;
  }
  std::size_t end = header.find_first_of(",}", at);
  if (header[at + name.size() + 3] == '"') end = header.find('"', at + name.size() + 4) + 1;
  if (value) {
    header.replace(at, end - at, "\"" + name + "\":" + *value);
  } else {
    header.erase(at, end - at + (header[end] == ',' ? 1 : 0));
  }
}

// An entry another build wrote under the photo's key, in a layout of its own (an older build's,
// without the layout field; a newer one's; or fields no development gives) is a miss: the raw is
// developed again and the entry replaced, never handed back as this photo's pixels.
TEST_F(DecodeCacheTest, AnEntryOfAnotherLayoutIsAMissAndIsReplaced) {
  if (!fs::exists(testing::kCanon30dCr2)) GTEST_SKIP();
  const auto key = decode_cache_key_for_file(testing::kCanon30dCr2, *cache_);
  ASSERT_TRUE(key.has_value());
  const CacheKey k{*key, cache_};
  const auto fresh = develop_raw_cached(std::nullopt, open_raw_photo(testing::kCanon30dCr2).value(),
                                        false, nullptr);
  ASSERT_TRUE(fresh.has_value());
  // A 7 × 5 entry under the raw's key, as the current writer lays it out.
  ASSERT_TRUE(write_decode_cache(*cache_, *key, recovered_photo()).has_value());
  const auto small = testing::read_file(entry(*key));
  const uint8_t version = small[7];
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"older layout", with_header(small, 1, [](std::string& h) { set_member(h, "layout", {}); })},
      {"newer layout",
       with_header(small, version,
                   [](std::string& h) { set_member(h, "layout", "\"0123456789abcdef\""); })},
      {"newer version", with_header(small, version + 1, [](std::string&) {})},
      {"no scale",
       with_header(small, version, [](std::string& h) { set_member(h, "scale_factor", "0"); })},
      {"negative scale",
       with_header(small, version, [](std::string& h) { set_member(h, "scale_factor", "-2"); })},
      {"huge", with_header(small, version,
                           [](std::string& h) {
                             set_member(h, "width", "4294967295");
                             set_member(h, "height", "4294967295");
                           })},
      {"header longer than the file",
       [&] {
         auto b = small;
         b[11] = 0x7F;
         return b;
       }()},
  };
  const auto write_entry = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream(entry(*key), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // As written, the entry is read back (so each case below fails on its own change alone).
  write_entry(small);
  ASSERT_TRUE(read_decode_cache(*cache_, *key, fresh->description).has_value());
  for (const Case& c : cases) {
    write_entry(c.bytes);
    EXPECT_FALSE(read_decode_cache(*cache_, *key, fresh->description).has_value()) << c.name;
  }
  // A development that meets such an entry develops the raw again and replaces the entry with
  // this build's development (every case above reaches the same miss, so one of them shows it).
  write_entry(cases.front().bytes);
  auto developed =
      develop_raw_cached(k, open_raw_photo(testing::kCanon30dCr2).value(), true, nullptr);
  ASSERT_TRUE(developed.has_value());
  EXPECT_EQ(developed->image.width, fresh->image.width);
  EXPECT_EQ(developed->image.height, fresh->image.height);
  EXPECT_EQ(developed->image.scale_factor, 1.0f);
  EXPECT_TRUE(same_pixels(developed->image.pixels, fresh->image.pixels));
  auto again = read_decode_cache(*cache_, *key, developed->description);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(same_pixels(again->image.pixels, fresh->image.pixels));
}

}  // namespace
}  // namespace trevanoke::decode
