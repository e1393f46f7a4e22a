#include "trevanoke/interop/xmp_merge.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

constexpr std::string_view kNsXml = "http://www.w3.org/XML/1998/namespace";

// The namespace bindings in scope at an element: its own declarations over its parent's scope.
// The maps are built only for elements that declare something, and lookups walk the chain of
// enclosing elements (at most the reader's depth limit), so many declarations cost no rescans.
struct Scope {
  const Scope* parent = nullptr;
  const std::vector<XmlNamespaceDecl>* own = nullptr;
  std::unordered_map<std::string_view, std::string_view> uri_of;  // prefix to URI
  // URI to the prefixes declared for it, in document order.
  std::unordered_map<std::string_view, std::vector<std::string_view>> prefixes_of;
};

Scope scope_of(const XmlElement& e, const Scope* parent) {
  Scope scope;
  scope.parent = parent;
  scope.own = &e.ns_decls;
  for (const XmlNamespaceDecl& d : e.ns_decls) {
    if (scope.uri_of.emplace(d.prefix, d.uri).second) scope.prefixes_of[d.uri].push_back(d.prefix);
  }
  return scope;
}

// The URI a prefix is bound to where `scope` stands (the nearest declaration), or none.
const std::string_view* bound_uri(const Scope* scope, std::string_view prefix) {
  for (; scope; scope = scope->parent) {
    auto it = scope->uri_of.find(prefix);
    if (it != scope->uri_of.end()) return &it->second;
  }
  return nullptr;
}

// The name as written: "xml:" for the XML namespace, else the nearest prefix bound to the
// namespace and not hidden by a nearer binding of the same prefix, else the local name alone.
std::string qualified(const Scope& scope, std::string_view ns, std::string_view local) {
  if (ns.empty()) return std::string(local);
  if (ns == kNsXml) return "xml:" + std::string(local);
  for (const Scope* level = &scope; level; level = level->parent) {
    auto it = level->prefixes_of.find(ns);
    if (it == level->prefixes_of.end()) continue;
    for (std::string_view prefix : it->second) {
      if (prefix.empty()) continue;
      const std::string_view* visible = bound_uri(&scope, prefix);
      if (visible && *visible == ns) return std::string(prefix) + ":" + std::string(local);
    }
  }
  return std::string(local);
}

std::string prefix_for(const DescriptionMerge& m, std::string_view uri) {
  for (const auto& [ns, prefix] : m.prefixes) {
    if (ns == uri) return prefix;
  }
  return "ns";
}

bool is_replaced(const DescriptionMerge& m, const XmlElement& e, std::string_view ns,
                 std::string_view local) {
  return !ns.empty() && m.flagged_elements.contains(&e) &&
         m.replaced_names.contains({std::string(ns), std::string(local)});
}

