#include "trevanoke/core/camera_look/reference_preview.h"

#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "fmt/format.h"
#include "trevanoke/core/auto_measurement.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/decode/raster/decoded_image.h"
#include "trevanoke/decode/raster/general_decoders.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/interop/exif_container.h"
#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::core::look {

namespace {

constexpr std::uint32_t kMinPreviewSide = 384;
constexpr std::uint16_t kColorSpaceTag = 40961;
constexpr std::size_t kMaxIccBytes = 10'485'760;

CameraLookOutcome refused(std::string text, bool transient = false) {
  return CameraLookOutcome{std::nullopt, std::move(text), transient};
}

// A failure of the file system, of memory or a cancellation says nothing about the file.
bool transient_kind(decode::DecodeErrorKind kind) {
  return kind == decode::DecodeErrorKind::kIo || kind == decode::DecodeErrorKind::kCancelled ||
         kind == decode::DecodeErrorKind::kTooLarge;
}

CameraLookOutcome refused_from(const decode::DecodeError& e) {
  return refused(e.message, transient_kind(e.kind));
}

bool starts_with_adobe(const std::string& text) {
  if (text.size() < 5) return false;
  std::string head = text.substr(0, 5);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "adobe";
}

// Adobe RGB (1998): its primaries, the D65 white and the tone exponent 563/256.
decode::IccProfile adobe_rgb_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  return decode::IccProfile::adopt(profile);
}

// The EXIF ColorSpace of the photo's own metadata, for files not laid out as TIFF.
std::optional<std::uint16_t> metadata_color_space(const std::filesystem::path& path) {
  const std::optional<interop::ExifEntries> entries = decode::read_photo_exif_lists(path);
  if (!entries) return std::nullopt;
  const interop::ExifEntry* entry = interop::find_exif_entry(*entries, kColorSpaceTag);
  if (entry == nullptr) return std::nullopt;
  const std::optional<double> value = interop::exif_entry_number(*entry);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return static_cast<std::uint16_t>(std::clamp(*value, 0.0, 65535.0));
}

std::optional<std::vector<std::uint8_t>> preview_icc(const std::vector<std::uint8_t>& bytes) {
  auto decoder =
      decode::open_jpeg_decoder(std::make_shared<const std::vector<std::uint8_t>>(bytes));
  if (!decoder || !*decoder) return std::nullopt;
  return (*decoder)->icc_profile();
}

// The preview in linear ProPhoto with its clip flags, reduced by `reduction` as its 8-bit rows
// come in: each pixel is the mean of the linear values of the frame's pixels it covers (r × r,
// fewer along the right and bottom edges) and is flagged when any of them is, as the cells'
// boxes over the full-size preview average and flag them.
class ReducedPreview {
 public:
  ReducedPreview(const decode::RowTransform& transform, std::size_t width, std::size_t height,
                 std::uint32_t reduction)
      : transform_(transform),
        width_(width),
        height_(height),
        reduction_(reduction),
        row_(width * 3),
        band_((width + reduction - 1) / reduction) {
    preview_.width = static_cast<std::uint32_t>(band_.size());
    preview_.height = static_cast<std::uint32_t>((height + reduction - 1) / reduction);
    preview_.pixels.resize(std::size_t{preview_.width} * preview_.height);
    preview_.flags.assign(preview_.pixels.size(), 0);
  }

