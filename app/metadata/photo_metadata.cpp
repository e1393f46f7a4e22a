#include "app/metadata/photo_metadata.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/library/collection_status.h"
#include "app/photo_id.h"
#include "app/photo_workers.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/interop/xmp_text.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace interop = trevanoke::interop;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  return utf8_replace_invalid(s) == s;
}

std::optional<std::string> read_text_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec || size > interop::kMaxXmpPacketBytes) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::optional<float> parse_float(std::string_view text) {
  const std::string t(interop::trim_xmp_space(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

constexpr std::array<std::string_view, 8> kColours = {"Red",  "Orange", "Yellow", "Green",
                                                      "Aqua", "Blue",   "Purple", "Magenta"};
constexpr std::array<std::string_view, 3> kAdjustments = {"HueAdjustment", "SaturationAdjustment",
                                                          "LuminanceAdjustment"};

}  // namespace

fs::path find_photo_sidecar(const fs::path& path, bool is_raw) {
  fs::path fallback = path;
  if (is_raw) {
    fallback.replace_extension("xmp");
  } else {
    fallback += ".xmp";
  }
  const std::string name = path.filename().native();
  const fs::path parent = path.parent_path();
  if (parent.empty() || !valid_utf8(name)) return fallback;
  std::string stem = path.stem().native();
  if (!valid_utf8(stem)) stem = name;
  const std::string stem_candidate = stem + ".xmp";
  const std::string whole_candidate = name + ".xmp";
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return fallback;
  std::optional<fs::path> whole_match;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().native();
    if (!valid_utf8(entry)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (is_raw && iequals(entry, stem_candidate)) return it->path();
    if (iequals(entry, whole_candidate)) {
      if (!is_raw) return it->path();
      whole_match = it->path();
    }
  }
  return whole_match ? *whole_match : fallback;
}

LoadedXmp load_photo_xmp(const fs::path& path, bool is_raw) {
  LoadedXmp out;
  out.primary = read_text_file(find_photo_sidecar(path, is_raw));
  out.sidecar_read = out.primary.has_value();
  return out;
}

bool map_crs_to_sliders(const std::map<std::string, std::string, std::less<>>& settings,
                        bool is_raw, EditSliders& s) {
  auto read = [&](std::string_view key, float& field, float lo, float hi) {
    auto it = settings.find(key);
    if (it == settings.end()) return false;
    auto v = parse_float(it->second);
    if (!v) return false;
    field = std::clamp(*v, lo, hi);
    return true;
  };
  read("Exposure2012", s.exposure, -5, 5);
  read("Contrast2012", s.contrast, -100, 100);
  read("Highlights2012", s.highlights, -100, 100);
  read("Shadows2012", s.shadows, -100, 100);
  read("Whites2012", s.whites, -100, 100);
  read("Blacks2012", s.blacks, -100, 100);
  read("Texture", s.texture, -100, 100);
  read("Clarity2012", s.clarity, -100, 100);
  read("Dehaze", s.dehaze, -100, 100);
  read("Vibrance", s.vibrance, -100, 100);
  read("Saturation", s.saturation, -100, 100);
  bool custom = false;
  if (is_raw) {
    auto wb = settings.find("WhiteBalance");
    const bool as_shot =
        wb != settings.end() && iequals(interop::trim_xmp_space(wb->second), "As Shot");
    if (!as_shot) {
      auto t = settings.find("Temperature");
      if (t != settings.end()) {
        if (auto v = parse_float(t->second); v && *v >= 1500 && *v <= 55000) {
          s.temperature = *v;
          custom = true;
        }
      }
      read("Tint", s.tint, -150, 150);
    }
  } else {
    read("IncrementalTemperature", s.temperature, -100, 100);
    read("IncrementalTint", s.tint, -100, 100);
  }
  if (s.hsl.size() != 24) s.hsl.assign(24, 0.0f);
  for (std::size_t c = 0; c < kColours.size(); ++c) {
    for (std::size_t a = 0; a < kAdjustments.size(); ++a) {
      read(std::string(kAdjustments[a]) + std::string(kColours[c]), s.hsl[c * 3 + a], -100, 100);
    }
  }
  return custom;
}

bool edits_have_settings(const EditSliders& s, bool is_raw) {
  auto over = [](float v, float limit) { return std::fabs(v) > limit; };
  if (over(s.exposure, 0.005f)) return true;
  for (float v : {s.contrast, s.highlights, s.shadows, s.whites, s.blacks}) {
    if (over(v, 0.4f)) return true;
  }
  if (over(s.temperature - s.as_shot_temperature, is_raw ? 2.0f : 0.4f)) return true;
  if (over(s.tint - s.as_shot_tint, 0.4f)) return true;
  for (float v : {s.vibrance, s.saturation, s.texture, s.clarity, s.dehaze}) {
    if (over(v, 0.4f)) return true;
  }
  for (float v : s.hsl) {
    if (over(v, 0.4f)) return true;
  }
  return s.has_crop && (over(s.straighten, 0.01f) || s.crop_left > 0.002f || s.crop_top > 0.002f ||
                        s.crop_right < 0.998f || s.crop_bottom < 0.998f);
}

XmpPhotoState read_xmp_photo_state(const fs::path& path, bool is_raw, float as_shot_temperature,
                                   float as_shot_tint) {
  XmpPhotoState x;
  float t0 = 0, tint0 = 0;
  if (is_raw) {
    t0 = as_shot_temperature >= 1500 && as_shot_temperature <= 55000 ? as_shot_temperature : 5500;
    tint0 = std::isnan(as_shot_tint) ? 0 : std::clamp(as_shot_tint, -150.0f, 150.0f);
  }
  x.edits.temperature = x.edits.as_shot_temperature = t0;
  x.edits.tint = x.edits.as_shot_tint = tint0;
  const LoadedXmp loaded = load_photo_xmp(path, is_raw);
  for (const auto* text : {&loaded.secondary, &loaded.primary}) {
    if (!*text) continue;
    auto d = interop::read_descriptive_metadata(**text);
    if (!d) continue;
    if (d->rating) x.rating = std::clamp(*d->rating, 0, 5);
    if (d->pick) x.flag = *d->pick > 0 ? 1 : *d->pick < 0 ? -1 : 0;
    if (d->label) x.label = *d->label;
  }
  const fs::path sidecar = find_photo_sidecar(path, is_raw);
  for (const auto* text : {&loaded.primary, &loaded.secondary}) {
    if (!*text) continue;
    auto s = interop::read_xmp_sidecar(sidecar, **text, true);
    if (!s || s->settings.empty()) continue;
    auto flag_is = [&](std::string_view key, std::string_view value) {
      auto it = s->settings.find(key);
      return it != s->settings.end() && iequals(interop::trim_xmp_space(it->second), value);
    };
    if (flag_is("HasSettings", "False") || flag_is("AlreadyApplied", "True")) continue;
    map_crs_to_sliders(s->settings, is_raw, x.edits);
    x.edited = edits_have_settings(x.edits, is_raw);
    break;
  }
  x.xmp_synced = loaded.sidecar_read;
  return x;
}

namespace {

class XmpStateEngine final : public PhotoEngine {
 public:
  explicit XmpStateEngine(std::shared_ptr<const PhotoEngine> inner) : inner_(std::move(inner)) {}
  PhotoFacts read_photo_facts(AppState& state, const fs::path& path, bool is_raw) const override {
    return inner_->read_photo_facts(state, path, is_raw);
  }
  XmpPhotoState read_xmp_photo_state(const fs::path& path, bool as_shot_known, float temperature,
                                     float tint) const override {
    return metadata::read_xmp_photo_state(path, as_shot_known, temperature, tint);
  }
  std::expected<JpegBytes, std::string> render_thumbnail_image(AppState& state,
                                                               const PhotoEntry& photo,
                                                               uint32_t long_edge) const override {
    return inner_->render_thumbnail_image(state, photo, long_edge);
  }
  std::expected<JpegBytes, std::string> render_preview_image(AppState& state, uint64_t generation,
                                                             const PhotoEntry& photo,
                                                             uint32_t long_edge,
                                                             bool before) const override {
    return inner_->render_preview_image(state, generation, photo, long_edge, before);
  }

 private:
  std::shared_ptr<const PhotoEngine> inner_;
};

}  // namespace

std::shared_ptr<const PhotoEngine> with_xmp_state(std::shared_ptr<const PhotoEngine> inner) {
  return std::make_shared<XmpStateEngine>(std::move(inner));
}

std::expected<PhotoWriteOutcome, std::string> write_photo_metadata(const fs::path& path,
                                                                   bool is_raw, int32_t flag,
                                                                   int32_t rating,
                                                                   const std::string& label) {
  const fs::path sidecar = find_photo_sidecar(path, is_raw);
  const int32_t pick = flag > 0 ? 1 : flag < 0 ? -1 : 0;
  const int32_t stars = std::clamp(rating, 0, 5);
  interop::DescriptiveUpdate update;
  update.creator_tool = std::string(kCreatorTool);
  update.metadata_date = interop::xmp_date_now();
  update.label = label;
  update.rating = stars;
  update.pick = pick;
  const LoadedXmp loaded = load_photo_xmp(path, is_raw);
  const std::optional<std::string>& existing = loaded.primary;
  if (!existing && stars == 0 && pick == 0 && interop::trim_xmp_space(label).empty()) {
    return PhotoWriteOutcome{sidecar, false};
  }
  const std::string base = existing ? *existing : interop::empty_xmp_packet();
  auto updated = interop::update_descriptive_xmp(
      base, update, interop::kUpdateRating | interop::kUpdatePick | interop::kUpdateLabel);
  if (!updated) {
    return std::unexpected("could not update the XMP of " + path_text(sidecar) + ": " +
                           updated.error().message);
  }
  if (!updated->has_value()) return PhotoWriteOutcome{sidecar, false};
  auto status = trevanoke::base::write_file_atomic(sidecar, **updated);
  if (!status) {
    return std::unexpected("could not write XMP sidecar " + path_text(sidecar) + ": " +
                           status.error().message);
  }
  return PhotoWriteOutcome{sidecar, false};
}

bool MetadataWriteOrder::is_current(const std::string& key, uint64_t sequence) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(key);
  return it == last_.end() || it->second <= sequence;
}

void MetadataWriteOrder::written(const std::string& key, uint64_t sequence) {
  std::lock_guard lock(mutex_);
  uint64_t& last = last_[key];
  last = std::max(last, sequence);
}

std::expected<SaveResult, std::string> save_photo_metadata(
    AppState& state, MetadataWriteOrder& order, const std::vector<PendingWrite>& writes) {
  PhotoWorkAccumulators acc;
  std::mutex failure_mutex;
  std::optional<std::string> first_failure;
  auto body = [&](std::size_t i) {
    const PendingWrite& w = writes[i];
    const fs::path path(w.photo.path);
    // Photos that share a sidecar (IMG_1.CR2 and IMG_1.DNG) share its lock and its order.
    const std::string key = find_photo_sidecar(path, w.photo.is_raw).native();
    auto lock = state.engine.file_locks.lock_for(key);
    std::unique_lock guard(*lock);
    if (!order.is_current(key, w.sequence)) return;  // a newer change already reached the file
    auto outcome =
        write_photo_metadata(path, w.photo.is_raw, w.photo.flag, w.photo.rating, w.photo.label);
    if (!outcome) {
      guard.unlock();
      acc.failed.fetch_add(1);
      std::lock_guard f(failure_mutex);
      if (!first_failure) first_failure = outcome.error();
      return;
    }
    order.written(key, w.sequence);
    guard.unlock();
    acc.record_written(w.photo.id, {w.photo.rev, w.photo.flag, w.photo.rating});
  };
  const trevanoke::base::CancelFlag never;
  auto run = run_parallel_photo_workers(writes.size(), never, body, acc);
  if (!run) return std::unexpected(run.error());
  SaveResult out;
  out.written = std::move(acc.written);
  out.first_failure = std::move(first_failure);
  return out;
}

namespace {

// The flag and rating commands: change the session at once, write, mark, reply.
template <class Change>
std::expected<std::vector<PhotoEntry>, std::string> change_and_save(
    AppState& state, MetadataWriteOrder& order, const std::vector<std::string>& ids,
    std::string_view failure_prefix, Change change) {
  const uint64_t generation = state.library.folder_generation.load();
  std::vector<PendingWrite> writes;
  {
    auto session = state.library.edit_session();
    for (const std::string& id : ids) {
      auto it = session->photo_index.find(id);
      if (it == session->photo_index.end() || it->second >= session->photos.size()) continue;
      PhotoEntry& photo = session->photos[it->second];
      if (photo.id != id) continue;
      change(photo);
      photo.xmp_synced = false;
      writes.push_back({photo, order.next_sequence()});
    }
  }
  if (writes.empty()) return std::vector<PhotoEntry>{};
  auto saved = save_photo_metadata(state, order, writes);
  if (!saved) return std::unexpected(std::string(failure_prefix) + saved.error());
  mark_photos_xmp_synced(state, generation, saved->written);
  std::vector<PhotoEntry> changed;
  for (const PendingWrite& w : writes) changed.push_back(w.photo);
  library::sync_collection_after_change(state, generation, false, changed);
  // A failed write is the user's to know (a read-only folder, a full disk): the session keeps
  // the new value, unsynchronised, and the command says why the file was not written.
  if (saved->first_failure)
    return std::unexpected(std::string(failure_prefix) + *saved->first_failure);
  std::set<std::string> wanted;
  for (const PendingWrite& w : writes) wanted.insert(w.photo.id);
  std::vector<PhotoEntry> reply;
  std::lock_guard lock(state.library.session_mutex);
  for (const PhotoEntry& p : state.library.session.photos) {
    if (wanted.contains(p.id)) reply.push_back(p);
  }
  return reply;
}

}  // namespace

void register_metadata_commands(Dispatcher& d) {
  auto order = std::make_shared<MetadataWriteOrder>();
  d.add<commands::SetPhotoFlag>(
      [order](CommandContext& ctx,
              const PhotoFlagArgs& args) -> TypedReply<commands::SetPhotoFlag> {
        const int32_t flag = args.flag > 0 ? 1 : args.flag < 0 ? -1 : 0;
        return change_and_save(*ctx.state, *order, args.ids, "Failed saving flag metadata: ",
                               [flag](PhotoEntry& p) { p.flag = flag; });
      });
  d.add<commands::SetPhotoRating>(
      [order](CommandContext& ctx,
              const PhotoRatingArgs& args) -> TypedReply<commands::SetPhotoRating> {
        const int32_t rating = std::clamp(args.rating, 0, 5);
        return change_and_save(*ctx.state, *order, args.ids, "Failed saving rating metadata: ",
                               [rating](PhotoEntry& p) { p.rating = rating; });
      });
}

}  // namespace pelquora::app::metadata
