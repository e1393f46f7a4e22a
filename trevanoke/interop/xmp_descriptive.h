// The descriptive part of an XMP packet that the photo library keeps in step with its photos:
// rating, pick state and colour label, keywords, titles, creators, the capture date, the GPS
// position, the IPTC location and face regions, read with the precedence other catalogue tools use,
// and updated through the Description merge so that everything else in the packet stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/exif_facts.h"
#include "trevanoke/interop/xmp_packet_writer.h"

namespace trevanoke::interop {

// A property that is missing, present without an item, or present with a value.
enum class PropertyPresence { kAbsent, kEmpty, kValue };

template <class T>
struct PropertyState {
  PropertyPresence state = PropertyPresence::kAbsent;
  T value{};
  friend bool operator==(const PropertyState&, const PropertyState&) = default;
};

// An XMP date-time as written: "YYYY-MM-DDThh:mm:ss", the digits after the seconds' point and
// the zone as "+hh:mm" (a written Z becomes "+00:00").
struct XmpDateTime {
  std::string date_time;
  std::optional<std::string> fraction;
  std::optional<std::string> offset;
  friend bool operator==(const XmpDateTime&, const XmpDateTime&) = default;
};

struct DescriptiveMetadata {
  PropertyState<std::vector<LangAltItem>> title;
  PropertyState<std::vector<LangAltItem>> description;
  PropertyState<std::vector<LangAltItem>> rights;
  PropertyState<std::vector<std::string>> creator;
  // Keyword paths, root first, 1 to 255 parts each.
  std::optional<std::vector<std::vector<std::string>>> keywords;
  std::optional<int32_t> rating;     // 0..5
  std::optional<std::string> label;  // xmp:Label, else digiKam:ColorLabel
  std::optional<int32_t> pick;       // -1 reject, 0 none, 1 pick
  std::optional<XmpDateTime> capture_date;
  PropertyState<GpsPosition> gps;
  std::optional<std::string> headline;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> country;
  std::optional<std::string> location;
  // mwg-rs face regions; an empty list when the packet has a region list without faces.
  std::optional<std::vector<FaceRegion>> face_regions;
};

// Refuses a packet above kMaxXmpPacketBytes ("XMP is too large"), malformed XML (the reader's
// error) and a packet without a top-level rdf:Description that has no place for one: elements
// but no rdf:RDF ("No XMP description"). An rdf:RDF without a description, or an x:xmpmeta
// without elements, is an empty record.
base::Result<DescriptiveMetadata> read_descriptive_metadata(std::string_view packet);

// An XMP date-time; none for a date alone, a bad field or a zone beyond ±14:00.
std::optional<XmpDateTime> parse_xmp_datetime(std::string_view text);
// "DD,MM.mmmmmmL" or "DD,MM,SS.sL" in signed degrees; none when malformed. Degrees are not
// bounded here.
std::optional<double> parse_xmp_gps_coordinate(std::string_view text, char positive, char negative);
// Whole degrees, minutes with six decimals and the hemisphere letter: 48.8583333 gives
// "48,51.500000N".
std::string format_xmp_gps_coordinate(double degrees, char positive, char negative);
// The altitude as a rational in centimetres ("12340/100") and its reference ("1" below sea level).
std::pair<std::string, std::string> format_xmp_gps_altitude(double metres);

enum UpdateField : uint32_t {
  kUpdateRating = 0x1,
  kUpdatePick = 0x2,
  kUpdateLabel = 0x4,
  kUpdateKeywords = 0x8,
  kUpdateTitle = 0x10,
  kUpdateDescription = 0x20,
  kUpdateRights = 0x40,
  kUpdateCreator = 0x80,
  kUpdateCaptureDate = 0x100,
  kUpdateGps = 0x200,
  // With the field's bit: an Absent value removes the property.
  kClearTitle = 0x10000,
  kClearDescription = 0x20000,
  kClearRights = 0x40000,
  kClearCreator = 0x80000,
  kClearCaptureDate = 0x100000,
  kClearGps = 0x200000,
};

struct DescriptiveUpdate {
  // Absent leaves the property, Empty writes empty coordinates, Value the position.
  PropertyState<GpsPosition> gps;
  std::optional<XmpDateTime> capture_date;
  // Absent leaves the property, Empty writes it empty, Value these items.
  PropertyState<std::vector<LangAltItem>> title;
  PropertyState<std::vector<LangAltItem>> description;
  PropertyState<std::vector<LangAltItem>> rights;
  PropertyState<std::vector<std::string>> creator;
  std::string creator_tool;   // written as xmp:CreatorTool when the packet has none
  std::string metadata_date;  // xmp:MetadataDate on a change; empty for none
  std::string label;
  std::vector<KeywordPath> keywords;
  int32_t rating = 0;
  int32_t pick = 0;  // below 0 reject, 0 none, above 0 pick
};

// The packet with the fields of `fields` changed, or none when it already says so. A change is
// written by the Description merge (replaced properties dropped from every top-level
// Description, new ones added to the first) inside a fresh xpacket envelope; what lies outside
// the root element (the old xpacket lines, padding) is not carried over. A packet without a
// description is given an empty one first, in its first rdf:RDF (or in an rdf:RDF made in an
// x:xmpmeta without elements). Errors are those of read_descriptive_metadata, and a result that
// does not read back as asked.
base::Result<std::optional<std::string>> update_descriptive_xmp(std::string_view packet,
                                                                const DescriptiveUpdate& update,
                                                                uint32_t fields);

// The 163-byte document of one empty rdf:Description (five lines, no xpacket envelope), for a
// photo without XMP.
std::string empty_xmp_packet();

}  // namespace trevanoke::interop
