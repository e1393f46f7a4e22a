// The reader of Adobe lens profiles (LCP files: an XMP document whose RDF lists camera-profile
// entries), and the short identities the lens-profile index and matching compare.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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

// The reader's bounds. A real profile is tens to hundreds of KiB with tens to a few hundred
// entries (one per focal length, focus distance and aperture its lens was calibrated at, for
// each camera); 8 MiB and 4,096 entries leave the largest zoom's profile room many times over,
// while every photo of the lens pays for matching and interpolating over the entries.
inline constexpr std::size_t kMaxLcpBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxLcpEntries = 4096;

// The text of an LCP file of at most kMaxLcpBytes; a larger file is refused before it is read.
base::Result<std::string> read_lcp_file(const std::filesystem::path& path);

// The entries of one LCP text in document order; an error when the text is too large or has
// too many entries, is not XML (or has a document type declaration), an entry's FocalLength
// doesn't read, or no entry is usable.
base::Result<std::vector<LcpEntry>> parse_lcp(std::string_view text);

LcpIdentity lcp_identity(const LcpEntry& entry);
// One identity per entry, leaving out repeats (the first of equal identities is kept).
std::vector<LcpIdentity> lcp_identities(const std::vector<LcpEntry>& entries);

}  // namespace trevanoke::lens
