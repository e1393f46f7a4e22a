#include "trevanoke/interop/xmp_descriptive.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

constexpr std::array<std::string_view, 9> kColourNames = {
    "Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray", "Black", "White"};

std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> value_of(const std::vector<const XmlElement*>& d, std::string_view ns,
                                    std::string_view local) {
  auto hit = find_property(d, ns, local);
  if (!hit) return std::nullopt;
  return simple_value(*hit);
}

DescriptiveMetadata read_from(const std::vector<const XmlElement*>& d) {
  DescriptiveMetadata m;
  const auto rating = value_of(d, kNsXmp, "Rating");
  if (rating) {
    if (rating->empty()) {
      m.rating = 0;
    } else if (auto v = parse_double(*rating); v && std::isfinite(*v)) {
      const double r = std::round(*v);
      m.rating = r < 1 ? 0 : r > 5 ? 5 : static_cast<int32_t>(r);
    }
  }
  if (auto label = value_of(d, kNsXmp, "Label")) {
    m.label = *label;
  } else if (auto colour = value_of(d, kNsDigiKam, "ColorLabel")) {
    if (colour->empty() || *colour == "0") {
      m.label = std::string();
    } else if (colour->size() == 1 && (*colour)[0] >= '1' && (*colour)[0] <= '9') {
      m.label = std::string(kColourNames[static_cast<std::size_t>((*colour)[0] - '1')]);
    }
  }
  const auto pick = value_of(d, kNsDigiKam, "PickLabel");
  if (pick && (pick->empty() || *pick == "0" || *pick == "2")) {
    m.pick = 0;
  } else if (pick && *pick == "1") {
    m.pick = -1;
  } else if (pick && *pick == "3") {
    m.pick = 1;
  } else if (rating) {
    if (auto v = parse_double(*rating); v && *v == -1.0) m.pick = -1;
  }
  return m;
}

int colour_number(std::string_view label) {
  std::string lower;
  for (char c : label) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  static constexpr std::array<std::pair<std::string_view, int>, 11> kNumbers = {{{"red", 1},
                                                                                 {"orange", 2},
                                                                                 {"yellow", 3},
                                                                                 {"green", 4},
                                                                                 {"blue", 5},
                                                                                 {"purple", 6},
                                                                                 {"magenta", 6},
                                                                                 {"gray", 7},
                                                                                 {"grey", 7},
                                                                                 {"black", 8},
                                                                                 {"white", 9}}};
  for (auto [name, n] : kNumbers) {
    if (lower == name) return n;
  }
  return 0;
}

struct Name {
  std::string_view ns;
  std::string_view local;
};

}  // namespace

std::string empty_xmp_packet() {
  return wrap_xmp_packet("  <rdf:Description rdf:about=\"\"/>\n");
}

base::Result<DescriptiveMetadata> read_descriptive_metadata(std::string_view packet) {
  if (packet.size() >= kMaxXmpPacketBytes + 1) {
    return base::fail(base::ErrorKind::kTooLarge, "XMP is too large");
  }
  auto doc = parse_xmp_packet(packet);
  if (!doc) return std::unexpected(doc.error());
  const auto d = top_level_descriptions(doc->root);
  if (d.empty()) return base::fail(base::ErrorKind::kCorrupt, "No XMP description");
  return read_from(d);
}

