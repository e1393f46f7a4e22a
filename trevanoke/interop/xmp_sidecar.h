// The Camera Raw develop settings one XMP text carries: the simple crs and engine properties of
// its top-level rdf:Descriptions keyed by local name, the tone curves, the look, the structured
// local corrections and retouch lists, and notes on what is not carried over.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::interop {

struct XmlElement;

// The value of one structured Camera Raw property: a text, the items of an rdf list, or the
// named fields of a structure (ordered by name, each name once).
struct CrsValue {
  enum class Kind { kText, kList, kStruct } kind = Kind::kText;
  std::string text;
  std::vector<CrsValue> list;
  std::vector<std::pair<std::string, CrsValue>> fields;

  // The field of that name, or null.
  const CrsValue* field(std::string_view name) const;
  // Sets a field, replacing one of the same name.
  void set_field(std::string name, CrsValue value);
  bool empty() const;
  friend bool operator==(const CrsValue&, const CrsValue&) = default;
};

struct CrsSettings {
  std::string id;
  std::string name;
  std::string group;
  std::filesystem::path source_path;
  // The Name of the last crs:Look met.
  std::string look_name;
  // Camera Raw properties by local name, engine properties as "trevanoke:" + local name.
  // Attribute values stay untrimmed, element texts are trimmed.
  std::map<std::string, std::string, std::less<>> settings;
  // Tone curves by property name ("ToneCurvePV2012", "ToneCurvePV2012Red", ...), points in 0..1.
  std::map<std::string, std::vector<std::array<float, 2>>, std::less<>> curves;
  // Local corrections, retouch and red-eye lists by local name.
  std::map<std::string, CrsValue, std::less<>> structured;
  // One note per setting the text carries that is not carried over, in the order met.
  std::vector<std::string> unsupported;
  // Repairs made while reading.
  std::vector<std::string> warnings;
  // A photo's own edit (sidecar mode) rather than a preset.
  bool sidecar = false;
  // A built-in preset.
  bool builtin = false;
};

// The note on a setting of a photo's own edit whose text cannot be read, which is left out:
// "ToneCurve "Standard" can't be read; that setting is left out".
std::string unreadable_note(std::string_view key, std::string_view text);

// Refuses a text above kMaxXmpPacketBytes ("XMP file too large"), malformed XML, a text without
// a top-level Description holding Camera Raw content ("No top-level XMP description"), a bad
// tone curve or look amount, and one that carries nothing ("No camera settings"). In a photo's
// own edit (sidecar mode) a tone curve that cannot be read is left out with an unreadable_note
// in `warnings` instead.
base::Result<CrsSettings> read_xmp_sidecar(const std::filesystem::path& source,
                                           std::string_view text, bool sidecar);

// Rebuilds `text` line by line before it is parsed: a line that is only </crs:Group> directly
// after a line that is the same is dropped (and `*repaired` set); every kept line is copied as
// it stands and ends in one line feed, the last included; a carriage return before a line feed
// goes with it.
std::string repair_group_lines(std::string_view text, bool* repaired);

// The structured value of a Camera Raw element (lists, structures and texts, recursively).
CrsValue collect_crs_elements(const XmlElement& element);

}  // namespace trevanoke::interop
