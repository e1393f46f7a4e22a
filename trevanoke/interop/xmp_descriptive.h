// The descriptive part of an XMP packet that the photo library keeps in step with its photos:
// the star rating, the pick state and the colour label, read with the precedence other catalogue
// tools use, and updated in place so that everything else in the packet stays byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"

namespace trevanoke::interop {

struct DescriptiveMetadata {
  std::optional<int32_t> rating;     // 0..5
  std::optional<std::string> label;  // xmp:Label, else digiKam:ColorLabel
  std::optional<int32_t> pick;       // -1 reject, 0 none, 1 pick
};

// Refuses a packet above kMaxXmpPacketBytes ("XMP is too large"), malformed XML (the reader's
// error) and a packet without a top-level rdf:Description ("No XMP description").
base::Result<DescriptiveMetadata> read_descriptive_metadata(std::string_view packet);

enum UpdateField : uint32_t {
  kUpdateRating = 0x1,
  kUpdatePick = 0x2,
  kUpdateLabel = 0x4,
};

struct DescriptiveUpdate {
  std::string creator_tool;   // written as xmp:CreatorTool when the packet has none
  std::string metadata_date;  // xmp:MetadataDate on a change; empty for none
  std::string label;
  int32_t rating = 0;
  int32_t pick = 0;  // below 0 reject, 0 none, above 0 pick
};

// The packet with the fields of `fields` changed, or none when it already says so. Errors are
// those of read_descriptive_metadata.
base::Result<std::optional<std::string>> update_descriptive_xmp(std::string_view packet,
                                                                const DescriptiveUpdate& update,
                                                                uint32_t fields);

// A packet holding one empty rdf:Description, for a photo without XMP.
std::string empty_xmp_packet();

}  // namespace trevanoke::interop
