/*
 * Parses XMP packets under one size limit, judges whether a text may be read and written over,
 * looks up properties in the parsed tree, and works out edits of the packet's text. Lookups return
 * pointers into the parsed document, so it must stay alive and unmoved while they are used. Edit
 * offsets refer to the text that was parsed; gather them against that one text and apply them
 * together, since an applied edit makes other offsets stale.
 */
#include "trevanoke/interop/xmp_document.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trevanoke::interop {
namespace {

// Finds the chain of elements from `root` down to `target` (both included).
bool path_to(const XmlElement& root, const XmlElement& target,
             std::vector<const XmlElement*>& path) {
  // Depth first: an element that does not lead to the target is popped again, so a failed search
  // leaves `path` as it was. On success the pops are skipped and the chain stays, outermost
  // element first.
  path.push_back(&root);
  if (&root == &target) return true;
  for (const XmlElement& child : root.elements) {
    if (path_to(child, target, path)) return true;
  }
  path.pop_back();
  return false;
}

void collect_descriptions(const XmlElement& e, std::vector<const XmlElement*>& out) {
  const bool rdf = e.is(kNsRdf, "RDF");
  for (const XmlElement& child : e.elements) {
    if (rdf && child.is(kNsRdf, "Description")) out.push_back(&child);
    // Descends into every child, matched or not, so an rdf:RDF deeper in the tree counts too,
    // while a Description nested inside a property is passed over because its parent is not
    // rdf:RDF.
    collect_descriptions(child, out);
  }
}

}  // namespace

base::Result<XmlDocument> parse_xmp_packet(std::string_view text) {
  if (text.size() > kMaxXmpPacketBytes) {
    return base::fail(base::ErrorKind::kTooLarge, "XMP is too large");
  }
  XmlLimits limits;
  // The parser gets the same bound as the check above, so the two cannot disagree about a packet's
  // size.
  limits.max_bytes = kMaxXmpPacketBytes;
  return parse_xml(text, limits);
}

base::Result<void> check_xmp_packet(std::string_view text) {
  auto doc = parse_xmp_packet(text);
  if (!doc) return std::unexpected(doc.error());
  const XmlElement& root = doc->root;
  if (!root.is(kNsMeta, "xmpmeta") && !root.is(kNsMeta, "xapmeta") && !root.is(kNsRdf, "RDF")) {
    return base::fail(base::ErrorKind::kCorrupt, "The XML text's root element is not x:xmpmeta");
  }
  // A packet whose rdf elements are of another namespace reads as one without a description,
  // while what it holds is there: it is not ours to write over.
  bool has_rdf = false;
  // The whole tree is walked, since a declaration may stand on any element. The visiting order
  // does not matter: the walk ends in a failure or in one yes-or-no answer.
  std::vector<const XmlElement*> stack{&root};
  while (!stack.empty()) {
    const XmlElement* e = stack.back();
    stack.pop_back();
    for (const XmlNamespaceDecl& d : e->ns_decls) {
      // Judges the declaration itself, even when nothing uses the prefix. RDF's namespace bound to
      // some other prefix passes, because elements are matched by URI.
      if (d.prefix == "rdf" && d.uri != kNsRdf) {
        return base::fail(base::ErrorKind::kCorrupt,
                          "The XMP packet binds the prefix rdf to another namespace than RDF's");
      }
    }
    has_rdf = has_rdf || e->is(kNsRdf, "RDF");
    for (const XmlElement& c : e->elements) stack.push_back(&c);
  }
  if (!has_rdf && !root.elements.empty()) {
    return base::fail(base::ErrorKind::kCorrupt, "The XMP packet holds no rdf:RDF element");
  }
  return {};
}

base::Result<void> check_stored_xmp_packet(std::string_view stored, std::string& text) {
  while (!stored.empty() && stored.back() == '\0') stored.remove_suffix(1);
  TREVANOKE_TRY(check_xmp_packet(stored));
  // `text` is touched only after the stored bytes have passed, and only when it fails the same
  // check on its own.
  if (text != stored && !check_xmp_packet(text)) text = std::string(stored);
  return {};
}

std::vector<const XmlElement*> top_level_descriptions(const XmlElement& root) {
  std::vector<const XmlElement*> out;
  collect_descriptions(root, out);
  return out;
}

