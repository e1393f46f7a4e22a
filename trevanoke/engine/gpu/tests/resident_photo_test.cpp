// The resident photo on lavapipe: photos found again by identity without a second upload, the
// recent list's order and bound, dead photos pruned, the transparency mask cached and uploaded
// whole or in pieces, the installs of device copies and the releases, and the failures that
// region sampling records or drops.
#include "trevanoke/engine/gpu/resident_photo.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "trevanoke/engine/gpu/tests/gpu_test_device.h"

namespace trevanoke::engine {
namespace {

// A small photo whose uploads are counted.
struct CountedPhoto {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<float> pixels = std::vector<float>(3 * 8 * 6, 0.25f);
  std::shared_ptr<int> uploads = std::make_shared<int>(0);

  PhotoSource source() const {
    PhotoSource s;
    s.identity = {PhotoKind::kPhoto, owner};
    s.width = 8;
    s.height = 6;
    s.samples = gpu::testing::packed_rgb_samples(pixels);
    auto fill = s.samples.fill;
    s.samples.fill = [fill, counter = uploads](std::uint64_t first, std::span<float> out) {
      ++*counter;
      fill(first, out);
    };
    return s;
  }
};

bool same_int(const void* a, const void* b) {
  return *static_cast<const int*>(a) == *static_cast<const int*>(b);
}
SamplingKey key(int value) {
  return {std::make_shared<const int>(value), &same_int};
}

RegionSampleRequest request(const CountedPhoto& photo, int key_value, std::uint32_t w = 4,
                            std::uint32_t h = 3) {
  RegionSampleRequest r;
  r.key = key(key_value);
  r.params.assign(59, 0.0f);
  r.params[2] = 8;  // OUT
  r.params[3] = 6;
  r.params[6] = static_cast<float>(w);  // REGION width, height
  r.params[7] = static_cast<float>(h);
  r.params[11] = r.params[12] = 1;  // CROP right, bottom
  r.params[13] = 8;                 // ORIENTED
  r.params[14] = 6;
  r.params[15] = 1;                 // ZOOM
  r.params[17] = 1;                 // COS
  r.params[23] = r.params[24] = 1;  // INSET width, height
  r.params[50] = -1;                // no gain map
  r.photo = photo.source();
  r.width = w;
  r.height = h;
  return r;
}

class ResidentTest : public gpu::testing::ContextTest {
 protected:
  const ResidentSlot& slot() { return *context().resident; }
};

TEST_F(ResidentTest, APhotoIsUploadedOnceAndAnEqualKeyFindsItsRegion) {
  CountedPhoto a;
  auto first = sample_resident_region(context(), nullptr, request(a, 1));
  ASSERT_TRUE(first) << context().resident_error.value_or("");
  EXPECT_EQ(*a.uploads, 1);
  const std::uint64_t allocated = context().device().allocated_bytes();
  auto again = sample_resident_region(context(), nullptr, request(a, 1));
  EXPECT_EQ(again, first);  // the same shared region, no buffer made
  EXPECT_EQ(context().device().allocated_bytes(), allocated);
  auto other = sample_resident_region(context(), nullptr, request(a, 2));
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_EQ(*a.uploads, 1);
  EXPECT_EQ(slot().current_sampled.size(), 2u);
  // At most four regions a photo, most recent first.
  for (int k = 3; k <= 6; ++k)
    ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, k)));
  EXPECT_EQ(slot().current_sampled.size(), 4u);
  EXPECT_EQ(*static_cast<const int*>(slot().current_sampled.front().key.record.get()), 6);
}

TEST_F(ResidentTest, RecentPhotosSwapBackAndTheOldestAndDeadOnesGo) {
  CountedPhoto a, b, c, d;
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, 1)));
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(b, 1)));
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, 1)));
  EXPECT_EQ(*a.uploads, 1);  // swapped back from the recent list
  ASSERT_EQ(slot().recent.size(), 1u);
  EXPECT_TRUE(slot().recent[0].identity == b.source().identity);
  EXPECT_EQ(slot().recent[0].sampled.size(), 1u);  // B keeps its sampled region
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(c, 1)));
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(d, 1)));
  // After D: C then A recent; B, the oldest, is gone.
  ASSERT_EQ(slot().recent.size(), 2u);
  EXPECT_TRUE(slot().recent[0].identity == c.source().identity);
  EXPECT_TRUE(slot().recent[1].identity == a.source().identity);
  // A photo that dies leaves the recent list at the next change of residency.
  c.owner.reset();
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(b, 1)));
  EXPECT_EQ(*b.uploads, 2);
  ASSERT_EQ(slot().recent.size(), 2u);
  EXPECT_TRUE(slot().recent[0].identity == d.source().identity);
  EXPECT_TRUE(slot().recent[1].identity == a.source().identity);
}

