// The lens corrections of Canon CR3 files: the lens record (type 14) of the timed-metadata
// (CTMD) track, for the bodies whose sensor width fixes the record's radius unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

inline constexpr const char* kCanonBuiltin = "Canon built-in";

// The payload of the first box of `type` among the boxes of `range`; the walk stops at the
// first box whose size is smaller than its header or runs past the range.
std::optional<base::ByteView> find_box(base::ByteView range, std::string_view type);

// What the "moov" box of a CR3 gives: the model text of its CMT1 block and the first CTMD
// track's sample size and chunk offset.
struct CanonMovie {
  std::optional<std::string> model;
  std::optional<uint64_t> sample_size;
  std::optional<uint64_t> chunk_offset;
};
CanonMovie read_canon_movie(base::ByteView moov);

// The "moov" payload of a file of `length` bytes (among its first 16 top-level boxes, at most
// 4 MiB), or nothing.
std::optional<std::vector<uint8_t>> read_canon_moov(tiff::ByteSource& source, uint64_t length);

// The sensor width of the bodies whose lens record is read, by exact model text.
std::optional<uint32_t> canon_sensor_width(std::string_view model);

// Knots (radii and raw values, at least 2) made into a table: three steps per interval when
// the knots allow, radii scaled by p / h, values 8192 / v.
std::optional<RadialTable> densify_lens_knots(const std::vector<double>& radii,
                                              const std::vector<double>& values, double p,
                                              double h);

// The correction from a CTMD sample, for a body of the given sensor width.
std::optional<LensCorrection> read_canon_lens_sample(base::ByteView sample, uint32_t sensor_width,
                                                     const LensPhoto& photo, LensNotes& notes);

// The whole reader over a CR3 of `length` bytes.
std::optional<LensCorrection> read_canon_lens_data(tiff::ByteSource& source, uint64_t length,
                                                   const LensPhoto& photo, LensNotes& notes);

}  // namespace trevanoke::decode::lens
