/*
 * Implements the shared parts of the raw engine: error texts and conversion, the tables behind
 * plan and container names, size limits, byte range arithmetic and sample allocation. Enum values
 * index the tables directly, so table order must follow enum order. The allocators build on one
 * another: a new raw image takes zeroed samples, which are unset samples filled with 0. Size
 * checks and allocations report failure through the returned result.
 */
#include "trevanoke/raw/raw_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

namespace trevanoke::raw {

std::string_view raw_error_kind_name(RawErrorKind kind) {
  switch (kind) {
    case RawErrorKind::kNotRaw:
      return "not raw";
    case RawErrorKind::kUnsupported:
      return "unsupported";
    case RawErrorKind::kCorrupt:
      return "corrupt";
    case RawErrorKind::kTooLarge:
      return "too large";
    case RawErrorKind::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enum; with no default label, compilers can warn when a new
  // kind lacks its case.
  return "corrupt";
}

// Only the kind is translated; message and origin are carried over whatever the kind, even where
// display() leaves the message out.
RawError::RawError(const base::Error& e) : message(e.message), origin(e.origin) {
  switch (e.kind) {
    case base::ErrorKind::kNotThisFormat:
      kind = RawErrorKind::kNotRaw;
      break;
    case base::ErrorKind::kUnsupported:
      kind = RawErrorKind::kUnsupported;
      break;
    case base::ErrorKind::kTooLarge:
      kind = RawErrorKind::kTooLarge;
      break;
    case base::ErrorKind::kCancelled:
      kind = RawErrorKind::kCancelled;
      break;
    // Base kinds without a case of their own end up as corrupt, which stops identification from
    // trying the next container.
    default:
      kind = RawErrorKind::kCorrupt;
      break;
  }
}

std::string RawError::display() const {
  switch (kind) {
    case RawErrorKind::kNotRaw:
      return "Unsupported file format or not RAW file";
    case RawErrorKind::kUnsupported:
      return "Unsupported RAW variant: " + message;
    case RawErrorKind::kCorrupt:
      return "Corrupt RAW data: " + message;
    case RawErrorKind::kTooLarge:
      return "RAW too large: " + message;
    case RawErrorKind::kCancelled:
      return "Decoding cancelled";
  }
  return "Corrupt RAW data: " + message;
}

RawError raw_string_error(std::string_view text, std::source_location where) {
  return RawError::corrupt(std::string(text), where);
}

RawError past_end_error(uint64_t offset, uint64_t length, std::source_location where) {
  return RawError::corrupt(fmt::format("{} bytes at {} past the end of the file", length, offset),
                           where);
}

std::string_view thumbnail_error_message(ThumbnailError e) {
  return e == ThumbnailError::kNotJpeg ? "Embedded preview is not JPEG" : "No thumbnail in file";
}

namespace {

// Each plan's name and the container family whose parser chooses it (the one kind of layout
// the plan may be decoded from).
struct PlanRow {
  std::string_view name;
  ContainerKind container;
};

// Row i describes the plan numbered i. Too few rows would still compile, leaving empty names and
// kNone at the end, and swapped rows would go unnoticed, so edit this table together with the
// enum.
constexpr PlanRow kPlans[kDecodePlanCount] = {
    {"dng-uncompressed", ContainerKind::kDng},
    {"dng-ljpeg", ContainerKind::kDng},
    {"dng-deflate", ContainerKind::kDng},
    {"dng-lossy-jpeg", ContainerKind::kDng},
    {"dng-float", ContainerKind::kDng},
    {"dng-jxl", ContainerKind::kDng},
    {"dng-vc5", ContainerKind::kDng},
    {"rw2-delta", ContainerKind::kRw2},
    {"rw2-packed-rotated", ContainerKind::kRw2},
    {"rw2-seeded", ContainerKind::kRw2},
    {"rw2-packed", ContainerKind::kRw2},
    {"rw2-huffman", ContainerKind::kRw2},
    {"rw2-unpacked", ContainerKind::kRw2},
    {"arw-curve", ContainerKind::kArw},
    {"arw-uncompressed", ContainerKind::kArw},
    {"arw-packed", ContainerKind::kArw},
    {"arw-ljpeg", ContainerKind::kArw},
    {"arw-ycbcr", ContainerKind::kArw},
    {"arw-v1", ContainerKind::kArw},
    {"arw-v6", ContainerKind::kArw},
    {"nef-huffman", ContainerKind::kNef},
    {"nef-high-efficiency", ContainerKind::kNef},
    {"nef-unpacked", ContainerKind::kNef},
    {"nef-packed", ContainerKind::kNef},
    {"nef-packed-14", ContainerKind::kNef},
    {"nef-small-raw", ContainerKind::kNef},
    {"raf-unpacked", ContainerKind::kRaf},
    {"raf-super-ccd-sr", ContainerKind::kRaf},
    {"raf-tiled", ContainerKind::kRaf},
    {"raf-packed", ContainerKind::kRaf},
    {"raf-packed-words", ContainerKind::kRaf},
    {"raf-compressed", ContainerKind::kRaf},
    {"cr3-lossless", ContainerKind::kCr3},
    {"cr3-craw", ContainerKind::kCr3},
    {"orf-compressed", ContainerKind::kOrf},
    {"orf-packed", ContainerKind::kOrf},
    {"orf-unpacked", ContainerKind::kOrf},
    {"pef-huffman", ContainerKind::kPef},
    {"pef-packed", ContainerKind::kPef},
    {"pef-unpacked", ContainerKind::kPef},
    {"srw-unpacked", ContainerKind::kSrw},
    {"srw-packed", ContainerKind::kSrw},
    {"srw-blocks", ContainerKind::kSrw},
    {"srw-huffman", ContainerKind::kSrw},
    {"srw-tiles", ContainerKind::kSrw},
    {"erf-packed", ContainerKind::kErfMef},
    {"mef-packed", ContainerKind::kErfMef},
    {"cr2-ljpeg", ContainerKind::kCr2},
    {"cr2-sraw", ContainerKind::kCr2},
    {"canon-tif", ContainerKind::kCr2},
    {"headerless-packed", ContainerKind::kHeaderless},
    {"crw", ContainerKind::kCrw},
    {"iiq-l", ContainerKind::kIiq},
    {"iiq-s", ContainerKind::kIiq},
    {"iiq-sv2", ContainerKind::kIiq},
    {"iiq-uncompressed", ContainerKind::kIiq},
    {"3fr-uncompressed", ContainerKind::k3fr},
    {"3fr-compressed", ContainerKind::k3fr},
    {"mos-ljpeg", ContainerKind::kMos},
    {"mos-uncompressed", ContainerKind::kMos},
    {"sti-uncompressed", ContainerKind::kSti},
    {"brcm-packed", ContainerKind::kBrcm},
    {"mrw-packed", ContainerKind::kMrw},
    {"mrw-unpacked", ContainerKind::kMrw},
    {"dcs-ljpeg", ContainerKind::kDcs},
    {"dcs-eight-bit", ContainerKind::kDcs},
    {"dcs-kodak", ContainerKind::kDcs},
    {"kdc-packed", ContainerKind::kKdc},
};
// Fails when a plan is inserted before kKdcPacked without raising the count. A plan added after it
// becomes the new last one, and this check must then name that plan.
static_assert(static_cast<int>(DecodePlan::kKdcPacked) == kDecodePlanCount - 1);

// Indexed by the number of the ContainerKind.
constexpr std::string_view kKindNames[kContainerKindCount] = {
    "none", "DNG",        "RW2", "ARW", "NEF", "RAF", "CR3", "ORF",  "PEF", "SRW", "ERF/MEF",
    "CR2",  "headerless", "CRW", "IIQ", "3FR", "MOS", "STI", "BRCM", "MRW", "DCS", "KDC",
};
// ContainerLayout::kind() casts the variant's index to a kind, so there must be one alternative
// for each kind. This compares the counts only, not the order.
static_assert(std::variant_size_v<ContainerLayout::Payload> == kContainerKindCount);

}  // namespace

std::string_view decode_plan_name(DecodePlan plan) {
  // The range test guards the array against a number cast to the enum: 67 is the last row, 68
  // gives "unknown".
  const auto i = static_cast<unsigned>(plan);
  return i < kDecodePlanCount ? kPlans[i].name : std::string_view("unknown");
}

ContainerKind decode_plan_container(DecodePlan plan) {
  const auto i = static_cast<unsigned>(plan);
  return i < kDecodePlanCount ? kPlans[i].container : ContainerKind::kNone;
}

std::string_view container_kind_name(ContainerKind kind) {
  const auto i = static_cast<unsigned>(kind);
  return i < kContainerKindCount ? kKindNames[i] : std::string_view("unknown");
}

RawStatus check_image_size(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return corrupt("empty image");
  if (width > kMaxImageSide || height > kMaxImageSide) return too_large("image side");
  // Both sides are at most 65535 by now, so the product fits in 64 bits. 40000 × 40000 is exactly
  // the limit and passes.
  if (width * height > kMaxImageSamples) return too_large("image samples");
  return {};
}

RawStatus check_sensor_size(uint64_t width, uint64_t height) {
  // The side tests come first so that the product is computed only for sides that cannot overflow
  // it. Unlike check_image_size, this accepts a zero side.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxSensorPixels) {
    return too_large(fmt::format("sensor of {} × {} pixels", width, height));
  }
  return {};
}

// Sorting by offset lets one sweep count each byte once. For (0, 100), (50, 100), (50, 100) it
// adds 100, then the 50 bytes from 100 to 150, then nothing: 150.
uint64_t distinct_byte_count(std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  uint64_t total = 0;
  uint64_t covered_to = 0;  // the end of what is counted so far
  for (const auto& [offset, length] : ranges) {
    // An end beyond 64 bits is held at the maximum; a wrapped end would look small and drop the
    // range.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    const uint64_t start = std::max(offset, covered_to);
    // A range lying inside what is already counted adds nothing and must not move covered_to back.
    if (end > start) {
      total += end - start;
      covered_to = end;
    }
  }
  return total;
}

uint64_t coded_data_reach(uint64_t samples) {
  // Dividing the limit tests for overflow without causing it; past it the reach is the largest
  // value, in effect no limit. 1000 samples give 4000 + 1048576 = 1052576 bytes.
  if (samples > (UINT64_MAX - kCodedStreamSlack) / kMaxCodedBytesPerSample) return UINT64_MAX;
  return samples * kMaxCodedBytesPerSample + kCodedStreamSlack;
}

std::vector<StripRange> ranges_within(const std::vector<StripRange>& ranges, uint64_t reach) {
  std::vector<StripRange> out;
  out.reserve(ranges.size());
  uint64_t left = reach;
  for (const StripRange& r : ranges) {
    if (left == 0) break;
    // With a reach of 100, lengths 60, 60 and 10 become 60 and 40, and the third is left out. A
    // reach of 0 gives an empty list.
    const uint64_t length = std::min(r.length, left);
    out.push_back({r.offset, length});
    left -= length;
  }
  return out;
}

RawResult<base::Plane<uint16_t>> allocate_unset_samples(uint64_t width, uint64_t height) {
  // The division keeps a huge width × height from wrapping round to a small size; the width test
  // avoids dividing by zero.
  if (width != 0 && height > kMaxImageSamples * 4 / width) return too_large("image allocation");
  auto plane = base::Plane<uint16_t>::create(width, height);
  if (!plane) return too_large("image allocation");
#if defined(TREVANOKE_DEBUG_CHECKS)
  // Sanitizer and fuzz builds mark unset samples, so a harness can tell a sample no decoder
  // wrote from a decoded one.
  plane->fill(kUnsetSample);
#endif
  return std::move(*plane);
}

RawResult<base::Plane<uint16_t>> allocate_samples(uint64_t width, uint64_t height) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> plane, allocate_unset_samples(width, height));
  // In debug-check builds this also replaces the unset marker, so samples from here never look
  // unwritten.
  plane.fill(0);
  return plane;
}