base::Result<std::optional<std::string>> update_descriptive_xmp(std::string_view packet,
                                                                const DescriptiveUpdate& update,
                                                                uint32_t fields) {
  auto existing = read_descriptive_metadata(packet);
  if (!existing) return std::unexpected(existing.error());
  if (fields == 0) return std::optional<std::string>();
  auto doc = parse_xmp_packet(packet);
  if (!doc) return std::unexpected(doc.error());
  const auto d = top_level_descriptions(doc->root);

  std::vector<Name> replaced;
  std::vector<std::pair<Name, std::string>> written;
  auto write = [&](Name n, std::string text) {
    replaced.push_back(n);
    written.emplace_back(n, std::move(text));
  };
  auto remove_rating = [&] {
    replaced.push_back({kNsXmp, "Rating"});
    replaced.push_back({kNsMicrosoftPhoto, "Rating"});
    replaced.push_back({kNsMicrosoftPhotoSlash, "Rating"});
  };

  const int32_t stars = update.rating < 1 ? 0 : update.rating > 5 ? 5 : update.rating;
  const int32_t pick = update.pick < 0 ? -1 : update.pick > 0 ? 1 : 0;
  const std::string pick_code = pick < 0 ? "1" : pick > 0 ? "3" : "0";
  const auto rating_text = value_of(d, kNsXmp, "Rating");
  const auto rating_value = rating_text ? parse_double(*rating_text) : std::nullopt;
  const bool reject_rating = rating_value && std::isfinite(*rating_value) && *rating_value < 0;
  const bool has_pick_label = find_property(d, kNsDigiKam, "PickLabel").has_value();
  if (reject_rating && (fields & (kUpdateRating | kUpdatePick))) {
    if (pick < 0 && update.rating <= 0) {
      if ((fields & kUpdatePick) && !(has_pick_label && existing->pick == -1)) {
        write({kNsDigiKam, "PickLabel"}, "1");
      }
    } else {
      remove_rating();
      written.emplace_back(Name{kNsXmp, "Rating"}, std::to_string(stars));
      write({kNsDigiKam, "PickLabel"}, pick_code);
    }
  } else {
    if ((fields & kUpdateRating) && existing->rating != stars) {
      remove_rating();
      written.emplace_back(Name{kNsXmp, "Rating"}, std::to_string(stars));
    }
    if ((fields & kUpdatePick) &&
        ((!has_pick_label && pick != 0) || !existing->pick || *existing->pick != pick)) {
      write({kNsDigiKam, "PickLabel"}, pick_code);
    }
  }
  if (fields & kUpdateLabel) {
    const std::string label(trim_xmp_space(update.label));
    const int n = colour_number(label);
    auto colour = value_of(d, kNsDigiKam, "ColorLabel");
    int have = -1;
    if (colour) {
      std::string_view c = *colour;
      if (c.starts_with('+')) c.remove_prefix(1);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
      if (ec == std::errc() && p == c.data() + c.size() && !c.empty() && v <= 255) {
        have = static_cast<int>(v);
      }
    }
    if (!(existing->label == label && have == n)) {
      write({kNsXmp, "Label"}, label);
      write({kNsDigiKam, "ColorLabel"}, std::to_string(n));
    }
  }
  if (written.empty() && replaced.empty()) return std::optional<std::string>();

  if (!update.creator_tool.empty() && !find_property(d, kNsXmp, "CreatorTool")) {
    write({kNsXmp, "CreatorTool"}, update.creator_tool);
  }
  if (!update.metadata_date.empty()) write({kNsXmp, "MetadataDate"}, update.metadata_date);

  auto is_replaced = [&](std::string_view ns, std::string_view local) {
    for (const Name& n : replaced) {
      if (n.ns == ns && n.local == local) return true;
    }
    return false;
  };
  std::vector<TextEdit> edits;
  for (const XmlElement* desc : d) {
    for (const XmlAttribute& a : desc->attributes) {
      if (is_replaced(a.ns, a.local)) edits.push_back(remove_attribute_edit(packet, a));
    }
    for (const XmlElement& child : desc->elements) {
      if (is_replaced(child.ns, child.local)) edits.push_back(remove_element_edit(packet, child));
    }
  }
  const XmlElement& target = *d.front();
  std::string insert;
  std::vector<std::pair<std::string_view, std::string>> declared;
  auto prefix_for = [&](std::string_view ns) -> std::string {
    for (auto& [uri, prefix] : declared) {
      if (uri == ns) return prefix;
    }
    std::string prefix;
    if (auto bound = prefix_in_scope(doc->root, target, ns)) {
      prefix = *bound;
    } else {
      prefix = ns == kNsXmp ? "xmp" : "digiKam";
      insert += "\n    xmlns:" + prefix + "=\"" + escape_xml_attribute(ns) + "\"";
    }
    declared.emplace_back(ns, prefix);
    return prefix;
  };
  std::string attributes;
  for (const auto& [name, text] : written) {
    const std::string prefix = prefix_for(name.ns);
    attributes += "\n    " + prefix + ":" + std::string(name.local) + "=\"" +
                  escape_xml_attribute(text) + "\"";
  }
  const std::size_t at = start_tag_insert_point(packet, target);
  edits.push_back({at, at, insert + attributes});
  std::string out = apply_text_edits(packet, std::move(edits));

  // The result must read back as asked; a prefix clash or a malformed edit is refused rather
  // than written.
  auto check = read_descriptive_metadata(out);
  if (!check) return std::unexpected(check.error());
  const bool rating_ok = !(fields & kUpdateRating) || check->rating == stars ||
                         (reject_rating && pick < 0 && update.rating <= 0);
  const bool pick_ok = !(fields & kUpdatePick) || check->pick.value_or(0) == pick;
  const bool label_ok = !(fields & kUpdateLabel) ||
                        check->label.value_or("") == std::string(trim_xmp_space(update.label));
  if (!rating_ok || !pick_ok || !label_ok) {
    return base::fail(base::ErrorKind::kCorrupt,
                      "The updated XMP does not read back as written (a namespace prefix clash)");
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace trevanoke::interop