TEST_F(ResidentTest, ReleasesAndInstallsOfDeviceCopies) {
  CountedPhoto a, b;
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, 1)));
  EXPECT_FALSE(release_resident_photo(context(), b.source().identity));  // not resident
  EXPECT_TRUE(release_resident_photo(context(), a.source().identity));
  EXPECT_FALSE(slot().current);
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, 1)));
  EXPECT_EQ(*a.uploads, 2);  // uploaded again after the release

  // A device copy installed for B becomes current without an upload.
  auto copy = context().device().create_buffer("Photo copy", 12 * 48, gpu::kStorage);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(resident_slot_for_photo(context(), b.owner, *copy));
  ASSERT_TRUE(slot().current);
  EXPECT_TRUE(slot().current->first == b.source().identity);
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(b, 1)));
  EXPECT_EQ(*b.uploads, 0);

  // The denoised copy's entry takes the retouched photo's identity and buffer.
  auto token = std::make_shared<int>(7);
  auto denoised = context().device().create_buffer("Denoised photo", 12 * 48, gpu::kStorage);
  ASSERT_TRUE(denoised);
  EXPECT_FALSE(
      keep_photo_resident(context(), token, a.owner, *denoised));  // nothing of it: install
  EXPECT_TRUE(slot().current->first == a.source().identity);
  // Evicting a denoised photo that is not resident only settles.
  context().denoised = std::make_shared<DenoisedPhotoCache>(DenoisedPhotoCache{token, nullptr});
  context().evict_denoised_photo();
  EXPECT_FALSE(context().denoised);
  EXPECT_TRUE(slot().current);
}

TEST_F(ResidentTest, PhotosAreFoundByAddressAndDeadOnesDropped) {
  CountedPhoto a, b;
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, 1)));
  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(b, 1)));
  EXPECT_TRUE(resident_identity_at(context(), PhotoKind::kPhoto, a.owner.get()));
  EXPECT_FALSE(resident_identity_at(context(), PhotoKind::kDenoised, a.owner.get()));
  EXPECT_FALSE(drop_dead_resident_photos(context()));  // all alive
  a.owner.reset();
  b.owner.reset();
  EXPECT_TRUE(drop_dead_resident_photos(context()));
  EXPECT_FALSE(slot().current);
  EXPECT_TRUE(slot().recent.empty());
}

TEST_F(ResidentTest, MasksAreCachedByObjectAndUploadedInPieces) {
  auto small = std::make_shared<CoverageMask>(CoverageMask{2, 2, {255, 127, 128, 0}});
  auto cached = ensure_transparency_mask(context(), small.get(), small, nullptr);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 16u);
  const std::uint64_t allocated = context().device().allocated_bytes();
  auto again = ensure_transparency_mask(context(), small.get(), small, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label(), "Transparency mask");
  EXPECT_EQ(context().device().allocated_bytes(), allocated);  // the cached buffer
  // (What the cells mean to the sampling is checked against the CPU in the sampling test.)
  auto none = ensure_transparency_mask(context(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->label(), "No transparency mask");
  EXPECT_FALSE(slot().mask_owner);

  struct Case {
    std::size_t bytes;
    std::uint64_t submissions;
  };
  for (const Case c : {Case{12'582'912, 0}, Case{12'582'913, 2}}) {
    auto big =
        std::make_shared<CoverageMask>(CoverageMask{1, 1, std::vector<std::uint8_t>(c.bytes, 200)});
    ASSERT_TRUE(ensure_transparency_mask(context(), nullptr, nullptr, nullptr));  // drops the cache
    const std::uint64_t before = context().device().last_submission();
    auto buffer = ensure_transparency_mask(context(), big.get(), big, nullptr);
    ASSERT_TRUE(buffer) << buffer.error().message;
    EXPECT_EQ(buffer->size(), (c.bytes + 3) / 4 * 4);
    EXPECT_EQ(context().device().last_submission() - before, c.submissions) << c.bytes;
  }
}

TEST_F(ResidentTest, FailuresAreKeptUnlessCancelledAndDeviceErrorsClearTheCaches) {
  CountedPhoto a;
  base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(sample_resident_region(context(), &cancel, request(a, 1)));
  EXPECT_FALSE(context().resident_error);  // a cancellation is not recorded

  ASSERT_TRUE(sample_resident_region(context(), nullptr, request(a, 1)));
  context().device().set_memory_limit_for_tests(context().device().allocated_bytes() + 64);
  EXPECT_FALSE(sample_resident_region(context(), nullptr, request(a, 2)));
  EXPECT_EQ(context().resident_error, std::string(gpu::kOutOfMemory));
  EXPECT_FALSE(slot().current);  // the caches were cleared
  EXPECT_TRUE(context().on());   // only sampling moves to the CPU
  context().device().set_memory_limit_for_tests(0);
  EXPECT_FALSE(sample_resident_region(context(), nullptr, request(a, 1)));  // stays off
}

TEST_F(ResidentTest, AnEmptyRegionIsRefusedAndRecorded) {
  CountedPhoto a;
  EXPECT_FALSE(sample_resident_region(context(), nullptr, request(a, 1, 0, 3)));
  EXPECT_EQ(context().resident_error, std::string(kRegionExceedsBuffers));
}

TEST(ResidentLimits, FitsAndGrid) {
  GpuLimits l;
  l.max_storage_binding_size = 1600;
  l.max_buffer_size = 3200;
  EXPECT_TRUE(photo_fits_device(l, 100, 1600));  // inclusive
  EXPECT_FALSE(photo_fits_device(l, 101, 0));
  EXPECT_FALSE(photo_fits_device(l, 10, 1601));
  l.max_buffer_size = 800;
  EXPECT_FALSE(photo_fits_device(l, 100, 0));
  EXPECT_EQ(sampling_grid(300'000, 65'535), (std::pair<std::uint32_t, std::uint32_t>{1172, 1}));
  EXPECT_EQ(sampling_grid(20'000'000, 65'535),
            (std::pair<std::uint32_t, std::uint32_t>{65'535, 2}));
  EXPECT_EQ(sampling_grid(1, 65'535), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
}

}  // namespace
}  // namespace trevanoke::engine
