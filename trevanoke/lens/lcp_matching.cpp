/*
 * Decides which lens profile files suit a photo and turns them into candidates.
 * match_lens_profiles drives the work: it finds the ambiguous lens numbers, drops files that the
 * sensor size or a lack of models rules out, drops non-raw files whose lens a raw file covers,
 * then asks best_fit about the rest. Names and makes are compared after collapse_lcp_text, so case
 * and spacing don't count. The resulting candidates feed lens_name_from_profiles, and Matcher
 * offers the single-identity rules to the model.
 */
#include "trevanoke/lens/lcp_matching.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "trevanoke/base/text.h"
#include "trevanoke/lens/lcp_correction.h"
#include "trevanoke/lens/lens_text.h"

namespace trevanoke::lens {
namespace {

// Makes that count as allied. Alliance doesn't carry from group to group: panasonic stands in
// both, yet sigma and olympus share none and rank as other makes. Entries must be lower case with
// single spaces, since they are searched for in collapsed text.
constexpr std::array<std::array<std::string_view, 3>, 2> kMakeAliasGroups = {{
    {"sigma", "panasonic", "leica"},
    {"olympus", "om digital", "panasonic"},
}};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A range missing on either side agrees, so absent data never rules a profile out. The tolerance
// absorbs rounding: 2.8 and 2.83 agree, 4.0 and 4.1 don't. The negated less-than also turns down a
// NaN.
bool lens_info_agrees(const std::optional<std::array<float, 4>>& a,
                      const std::optional<std::array<float, 4>>& b) {
  if (!a || !b) return true;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(std::fabs((*a)[i] - (*b)[i]) < 0.05f)) return false;
  }
  return true;
}

// Drops white space entirely, so "EF 24-70" and "EF24-70" give one key, by which
// ambiguous_lens_ids recognises the same lens in different files.
std::string pretty_key(const LcpIdentity& id) {
  std::string joined;
  for (std::string_view w : base::split_white_space(id.name)) joined += w;
  return unicode_lowercase(joined);
}

// The identities of a file that matching considers: its raw-made ones when it has any.
std::vector<const LcpIdentity*> considered(const LensProfileFile& file) {
  // The pointers refer into the file's own identities, so they hold only while the file lives.
  std::vector<const LcpIdentity*> out;
  const bool any_raw = std::any_of(file.identities().begin(), file.identities().end(),
                                   [](const LcpIdentity& i) { return i.raw; });
  for (const LcpIdentity& i : file.identities()) {
    if (!any_raw || i.raw) out.push_back(&i);
  }
  return out;
}

// Looks only at the correction in use: if that one has no distortion table, the other slot isn't
// consulted.
bool has_own_distortion(const model::PhotoDetails& photo) {
  const model::LensCorrection* c = used_builtin_correction(photo);
  return c && c->distortion.has_value();
}

bool has_model(const LcpIdentity& i) {
  return i.distortion || i.vignette || i.chromatic;
}

// The best fit of a file's considered identities: whether one fits, and the lowest rank.
std::optional<std::uint8_t> best_fit(const LensProfileFile& file, const model::PhotoDetails& photo,
                                     const std::vector<std::uint32_t>& ambiguous) {
  std::optional<std::uint8_t> best;
  for (const LcpIdentity* i : considered(file)) {
    const LcpMakeRank r = lcp_make_rank(*i, photo);
    if (!r.usable || !lcp_matches_photo(photo, ambiguous, *i)) continue;
    // Lower ranks are closer, so fitting identities of rank 2 and 0 give the file 0.
    best = best ? std::min(*best, r.rank) : r.rank;
  }
  return best;
}

std::string joined_names(const LcpIdentity& id) {
  std::string out;
  for (std::size_t k = 0; k < id.lens.size(); ++k) {
    if (k > 0) out += '|';
    out += normalize_lcp_lens_name(id.lens[k]);
  }
  return out;
}

