// Look sources: what a look read from XMP needs so that a photo's XMP can name it again (its
// flags, parameters, curves and, for looks not made by Adobe, its encoded tables), the digest
// that identifies a look's Enhanced part, and the process-wide registry the XMP writer asks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::interop {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct LookSource {
  std::string uuid;
  std::string digest;  // 64 lower-case hexadecimal digits
  TextPairs flags;
  TextPairs parameters;
  std::vector<std::pair<std::string, std::vector<std::string>>> curves;
  TextPairs tables;
  friend bool operator==(const LookSource&, const LookSource&) = default;
};

// The source of a look from its rdf:Description; `adobe` leaves the "Table_" attributes out.
LookSource build_look_source(const XmlElement& description, const model::Enhanced& enhanced,
                             bool adobe);

// Every rdf:li element below an element, in document order (the points of a curve element).
std::vector<const XmlElement*> rdf_items_below(const XmlElement& element);

// SHA-256 of the Enhanced part's JSON with base_name empty and camera_look absent.
std::string look_digest(const model::Enhanced& enhanced);

// Adds a source to the registry under its UUID (kept once; the newest first). A UUID keeps at
// most kMaxSourcesPerLook sources: a look file edited again and again replaces its oldest
// versions instead of growing the registry.
inline constexpr std::size_t kMaxSourcesPerLook = 8;
void register_look_source(std::shared_ptr<const LookSource> source);

// The registered source of the look a profile carries, matched by UUID and digest; none for a
// profile without a look or one whose look changed after it was read.
std::shared_ptr<const LookSource> look_source_cache(
    const std::shared_ptr<const model::CameraProfile>& profile);

// The number of profiles the digest memo holds (for tests).
std::size_t look_digest_memo_size();

}  // namespace trevanoke::interop
