// The Camera Raw develop settings one XMP text carries: the simple crs and engine properties of
// its top-level rdf:Descriptions, keyed by local name.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::interop {

struct CrsSettings {
  std::string id;
  std::filesystem::path source_path;
  // Camera Raw properties by local name, engine properties as "trevanoke:" + local name.
  // Attribute values stay untrimmed, element texts are trimmed.
  std::map<std::string, std::string, std::less<>> settings;
  // Camera Raw elements with structure (curves, looks, local corrections) this reader does not
  // carry over, by local name, in the order met.
  std::vector<std::string> unsupported;
  bool sidecar = false;
};

// Refuses a text above kMaxXmpPacketBytes ("XMP file too large"), malformed XML, a text without
// a top-level Description holding Camera Raw content ("No top-level XMP description") and one
// whose settings are empty ("No camera settings").
base::Result<CrsSettings> read_xmp_sidecar(const std::filesystem::path& source,
                                           std::string_view text, bool sidecar);

}  // namespace trevanoke::interop
