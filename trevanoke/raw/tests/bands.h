// Test helpers for banded decodes: the samples decode_raw_pixels_in_bands hands, gathered row
// after row with the bands' order and sizes checked, and its comparison with decode_raw_pixels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw::testing {

struct Banded {
  RawResult<RawImage> image;
  std::vector<uint16_t> samples;  // the bands' rows one after another
  uint64_t bands = 0;
  uint64_t largest_band = 0;  // rows
};

// The sensor data left in the file, as a ranged read leaves it: a copy of the file with the
// bytes of its sensor data ranges zeroed, and a reader of the file's own bytes that counts what
// it reads (a read past the end is an error, as of a file cut short).
struct LeftInFile {
  std::vector<uint8_t> headers;
  SensorDataReader reader;
  uint64_t reads = 0, bytes = 0, largest = 0;

  LeftInFile(base::ByteView file, const RawInfo& info)
      : headers(file.data(), file.data() + file.size()) {
    for (const StripRange& r : sensor_data_ranges(info).value_or(std::vector<StripRange>{})) {
      if (r.offset >= headers.size()) continue;
      const uint64_t n = std::min<uint64_t>(r.length, headers.size() - r.offset);
      std::fill_n(headers.begin() + static_cast<std::ptrdiff_t>(r.offset), n, uint8_t{0});
    }
    reader = [this, file](uint64_t offset, std::span<uint8_t> out) -> RawStatus {
      ++reads;
      bytes += out.size();
      largest = std::max<uint64_t>(largest, out.size());
      if (offset > file.size() || out.size() > file.size() - offset) {
        return corrupt("read past the end of the file");
      }
      std::copy_n(file.data() + offset, out.size(), out.data());
      return {};
    };
  }
  LeftInFile(const LeftInFile&) = delete;
  base::ByteView view() const { return base::ByteView(headers.data(), headers.size()); }
};

// Decodes in bands of about `band_rows` rows, expecting each band to start where the last
// ended, to be as wide as the first, and to hold an even number of rows unless it is the last.
inline Banded decode_bands(base::ByteView file, const RawInfo& info, uint32_t band_rows,
                           const SensorDataReader* reader = nullptr) {
  Banded out{RawResult<RawImage>(RawImage{}), {}, 0, 0};
  uint64_t next_row = 0, width = 0;
  bool odd_seen = false;
  const SampleBandSink sink = [&](uint32_t first_row,
                                  base::PlaneView<const uint16_t> rows) -> RawStatus {
    EXPECT_EQ(first_row, next_row);
    EXPECT_FALSE(odd_seen) << "a band of an odd number of rows before the last";
    odd_seen = rows.height() % 2 != 0;
    if (out.bands == 0) width = rows.width();
    EXPECT_EQ(rows.width(), width);
    next_row = first_row + rows.height();
    ++out.bands;
    out.largest_band = std::max<uint64_t>(out.largest_band, rows.height());
    const std::vector<uint16_t> s = samples_of(rows);
    out.samples.insert(out.samples.end(), s.begin(), s.end());
    return {};
  };
  out.image = decode_raw_pixels_in_bands(file, info, band_rows, sink, nullptr, reader);
  if (out.image) {
    EXPECT_TRUE(out.image->samples.view().empty());
    EXPECT_EQ(next_row, out.image->height);
  }
  return out;
}

// The bands at 2, 16 and more rows than the image give decode_raw_pixels' samples and
// geometry exactly; a decode that fails fails with the same error at every band size. Where the
// banded decode reads the file (banded_decode_reads_the_file), the same holds with the sensor
// data left in the file and read through a reader.
inline void expect_bands_match_whole(base::ByteView file, const RawInfo& info) {
  auto whole = decode_raw_pixels(file, info, nullptr);
  const uint32_t past = whole ? whole->height + 3 : 100000;
  for (const bool left : {false, true}) {
    if (left && !banded_decode_reads_the_file(info)) continue;
    for (const uint32_t rows : {2u, 16u, past}) {
      SCOPED_TRACE(std::string(left ? "left in the file, " : "") + "bands of " +
                   std::to_string(rows) + " rows");
      std::optional<LeftInFile> in_file;
      if (left) in_file.emplace(file, info);
      Banded banded = left ? decode_bands(in_file->view(), info, rows, &in_file->reader)
                           : decode_bands(file, info, rows);
      if (!whole) {
        ASSERT_FALSE(banded.image) << "decoded in bands, whole: " << whole.error().display();
        EXPECT_EQ(banded.image.error().display(), whole.error().display());
        EXPECT_EQ(banded.image.error().kind, whole.error().kind);
        continue;
      }
      ASSERT_TRUE(banded.image) << banded.image.error().display();
      const RawImage& b = *banded.image;
      EXPECT_EQ(b.width, whole->width);
      EXPECT_EQ(b.height, whole->height);
      EXPECT_EQ(b.samples_per_pixel, whole->samples_per_pixel);
      EXPECT_EQ(b.black, whole->black);
      EXPECT_EQ(b.white, whole->white);
      EXPECT_EQ(b.black_rows, whole->black_rows);
      EXPECT_EQ(b.black_columns, whole->black_columns);
      EXPECT_EQ(b.black_table, whole->black_table);
      EXPECT_EQ(b.visible_left, whole->visible_left);
      EXPECT_EQ(b.visible_top, whole->visible_top);
      EXPECT_EQ(b.visible_width, whole->visible_width);
      EXPECT_EQ(b.visible_height, whole->visible_height);
      EXPECT_TRUE(banded.samples == samples_of(whole->samples.const_view()))
          << "the bands differ from the whole decode";
      // The levels a streaming decoder announces before its bands are those it ends with.
      if (const std::optional<RawImage> ahead = banded_decode_levels(info)) {
        EXPECT_EQ(ahead->width, b.width);
        EXPECT_EQ(ahead->height, b.height);
        EXPECT_EQ(ahead->samples_per_pixel, b.samples_per_pixel);
        EXPECT_EQ(ahead->black, b.black);
        EXPECT_EQ(ahead->white, b.white);
        EXPECT_EQ(ahead->black_table, b.black_table);
        EXPECT_EQ(ahead->visible_width, b.visible_width);
        EXPECT_EQ(ahead->visible_height, b.visible_height);
      }
    }
  }
}

}  // namespace trevanoke::raw::testing
