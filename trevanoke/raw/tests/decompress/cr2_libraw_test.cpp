// The real lossless JPEG data of a Canon EOS 30D raw (Debian package rawtran-doc), decoded by
// us and by LibRaw: the samples must agree one for one.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

TEST(Cr2AgainstLibRaw, EverySampleOfTheEos30dStripMatches) {
  auto file = load_eos30d();
  if (!file) GTEST_SKIP() << "rawtran-doc is not installed";
  auto strip = locate_cr2_strip(*file);
  ASSERT_TRUE(strip.has_value());
  // The view borrows the file's bytes, so `file` must outlive it. locate_cr2_strip has already
  // checked that offset and length lie within the file.
  base::ByteView view(file->data() + strip->offset, strip->length);
  auto header = parse_ljpeg_header(view);
  ASSERT_TRUE(header.has_value()) << header.error().display();
  auto size = ljpeg_output_size(*header);
  ASSERT_TRUE(size.has_value());
  auto decoded = testing::plane_of(size->width, size->height);
  ASSERT_TRUE(decode_ljpeg_with_retry(*header, view, nullptr, decoded.view()).has_value());
  // The decoder returns samples in stream order, slice after slice; they must be put back into
  // picture rows before they can be compared by place.
  std::vector<uint16_t> ours = unslice_cr2(*header, testing::samples_of(decoded.view()), *strip);

  LibRaw lr;
  ASSERT_EQ(lr.open_buffer(file->data(), file->size()), LIBRAW_SUCCESS);
  ASSERT_EQ(lr.unpack(), LIBRAW_SUCCESS);
  const auto& s = lr.imgdata.sizes;
  ASSERT_NE(lr.imgdata.rawdata.raw_image, nullptr);
  // Equal sample counts and equal widths come first, because the loops below use LibRaw's sizes to
  // index our vector.
  ASSERT_EQ(uint64_t{s.raw_width} * s.raw_height, ours.size());
  ASSERT_EQ(s.raw_width, strip->sensor_width);
  const uint16_t* theirs = lr.imgdata.rawdata.raw_image;
  uint64_t mismatches = 0;
  for (uint64_t y = 0; y < s.raw_height; ++y) {
    for (uint64_t x = 0; x < s.raw_width; ++x) {
      const uint16_t a = ours[y * s.raw_width + x];
      // LibRaw's pitch is in bytes and its samples take two, hence the division. Its rows may be
      // longer than raw_width, so the two buffers need separate strides.
      const uint16_t b = theirs[y * (s.raw_pitch / 2) + x];
      // The counter rises at every mismatch, but only the first five are printed, which keeps a
      // broken decode from flooding the log.
      if (a != b && mismatches++ < 5)
        ADD_FAILURE() << "sample " << x << "," << y << ": " << a << " vs " << b;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Cr2AgainstLibRaw, EverySampleOfTheDecodedEos30dMatches) {
  auto file = load_eos30d();
  if (!file) GTEST_SKIP() << "rawtran-doc is not installed";
  const base::ByteView bytes(file->data(), file->size());
  auto info = read_raw_info(bytes);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  // This takes the path of a normal caller, from file bytes through read_raw_info to the picture,
  // where the test above drives the JPEG decoder and the unslicing by hand.
  auto image = decode_raw_pixels(bytes, *info, nullptr);
  ASSERT_TRUE(image.has_value()) << image.error().display();

  LibRaw lr;
  ASSERT_EQ(lr.open_buffer(file->data(), file->size()), LIBRAW_SUCCESS);
  ASSERT_EQ(lr.unpack(), LIBRAW_SUCCESS);
  const auto& s = lr.imgdata.sizes;
  // Width and height are compared separately: a transposed picture would have the right number of
  // samples and still be wrong.
  ASSERT_EQ(image->samples.width(), s.raw_width);
  ASSERT_EQ(image->samples.height(), s.raw_height);
  const uint16_t* theirs = lr.imgdata.rawdata.raw_image;
  uint64_t mismatches = 0;
  for (uint64_t y = 0; y < s.raw_height; ++y) {
    for (uint64_t x = 0; x < s.raw_width; ++x) {
      const uint16_t a = image->samples(x, y);
      const uint16_t b = theirs[y * (s.raw_pitch / 2) + x];
      if (a != b && mismatches++ < 5)
        ADD_FAILURE() << "sample " << x << "," << y << ": " << a << " vs " << b;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace trevanoke::raw
