// A namespace-aware XML reader for untrusted metadata packets (XMP and the like): parses a text
// into a small tree, refusing document type and entity declarations and bounding depth and size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::interop {

// Structural limits of one parse, each with its reason.
struct XmlLimits {
  // XMP packets are small; a 16 MiB extended packet is the largest any reader here accepts.
  std::size_t max_bytes = std::size_t{16} << 20;
  // Real XMP nests below 20 levels; 256 keeps a recursive walk far from the stack's end.
  std::size_t max_depth = 256;
  // A bound on the tree's node count, so a packet of tiny elements cannot grow the tree
  // without bound (about 100 bytes of memory per node).
  std::size_t max_nodes = 1'000'000;
  // Comments and processing instructions inside the root element become nodes too (for
  // re-serialising a document); other readers leave them out.
  bool keep_comments_and_instructions = false;
  // A document type declaration may stand before the root (the Lensfun database's files may
  // carry one). Entity declarations stay refused, and so does a reference to an entity that is
  // not one of XML's five, so nothing ever expands.
  bool allow_doctype = false;
};

struct XmlAttribute {
  std::string ns;     // namespace URI, empty when the name has no prefix
  std::string local;  // local name
  std::string value;
  // Byte offsets into the parsed text: the whole `name="value"` and the raw value between the
  // quotes (before references are resolved).
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// A namespace declaration of an element: the prefix (empty for the default namespace) and URI.
struct XmlNamespaceDecl {
  std::string prefix;
  std::string uri;
};

struct XmlElement;

// A child of an element: an element, a run of character data, or (when asked for) a comment
// or a processing instruction.
struct XmlNode {
  enum class Kind { kElement, kText, kComment, kInstruction } kind = Kind::kText;
  std::string text;         // kText, kComment; the data of kInstruction
  std::string target;       // kInstruction
  std::size_t element = 0;  // kElement: index into XmlElement::elements
};

struct XmlElement {
  std::string ns;
  std::string local;
  std::vector<XmlAttribute> attributes;
  // The element's own namespace declarations, in document order.
  std::vector<XmlNamespaceDecl> ns_decls;
  // Byte offsets into the parsed text: the start tag is [begin, start_tag_end), the whole
  // element [begin, end). For an empty-element tag the two ends are equal.
  std::size_t begin = 0;
  std::size_t start_tag_end = 0;
  std::size_t end = 0;
  // Children in document order; element children are held in `elements`.
  std::vector<XmlNode> children;
  std::vector<XmlElement> elements;

  bool is(std::string_view ns_uri, std::string_view name) const {
    return ns == ns_uri && local == name;
  }
  // The element children in document order.
  const std::vector<XmlElement>& child_elements() const { return elements; }
  // The concatenated text children (direct only).
  std::string text() const;
  const XmlAttribute* attribute(std::string_view ns_uri, std::string_view name) const;
};

struct XmlDocument {
  XmlElement root;
};

// Parses `text` (UTF-8). A document type declaration (unless the limits allow one), an entity
// declaration, a reference to an undeclared entity, malformed XML or a breach of the limits is
// an error (kCorrupt, or kTooLarge for the limits).
base::Result<XmlDocument> parse_xml(std::string_view text, const XmlLimits& limits = {});

// The first element in document order (the root included) that has this name.
const XmlElement* find_first_element(const XmlElement& root, std::string_view ns,
                                     std::string_view local);

}  // namespace trevanoke::interop
