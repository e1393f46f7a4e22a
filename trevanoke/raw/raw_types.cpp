#include "trevanoke/raw/raw_types.h"

#include <fmt/format.h>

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
  return "corrupt";
}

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

constexpr std::string_view kPlanNames[kDecodePlanCount] = {
    "dng-uncompressed",
    "dng-ljpeg",
    "dng-deflate",
    "dng-lossy-jpeg",
    "dng-float",
    "dng-jxl",
    "dng-vc5",
    "rw2-delta",
    "rw2-packed-rotated",
    "rw2-seeded",
    "rw2-packed",
    "rw2-huffman",
    "rw2-unpacked",
    "arw-curve",
    "arw-uncompressed",
    "arw-packed",
    "arw-ljpeg",
    "arw-ycbcr",
    "arw-v1",
    "arw-v6",
    "nef-huffman",
    "nef-high-efficiency",
    "nef-unpacked",
    "nef-packed",
    "nef-packed-14",
    "nef-small-raw",
    "raf-unpacked",
    "raf-super-ccd-sr",
    "raf-tiled",
    "raf-packed",
    "raf-packed-words",
    "raf-compressed",
    "cr3-lossless",
    "cr3-craw",
    "orf-compressed",
    "orf-packed",
    "orf-unpacked",
    "pef-huffman",
    "pef-packed",
    "pef-unpacked",
    "srw-unpacked",
    "srw-packed",
    "srw-blocks",
    "srw-huffman",
    "srw-tiles",
    "erf-packed",
    "mef-packed",
    "cr2-ljpeg",
    "cr2-sraw",
    "canon-tif",
    "headerless-packed",
    "crw",
    "iiq-l",
    "iiq-s",
    "iiq-sv2",
    "iiq-uncompressed",
    "3fr-uncompressed",
    "3fr-compressed",
    "mos-ljpeg",
    "mos-uncompressed",
    "sti-uncompressed",
    "brcm-packed",
    "mrw-packed",
    "mrw-unpacked",
    "dcs-ljpeg",
    "dcs-eight-bit",
    "dcs-kodak",
    "kdc-packed",
};
static_assert(static_cast<int>(DecodePlan::kKdcPacked) == kDecodePlanCount - 1);

constexpr std::string_view kKindNames[kContainerKindCount] = {
    "none", "DNG",        "RW2", "ARW", "NEF", "RAF", "CR3", "ORF",  "PEF", "SRW", "ERF/MEF",
    "CR2",  "headerless", "CRW", "IIQ", "3FR", "MOS", "STI", "BRCM", "MRW", "DCS", "KDC",
};
static_assert(std::variant_size_v<ContainerLayout::Payload> == kContainerKindCount);

}  // namespace

std::string_view decode_plan_name(DecodePlan plan) {
  const auto i = static_cast<unsigned>(plan);
  return i < kDecodePlanCount ? kPlanNames[i] : std::string_view("unknown");
}

std::optional<DecodePlan> decode_plan_from_name(std::string_view name) {
  for (int i = 0; i < kDecodePlanCount; ++i) {
    if (kPlanNames[i] == name) return static_cast<DecodePlan>(i);
  }
  return std::nullopt;
}

std::string_view container_kind_name(ContainerKind kind) {
  const auto i = static_cast<unsigned>(kind);
  return i < kContainerKindCount ? kKindNames[i] : std::string_view("unknown");
}

RawStatus check_image_size(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return corrupt("empty image");
  if (width > kMaxImageSide || height > kMaxImageSide) return too_large("image side");
  if (width * height > kMaxImageSamples) return too_large("image samples");
  return {};
}

RawResult<std::vector<uint16_t>> allocate_samples(uint64_t count) {
  if (count > kMaxImageSamples * 4) return too_large("image allocation");
  try {
    return std::vector<uint16_t>(static_cast<std::size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    return too_large("image allocation");
  } catch (const std::length_error&) {
    return too_large("image allocation");
  }
}

uint32_t flip_from_exif_orientation(uint32_t orientation) {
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

}  // namespace trevanoke::raw