  // False for a row out of order or of another width.
  bool add_row(std::size_t y, std::span<const std::uint8_t> rgb) {
    if (y != next_ || y >= height_ || rgb.size() != width_ * 3) return false;
    ++next_;
    const std::size_t out_y = y / reduction_;
    std::uint8_t* flags = &preview_.flags[out_y * preview_.width];
    for (std::size_t x = 0; x < width_; ++x) {
      bool flag = false;
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint8_t v = rgb[x * 3 + c];
        flag = flag || v <= 1 || v >= 250;
        row_[x * 3 + c] = static_cast<float>(v) / 255.0f;
      }
      if (flag) flags[x / reduction_] = 1;
    }
    transform_.run(row_.data(), row_.data(), width_);
    for (std::size_t x = 0; x < width_; ++x)
      for (std::size_t c = 0; c < 3; ++c) band_[x / reduction_][c] += row_[x * 3 + c];
    if ((y + 1) % reduction_ == 0 || y + 1 == height_) {
      const std::size_t rows = y % reduction_ + 1;
      Rgb* out = &preview_.pixels[out_y * preview_.width];
      for (std::size_t i = 0; i < band_.size(); ++i) {
        const std::size_t columns = std::min<std::size_t>(reduction_, width_ - i * reduction_);
        const double area = static_cast<double>(rows * columns);
        for (std::size_t c = 0; c < 3; ++c) out[i][c] = static_cast<float>(band_[i][c] / area);
        band_[i] = {0.0, 0.0, 0.0};
      }
    }
    return true;
  }

  // The preview turned by the EXIF orientation, once every row came.
  decode::DecodeResult<ReferencePreview> finish(std::uint32_t orientation) {
    if (next_ != height_) {
      return decode::decode_fail(decode::DecodeErrorKind::kCorrupt,
                                 "Corrupt embedded preview: it ends before its last row");
    }
    const std::uint8_t code = decode::orientation_from_exif(orientation);
    if (code == 0) return std::move(preview_);
    const std::size_t w = preview_.width, h = preview_.height;
    auto pixels = base::Plane<float>::create(w * 3, h);
    auto flags = base::Plane<std::uint8_t>::create(w, h);
    if (!pixels || !flags) return out_of_memory();
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(pixels->row(y), &preview_.pixels[y * w], w * sizeof(Rgb));
      std::memcpy(flags->row(y), &preview_.flags[y * w], w);
    }
    preview_.pixels = {};
    preview_.flags = {};
    auto turned = decode::orient_plane(*pixels, 3, code);
    if (!turned) return out_of_memory();
    { const base::Plane<float> gone = std::move(*pixels); }
    auto turned_flags = decode::orient_plane(*flags, 1, code);
    if (!turned_flags) return out_of_memory();
    ReferencePreview out;
    out.width = static_cast<std::uint32_t>(turned_flags->width());
    out.height = static_cast<std::uint32_t>(turned_flags->height());
    out.pixels.resize(w * h);
    out.flags.resize(w * h);
    for (std::size_t y = 0; y < out.height; ++y) {
      std::memcpy(&out.pixels[y * out.width], turned->row(y), out.width * sizeof(Rgb));
      std::memcpy(&out.flags[y * out.width], turned_flags->row(y), out.width);
    }
    return out;
  }

 private:
  static decode::DecodeResult<ReferencePreview> out_of_memory() {
    return decode::decode_fail(decode::DecodeErrorKind::kTooLarge,
                               "Not enough memory to turn the embedded preview");
  }

  const decode::RowTransform& transform_;
  std::size_t width_, height_;
  std::uint32_t reduction_;
  std::vector<float> row_;
  std::vector<std::array<double, 3>> band_;
  std::size_t next_ = 0;
  ReferencePreview preview_;
};

// The preview reduced to cover kFitPreviewEdge pixels in linear ProPhoto and turned to the
// photo's orientation. Where libjpeg-turbo takes the stream it is decoded a row at a time and
// reduced as fit_preview_reduction says (its 8-bit samples averaged over two rows and columns
// at most, next to the cells' boxes of more than eight pixels, with a quarter of the colour
// conversions a reduction in linear light alone takes); else (a stream of 12-bit samples, or one
// whose frame does not read) it is decoded whole and turned first.
decode::DecodeResult<ReferencePreview> reduced_reference_preview(
    base::ByteView stream, std::uint32_t raw_flip,
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& frame,
    const decode::RowTransform& transform) {
  if (frame) {
    const std::size_t fw = frame->first, fh = frame->second;
    // Refused as the decoders refuse it, before the reduced image is allocated.
    if (std::uint64_t{fw} * fh > decode::kMaxPreviewPixels) {
      return std::unexpected(decode::preview_too_large(fw, fh));
    }
    const auto [in_decoder, reduction] = fit_preview_reduction(fw, fh);
    ReducedPreview reduced(transform, (fw + in_decoder - 1) / in_decoder,
                           (fh + in_decoder - 1) / in_decoder, reduction / in_decoder);
    bool in_order = true;
    auto rows = decode::embedded_preview_rows(
        stream, raw_flip, in_decoder, [&](std::size_t y, std::span<const std::uint8_t> rgb) {
          in_order = in_order && reduced.add_row(y, rgb);
        });
    if (rows && !in_order) {
      return decode::decode_fail(decode::DecodeErrorKind::kCorrupt,
                                 "Corrupt embedded preview: its rows differ from its frame");
    }
    if (rows) return reduced.finish(rows->orientation);
    if (rows.error().kind != decode::DecodeErrorKind::kUnsupported) {
      return std::unexpected(rows.error());
    }
  }
  auto decoded = decode::embedded_preview_decode(stream, raw_flip, false, 0);
  if (!decoded) return std::unexpected(decoded.error());
  const base::Image3<std::uint8_t>& rgb = decoded->rgb;
  const std::size_t w = rgb.width(), h = rgb.height();
  ReducedPreview reduced(transform, w, h, fit_preview_reduction(w, h).total);
  std::vector<std::uint8_t> row(w * 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint8_t* plane = rgb.row(c, y);
      for (std::size_t x = 0; x < w; ++x) row[x * 3 + c] = plane[x];
    }
    reduced.add_row(y, row);
  }
  return reduced.finish(1);
}

}  // namespace

