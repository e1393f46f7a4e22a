// What every XMP reader and patcher here shares: the namespace URIs, the one size limit of a
// packet, the top-level rdf:Description lookup, simple-property values and byte-range edits of a
// packet's text that keep everything else byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/xml_reader.h"

namespace trevanoke::interop {

inline constexpr std::string_view kNsRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kNsMeta = "adobe:ns:meta/";
inline constexpr std::string_view kNsXmp = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kNsCrs = "http://ns.adobe.com/camera-raw-settings/1.0/";
inline constexpr std::string_view kNsDigiKam = "http://www.digikam.org/ns/1.0/";
inline constexpr std::string_view kNsPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr std::string_view kNsMicrosoftPhoto = "http://ns.microsoft.com/photo/1.0";
inline constexpr std::string_view kNsMicrosoftPhotoSlash = "http://ns.microsoft.com/photo/1.0/";
inline constexpr std::string_view kNsTrevanoke = "https://pelquora.app/ns/xmp/1.0/";

// The largest packet any reader here takes: 16,000,000 bytes are accepted, one more is refused.
// Every reader (settings, descriptive, patch) applies this same bound, so no packet can have
// one part read and another ignored.
inline constexpr std::size_t kMaxXmpPacketBytes = 16'000'000;

// Parses a packet within the size limit ("XMP is too large" above it).
base::Result<XmlDocument> parse_xmp_packet(std::string_view text);

// Whether a text is an XMP packet this application reads and writes, the reason when not: the
// XMP reader refuses it (not well-formed, not UTF-8, a document type declaration, over the size
// limit); its root element is not x:xmpmeta, x:xapmeta or rdf:RDF; it binds the prefix rdf to
// another namespace; or its x:xmpmeta holds elements but no rdf:RDF. A sidecar's text and the
// whole of the bytes a photo file stores its packet in are judged by this alike. An x:xmpmeta
// without elements, and an rdf:RDF without an rdf:Description, are empty packets.
base::Result<void> check_xmp_packet(std::string_view text);

// The check of the bytes a photo file stores its packet in, with `text` the x:xmpmeta element
// found in them: the bytes are judged whole, as a sidecar's text is (trailing NULs aside; what
// stands around the element, a document type declaration, is part of the packet, and a write
// would drop it). When they pass and the element's first tags are not its root's (one in a
// comment, a value of that name), `text` becomes the stored text whole.
base::Result<void> check_stored_xmp_packet(std::string_view stored, std::string& text);

// Every rdf:Description whose parent is rdf:RDF, in document order.
std::vector<const XmlElement*> top_level_descriptions(const XmlElement& root);

// Where a property was found: an attribute or a child element of a top-level Description.
struct PropertyHit {
  const XmlElement* description = nullptr;
  const XmlAttribute* attribute = nullptr;
  const XmlElement* element = nullptr;
};

// The first top-level Description holding the property, the attribute before a child element.
std::optional<PropertyHit> find_property(const std::vector<const XmlElement*>& descriptions,
                                         std::string_view ns, std::string_view local);

// The trimmed value of a simple property: the attribute's value, or the element's rdf:resource,
// or its first child's text when that is text.
std::string simple_value(const PropertyHit& hit);

// Trims ASCII and Unicode white space at both ends.
std::string_view trim_xmp_space(std::string_view text);

// One change of a packet's text: the bytes [begin, end) are replaced by `text`.
struct TextEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// Applies edits whose ranges do not overlap (any order given); later starts first.
std::string apply_text_edits(std::string_view text, std::vector<TextEdit> edits);

// The offset in a start tag where new attributes go: before "/>" or ">".
std::size_t start_tag_insert_point(std::string_view text, const XmlElement& element);

// The namespace bindings in scope at `target` below `root`: its own declarations first in
// document order, then those it inherits, nearest first; a prefix rebound nearer the target
// hides the outer binding. Empty when `target` is not below `root`.
std::vector<XmlNamespaceDecl> namespace_bindings_in_scope(const XmlElement& root,
                                                          const XmlElement& target);

// The prefix bound to `uri` in the scope of `target` (its own declarations first), or none.
std::optional<std::string> prefix_in_scope(const XmlElement& root, const XmlElement& target,
                                           std::string_view uri);

// The range that removes a node [begin, end) of `text`: going back over spaces and tabs, a node
// alone on its line takes its line break (and a carriage return before it) along; otherwise only
// the one space or tab directly before it goes.
TextEdit node_removal_edit(std::string_view text, std::size_t begin, std::size_t end);

}  // namespace trevanoke::interop