std::optional<PropertyHit> find_property(const std::vector<const XmlElement*>& descriptions,
                                         std::string_view ns, std::string_view local) {
  // Description order outranks the form of the property: a child element in the first Description
  // wins over an attribute in the second.
  for (const XmlElement* d : descriptions) {
    if (const XmlAttribute* a = d->attribute(ns, local)) return PropertyHit{d, a, nullptr};
    for (const XmlElement& child : d->elements) {
      if (child.is(ns, local)) return PropertyHit{d, nullptr, &child};
    }
  }
  return std::nullopt;
}

std::string_view trim_xmp_space(std::string_view t) {
  // Gives the byte length of one white-space character at the front, or 0. Beyond ASCII it knows,
  // in UTF-8, U+0085 and U+00A0 (two bytes), U+2000 to U+200A, U+2028, U+2029, U+202F and U+3000
  // (three bytes).
  auto lead = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
      return 2;
    }
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
      const auto d = static_cast<unsigned char>(s[2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (s.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) == 0x80) {
      return 3;
    }
    return 0;
  };
  while (std::size_t n = lead(t)) t.remove_prefix(n);
  while (!t.empty()) {
    const auto c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      t.remove_suffix(1);
      continue;
    }
    bool cut = false;
    for (std::size_t n : {2u, 3u}) {
      // The match must fill the tail exactly. For a text ending in " a" the two-byte tail yields
      // 1, not 2, so the "a" stays.
      if (t.size() >= n && lead(t.substr(t.size() - n)) == n) {
        t.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return t;
}

std::string simple_value(const PropertyHit& hit) {
  if (hit.attribute) return std::string(trim_xmp_space(hit.attribute->value));
  if (!hit.element) return {};
  if (const XmlAttribute* r = hit.element->attribute(kNsRdf, "resource")) {
    return std::string(trim_xmp_space(r->value));
  }
  const auto& children = hit.element->children;
  if (!children.empty() && children.front().kind == XmlNode::Kind::kText) {
    return std::string(trim_xmp_space(children.front().text));
  }
  return {};
}

std::string apply_text_edits(std::string_view text, std::vector<TextEdit> edits) {
  // Working from the back keeps earlier offsets valid: with edits at 10 and 2, replacing at 10
  // first cannot shift the bytes at 2. The order of edits with equal starts is unspecified.
  std::sort(edits.begin(), edits.end(),
            [](const TextEdit& a, const TextEdit& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const TextEdit& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  return out;
}

std::size_t start_tag_insert_point(std::string_view text, const XmlElement& element) {
  std::size_t at = element.start_tag_end - 1;  // the ">"
  // For "<a/>" at offset 0, `start_tag_end` is 4, so `at` starts at 3, finds the slash at 2 and
  // returns 2.
  if (at > element.begin && text[at - 1] == '/') --at;
  return at;
}

std::vector<XmlNamespaceDecl> namespace_bindings_in_scope(const XmlElement& root,
                                                          const XmlElement& target) {
  std::vector<const XmlElement*> path;
  std::vector<XmlNamespaceDecl> out;
  if (!path_to(root, target, path)) return out;
  std::unordered_set<std::string_view> seen;  // a prefix bound nearer hides the outer binding
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    for (const XmlNamespaceDecl& d : (*it)->ns_decls) {
      if (seen.insert(d.prefix).second) out.push_back(d);
    }
  }
  return out;
}

std::optional<std::string> prefix_in_scope(const XmlElement& root, const XmlElement& target,
                                           std::string_view uri) {
  for (const XmlNamespaceDecl& d : namespace_bindings_in_scope(root, target)) {
    // A default namespace is passed over because it does not apply to attributes, so it could not
    // qualify an attribute name.
    if (d.uri == uri && !d.prefix.empty()) return d.prefix;
  }
  return std::nullopt;
}

TextEdit node_removal_edit(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t at = begin;
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  // In "a\n  <x/>\n" the node is [4, 8); going back over the indentation reaches 2, the line break
  // is at 1, and removing [1, 8) leaves "a\n".
  if (at > 0 && text[at - 1] == '\n') {
    --at;
    if (at > 0 && text[at - 1] == '\r') --at;
    return {at, end, {}};
  }
  if (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
  return {begin, end, {}};
}

}  // namespace trevanoke::interop
