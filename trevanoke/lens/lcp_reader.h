// The reader of Adobe lens profiles (LCP files: an XMP document whose RDF lists camera-profile
// entries), and the short identities the lens-profile index and matching compare.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::lens {

inline constexpr std::string_view kCameraProfileNamespace =
    "http://ns.adobe.com/photoshop/1.0/camera-profile";
inline constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

struct LcpRadialModel {
  std::optional<float> focal_length_x;  // finite and above 0 when present
  std::array<float, 3> params{};
  friend bool operator==(const LcpRadialModel&, const LcpRadialModel&) = default;
};

struct LcpChromaticModel {
  float scale_factor = 1.0f;
  LcpRadialModel radial;
  friend bool operator==(const LcpChromaticModel&, const LcpChromaticModel&) = default;
};

// One camera-profile entry, values as written (no unit conversion).
struct LcpEntry {
  std::string make;
  std::vector<std::string> lens;  // Lens, then the alternate lens names
  std::string name;
  std::string profile_name;
  std::optional<std::uint32_t> lens_id;
  std::optional<std::array<float, 4>> lens_info;
  float focal_length = 0.0f;
  std::optional<float> aperture;  // APEX
  std::optional<float> focus_distance;
  float sensor_factor = 1.0f;
  bool raw = false;
  bool prefer_metadata_distortion = false;
  std::optional<LcpRadialModel> distortion;
  std::optional<std::array<float, 2>> image_center;  // within 0.25..0.75
  std::optional<LcpRadialModel> vignette;
  std::optional<LcpChromaticModel> chromatic_red_green;
  std::optional<LcpChromaticModel> chromatic_blue_green;
};

// The identity of an entry, under which files are indexed and matched to photos.
struct LcpIdentity {
  std::string make;
  std::vector<std::string> lens;
  std::optional<std::uint32_t> lens_id;
  std::optional<std::array<float, 4>> lens_info;
  std::string name;
  std::string profile_name;
  bool raw = false;
  bool prefer_metadata_distortion = false;
  float sensor_factor = 1.0f;
  bool distortion = false;
  bool vignette = false;
  bool chromatic = false;
  friend bool operator==(const LcpIdentity&, const LcpIdentity&) = default;
};

// The reader's bound: a real profile is at most a few hundred KiB.
inline constexpr std::size_t kMaxLcpBytes = 16'000'000;

// The entries of one LCP text in document order; an error when the text is too large, not XML
// (or has a document type declaration), an entry's FocalLength doesn't read, or no entry is
// usable.
base::Result<std::vector<LcpEntry>> parse_lcp(std::string_view text);

LcpIdentity lcp_identity(const LcpEntry& entry);
// One identity per entry, leaving out repeats.
std::vector<LcpIdentity> lcp_identities(const std::vector<LcpEntry>& entries);

}  // namespace trevanoke::lens
