// XMP camera profiles and creative looks (Camera Raw "Look" presets): the strict reader that
// turns one such text into a ParsedLook with its Enhanced part, and the binary look-table form
// their LookTable holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/look_source.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::interop {

struct ParsedLook {
  std::string name;
  std::string group;
  std::string camera_model_restriction;
  std::string copyright;
  model::Enhanced enhanced;
  std::optional<std::string> base_profile;
  std::shared_ptr<const LookSource> source;
};

// Reads one XMP profile or look. XML from users' folders is parsed by the project's XML reader,
// which refuses document types and entities (so no entity expansion and no network access).
base::Result<ParsedLook> parse_enhanced_profile_xmp(std::string_view text);

// The expanded bytes of a LookTable: the table (its S of at least 2 is checked later by
// validate_profile_table) and its amount bounds (1 and 1 for version 1).
struct LookTableBytes {
  model::Table table;
  model::AmountRange bounds;
};
base::Result<LookTableBytes> read_look_table_bytes(std::span<const std::uint8_t> bytes);
// The same layout written (version 2 when `bounds` is given, else version 1), no flags word.
std::vector<std::uint8_t> write_look_table_bytes(const model::Table& table,
                                                 const std::optional<model::AmountRange>& bounds);

// One numeric crs setting: leading "+" signs skipped, divided by `divisor`, within lo..hi; none
// for a missing or empty attribute.
base::Result<std::optional<float>> read_profile_setting(const XmlElement& description,
                                                        std::string_view name, float divisor,
                                                        float lo, float hi);

// True when the text names Adobe ("Adobe Systems" or "Adobe Inc", exact letters).
bool is_adobe_copyright(std::string_view copyright);

// The texts of the rdf:li children of an XMP list element (rdf:Seq, rdf:Bag, rdf:Alt): each
// item's first child when it is text, else the empty text.
std::vector<std::string> rdf_list_texts(const XmlElement& list);

}  // namespace trevanoke::interop