// Adapts the rules to the model's interface, which names an identity by its profile's base type
// and an index. A profile of another kind or an index past the end counts as no match.
class Matcher final : public model::LensProfileMatcher {
 public:
  std::string normalize_lcp_lens_name(std::string_view name) const override {
    return lens::normalize_lcp_lens_name(name);
  }
  bool lcp_matches_photo(const model::PhotoDetails& photo, const model::StoredLensProfileEntries& p,
                         std::size_t entry) const override {
    const auto* file = dynamic_cast<const LensProfileFile*>(&p);
    if (!file || entry >= file->identities().size()) return false;
    // With no list of files to judge ambiguity by, the empty list lets a lens number match on its
    // own.
    return lens::lcp_matches_photo(photo, {}, file->identities()[entry]);
  }
  // Answers for sensor size and make alone; a value here doesn't mean that the lens fits, which
  // lcp_matches_photo tells.
  std::optional<std::uint8_t> lcp_match_key(const model::StoredLensProfileEntries& p,
                                            std::size_t entry,
                                            const model::PhotoDetails& photo) const override {
    const auto* file = dynamic_cast<const LensProfileFile*>(&p);
    if (!file || entry >= file->identities().size()) return std::nullopt;
    const LcpMakeRank r = lcp_make_rank(file->identities()[entry], photo);
    if (!r.usable) return std::nullopt;
    return r.rank;
  }
};

}  // namespace

// Lower-cases ASCII and joins the words with single spaces: "  Canon \t EF " becomes "canon ef".
// The space is added when the next word starts, so none is left at the end.
std::string collapse_lcp_text(std::string_view text) {
  std::string out;
  bool in_word = false;
  for (char c : base::ascii_lowercase(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      in_word = false;
      continue;
    }
    if (!in_word && !out.empty()) out += ' ';
    in_word = true;
    out += c;
  }
  return out;
}

// Keeps the first word, so "NIKON CORPORATION" and "Nikon" share the key "nikon". Ricoh is folded
// into pentax so that the two count as one make.
std::string lcp_make_key(std::string_view make) {
  const std::string collapsed = collapse_lcp_text(make);
  std::string word = collapsed.substr(0, collapsed.find(' '));
  return word == "ricoh" ? "pentax" : word;
}

std::string normalize_lcp_lens_name(std::string_view name) {
  std::string t = collapse_lcp_text(name);
  if (t.size() < 3) return t;
  for (std::string_view prefix : {"ef ", "ef-s ", "ef-m "}) {
    if (t.size() > prefix.size() && t.starts_with(prefix) && t[prefix.size()] >= '0' &&
        t[prefix.size()] <= '9') {
      // Removes the space between mount and focal length, so "ef 24-70mm" equals "ef24-70mm".
      // Requiring a digit after the prefix leaves other names alone.
      t.erase(prefix.size() - 1, 1);
      break;
    }
  }
  return t;
}

LcpMakeRank lcp_make_rank(const LcpIdentity& id, const model::PhotoDetails& photo) {
  // A profile made on a clearly smaller sensor is unusable, as it may not reach the photo's
  // corners. For 50 mm with a 35 mm equivalent of 75 mm the limit is 1.1 * 1.5 = 1.65: a factor of
  // 2.0 is refused, 1.0 passes. If either focal length is unknown, the test is skipped.
  if (photo.focal_length > 0.0f && photo.focal_length_35mm > 0.0f &&
      id.sensor_factor > 1.1f * (photo.focal_length_35mm / photo.focal_length)) {
    return {false, 0};
  }
  const std::string m = collapse_lcp_text(id.make), q = collapse_lcp_text(photo.make);
  // A profile without a make suits any photo at the best rank. The containment runs one way: the
  // photo's "nikon corporation" may contain the profile's "nikon", not the reverse.
  if (m.empty() || m == q || contains(q, m)) return {true, 0};
  for (const auto& group : kMakeAliasGroups) {
    const bool in_m =
        std::any_of(group.begin(), group.end(), [&](auto t) { return contains(m, t); });
    const bool in_q =
        std::any_of(group.begin(), group.end(), [&](auto t) { return contains(q, t); });
    if (in_m && in_q) return {true, 1};
  }
  return {true, 2};
}

// The number is a fallback for photos without a lens name. Makers number their lenses
// independently, so the make must agree too, and the range where both sides have one.
bool lcp_lens_id_matches(const LcpIdentity& id, const model::PhotoDetails& photo) {
  return photo.lens_name.empty() && photo.lens_id != 0 && id.lens_id == photo.lens_id &&
         lcp_make_key(id.make) == lcp_make_key(photo.make) &&
         lens_info_agrees(id.lens_info, photo.lens_info);
}

bool lcp_lens_matches(const LcpIdentity& id, const model::PhotoDetails& photo) {
  const std::string k = normalize_lcp_lens_name(photo.lens_name);
  // Once the photo has a usable name, only names count, and a differing name isn't rescued by an
  // equal number. An empty name never reaches the comparison below.
  if (k.empty()) return lcp_lens_id_matches(id, photo);
  return std::any_of(id.lens.begin(), id.lens.end(),
                     [&](const std::string& l) { return normalize_lcp_lens_name(l) == k; });
}

