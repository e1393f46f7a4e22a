// The XMP packet writer: one complete packet for a photo written from scratch as text with fixed
// indentation (descriptive properties, keywords, face regions and, on request, the develop
// settings in the Camera Raw vocabulary with the look, tone curves and point colours).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/interop/crs_pair.h"

namespace trevanoke::model {
struct Recipe;
}  // namespace trevanoke::model

namespace trevanoke::interop {

struct CrsWritePhoto;

struct LangAltItem {
  std::string lang;
  std::string value;
  bool operator==(const LangAltItem&) const = default;
};

// A language alternative of one "x-default" item holding `text`.
inline std::vector<LangAltItem> xmp_lang_alt_default(std::string_view text) {
  return {LangAltItem{"x-default", std::string(text)}};
}

// One keyword as a path, root first; a component without a flag counts as included.
struct KeywordPath {
  std::vector<std::string> components;
  std::vector<bool> include;
};

// A face region, normalised to the image.
struct FaceRegion {
  std::string name;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

// A look as the packet writes it: its name, UUID, the shortest text of its amount and, when its
// source is known, the source's attributes, parameters and curves.
struct XmpLook {
  std::string name;
  std::string uuid;
  std::string amount;  // e.g. "1", "0.5"
  bool supports_amount = false;
  bool monochrome = false;  // ConvertToGrayscale of the parameters
  struct Source {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::vector<std::pair<std::string, std::vector<std::string>>> curves;
  };
  std::optional<Source> source;
};

using CurvePoints = std::vector<std::pair<float, float>>;

// The develop part of a packet, produced from the photo's recipe by the settings writer: the
// Camera Raw pairs in order, the look's own settings, the look, the master, red, green and blue
// tone curves and the Point Color texts (PointColors and ColorVariance, one per swatch).
struct XmpDevelopParts {
  std::vector<CrsPair> settings;
  std::vector<CrsPair> look_settings;
  std::optional<XmpLook> look;
  std::array<CurvePoints, 4> tone_curves;
  std::vector<std::string> point_colors;
  std::vector<std::string> color_variance;
};

struct XmpPacketFields {
  std::string creator_tool;
  std::string file_name;
  std::string modify_date;
  std::string label;
  std::vector<KeywordPath> keywords;
  std::vector<FaceRegion> face_regions;
  std::vector<LangAltItem> title;
  std::vector<LangAltItem> description;
  std::vector<LangAltItem> rights;
  std::vector<std::string> creator;
  std::string format;
  std::optional<std::string> exif_date;
  std::optional<std::string> date_created;
  uint32_t region_width = 0;
  uint32_t region_height = 0;
  // The crop written instead of the recipe's (an export's own crop); none for a photo's metadata.
  // Left, top, right, bottom as fractions of the image (the settings writer's CropRect).
  std::optional<std::array<float, 4>> crop_override;
  int32_t rating = 0;
  bool write_lens = false;
  bool write_develop = false;
};

// The Camera Raw pairs of a packet's develop part: the settings writer's pairs for `recipe`,
// with the fields' crop override in place of the recipe's crop.
std::vector<CrsPair> packet_develop_settings(const model::Recipe& recipe,
                                             const CrsWritePhoto& photo,
                                             const XmpPacketFields& fields);

// The complete packet. `lens` is the photo's lens name (aux:Lens); `develop` is read only with
// write_develop set. It cannot fail.
std::string write_xmp_packet(const XmpPacketFields& fields, std::string_view lens,
                             const XmpDevelopParts& develop);

struct KeywordLists {
  std::vector<std::string> subjects;
  std::vector<std::string> hierarchical;
  std::vector<std::string> tags;  // digiKam's: the same paths joined with "/"
};
// The flat, the "|"-joined hierarchical keywords and the "/"-joined digiKam tags, each once, in
// first-seen order.
KeywordLists build_keyword_lists(std::span<const KeywordPath> keywords);

// Appends a Seq or Bag property (nothing for an empty list).
void write_rdf_list(std::string& out, std::string_view property, std::string_view kind,
                    std::span<const std::string> items);
// Appends a language alternative (nothing for an empty list).
void write_lang_alt(std::string& out, std::string_view property,
                    std::span<const LangAltItem> items);
// Appends a crs tone-curve point list; points in 0..1 are written as 0..255.
void write_crs_point_seq(std::string& out, std::string_view curve, const CurvePoints& points);
// The mwg-rs:Regions block, empty for no regions.
std::string write_face_regions(std::span<const FaceRegion> regions, uint32_t width,
                               uint32_t height);

}  // namespace trevanoke::interop
