// The XMP Description merge: a parsed packet serialised again element by element, with the
// properties being replaced dropped from the chosen Descriptions and the new properties added to
// one target Description, so everything else (other namespaces and properties, comments,
// processing instructions, prefixes) comes out as it went in.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/interop/xmp_packet_writer.h"

namespace trevanoke::interop {

struct NewAttribute {
  std::string ns;
  std::string local;
  std::string value;
};

// A Seq or Bag property with its items.
struct ListElement {
  std::string ns;
  std::string local;
  std::string kind;  // "Seq" or "Bag"
  std::vector<std::string> items;
};

struct LangAltElement {
  std::string ns;
  std::string local;
  std::vector<LangAltItem> items;
};

struct DescriptionMerge {
  std::vector<NewAttribute> new_attributes;
  std::vector<std::variant<ListElement, LangAltElement>> new_elements;
  // (prefix, namespace URI) declared on the target.
  std::vector<std::pair<std::string, std::string>> extra_namespaces;
  // The elements in which replaced properties are dropped.
  std::set<const XmlElement*> flagged_elements;
  // (namespace URI, local name) of the properties being replaced.
  std::set<std::pair<std::string, std::string>> replaced_names;
  // Namespace URI to prefix for the new properties; holds the RDF namespace too.
  std::vector<std::pair<std::string, std::string>> prefixes;
  const XmlElement* target = nullptr;
};

// A packet parsed for the merge: comments and processing instructions kept.
base::Result<XmlDocument> parse_xmp_for_merge(std::string_view text);

// Appends one new property element as the merge writes it (three spaces of indentation, an
// empty list as an empty container, an empty language alternative as one empty x-default item),
// with the prefixes of `merge`.
void write_new_element(const DescriptionMerge& merge,
                       const std::variant<ListElement, LangAltElement>& element, std::string& out);

// Appends the serialisation of `element` (the document's root element) and its subtree to
// `out`. It cannot fail.
void merge_xmp_description(const XmlElement& element, const DescriptionMerge& merge,
                           std::string& out);

}  // namespace trevanoke::interop
