/*
 * Keeps the raw settings that a look was read from, so they can be found again from a loaded
 * camera profile. build_look_source copies them from an XML element, register_look_source files
 * them by UUID in a process-wide registry, and look_source_cache picks the one whose digest equals
 * the profile's. Digests are remembered in a second shared table. Each table has its own mutex,
 * and the two are not held at the same time.
 */
#include "trevanoke/interop/look_source.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/model/camera_profile_json.h"

namespace trevanoke::interop {

namespace {

bool left_out(std::string_view name) {
  static constexpr std::string_view kLeftOut[] = {"UUID",
                                                  "Cluster",
                                                  "Copyright",
                                                  "PresetType",
                                                  "ContactInfo",
                                                  "HasSettings",
                                                  "ShowInPresets",
                                                  "RequiresRGBTables",
                                                  "ShowInQuickActions",
                                                  "CameraModelRestriction"};
  for (std::string_view n : kLeftOut)
    if (n == name) return true;
  return name.starts_with("Supports");
}

// Walks depth first, so items come out in document order, with an item's nested items after it.
// The pointers lead into the tree, which must outlive them.
void collect_items(const XmlElement& e, std::vector<const XmlElement*>& out) {
  for (const XmlElement& child : e.elements) {
    if (child.is(kNsRdf, "li")) out.push_back(&child);
    collect_items(child, out);
  }
}

// The sources under a UUID are held newest first.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<const LookSource>>> by_uuid;
};
Registry& registry() {
  static Registry r;
  return r;
}

// The weak pointer does not keep a profile alive, and it lets a lookup tell whether the address
// still belongs to the same object.
struct MemoEntry {
  std::weak_ptr<const model::CameraProfile> profile;
  std::string digest;
};
struct Memo {
  std::mutex mutex;
  std::unordered_map<const void*, MemoEntry> entries;
};
Memo& memo() {
  static Memo m;
  return m;
}

}  // namespace

std::vector<const XmlElement*> rdf_items_below(const XmlElement& element) {
  std::vector<const XmlElement*> out;
  collect_items(element, out);
  return out;
}

LookSource build_look_source(const XmlElement& d, const model::Enhanced& enhanced, bool adobe) {
  LookSource s;
  s.uuid = enhanced.uuid;
  s.digest = look_digest(enhanced);
  for (const XmlAttribute& a : d.attributes) {
    if (a.ns != kNsCrs) continue;
    // These three must be tested before left_out, whose "Supports" prefix would drop them.
    if (a.local == "SupportsAmount" || a.local == "SupportsMonochrome" ||
        a.local == "SupportsOutputReferred") {
      s.flags.emplace_back(a.local, a.value);
    } else if (left_out(a.local)) {
      continue;
    } else if (a.local.starts_with("Table_")) {
      if (!adobe) s.tables.emplace_back(a.local, a.value);
    } else {
      s.parameters.emplace_back(a.local, a.value);
    }
  }
  for (const XmlElement& child : d.elements) {
    // The prefix also admits longer names such as ToneCurvePV2012Red, so each channel's curve is
    // kept under its own name.
    if (child.ns != kNsCrs || child.local.size() <= 14 ||
        !child.local.starts_with("ToneCurvePV2012"))
      continue;
    const std::vector<const XmlElement*> items = rdf_items_below(child);
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const XmlElement* li : items) texts.emplace_back(base::trim(li->text()));
    s.curves.emplace_back(child.local, std::move(texts));
  }
  return s;
}

std::string look_digest(const model::Enhanced& enhanced) {
  // Works on a copy so the caller's look stays unchanged. Looks differing only in base_name or
  // camera_look share a digest. Registration and lookup both depend on this function, so they stay
  // comparable.
  model::Enhanced copy = enhanced;
  copy.base_name.clear();
  copy.camera_look.reset();
  const base::Sha256Digest d = base::sha256(model::serialize_enhanced(copy));
  return base::to_hex(d);
}

void register_look_source(std::shared_ptr<const LookSource> source) {
  if (!source) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& list = r.by_uuid[source->uuid];
  // An equal source is not added again and keeps its place in the list.
  for (const auto& s : list)
    if (*s == *source) return;
  list.insert(list.begin(), std::move(source));
  // New entries go in front, so the resize drops the oldest.
  if (list.size() > kMaxSourcesPerLook) list.resize(kMaxSourcesPerLook);
}

std::shared_ptr<const LookSource> look_source_cache(
    const std::shared_ptr<const model::CameraProfile>& profile) {
  if (!profile || !profile->enhanced) return nullptr;
  std::vector<std::shared_ptr<const LookSource>> candidates;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.by_uuid.find(profile->enhanced->uuid);
    if (it == r.by_uuid.end()) return nullptr;
    // Copies the shared pointers so the registry can be unlocked before the digest is computed.
    // The candidates stay alive even if the registry drops them meanwhile.
    candidates = it->second;
  }
  const void* key = profile.get();
  std::string digest;
  Memo& m = memo();
  {
    std::lock_guard lock(m.mutex);
    auto it = m.entries.find(key);
    // A new profile can be given the address of a freed one, so a matching key alone proves
    // nothing; the stored pointer must still lead to this profile.
    if (it != m.entries.end() && it->second.profile.lock() == profile) digest = it->second.digest;
  }
  if (digest.empty()) {
    digest = look_digest(*profile->enhanced);
    std::lock_guard lock(m.mutex);
    // Beyond 255 entries, those of destroyed profiles are removed. Living ones stay, so the table
    // can grow past that number.
    if (m.entries.size() > 255) {
      std::erase_if(m.entries, [](const auto& e) { return e.second.profile.expired(); });
    }
    m.entries[key] = MemoEntry{profile, digest};
  }
  // The list is newest first, so the latest of several matches is returned.
  for (const auto& s : candidates)
    if (s->digest == digest) return s;
  return nullptr;
}

// Counts entries of destroyed profiles as well until they are cleared out.
std::size_t look_digest_memo_size() {
  Memo& m = memo();
  std::lock_guard lock(m.mutex);
  return m.entries.size();
}

}  // namespace trevanoke::interop
