/*
 * Patches Camera Raw settings into an XMP packet by text edits at positions taken from its parse,
 * rather than by writing the tree out anew. build_crs_settings parses the packet, picks the
 * Descriptions that matter, reads the settings they hold through find_crs_property, turns the
 * sliders into updates and removals, and applies these in one go. The result is parsed again
 * before it is handed out. The element pointers passed between the helpers point into the parsed
 * document and are good as long as it lives. AsShotRecords, apart from this, keeps as-shot texts
 * by file under a mutex, up to a fixed number of files.
 */
#include "app/metadata/crs_patch.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "app/metadata/slider_mapping.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace pelquora::app::metadata {
namespace interop = trevanoke::interop;
using interop::XmlElement;

namespace {

// Walks depth first with its own stack and compares the local name alone, whatever the namespace.
// The root itself can match.
const XmlElement* first_named(const XmlElement& root, std::string_view local) {
  std::vector<const XmlElement*> stack{&root};
  while (!stack.empty()) {
    const XmlElement* e = stack.back();
    stack.pop_back();
    if (e->local == local) return e;
    // Pushed last to first, so that the first child is popped next and the match is the first in
    // document order.
    for (auto it = e->elements.rbegin(); it != e->elements.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

// Looks at elements at any depth below `e`, not at `e` itself nor at attributes; has_crs_attribute
// covers those of `e`.
bool has_crs_below(const XmlElement& e) {
  for (const XmlElement& child : e.elements) {
    if (child.ns == interop::kNsCrs || has_crs_below(child)) return true;
  }
  return false;
}

bool has_crs_attribute(const XmlElement& e) {
  return std::any_of(e.attributes.begin(), e.attributes.end(),
                     [](const interop::XmlAttribute& a) { return a.ns == interop::kNsCrs; });
}

}  // namespace

std::vector<const XmlElement*> patch_descriptions(const XmlElement& root) {
  std::vector<const XmlElement*> out;
  if (const XmlElement* rdf = first_named(root, "RDF")) {
    // Only the RDF element's own Descriptions: a Description nested in a property is the value
    // of a structure (a Look, a mask) that the patch keeps as it is.
    for (const XmlElement& child : rdf->elements) {
      if (child.local == "Description") out.push_back(&child);
    }
    // An RDF element without Descriptions gives an empty list: the search by name below serves
    // packets that have no RDF element.
    return out;
  }
  if (const XmlElement* d = first_named(root, "Description")) out.push_back(d);
  return out;
}

// The first Description that holds the property wins, and within one Description an attribute wins
// over a child element.
std::optional<std::string> find_crs_property(const std::vector<const XmlElement*>& descriptions,
                                             std::string_view local) {
  for (const XmlElement* d : descriptions) {
    if (const interop::XmlAttribute* a = d->attribute(interop::kNsCrs, local)) {
      return std::string(interop::trim_xmp_space(a->value));
    }
    for (const XmlElement& child : d->elements) {
      if (!child.is(interop::kNsCrs, local)) continue;
      if (!child.children.empty() && child.children.front().kind == interop::XmlNode::Kind::kText) {
        return std::string(interop::trim_xmp_space(child.children.front().text));
      }
      // A property that is empty or starts with an element has no plain text to give; the search
      // goes on in the next Description.
      break;
    }
  }
  return std::nullopt;
}

// Gives the patched packet, or nothing when it does not parse, has no Description or cannot take
// the edits. `as_shot` is both read and written, and may be updated even when nothing is returned.
std::optional<std::string> build_crs_settings(std::string_view packet, const EditSliders& sliders,
                                              bool incremental_white_balance,
                                              const ShownFrame& frame,
                                              std::optional<AsShotTexts>* as_shot) {
  auto doc = interop::parse_xmp_packet(packet);
  if (!doc) return std::nullopt;
  const auto descriptions = patch_descriptions(doc->root);
  if (descriptions.empty()) return std::nullopt;

  // The Descriptions are siblings (the RDF element's children) or one alone: the bindings of
  // their parent are looked up once, and of them only the prefixes bound to the Camera Raw
  // namespace matter, so a packet of many Descriptions and declarations costs one pass.
  const XmlElement* rdf = descriptions.size() > 1 ? first_named(doc->root, "RDF") : nullptr;
  std::vector<std::string> parent_crs_prefixes;
  if (rdf) {
    for (const interop::XmlNamespaceDecl& b :
         interop::namespace_bindings_in_scope(doc->root, *rdf)) {
      if (b.uri == interop::kNsCrs) parent_crs_prefixes.push_back(b.prefix);
    }
  }
  auto crs_in_scope = [&](const XmlElement& d) {
    if (!rdf) {
      const auto bindings = interop::namespace_bindings_in_scope(doc->root, d);
      return std::any_of(bindings.begin(), bindings.end(), [](const interop::XmlNamespaceDecl& b) {
        return b.uri == interop::kNsCrs;
      });
    }
    // A prefix the Description declares itself hides the parent's binding. With "crs" bound to the
    // Camera Raw namespace on the parent and to another URI here, `own` holds "crs", and that
    // parent prefix no longer counts.
    std::unordered_set<std::string_view> own;
    for (const interop::XmlNamespaceDecl& b : d.ns_decls) {
      if (b.uri == interop::kNsCrs) return true;
      own.insert(b.prefix);
    }
    return std::any_of(parent_crs_prefixes.begin(), parent_crs_prefixes.end(),
                       [&](const std::string& p) { return !own.contains(p); });
  };
  // New settings go to the first Description that can name or already holds Camera Raw properties,
  // else to the first of the list.
  const XmlElement* target = nullptr;
  for (const XmlElement* d : descriptions) {
    if (crs_in_scope(*d) || has_crs_attribute(*d) || has_crs_below(*d)) {
      target = d;
      break;
    }
  }
  if (!target) target = descriptions.front();
  const auto bindings = interop::namespace_bindings_in_scope(doc->root, *target);
  std::string prefix = "crs";
  bool in_scope = false;
  for (const interop::XmlNamespaceDecl& b : bindings) {
    if (b.uri != interop::kNsCrs) continue;
    if (!in_scope && !b.prefix.empty()) prefix = b.prefix;
    in_scope = true;
  }
  if (!in_scope) {
    // Declaring "crs" on the target would change what an attribute there already means.
    for (const interop::XmlNamespaceDecl& b : bindings) {
      if (b.prefix == "crs") return std::nullopt;
    }
  }

  const CrsLookup existing = [&](std::string_view key) {
    return find_crs_property(descriptions, key);
  };
  const CrsValues values =
      crs_values_for_sliders(sliders, incremental_white_balance, frame, existing,
                             as_shot && *as_shot ? &**as_shot : nullptr);
  // Comes after the values are worked out: they use the texts handed in, and the packet's own
  // replace those for the caller afterwards. A packet that yields none leaves the caller's as they
  // were.
  if (as_shot) {
    if (auto held = as_shot_texts(existing)) *as_shot = std::move(*held);
  }

  // Values are written escaped: a text kept from the packet (a white balance name) holding a
  // quote must not become an attribute of its own.
  auto attribute_text = [&](const std::string& key, const std::string& value) {
    return prefix + ":" + key + "=\"" + interop::escape_xml_attribute(value) + "\"";
  };
  // Positions refer to the packet as given, so the edits are gathered first and applied together;
  // applying one early would shift the places of the rest.
  std::vector<interop::TextEdit> edits;
  std::set<std::string> seen;
  for (const XmlElement* d : descriptions) {
    for (const interop::XmlAttribute& a : d->attributes) {
      if (a.ns != interop::kNsCrs) continue;
      if (values.removals.contains(a.local)) {
        edits.push_back(interop::node_removal_edit(packet, a.begin, a.end));
      } else if (auto it = values.updates.find(a.local); it != values.updates.end()) {
        if (d == target) {
          edits.push_back({a.begin, a.end, attribute_text(it->first, it->second)});
          seen.insert(it->first);
        } else {
          // The target alone carries an updated setting: a copy left in another Description could
          // contradict it.
          edits.push_back(interop::node_removal_edit(packet, a.begin, a.end));
        }
      }
    }
    for (const XmlElement& child : d->elements) {
      if (child.ns != interop::kNsCrs) continue;
      // An updated setting written as an element is removed even from the target. Its key is then
      // missing from `seen`, unless an attribute there had it too, so it comes back below as an
      // attribute.
      if (values.removals.contains(child.local) || values.updates.contains(child.local)) {
        edits.push_back(interop::node_removal_edit(packet, child.begin, child.end));
      }
    }
  }
  std::string insertion;
  if (!in_scope) {
    insertion += "\n    xmlns:crs=\"" + std::string(interop::kNsCrs) + "\"";
  }
  for (const auto& [key, value] : values.updates) {
    if (!seen.contains(key)) insertion += "\n    " + attribute_text(key, value);
  }
  if (!insertion.empty()) {
    if (target->start_tag_end <= target->begin) return std::nullopt;
    const std::size_t at = interop::start_tag_insert_point(packet, *target);
    // An edit whose begin and end are equal replaces nothing and so inserts.
    edits.push_back({at, at, std::move(insertion)});
  }
  std::string patched = interop::apply_text_edits(packet, std::move(edits));
  if (!interop::parse_xmp_packet(patched)) return std::nullopt;
  return patched;
}

std::optional<AsShotTexts> AsShotRecords::recorded(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  auto it = texts_.find(file);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// Keeps the texts of the files noted most recently for the first time; noting a file again
// replaces its texts but not its place in the order.
void AsShotRecords::note(const std::filesystem::path& file, const AsShotTexts& texts) {
  std::lock_guard lock(mutex_);
  auto [it, added] = texts_.insert_or_assign(file, texts);
  // A known file is already in `order_`. Queued twice, its older entry would later drop texts that
  // its newer one still stands for. After A, B, A the order is A, B, and A is the first to go.
  if (!added) return;
  order_.push_back(file);
  if (order_.size() > kMaxFiles) {
    // The map entry goes first, since the key is read from the front of the queue.
    texts_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace pelquora::app::metadata