FitPreviewReduction fit_preview_reduction(std::uint64_t width, std::uint64_t height) {
  const std::uint32_t total =
      decode::preview_reduction_for_long_edge(width, height, kFitPreviewEdge);
  return {
      std::min(total, decode::preview_reduction_for_long_edge(width, height, 2 * kFitPreviewEdge)),
      total};
}

FitResult<FitPhoto> fit_photo_of(decode::OpenedPhoto opened, const std::filesystem::path& path,
                                 const base::CancelFlag* cancel, std::uint32_t long_edge) {
  // Every stage of the fit works on an image of at most kFitDevelopEdge pixels: a larger
  // development would only be reduced again, and holds far more than the fit needs.
  const std::uint32_t factor = std::max<std::uint32_t>(
      2, decode::reduction_for_long_edge(opened.sensor.file.info, long_edge));
  auto developed = decode::develop_raw_photo_reduced(std::move(opened), factor, cancel);
  if (!developed) {
    return std::unexpected(
        FitRefusal{developed.error().message, transient_kind(developed.error().kind)});
  }
  DecodedPhoto decode_of;
  decode_of.path = std::make_shared<const std::string>(path.string());
  decode_of.photo = std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
  auto render = render_photo_of(decode_of);
  if (!render) return refuse_transient(render.error().display());
  FitPhoto photo;
  photo.developed = decode_of.photo;
  photo.render = std::make_shared<const engine::RenderPhoto>(std::move(*render));
  photo.facts = render_facts_of(*decode_of.photo);
  photo.picture_style = decode_of.photo->description.picture_style;
  photo.services = std::make_shared<const engine::RenderServices>(
      engine::engine_render_services(facade_profile_services(), model::asset_store()));
  return photo;
}

FitResult<FitPhoto> open_fit_photo(const std::filesystem::path& path,
                                   const base::CancelFlag* cancel) {
  auto opened = decode::open_raw_photo_with_lens(path, photo_open_services());
  if (!opened) {
    return std::unexpected(FitRefusal{opened.error().message, transient_kind(opened.error().kind)});
  }
  return fit_photo_of(std::move(*opened), path, cancel);
}

bool is_jpeg_xl(std::span<const std::uint8_t> b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A) return true;
  static constexpr std::uint8_t kContainer[12] = {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58,
                                                  0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  return b.size() >= 12 && std::equal(kContainer, kContainer + 12, b.begin());
}

PreviewSpace preview_space_of(const interop::PreviewColorInfo& facts, std::uint8_t maker_note) {
  if (!facts.interop_index) {
    if (facts.color_space == 1) return PreviewSpace::kSrgb;
  } else if (facts.color_space) {
    if (*facts.color_space == 1) return PreviewSpace::kSrgb;
    std::string index = *facts.interop_index;
    for (char& c : index) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (*facts.color_space == 65535 && index == "r03") return PreviewSpace::kAdobeRgb;
  }
  if (maker_note == 0) return PreviewSpace::kSrgb;
  if (maker_note == 2) return PreviewSpace::kNotStated;
  return PreviewSpace::kAdobeRgb;
}

