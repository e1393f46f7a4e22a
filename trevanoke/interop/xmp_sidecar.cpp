#include "trevanoke/interop/xmp_sidecar.h"

#include "trevanoke/interop/xmp_document.h"

namespace trevanoke::interop {
namespace {

bool has_crs_content(const XmlElement& d) {
  for (const XmlAttribute& a : d.attributes) {
    if (a.ns == kNsCrs) return true;
  }
  for (const XmlElement& e : d.elements) {
    if (e.ns == kNsCrs) return true;
  }
  return false;
}

std::string about_of(const XmlElement& d) {
  const XmlAttribute* a = d.attribute(kNsRdf, "about");
  return a ? a->value : std::string();
}

bool is_named_element(std::string_view n) {
  return n == "Name" || n == "Look" || n == "Group" || n == "SortName" || n == "ShortName" ||
         n == "Description" || n == "PointColors" || n == "ColorVariance";
}

// Undoes a duplicated </crs:Group> line that some preset writers leave.
std::string repair_group_lines(std::string_view text, bool* repaired) {
  std::string out;
  out.reserve(text.size() + 1);
  std::string_view previous;
  bool have_previous = false;
  while (!text.empty() || !have_previous) {
    std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_xmp_space(line);
    if (have_previous && trimmed == "</crs:Group>" && trim_xmp_space(previous) == trimmed) {
      *repaired = true;
    } else {
      out.append(line);
      if (cut != std::string_view::npos) out += '\n';
      previous = line;
    }
    have_previous = true;
    if (cut == std::string_view::npos) break;
  }
  return out;
}

}  // namespace

base::Result<CrsSettings> read_xmp_sidecar(const std::filesystem::path& source,
                                           std::string_view text, bool sidecar) {
  if (text.size() > kMaxXmpPacketBytes) {
    return base::fail(base::ErrorKind::kTooLarge, "XMP file too large");
  }
  bool repaired = false;
  const std::string rebuilt = repair_group_lines(text, &repaired);
  auto doc = parse_xmp_packet(rebuilt);
  if (!doc) return std::unexpected(doc.error());
  const auto all = top_level_descriptions(doc->root);
  const XmlElement* top = nullptr;
  for (const XmlElement* d : all) {
    if (has_crs_content(*d)) {
      top = d;
      break;
    }
  }
  if (!top) return base::fail(base::ErrorKind::kNotThisFormat, "No top-level XMP description");
  const std::string about = about_of(*top);
  std::vector<const XmlElement*> descriptions;
  for (const XmlElement* d : all) {
    if (about_of(*d) == about) descriptions.push_back(d);
  }

  CrsSettings out;
  out.id = source.string();
  out.source_path = source;
  out.sidecar = sidecar;
  for (const XmlElement* d : descriptions) {
    for (const XmlAttribute& a : d->attributes) {
      if (a.ns == kNsPhotoshop && a.local == "SidecarForExtension") out.sidecar = true;
      if (a.ns == kNsCrs) out.settings.insert_or_assign(a.local, a.value);
    }
    for (const XmlAttribute& a : d->attributes) {
      if (a.ns == kNsTrevanoke) out.settings.insert_or_assign("trevanoke:" + a.local, a.value);
    }
    for (const XmlElement& e : d->elements) {
      if (e.ns == kNsTrevanoke && e.elements.empty()) {
        out.settings.insert_or_assign("trevanoke:" + e.local,
                                      std::string(trim_xmp_space(e.text())));
      }
    }
  }
  for (const XmlElement* d : descriptions) {
    for (const XmlElement& e : d->elements) {
      if (e.ns != kNsCrs) continue;
      const bool simple = e.elements.empty() && !is_named_element(e.local) && !e.children.empty() &&
                          e.children.front().kind == XmlNode::Kind::kText;
      if (simple) {
        out.settings.insert_or_assign(e.local,
                                      std::string(trim_xmp_space(e.children.front().text)));
      } else if (!is_named_element(e.local) || e.local == "Look" || e.local == "PointColors" ||
                 e.local == "ColorVariance") {
        out.unsupported.push_back(e.local);
      }
    }
  }
  if (!out.settings.empty()) return out;
  if (sidecar && !out.unsupported.empty()) return out;
  return base::fail(base::ErrorKind::kNotThisFormat, "No camera settings");
}

}  // namespace trevanoke::interop