bool lcp_matches_photo(const model::PhotoDetails& photo,
                       const std::vector<std::uint32_t>& ambiguous, const LcpIdentity& id) {
  // An identity without models still has a use when it defers to the photo's own distortion data
  // and the photo has some.
  if (!has_model(id) && !(id.prefer_metadata_distortion && has_own_distortion(photo))) {
    return false;
  }
  if (!lcp_lens_matches(id, photo)) return false;
  // Ambiguity only bars matches made by number. A match by name stands even when the photo's
  // number is on the list.
  if (std::find(ambiguous.begin(), ambiguous.end(), photo.lens_id) == ambiguous.end()) return true;
  return !lcp_lens_id_matches(id, photo);
}

std::vector<std::uint32_t> ambiguous_lens_ids(
    const std::vector<std::shared_ptr<const LensProfileFile>>& files,
    const model::PhotoDetails& photo) {
  struct Item {
    std::string names;
    std::set<std::string> keys;
  };
  std::map<std::uint32_t, std::vector<Item>> per_id;
  const std::string photo_make = lcp_make_key(photo.make);
  for (const auto& file : files) {
    // Gathered per file first, so a file that repeats a lens under several identities yields one
    // item for that number and name list.
    std::map<std::pair<std::uint32_t, std::string>, std::set<std::string>> of_file;
    for (const LcpIdentity& id : file->identities()) {
      if (!id.lens_id || lcp_make_key(id.make) != photo_make ||
          !lens_info_agrees(id.lens_info, photo.lens_info)) {
        continue;
      }
      std::set<std::string>& keys = of_file[{*id.lens_id, joined_names(id)}];
      if (std::string key = pretty_key(id); !key.empty()) keys.insert(std::move(key));
    }
    for (auto& [key, set] : of_file) per_id[key.first].push_back({key.second, std::move(set)});
  }
  std::vector<std::uint32_t> out;
  for (auto& [lens_id, items] : per_id) {
    // Merge items that describe the same lens (equal names, a shared pretty key), transitively.
    std::vector<Item> groups;
    for (Item& item : items) {
      std::vector<Item> kept;
      for (Item& g : groups) {
        // An item can join groups that were apart: with equal names, keys {a} and {b} are two
        // groups until {a, b} arrives and absorbs both. Items without keys share nothing and stay
        // separate.
        const bool shares = g.names == item.names &&
                            std::any_of(g.keys.begin(), g.keys.end(),
                                        [&](const std::string& k) { return item.keys.count(k); });
        if (shares) {
          item.keys.insert(g.keys.begin(), g.keys.end());
        } else {
          kept.push_back(std::move(g));
        }
      }
      kept.push_back(std::move(item));
      groups = std::move(kept);
    }
    // Two groups left under one number mean that it can't tell which lens was used.
    if (groups.size() >= 2) out.push_back(lens_id);
  }
  return out;
}

// The pointer refers into the photo, so it must not outlive it; null means that the photo has
// neither correction.
const model::LensCorrection* used_builtin_correction(const model::PhotoDetails& photo) {
  if (photo.builtin_correction) return &*photo.builtin_correction;
  if (photo.builtin_profile) return &*photo.builtin_profile;
  return nullptr;
}