RawResult<RawImage> new_raw_image(uint32_t width, uint32_t height,
                                  const std::array<uint32_t, 4>& black, uint32_t white) {
  // The visible area stays 0 and samples_per_pixel stays 1, so a caller that needs other values
  // must set them. The width given is therefore also the number of samples in a row.
  RawImage image;
  image.width = width;
  image.height = height;
  image.black = black;
  image.white = white;
  TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(width, height));
  return image;
}

uint32_t flip_from_exif_orientation(uint32_t orientation) {
  // The codes combine three bits: 1 mirrors left to right, 2 mirrors top to bottom, 4 swaps rows
  // and columns. Orientation 3, a half turn, is both mirrors, 1 + 2 = 3.
  switch (orientation) {
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return 2;
    case 5:
      return 4;
    case 6:
      return 6;
    case 7:
      return 7;
    case 8:
      return 5;
    default:
      return 0;
  }
}

void keep_previews_inside(std::vector<EmbeddedPreview>& previews, uint64_t file_size) {
  std::erase_if(previews, [&](const EmbeddedPreview& p) {
    // The first test keeps the subtraction from going below zero, and subtracting avoids an
    // overflow in offset + length. In a file of 1000 bytes, offset 900 with length 100 stays and
    // length 101 goes.
    return p.offset > file_size || p.length > file_size - p.offset;
  });
}

}  // namespace trevanoke::raw
