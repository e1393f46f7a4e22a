// For the facade's tests: a Camera Raw settings packet around a few attributes, and a photo
// opened, decoded and given its starting recipe through the facade.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"

namespace trevanoke::core::testing {

inline std::string crs_packet(std::string_view attributes) {
  return std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="15.0" crs:ProcessVersion="11.0" )") +
         std::string(attributes) + R"(/>
 </rdf:RDF>
</x:xmpmeta>)";
}

struct Photo {
  std::shared_ptr<const OpenedPhoto> opened;
  std::shared_ptr<const DecodedPhoto> decoded;
  model::Recipe start;
};

// Empty when the file is not installed.
inline Photo photo_at(const char* path, bool full_quality) {
  Photo x;
  if (!std::filesystem::exists(path)) return x;
  // No background camera-look fit: the fixture's photos live until exit, and a fit still
  // running then would outlive the process-wide objects it uses.
  EngineOptions options;
  options.fit_camera_looks = false;
  auto ctx = create_engine_context(std::move(options)).value();
  x.opened = open_photo(ctx, path).value();
  x.decoded = decode_photo(*x.opened, full_quality, false).value();
  auto defaults = set_raw_defaults(ctx, {});
  x.start = default_recipe_for_photo(*x.opened, *defaults).value().recipe;
  return x;
}

}  // namespace trevanoke::core::testing