LensProfileMatches match_lens_profiles(const LensProfileList& list,
                                       const model::PhotoDetails& photo) {
  LensProfileMatches out;
  if (!list) return out;
  const std::vector<std::uint32_t> ambiguous = ambiguous_lens_ids(*list, photo);
  const bool own = has_own_distortion(photo);
  std::vector<std::shared_ptr<const LensProfileFile>> usable;
  for (const auto& file : *list) {
    const std::vector<const LcpIdentity*> ids = considered(*file);
    const bool ok = std::any_of(ids.begin(), ids.end(), [&](const LcpIdentity* i) {
      return (has_model(*i) || (i->prefer_metadata_distortion && own)) &&
             lcp_make_rank(*i, photo).usable;
    });
    if (ok) usable.push_back(file);
  }
  // Lens names that usable raw files cover. This needs a full pass before any candidate is made,
  // since a raw file may come later in the list than the non-raw file it displaces.
  std::set<std::string> raw_covered;
  for (const auto& file : usable) {
    const auto& ids = file->identities();
    if (!std::any_of(ids.begin(), ids.end(), [](const LcpIdentity& i) { return i.raw; })) continue;
    for (const LcpIdentity& i : ids) {
      for (const std::string& l : i.lens) raw_covered.insert(normalize_lcp_lens_name(l));
    }
  }
  // The correction is built later from a copy of the photo's facts (the candidates end up
  // inside the photo, so they must not refer to it).
  auto facts = std::make_shared<const model::PhotoDetails>([&] {
    model::PhotoDetails copy = photo;
    copy.lens_profile_candidates.clear();
    return copy;
  }());
  std::vector<std::shared_ptr<const LensProfileFile>> kept;
  for (const auto& file : usable) {
    const auto& ids = file->identities();
    const bool has_raw = std::any_of(ids.begin(), ids.end(), [](const auto& i) { return i.raw; });
    if (!has_raw) {
      const bool covered = std::any_of(ids.begin(), ids.end(), [&](const LcpIdentity& i) {
        return std::any_of(i.lens.begin(), i.lens.end(), [&](const std::string& l) {
          return raw_covered.count(normalize_lcp_lens_name(l)) > 0;
        });
      });
      if (covered) continue;
    }
    model::LensProfileCandidate c;
    c.profile = file;
    const std::optional<std::uint8_t> fit = best_fit(*file, photo, ambiguous);
    c.matches = fit.has_value();
    // A file that doesn't fit also gets rank 0, so the rank means something only when the match
    // flag is set.
    c.rank = fit.value_or(0);
    const bool matches = c.matches;
    // The closure shares ownership of the file and the facts, so it can run after this call has
    // returned and the list is gone.
    c.correction = std::make_shared<const model::LazyLensCorrection>(
        [file, facts, matches] { return build_lcp_correction(*file, matches, *facts); });
    out.candidates.push_back(std::move(c));
    kept.push_back(file);
  }
  out.display_order.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) out.display_order[i] = i;
  // Sorts indices and leaves the candidates in list order. Files equal in all four fields keep
  // that order too.
  std::stable_sort(out.display_order.begin(), out.display_order.end(),
                   [&](std::size_t a, std::size_t b) {
                     const LensProfileFile& x = *kept[a];
                     const LensProfileFile& y = *kept[b];
                     return std::tie(x.brand(), x.pretty_name(), x.label(), x.file_name()) <
                            std::tie(y.brand(), y.pretty_name(), y.label(), y.file_name());
                   });
  return out;
}

bool lcp_file_matches_photo(const LensProfileFile& file, const model::PhotoDetails& photo) {
  return best_fit(file, photo, {}).has_value();
}

std::optional<std::string> lens_name_from_profiles(const LensProfileMatches& matches,
                                                   const model::PhotoDetails& photo) {
  if (!photo.lens_name.empty() || photo.lens_id == 0) return std::nullopt;
  std::vector<const model::LensProfileCandidate*> matched;
  for (const auto& c : matches.candidates) {
    if (c.matches) matched.push_back(&c);
  }
  // Closest make first; the stable sort leaves equal ranks in list order, so the same files give
  // the same name.
  std::stable_sort(matched.begin(), matched.end(),
                   [](const auto* a, const auto* b) { return a->rank < b->rank; });
  for (const model::LensProfileCandidate* c : matched) {
    const auto* file = dynamic_cast<const LensProfileFile*>(c->profile.get());
    if (!file) continue;
    for (const LcpIdentity* i : considered(*file)) {
      // A candidate may have matched through another of its identities, so the number is checked
      // again before a name is taken from this one.
      if (lcp_lens_id_matches(*i, photo) && !i->lens.empty()) return i->lens.front();
    }
  }
  return std::nullopt;
}

// Equal ends collapse to one value: {50, 50, 1.8, 1.8} gives "50.0 mm f/1.8".
std::string format_lens_range(const std::array<float, 4>& info) {
  const auto [a, b, c, d] = info;
  std::string t = a != b ? fmt::format("{:.1f}-{:.1f} mm", a, b) : fmt::format("{:.1f} mm", a);
  return c != d ? fmt::format("{} f/{:.1f}-{:.1f}", t, c, d) : fmt::format("{} f/{:.1f}", t, c);
}

std::shared_ptr<const model::LensProfileMatcher> make_lens_profile_matcher() {
  return std::make_shared<const Matcher>();
}

}  // namespace trevanoke::lens
