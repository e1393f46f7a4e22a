// The Camera Raw settings patch of an existing XMP packet: the slider-owned properties of the
// top-level Descriptions are rewritten in the packet's own text, and every other byte (other
// namespaces, other Camera Raw properties, nested structures such as a Look's parameters, layout)
// stays as it was.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metadata/lightroom_crop.h"
#include "app/metadata/slider_mapping.h"
#include "app/payloads.h"
#include "trevanoke/interop/xml_reader.h"

namespace pelquora::app::metadata {

// The Descriptions a patch works on: the top-level rdf:Descriptions below the first element
// named RDF, or, without one, the first element named Description. Nested Descriptions (the
// values of structured properties) are not among them.
std::vector<const trevanoke::interop::XmlElement*> patch_descriptions(
    const trevanoke::interop::XmlElement& root);

// The trimmed text of a Camera Raw property of those Descriptions: an attribute, else a direct
// child element whose first child is text.
std::optional<std::string> find_crs_property(
    const std::vector<const trevanoke::interop::XmlElement*>& descriptions,
    std::string_view local_name);

// The packet with the Camera Raw properties of `sliders` written, as the photo metadata writer
// patches a packet, or none when it cannot be patched safely (not well-formed, no Description, or
// a patch that no longer parses); the caller then writes a whole packet. `as_shot`, where given,
// is what the packet's file last recorded beside an "As Shot" white balance (none: not known): a
// balance the sliders set back to the camera's over another gets it, and it becomes what this
// packet records where its balance is "As Shot".
std::optional<std::string> build_crs_settings(std::string_view packet, const EditSliders& sliders,
                                              bool incremental_white_balance,
                                              const ShownFrame& frame,
                                              std::optional<AsShotTexts>* as_shot = nullptr);

// What each XMP file (a sidecar, or a DNG holding its packet) recorded beside "As Shot" when one
// of the application's writes last read it so, for the writes that set a balance another write
// changed back to the camera's. At most kMaxFiles files are kept, the oldest noted going first.
class AsShotRecords {
 public:
  static constexpr std::size_t kMaxFiles = 16384;
  std::optional<AsShotTexts> recorded(const std::filesystem::path& file) const;
  void note(const std::filesystem::path& file, const AsShotTexts& texts);

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, AsShotTexts> texts_;
  std::deque<std::filesystem::path> order_;
};

}  // namespace pelquora::app::metadata