CameraLookOutcome choose_reference_preview(const std::filesystem::path& path,
                                           const base::CancelFlag* cancel,
                                           const FitControls* controls) {
  // 1, 2. The photo, opened afresh.
  const decode::PhotoOpenServices services = photo_open_services();
  auto opened = decode::open_raw_photo_with_lens(path, services);
  if (!opened) return refused_from(opened.error());
  // Developed at the white balance the photo opens with.
  take_auto_white_balance(*opened);
  const raw::RawInfo& info = opened->sensor.file.info;

  // 3, 4. The largest embedded preview.
  auto bytes = decode::largest_embedded_preview_bytes(*opened);
  if (!bytes) {
    return refused("No embedded preview: " + bytes.error().message,
                   transient_kind(bytes.error().kind));
  }
  if (is_jpeg_xl(*bytes)) return refused("The embedded preview is JPEG XL, not the camera's JPEG");

  // 5 to 7. Its colour facts: the file's, then the preview's own.
  interop::PreviewColorInfo facts;
  bool adobe = false;
  if (auto file_facts = interop::read_preview_color_space(path.string())) {
    facts = *file_facts;
    adobe = facts.software && starts_with_adobe(*facts.software);
  } else {
    facts.color_space = metadata_color_space(path);
  }
  if (auto own =
          interop::read_preview_color_space_jpeg(base::ByteView(bytes->data(), bytes->size()))) {
    if (own->color_space) facts.color_space = own->color_space;
    if (own->interop_index) facts.interop_index = own->interop_index;
  }
  // 8 to 10. The source profile.
  const std::optional<std::vector<std::uint8_t>> icc = preview_icc(*bytes);
  const PreviewSpace space = preview_space_of(facts, info.color_space);
  if (adobe) return refused("A DNG written by Adobe software: its preview is Adobe's render");
  if (!icc && space == PreviewSpace::kNotStated)
    return refused("The preview's color space is not stated");

  // 11, 12. The preview's frame: its pairs are box averages over cells of at least eight of its
  // pixels once it is reduced to cover kFitPreviewEdge.
  const base::ByteView stream(bytes->data(), bytes->size());
  const auto frame = decode::jpeg_frame_size(stream, 0, stream.size());

  // 13, 14. Into linear ProPhoto.
  std::optional<decode::IccProfile> source;
  if (icc) {
    if (icc->size() > kMaxIccBytes)
      return refused("Unreadable ICC profile: the profile is too large");
    source = decode::IccProfile::parse(base::ByteView(icc->data(), icc->size()));
    if (!source) return refused("Unreadable ICC profile: the profile does not parse");
    if (source->space() != decode::ProfileSpace::kRgb)
      return refused("The preview's ICC profile is not RGB");
  } else {
    source = space == PreviewSpace::kSrgb ? decode::IccProfile::srgb() : adobe_rgb_profile();
  }
  auto transform = decode::RowTransform::create(*source, decode::IccProfile::linear_prophoto(), 3,
                                                decode::RowTransform::Precision::kF32);
  if (!transform) {
    return refused("Could not convert the preview to ProPhoto: " + transform.error().message);
  }
  // Decoded a row at a time and reduced in linear light as the rows come, then turned to the
  // photo's orientation: a camera that embeds a JPEG as large as its sensor would otherwise hold
  // some 60 bytes a sensor pixel. The reduction scales the whole frame alike, so the preview
  // spans what it spans at full size and lines up with the photo as before.
  auto preview = reduced_reference_preview(stream, info.flip, frame, *transform);
  if (!preview) return refused_from(preview.error());
  // A preview is reduced only to a side of at least kFitPreviewEdge: a small one is its size.
  if (std::max(preview->width, preview->height) < kMinPreviewSide) {
    return refused(
        fmt::format("The preview is only {} \u00d7 {}", preview->width, preview->height));
  }

  // 16. The photo, developed.
  auto photo = fit_photo_of(std::move(*opened), path, cancel,
                            controls != nullptr ? controls->develop_long_edge : kFitDevelopEdge);
  if (!photo) return refused(photo.error().text, photo.error().transient);

  // 17, 18. The baseline and the fit.
  const std::optional<model::CameraProfile> baseline =
      model::builtin_standard_profile(photo->facts);
  auto fitted = pair_preview_and_photo(*photo, std::move(*preview), baseline ? &*baseline : nullptr,
                                       cancel, controls);
  if (!fitted) return refused(fitted.error().text, fitted.error().transient);
  return CameraLookOutcome{std::move(*fitted), {}, false};
}

}  // namespace trevanoke::core::look
