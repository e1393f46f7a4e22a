// The check that a family's declared sensor ranges hold all its decoder reads: the file decoded
// over a copy that keeps only those ranges (every other byte zero, as the ranged read leaves the
// bytes it never reads) must give the samples the whole file gives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw::testing {

inline void expect_decodes_from_sensor_ranges(base::ByteView file, const RawInfo& info) {
  const std::optional<std::vector<StripRange>> ranges = sensor_data_ranges(info);
  ASSERT_TRUE(ranges.has_value()) << "no sensor ranges for " << decode_plan_name(info.plan);
  std::vector<uint8_t> kept(file.size(), 0);
  for (const StripRange& r : *ranges) {
    if (r.offset >= file.size()) continue;
    const uint64_t n = std::min<uint64_t>(r.length, file.size() - r.offset);
    std::memcpy(kept.data() + r.offset, file.data() + r.offset, n);
  }
  auto whole = decode_raw_pixels(file, info, nullptr);
  auto ranged = decode_raw_pixels(base::ByteView(kept.data(), kept.size()), info, nullptr);
  ASSERT_EQ(whole.has_value(), ranged.has_value())
      << decode_plan_name(info.plan) << ": " << (whole ? ranged.error() : whole.error()).display();
  if (!whole) return;
  ASSERT_EQ(whole->samples.width(), ranged->samples.width());
  ASSERT_EQ(whole->samples.height(), ranged->samples.height());
  for (std::size_t y = 0; y < whole->samples.height(); ++y) {
    ASSERT_TRUE(std::equal(whole->samples.row(y), whole->samples.row(y) + whole->samples.width(),
                           ranged->samples.row(y)))
        << decode_plan_name(info.plan) << ": row " << y;
  }
  ASSERT_EQ(whole->float_samples.height(), ranged->float_samples.height());
  for (std::size_t y = 0; y < whole->float_samples.height(); ++y) {
    ASSERT_EQ(std::memcmp(whole->float_samples.row(y), ranged->float_samples.row(y),
                          whole->float_samples.width() * sizeof(float)),
              0)
        << decode_plan_name(info.plan) << ": row " << y;
  }
}

}  // namespace trevanoke::raw::testing