bool is_white_space(std::string_view t) {
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

void merge_element(const XmlElement& e, const Scope* parent, const DescriptionMerge& m,
                   std::string& out) {
  const Scope scope = scope_of(e, parent);
  const std::string name = qualified(scope, e.ns, e.local);
  out += "<" + name;
  // Only the element's own declarations can differ from its parent's bindings; an inherited
  // binding is never repeated below the root.
  std::unordered_set<std::string_view> handled;
  bool wrote_default = false;
  for (const XmlNamespaceDecl& d : e.ns_decls) {
    if (d.prefix == "xml" || !handled.insert(d.prefix).second) continue;
    const std::string_view* above = parent ? bound_uri(parent, d.prefix) : nullptr;
    const bool write = !parent || !above || *above != d.uri;
    if (!write) continue;
    if (d.prefix.empty()) {
      // The default namespace; an undeclaration at the root says nothing.
      if (d.uri.empty() && !parent) continue;
      out += " xmlns=\"" + escape_xml_attribute(d.uri) + "\"";
      wrote_default = true;
    } else {
      out += " xmlns:" + d.prefix + "=\"" + escape_xml_attribute(d.uri) + "\"";
    }
  }
  if (!wrote_default && e.ns.empty() && parent) {
    const std::string_view* above = bound_uri(parent, "");
    if (above && !above->empty() && !scope.uri_of.contains("")) out += " xmlns=\"\"";
  }
  const bool is_target = &e == m.target;
  if (is_target) {
    for (const auto& [prefix, uri] : m.extra_namespaces) {
      out += " xmlns:" + prefix + "=\"" + escape_xml_attribute(uri) + "\"";
    }
  }
  for (const XmlAttribute& a : e.attributes) {
    if (is_replaced(m, e, a.ns, a.local)) continue;
    out += " " + qualified(scope, a.ns, a.local) + "=\"" + escape_xml_attribute(a.value) + "\"";
  }
  if (is_target) {
    for (const NewAttribute& a : m.new_attributes) {
      out += "\n    " + prefix_for(m, a.ns) + ":" + a.local + "=\"" +
             escape_xml_attribute(a.value) + "\"";
    }
  }
  auto replaced_child = [&](const XmlNode& n) {
    if (n.kind != XmlNode::Kind::kElement) return false;
    const XmlElement& child = e.elements[n.element];
    return is_replaced(m, e, child.ns, child.local);
  };
  const bool any_kept = std::any_of(e.children.begin(), e.children.end(),
                                    [&](const XmlNode& n) { return !replaced_child(n); });
  if (!any_kept && !(is_target && !m.new_elements.empty())) {
    out += "/>";
    return;
  }
  out += ">";
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    const XmlNode& n = e.children[i];
    if (replaced_child(n)) continue;
    switch (n.kind) {
      case XmlNode::Kind::kElement:
        merge_element(e.elements[n.element], &scope, m, out);
        break;
      case XmlNode::Kind::kText:
        // White space before a removed property goes with it.
        if (i + 1 < e.children.size() && replaced_child(e.children[i + 1]) &&
            is_white_space(n.text)) {
          break;
        }
        out += escape_xml_content(n.text);
        break;
      case XmlNode::Kind::kComment:
        out += "<!--" + n.text + "-->";
        break;
      case XmlNode::Kind::kInstruction:
        out += "<?" + n.target + (n.text.empty() ? "" : " " + n.text) + "?>";
        break;
    }
  }
  // Only when there are new properties: closing a target that gets none this way would add a
  // line of two spaces at every save of attributes alone, so a sidecar grew with each flag change.
  if (is_target && !m.new_elements.empty()) {
    if (out.empty() || out.back() != '\n') out += '\n';
    for (const auto& element : m.new_elements) write_new_element(m, element, out);
    out += "  ";
  }
  out += "</" + name + ">";
}

}  // namespace

void write_new_element(const DescriptionMerge& m,
                       const std::variant<ListElement, LangAltElement>& v, std::string& out) {
  const std::string r = prefix_for(m, kNsRdf);
  if (const auto* list = std::get_if<ListElement>(&v)) {
    const std::string name = prefix_for(m, list->ns) + ":" + list->local;
    out += "   <" + name + ">\n";
    if (list->items.empty()) {
      out += "    <" + r + ":" + list->kind + "/>\n";
    } else {
      out += "    <" + r + ":" + list->kind + ">\n";
      for (const std::string& item : list->items) {
        out += "     <" + r + ":li>" + escape_xml_content(item) + "</" + r + ":li>\n";
      }
      out += "    </" + r + ":" + list->kind + ">\n";
    }
    out += "   </" + name + ">\n";
    return;
  }
  const auto& alt = std::get<LangAltElement>(v);
  const std::string name = prefix_for(m, alt.ns) + ":" + alt.local;
  out += "   <" + name + ">\n    <" + r + ":Alt>\n";
  if (alt.items.empty()) {
    out += "     <" + r + ":li xml:lang=\"x-default\"></" + r + ":li>\n";
  }
  for (const LangAltItem& item : alt.items) {
    out += "     <" + r + ":li xml:lang=\"" + escape_xml_attribute(item.lang) + "\">" +
           escape_xml_content(item.value) + "</" + r + ":li>\n";
  }
  out += "    </" + r + ":Alt>\n   </" + name + ">\n";
}

base::Result<XmlDocument> parse_xmp_for_merge(std::string_view text) {
  if (text.size() > kMaxXmpPacketBytes) {
    return base::fail(base::ErrorKind::kTooLarge, "XMP is too large");
  }
  XmlLimits limits;
  limits.max_bytes = kMaxXmpPacketBytes;
  limits.keep_comments_and_instructions = true;
  return parse_xml(text, limits);
}

void merge_xmp_description(const XmlElement& element, const DescriptionMerge& merge,
                           std::string& out) {
  merge_element(element, nullptr, merge, out);
}

}  // namespace trevanoke::interop
