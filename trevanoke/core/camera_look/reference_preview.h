// One whole camera-look fit of a raw file: the camera's embedded JPEG preview taken as the
// reference (refused when missing, JPEG XL, Adobe's render, of unstated colour space or small),
// converted to linear ProPhoto RGB, the photo developed, and the pairing and look runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "trevanoke/base/cancel.h"
#include "trevanoke/core/camera_look/look_fit_runs.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/interop/exif_facts.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::core::look {

// A fitted look, or the reason there is none. A transient refusal is not the file's answer.
struct CameraLookOutcome {
  std::optional<model::CameraProfile> look;
  std::string refusal;
  bool transient = false;
};

enum class PreviewSpace : std::uint8_t { kSrgb, kAdobeRgb, kNotStated };

// The colour space the metadata give a preview: EXIF ColorSpace, the interoperability index
// and, when those do not settle it, the maker note's code (0 sRGB, 2 none, else Adobe RGB).
PreviewSpace preview_space_of(const interop::PreviewColorInfo& facts, std::uint8_t maker_note);

// The JPEG XL codestream or container signature.
bool is_jpeg_xl(std::span<const std::uint8_t> bytes);

// How a preview frame of width × height is reduced for the fit: in the JPEG decoder's transform
// to cover twice kFitPreviewEdge, then in linear light by the rest of `total`, the reduction
// that still covers kFitPreviewEdge.
struct FitPreviewReduction {
  std::uint32_t in_decoder = 1;
  std::uint32_t total = 1;
};
FitPreviewReduction fit_preview_reduction(std::uint64_t width, std::uint64_t height);

// A raw photo developed for the fit with its render-driver photo: reduced while it is decoded
// (decode::develop_raw_photo_reduced) at the largest bin factor whose image still covers
// `long_edge`, at most at half size (the quick development, which a long edge of 0 takes).
FitResult<FitPhoto> fit_photo_of(decode::OpenedPhoto opened, const std::filesystem::path& path,
                                 const base::CancelFlag* cancel,
                                 std::uint32_t long_edge = kFitDevelopEdge);
FitResult<FitPhoto> open_fit_photo(const std::filesystem::path& path,
                                   const base::CancelFlag* cancel);

CameraLookOutcome choose_reference_preview(const std::filesystem::path& path,
                                           const base::CancelFlag* cancel,
                                           const FitControls* controls = nullptr);

}  // namespace trevanoke::core::look
