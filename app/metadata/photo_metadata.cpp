#include "app/metadata/photo_metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <span>
#include <type_traits>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/edit_slider_table.h"
#include "app/jobs.h"
#include "app/library/collection_status.h"
#include "app/metadata/crs_patch.h"
#include "app/metadata/dng_xmp.h"
#include "app/metadata/file_links.h"
#include "app/metadata/metadata_file_lock.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/local_corrections.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_packet_writer.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/interop/xmp_text.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace interop = trevanoke::interop;

namespace {

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  return trevanoke::base::ascii_lowercase(ext);
}

void read_crop(const CrsSettingsMap& settings, const ShownFrame& frame, EditSliders& edits);

// Reads the develop settings of one of the photo's packets onto `x`, with the spots, red eyes
// and masks the render leaves out; false when the packet holds none to use.
bool read_develop_settings(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                           const fs::path& sidecar, const std::string& text, XmpPhotoState& x,
                           std::vector<std::string>& skipped) {
  auto s = interop::read_xmp_sidecar(sidecar, text, true);
  if (!s || s->settings.empty()) return false;
  auto flag_is = [&](std::string_view key, std::string_view value) {
    auto it = s->settings.find(key);
    return it != s->settings.end() &&
           trevanoke::base::equals_ignore_ascii_case(interop::trim_xmp_space(it->second), value);
  };
  if (flag_is("HasSettings", "False") || flag_is("AlreadyApplied", "True")) return false;
  x.custom_white_balance = map_crs_to_sliders(s->settings, is_raw, x.edits);
  read_crop(s->settings, read_photo_size(engine, path, is_raw), x.edits);
  x.renders_beyond_sliders = settings_change_render(*s, is_raw);
  x.edited = edits_have_settings(x.edits, is_raw) || x.renders_beyond_sliders;
  skipped = interop::import_local_corrections(s->structured, interop::LocalFrame{}).messages;
  return true;
}

// The stored crop of the settings in the application's terms, as the photo state reader reads it.
void read_crop(const CrsSettingsMap& settings, const ShownFrame& frame, EditSliders& edits) {
  auto value = [&](std::string_view key) -> std::optional<float> {
    auto it = settings.find(key);
    return it == settings.end() ? std::nullopt : parse_crs_float(it->second);
  };
  auto has = settings.find("HasCrop");
  const bool has_crop = has != settings.end() && trevanoke::base::equals_ignore_ascii_case(
                                                     interop::trim_xmp_space(has->second), "True");
  const auto l = value("CropLeft");
  const auto t = value("CropTop");
  const auto r = value("CropRight");
  const auto b = value("CropBottom");
  if (!l || !t || !r || !b) return;
  const float angle = std::clamp(value("CropAngle").value_or(0.0f), -45.0f, 45.0f);
  auto crop = crop_from_crs(CropRect{*l, *t, *r, *b}, angle, frame);
  if (!crop) return;
  const CropRect& c = crop->rect;
  edits.has_crop = has_crop || c.left > 0.002f || c.top > 0.002f || c.right < 0.998f ||
                   c.bottom < 0.998f || std::fabs(crop->straighten) > 0.01f;
  edits.crop_left = std::clamp(c.left, 0.0f, 0.98f);
  edits.crop_top = std::clamp(c.top, 0.0f, 0.98f);
  edits.crop_right = std::clamp(c.right, edits.crop_left + 0.02f, 1.0f);
  edits.crop_bottom = std::clamp(c.bottom, edits.crop_top + 0.02f, 1.0f);
  edits.straighten = crop->straighten;
  // A crop that is written back as the edges it was read from is kept as read: Lightroom's crop
  // at an angle may reach a hair beyond the straightened frame (its crop keeps no proportions),
  // and held to it, its edges would move when it is written again (an undo of Reset Crop).
  const CrsCrop back = apply_crop_to_crs(c, crop->straighten, frame);
  const auto same = [](float a, float b) { return std::fabs(a - b) <= 1e-6f; };
  if (c.right - c.left >= 0.02f && c.bottom - c.top >= 0.02f && same(back.rect.left, *l) &&
      same(back.rect.top, *t) && same(back.rect.right, *r) && same(back.rect.bottom, *b)) {
    edits.crop_left = c.left;
    edits.crop_top = c.top;
    edits.crop_right = c.right;
    edits.crop_bottom = c.bottom;
  }
}

// The marks a packet gives the photo, over those `x` has of the packets read before it.
void read_marks(std::string_view text, XmpPhotoState& x) {
  auto d = interop::read_descriptive_metadata(text);
  if (!d) return;
  if (d->rating) x.rating = std::clamp(*d->rating, 0, 5);
  if (d->pick) x.flag = *d->pick > 0 ? 1 : *d->pick < 0 ? -1 : 0;
  if (d->label) x.label = *d->label;
}

// What the photo's XMP says about it, as `read` read it.
XmpPhotoState xmp_photo_state_of(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                                 float as_shot_temperature, float as_shot_tint,
                                 const fs::path& sidecar, const PhotoXmpRead& read) {
  XmpPhotoState x;
  float t0 = 0, tint0 = 0;
  if (is_raw) {
    t0 = as_shot_temperature >= 1500 && as_shot_temperature <= 55000 ? as_shot_temperature : 5500;
    tint0 = std::isnan(as_shot_tint) ? 0 : std::clamp(as_shot_tint, -150.0f, 150.0f);
  }
  x.edits.temperature = x.edits.as_shot_temperature = t0;
  x.edits.tint = x.edits.as_shot_tint = tint0;
  x.stamps = read.stamps;
  const LoadedXmp& loaded = read.loaded;
  const bool gate_open =
      !has_dng_extension(path) || (!loaded.primary && !loaded.secondary) || loaded.sidecar_read;
  for (const auto* text : {&loaded.secondary, &loaded.primary}) {
    if (*text) read_marks(**text, x);
  }
  std::vector<std::string> skipped;
  for (const auto* text : {&loaded.primary, &loaded.secondary}) {
    if (*text && read_develop_settings(engine, path, is_raw, sidecar, **text, x, skipped)) break;
  }
  x.xmp_synced = gate_open ? loaded.sidecar_read : (x.edited || x.rating > 0 || x.flag != 0);
  if (!loaded.unreadable().empty()) {
    x.xmp_error = loaded.unreadable();
    x.xmp_synced = false;
  } else if (!skipped.empty()) {
    x.xmp_error = fmt::format("{}", fmt::join(skipped, "; "));
  }
  return x;
}

}  // namespace

XmpPhotoState read_xmp_photo_state(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                                   float as_shot_temperature, float as_shot_tint,
                                   DngMode dng_mode) {
  const fs::path sidecar = find_photo_sidecar(path, is_raw);
  return xmp_photo_state_of(engine, path, is_raw, as_shot_temperature, as_shot_tint, sidecar,
                            read_photo_xmp(engine, path, is_raw, sidecar, dng_mode));
}

namespace {

class XmpStateEngine final : public PhotoEngine {
 public:
  XmpStateEngine(std::shared_ptr<const PhotoEngine> inner,
                 std::shared_ptr<const MetadataEngine> metadata, fs::path data_dir)
      : inner_(std::move(inner)), metadata_(std::move(metadata)), data_dir_(std::move(data_dir)) {}
  PhotoFacts read_photo_facts(AppState& state, const fs::path& path, bool is_raw) const override {
    return inner_->read_photo_facts(state, path, is_raw);
  }
  XmpPhotoState read_xmp_photo_state(const fs::path& path, bool is_raw, float temperature,
                                     float tint) const override {
    return metadata::read_xmp_photo_state(metadata_ ? *metadata_ : basic_metadata_engine(), path,
                                          is_raw, temperature, tint,
                                          reading_dng_mode(data_dir_, path, is_raw));
  }
  std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState& state,
                                                              const PhotoEntry& photo,
                                                              uint32_t long_edge) const override {
    return inner_->render_thumbnail_image(state, photo, long_edge);
  }
  std::expected<JpegBytes, ImageError> render_preview_image(
      AppState& state, uint64_t generation, const PhotoEntry& photo, uint32_t long_edge,
      bool before, const trevanoke::base::CancelFlag* cancel) const override {
    return inner_->render_preview_image(state, generation, photo, long_edge, before, cancel);
  }
  std::expected<AnalysisImage, std::string> render_analysis_image(
      const PhotoEntry& photo, uint32_t long_edge) const override {
    return inner_->render_analysis_image(photo, long_edge);
  }
  std::expected<NeutralAnalysisImage, std::string> render_neutral_analysis_image(
      const fs::path& path, uint32_t long_edge,
      const trevanoke::base::CancelFlag* cancel) const override {
    return inner_->render_neutral_analysis_image(path, long_edge, cancel);
  }
  void evict_decoded_photo(const std::filesystem::path& path) const override {
    inner_->evict_decoded_photo(path);
  }
  void remove_abandoned_saves(const fs::path& folder) const override {
    remove_abandoned_staged_copies(folder);
  }

 private:
  std::shared_ptr<const PhotoEngine> inner_;
  std::shared_ptr<const MetadataEngine> metadata_;
  fs::path data_dir_;
};

}  // namespace

std::shared_ptr<const PhotoEngine> with_xmp_state(std::shared_ptr<const PhotoEngine> inner,
                                                  std::shared_ptr<const MetadataEngine> engine,
                                                  const fs::path& data_dir) {
  return std::make_shared<XmpStateEngine>(std::move(inner), std::move(engine), data_dir);
}

std::string merge_xmp_packet(std::string_view packet, std::string_view date) {
  std::string text(packet);
  if (!date.empty()) {
    if (auto doc = interop::parse_xmp_packet(packet)) {
      const auto descriptions = patch_descriptions(doc->root);
      if (!descriptions.empty()) {
        const interop::XmlElement& first = *descriptions.front();
        const auto bindings = interop::namespace_bindings_in_scope(doc->root, first);
        std::string prefix = "xmp";
        bool declared = false;
        bool prefix_taken = false;
        for (const interop::XmlNamespaceDecl& b : bindings) {
          if (b.uri == interop::kNsXmp) {
            if (!declared && !b.prefix.empty()) prefix = b.prefix;
            declared = true;
          }
        }
        for (const interop::XmlNamespaceDecl& b : bindings) {
          if (b.prefix == "xmp" && b.uri != interop::kNsXmp) prefix_taken = true;
        }
        const std::string stamp = prefix + ":MetadataDate=\"" + std::string(date) + "\"";
        std::vector<interop::TextEdit> edits;
        bool replaced = false;
        for (const interop::XmlElement* d : descriptions) {
          for (const interop::XmlAttribute& a : d->attributes) {
            if (!(a.ns == interop::kNsXmp && a.local == "MetadataDate")) continue;
            if (d == &first && !replaced) {
              edits.push_back({a.begin, a.end, stamp});
              replaced = true;
            } else {
              edits.push_back(interop::node_removal_edit(packet, a.begin, a.end));
            }
          }
          for (const interop::XmlElement& e : d->elements) {
            if (e.is(interop::kNsXmp, "MetadataDate")) {
              edits.push_back(interop::node_removal_edit(packet, e.begin, e.end));
            }
          }
        }
        // A prefix "xmp" bound to another namespace cannot be declared again here.
        const bool can_insert = declared || !prefix_taken;
        if (!replaced && can_insert && first.start_tag_end > first.begin) {
          std::string insertion;
          if (!declared) insertion += "\n    xmlns:xmp=\"" + std::string(interop::kNsXmp) + "\"";
          insertion += "\n    " + stamp;
          const std::size_t at = interop::start_tag_insert_point(packet, first);
          edits.push_back({at, at, std::move(insertion)});
        }
        if (replaced || can_insert) {
          std::string stamped = interop::apply_text_edits(packet, std::move(edits));
          if (interop::parse_xmp_packet(stamped)) text = std::move(stamped);
        }
      }
    }
  }
  constexpr std::string_view kTrailer = interop::kXpacketTrailer;
  const std::string_view trimmed = interop::trim_xmp_space(text);
  if (trimmed.size() >= kTrailer.size() && trimmed.starts_with("<?xpacket") &&
      trimmed.ends_with(kTrailer)) {
    return std::string(trimmed);
  }
  std::string_view body = trimmed;
  const std::size_t open = trimmed.find("<x:xmpmeta");
  if (open != std::string_view::npos) {
    constexpr std::string_view kClose = "</x:xmpmeta>";
    const std::size_t close = trimmed.find(kClose, open);
    if (close != std::string_view::npos) body = trimmed.substr(open, close + kClose.size() - open);
  }
  return interop::xpacket_envelope(body);
}

std::string photo_mime_type(const fs::path& path, bool is_raw) {
  const std::string ext = lower_extension(path);
  if (is_raw) return ext == "dng" ? "image/dng" : "image/x-raw";
  if (ext == "png") return "image/png";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

namespace {
// Where the write keeps a DNG's marks, which its reads of the photo's files follow.
DngMode mode_of(const PhotoWrite& w) {
  return w.dng_sidecar ? DngMode::kSidecar : DngMode::kEmbed;
}
}  // namespace

fs::path write_target(const PhotoWrite& w) {
  const bool embed = has_dng_extension(w.path) && !w.dng_sidecar;
  if (embed) return w.path;
  return w.sidecar ? *w.sidecar : find_photo_sidecar(w.path, w.is_raw);
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The whole packet written from the photo's recipe, for a photo without a usable packet.
std::expected<std::string, std::string> whole_recipe_packet(
    const MetadataEngine& engine, const PhotoWrite& w, const OpenedPhotoFacts& opened,
    bool incremental_white_balance, const ShownFrame& frame, const std::string& date,
    int32_t stars) {
  interop::XmpPacketFields fields;
  fields.creator_tool = std::string(kCreatorTool);
  const std::string name = w.path.filename().native();
  if (trevanoke::base::is_valid_utf8(name)) fields.file_name = name;
  fields.modify_date = date;
  fields.label = w.label;
  fields.rating = stars;
  fields.format = photo_mime_type(w.path, w.is_raw);
  fields.write_develop = true;
  auto parts =
      engine.develop_parts(w.path, opened, w.sliders, incremental_white_balance, frame, fields);
  if (!parts) return std::unexpected(parts.error());
  std::string text = interop::write_xmp_packet(fields, opened.lens, *parts);
  text =
      replace_all(std::move(text), "crs:AlreadyApplied=\"True\"", "crs:AlreadyApplied=\"False\"");
  if (text.find("crs:HasSettings=") == std::string::npos) {
    text = replace_all(std::move(text), "crs:AlreadyApplied=\"False\"",
                       "crs:HasSettings=\"True\"\n    crs:AlreadyApplied=\"False\"");
  }
  return text;
}

// Held while a sidecar writer creates and locks its temporary file, and while a folder's dead
// temporary files are looked for, so that no writer of this process loses its file in between.
std::mutex& partial_files_mutex() {
  static std::mutex m;
  return m;
}

// The marks a photo without marks would hold: a rating of 0, no pick, an empty label.
struct EmptyMark {
  std::string_view ns;
  std::string_view local;
  std::string_view value;
};
constexpr EmptyMark kEmptyMarks[] = {
    {interop::kNsXmp, "Rating", "0"},
    {interop::kNsDigiKam, "PickLabel", "0"},
    {interop::kNsXmp, "Label", ""},
    {interop::kNsDigiKam, "ColorLabel", "0"},
};

// Calls `f(mark, begin, end)` for each empty mark the packet's Descriptions hold, as an
// attribute or as a simple element.
template <class F>
void for_each_empty_mark(const interop::XmlElement& root, F&& f) {
  for (const interop::XmlElement* d : patch_descriptions(root)) {
    for (const EmptyMark& m : kEmptyMarks) {
      if (const auto* a = d->attribute(m.ns, m.local);
          a && interop::trim_xmp_space(a->value) == m.value) {
        f(m, a->begin, a->end);
      }
      for (const interop::XmlElement& e : d->elements) {
        if (e.is(m.ns, m.local) && e.elements.empty() &&
            interop::trim_xmp_space(e.text()) == m.value) {
          f(m, e.begin, e.end);
        }
      }
    }
  }
}

// The text of each mark the packet holds, as an attribute or a simple element.
std::map<std::string_view, std::string> marks_in(std::string_view packet) {
  std::map<std::string_view, std::string> out;
  auto doc = interop::parse_xmp_packet(packet);
  if (!doc) return out;
  for (const interop::XmlElement* d : patch_descriptions(doc->root)) {
    for (const EmptyMark& m : kEmptyMarks) {
      if (const auto* a = d->attribute(m.ns, m.local))
        out.try_emplace(m.local, interop::trim_xmp_space(a->value));
      for (const interop::XmlElement& e : d->elements)
        if (e.is(m.ns, m.local) && e.elements.empty())
          out.try_emplace(m.local, interop::trim_xmp_space(e.text()));
    }
  }
  return out;
}

// Whether the packet is one this application began with a whole block of marks: its creator
// tool is ours and it holds all four marks.
bool holds_our_block_of_marks(const interop::XmlElement& root) {
  bool ours = false;
  std::set<std::string_view> marks;
  for (const interop::XmlElement* d : patch_descriptions(root)) {
    if (const auto* a = d->attribute(interop::kNsXmp, "CreatorTool");
        a && interop::trim_xmp_space(a->value) == kCreatorTool) {
      ours = true;
    }
    for (const EmptyMark& m : kEmptyMarks) {
      if (d->attribute(m.ns, m.local)) marks.insert(m.local);
      for (const interop::XmlElement& e : d->elements)
        if (e.is(m.ns, m.local)) marks.insert(m.local);
    }
  }
  return ours && marks.size() == std::size(kEmptyMarks);
}

// The empty marks (by local name) that keep a cleared mark cleared over another copy of the
// photo's XMP (`other`: a photo's own packet beside its sidecar, a DNG's sidecar beside its own
// packet): a read takes each mark from the copy written and, where that holds none, from the
// other copy. Those of a rating of a star or more, a pick or reject, and a label that copy holds.
std::set<std::string_view> marks_held_elsewhere(const std::optional<std::string>& other) {
  std::set<std::string_view> out;
  if (!other) return out;
  auto d = interop::read_descriptive_metadata(*other);
  if (!d) return out;
  if (d->rating.value_or(0) > 0) out.insert("Rating");
  if (d->pick.value_or(0) != 0) out.insert("PickLabel");
  if (!interop::trim_xmp_space(d->label.value_or("")).empty()) {
    out.insert("Label");
    out.insert("ColorLabel");
  }
  return out;
}

// The packet without the empty marks that `before` did not hold: clearing a photo's last mark
// leaves no "Rating 0" or "PickLabel 0" behind, while what another tool wrote stays. With
// `clearing`, the empty marks of a block this application wrote whole go too. The empty marks of
// `elsewhere` stay whatever `before` held: another copy would be read in their place.
std::string without_new_empty_marks(const std::string& packet, std::string_view before,
                                    bool clearing, const std::set<std::string_view>& elsewhere) {
  auto doc = interop::parse_xmp_packet(packet);
  if (!doc) return packet;
  std::set<std::string_view> held = elsewhere;
  if (auto old = interop::parse_xmp_packet(before);
      old && !(clearing && holds_our_block_of_marks(old->root))) {
    for_each_empty_mark(
        old->root, [&](const EmptyMark& m, std::size_t, std::size_t) { held.insert(m.local); });
  }
  std::vector<interop::TextEdit> edits;
  for_each_empty_mark(doc->root, [&](const EmptyMark& m, std::size_t begin, std::size_t end) {
    if (!held.contains(m.local)) {
      edits.push_back(interop::node_removal_edit(packet, begin, end));
    }
  });
  if (edits.empty()) return packet;
  std::string out = interop::apply_text_edits(packet, std::move(edits));
  return interop::parse_xmp_packet(out) ? out : packet;
}

fs::path sidecar_folder(const fs::path& sidecar) {
  fs::path folder = sidecar.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string changed_by_another_program(const fs::path& file) {
  return path_text(file) + " was changed by another program since this application read it";
}

// Why a sidecar was not written; `changed` when it was no longer what the write read.
struct SidecarNotWritten {
  std::string message;
  bool changed = false;
};

// The one place a sidecar is replaced. The text goes into a temporary file of its folder,
// written and flushed to disk; with `read_as` (the stamp of what the write read of the sidecar),
// the sidecar is then compared with it, as late as can be (just before the rename), and one
// that differs is left as it is (`changed`): a rename over it would lose what another program
// wrote meanwhile. A sidecar that was not there is never replaced by one that came since. No
// rename is atomic against a program that rewrites the file in place; the check leaves it the
// time of the rename alone. Another instance of this application writes the sidecar only under
// its lock (MetadataFileLock), held here to the rename, and from its read by a caller that read
// the sidecar. Gives the sidecar's stamp as written.
// With `remove_dead` off the caller has removed the folder's dead temporary files already.
std::expected<XmpFileStamp, SidecarNotWritten> write_sidecar(
    const fs::path& sidecar, std::string_view text, bool remove_dead = true,
    const XmpFileStamp* read_as = nullptr) {
  if (auto refusal = link_refusal(sidecar)) {
    return std::unexpected(SidecarNotWritten{std::move(*refusal)});
  }
  // A sidecar its owner made read-only is kept so, as a read-only DNG is: the rename would put
  // a writable file in its place.
  if (struct stat held{}; ::stat(sidecar.c_str(), &held) == 0 && S_ISREG(held.st_mode) &&
                          (held.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return std::unexpected(SidecarNotWritten{path_text(sidecar) +
                                             " is read-only; make it writable to save XMP to it"});
  }
  auto lock = MetadataFileLock::take(sidecar);
  if (!lock) return std::unexpected(SidecarNotWritten{std::move(lock.error())});
  const fs::path folder = sidecar_folder(sidecar);
  auto fail = [&](const std::string& cause) {
    return std::unexpected(
        SidecarNotWritten{"could not write XMP sidecar " + path_text(sidecar) + ": " + cause});
  };
  if (remove_dead) (void)remove_dead_partial_files(folder);
  std::unique_lock creating(partial_files_mutex());
  auto file = trevanoke::base::create_partial_temp_file(folder);
  if (!file) return fail(file.error().message);
  // The lock says the file's writer is alive; it goes with the writer, however it ends.
  if (::flock(file->fd(), LOCK_EX) != 0) return fail(std::strerror(errno));
  creating.unlock();
  if (auto s = file->write(text); !s) return fail(s.error().message);
  if (auto s = file->sync(); !s) return fail(s.error().message);
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return fail(std::strerror(errno));
  const XmpFileStamp written = bytes_stamp(file_stamp(st), text);
  bool changed = false;
  const auto still_as_read = [&]() -> trevanoke::base::Status {
    if (!read_as || sidecar_unchanged(*read_as, sidecar)) return {};
    changed = true;
    return trevanoke::base::fail(trevanoke::base::ErrorKind::kExists, "changed");
  };
  const bool was_absent = read_as && !read_as->present;
  if (auto s =
          trevanoke::base::persist_temp_file(std::move(*file), sidecar, was_absent, still_as_read);
      !s) {
    if (changed || (was_absent && s.error().kind == trevanoke::base::ErrorKind::kExists)) {
      return std::unexpected(SidecarNotWritten{changed_by_another_program(sidecar), true});
    }
    return fail(s.error().message);
  }
  return written;
}

}  // namespace

std::size_t remove_dead_partial_files(const fs::path& folder) {
  std::lock_guard scanning(partial_files_mutex());
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  note_metadata_folder_listing();
  const int dir_fd = ::dirfd(dir);
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!trevanoke::base::is_partial_temp_file_name(entry->d_name)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A file its writer still holds locked, or one written to lately (a writer that takes no
    // lock), is alive.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime >= kDeadPartialFileSeconds && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

namespace {

bool crop_changed(const EditSliders& stored, const EditSliders& next);
void neutral_edits(PhotoEntry& p);

// Sets on `onto` (values another program's files hold) what the session's photo changed since
// it last read or wrote its files (`known`): a change they never had is not lost to theirs.
void keep_unsaved(const XmpValues& known, const PhotoEntry& session, XmpValues& onto) {
  if (session.flag != known.flag) onto.flag = session.flag;
  if (session.rating != known.rating) onto.rating = session.rating;
  if (session.label != known.label) onto.label = session.label;
  if (session.edits != known.edits) {
    set_changed_edits(known.edits, session.edits, onto.edits);
    onto.edited = onto.edited || session.edited;
  }
}

XmpValues values_of(const XmpPhotoState& x) {
  return XmpValues{x.flag, x.rating, x.label, x.edits, x.edited};
}

std::string now_date() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return interop::xmp_date_from_seconds(seconds > 0 ? seconds : 0);
}

}  // namespace

namespace {

// The times a write starts again from a new read when another program changes the file between
// the write's read and its rename.
constexpr int kWriteAttempts = 3;

// One attempt at a photo's write, made from one read of its files: the outcome; none when the
// file changed between the read and the rename (it is left as the other program made it, and
// the write can start again from a new read); or why the write is refused.
std::expected<std::optional<PhotoWriteOutcome>, std::string> write_photo_once(
    const MetadataEngine& engine, const PhotoWrite& request, const fs::path& sidecar, bool embed) {
  PhotoWrite w = request;
  // The stamps, the values taken up and the packet patched all come from these bytes: a write
  // never joins two versions of a file another program is writing.
  const PhotoXmpRead read = read_photo_xmp(engine, w.path, w.is_raw, sidecar, mode_of(w));
  const LoadedXmp& loaded = read.loaded;
  // What the write finds in the file it changes, for the undo of a batch change.
  std::optional<PhotoWriteOutcome::Found> found;
  if (w.keep_found) {
    found.emplace();
    found->text = embed ? loaded.embedded() : loaded.sidecar();
    found->stamp = embed ? read.stamps.dng : read.stamps.sidecar;
    // An empty sidecar holds no packet; it goes back empty.
    if (!embed && !found->text && found->stamp.present) found->text.emplace();
  }
  // An outcome that wrote nothing leaves the files as read.
  auto done = [&](PhotoWriteOutcome out) -> std::optional<PhotoWriteOutcome> {
    out.stamps = read.stamps;
    out.found = std::move(found);
    return out;
  };
  // A packet that is there but cannot be read is the photographer's, not ours to replace.
  if (const std::string& unreadable =
          embed ? loaded.embedded_unreadable : loaded.sidecar_unreadable;
      !unreadable.empty()) {
    return std::unexpected(unreadable);
  }
  // Files another program changed since the application read or wrote them: their values are
  // taken up and the command's change is made on top of them, or the write is refused.
  bool taken_up = false;
  if (w.take_up_always || (w.known && !stamps_agree(*w.known, read.stamps))) {
    const fs::path changed =
        w.known && stamp_agrees(w.known->sidecar, read.stamps.sidecar) ? w.path : sidecar;
    if (!w.take_up) return std::unexpected(changed_by_another_program(changed));
    const XmpPhotoState held =
        xmp_photo_state_of(engine, w.path, w.is_raw, w.sliders.as_shot_temperature,
                           w.sliders.as_shot_tint, sidecar, read);
    if (auto s = w.take_up(held, w); !s) {
      return std::unexpected(changed_by_another_program(changed) + ": " + s.error());
    }
    taken_up = true;
  }
  const PhotoWriteOutcome unchanged{
      .path = embed ? w.path : sidecar, .embedded = embed, .wrote = false, .taken_up = taken_up};
  const std::string date = now_date();
  const int32_t pick = w.flag > 0 ? 1 : w.flag < 0 ? -1 : 0;
  const int32_t stars = std::clamp(w.rating, 0, 5);
  interop::DescriptiveUpdate update;
  update.creator_tool = std::string(kCreatorTool);
  update.metadata_date = date;
  update.label = w.label;
  update.rating = stars;
  update.pick = pick;
  constexpr uint32_t kFields =
      interop::kUpdateRating | interop::kUpdatePick | interop::kUpdateLabel;
  // `stamped` off: the update without the date and the creator tool, to see what it changes.
  auto descriptive = [&](std::string_view packet,
                         bool stamped =
                             true) -> std::expected<std::optional<std::string>, std::string> {
    interop::DescriptiveUpdate u = update;
    if (!stamped) u.metadata_date.clear(), u.creator_tool.clear();
    auto r = interop::update_descriptive_xmp(packet, u, kFields);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  };

  const std::optional<std::string>& existing = loaded.primary ? loaded.primary : loaded.secondary;
  // The raw header's visible size, the expected size of the DNG check.
  RawHeaderFacts header_size;
  bool header = false;
  if (w.is_raw || embed) {
    if (auto read = engine.read_raw_header(w.path)) {
      header_size = *read;
      header = true;
    }
  }

  // The first save of a marked photo writes the whole block of marks, the empty ones with
  // them; later saves add no empty mark, and clearing the last mark takes ours away, except
  // where the copy not written holds that mark.
  const bool no_marks = stars == 0 && pick == 0 && interop::trim_xmp_space(w.label).empty();
  const std::set<std::string_view> elsewhere =
      marks_held_elsewhere(embed ? loaded.sidecar() : loaded.embedded());
  auto marks_of = [&](std::string packet, std::string_view before) {
    if (!existing && !no_marks) return packet;
    return without_new_empty_marks(packet, before, no_marks, elsewhere);
  };

  std::string packet;
  uint32_t expected_width = 0;
  uint32_t expected_height = 0;
  std::optional<bool> size_from_header;
  if (!w.develop_settings) {
    if (no_marks && !existing) return done(unchanged);
    const std::string base = existing ? *existing : interop::empty_xmp_packet();
    // An update whose every change is an empty mark left out changes nothing.
    auto probe = descriptive(base, false);
    if (!probe) return std::unexpected(probe.error());
    if (*probe && marks_in(marks_of(std::move(**probe), base)) != marks_in(base)) {
      auto updated = descriptive(base);
      if (!updated) return std::unexpected(updated.error());
      packet = marks_of(std::move(**updated), base);
    } else if (existing) {
      if (embed && loaded.embedded_read) return done(unchanged);
      if (!embed && loaded.sidecar_read) return done(unchanged);
      packet = *existing;
    } else {
      packet = base;
    }
  } else {
    const ShownFrame frame = read_photo_size(engine, w.path, w.is_raw);
    // A balance set back to the camera's gets the temperature and tint the file held beside
    // "As Shot" before another write changed it.
    const fs::path target = embed ? w.path : sidecar;
    std::optional<AsShotTexts> as_shot =
        w.as_shot_records ? w.as_shot_records->recorded(target) : std::nullopt;
    std::optional<std::string> patched;
    if (existing && !(embed && !header)) {
      patched = build_crs_settings(*existing, w.sliders, !w.is_raw, frame, &as_shot);
      if (patched) {
        expected_width = header ? header_size.width : 0;
        expected_height = header ? header_size.height : 0;
        size_from_header = true;
      }
    }
    if (!patched) {
      auto opened = engine.open_photo(w.path);
      if (!opened) return std::unexpected("open " + path_text(w.path) + ": " + opened.error());
      expected_width = opened->width;
      expected_height = opened->height;
      size_from_header = false;
      // The white balance is written in the kind the photo's name gives its sliders.
      const bool incremental = !w.is_raw;
      if (existing) {
        patched = build_crs_settings(*existing, w.sliders, incremental, frame, &as_shot);
      }
      if (!patched) {
        auto whole = whole_recipe_packet(engine, w, *opened, incremental, frame, date, stars);
        if (!whole) return std::unexpected(whole.error());
        patched = std::move(*whole);
      }
    }
    if (as_shot && w.as_shot_records) w.as_shot_records->note(target, *as_shot);
    packet = std::move(*patched);
    auto updated = descriptive(packet);
    if (!updated) return std::unexpected(updated.error());
    if (*updated) packet = marks_of(std::move(**updated), existing ? *existing : "");
  }
  const std::string final_text = merge_xmp_packet(packet, date);
  if (found) {
    // The marks the photo's files give, as read and once this packet is in: the one written is
    // the newer of a DNG's two.
    XmpPhotoState was, now;
    for (const auto* text : {&loaded.secondary, &loaded.primary}) {
      if (*text) read_marks(**text, was);
    }
    if (const auto& other = embed ? loaded.sidecar() : loaded.embedded()) read_marks(*other, now);
    read_marks(final_text, now);
    found->marks_changed =
        was.flag != now.flag || was.rating != now.rating || was.label != now.label;
  }

  if (embed) {
    if (!size_from_header) {
      if (header) {
        expected_width = header_size.width;
        expected_height = header_size.height;
        size_from_header = true;
      } else {
        auto opened = engine.open_photo(w.path);
        if (!opened) return std::unexpected("open " + path_text(w.path) + ": " + opened.error());
        expected_width = opened->width;
        expected_height = opened->height;
        size_from_header = false;
      }
    }
    // The copy the save makes must hold the packet read: one another program wrote into the
    // DNG since the read is read and taken up again, not replaced.
    DngCopyCheck check{.as_read = &read.stamps.dng};
    auto embedded = embed_xmp_in_dng(engine, w.path, expected_width, expected_height,
                                     *size_from_header, final_text, !w.folder_swept, &check);
    if (!embedded && check.changed) return std::nullopt;
    if (!embedded) return std::unexpected(embedded.error());
    PhotoWriteOutcome out{.path = w.path, .embedded = true, .taken_up = taken_up};
    out.stamps = XmpStamps{read.stamps.sidecar, *embedded};
    out.found = std::move(found);
    return out;
  }
  auto written = write_sidecar(sidecar, final_text, !w.folder_swept, &read.stamps.sidecar);
  if (!written) {
    if (written.error().changed) return std::nullopt;
    return std::unexpected(std::move(written.error().message));
  }
  PhotoWriteOutcome out{.path = sidecar, .embedded = false, .taken_up = taken_up};
  out.stamps = XmpStamps{*written, read.stamps.dng};
  out.found = std::move(found);
  return out;
}

}  // namespace

std::expected<PhotoWriteOutcome, std::string> write_photo_metadata(const MetadataEngine& engine,
                                                                   const PhotoWrite& request) {
  const bool embed = has_dng_extension(request.path) && !request.dng_sidecar;
  const fs::path sidecar =
      request.sidecar ? *request.sidecar : find_photo_sidecar(request.path, request.is_raw);
  const FoundSidecarScope found_sidecar(request.path, request.is_raw, sidecar, mode_of(request));
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    // From the attempt's read of the file to its rename, no other instance of this application
    // writes the file.
    auto lock = MetadataFileLock::take(embed ? request.path : sidecar);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto outcome = write_photo_once(engine, request, sidecar, embed);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome) return std::move(**outcome);
  }
  return std::unexpected(path_text(embed ? request.path : sidecar) +
                         " was changed by another program while this application wrote it, " +
                         std::to_string(kWriteAttempts) + " times in a row, and is kept as it is");
}

std::expected<PhotoWriteOutcome, std::string> write_photo_metadata(const fs::path& path,
                                                                   bool is_raw, int32_t flag,
                                                                   int32_t rating,
                                                                   const std::string& label) {
  PhotoWrite w;
  w.path = path;
  w.is_raw = is_raw;
  w.flag = flag;
  w.rating = rating;
  w.label = label;
  return write_photo_metadata(basic_metadata_engine(), w);
}

namespace {
// The kind of the photo the calling worker finished last, for its progress label.
thread_local bool t_last_embedded_dng = false;

std::function<void(const std::string&)>& photo_write_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void set_photo_write_hook(std::function<void(const std::string& photo_id)> hook) {
  photo_write_hook() = std::move(hook);
}

uint64_t MetadataWriteOrder::next_sequence(const std::string& photo_id) {
  std::lock_guard lock(mutex_);
  const uint64_t sequence = next_sequence();
  unwritten_[photo_id].insert(sequence);
  return sequence;
}

bool MetadataWriteOrder::carries_unwritten(const std::string& photo_id, uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto it = unwritten_.find(photo_id);
  return it != unwritten_.end() && !it->second.empty() && *it->second.begin() < sequence;
}

bool MetadataWriteOrder::is_current(const std::string& key, uint64_t sequence) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(key);
  return it == last_.end() || it->second <= sequence;
}

MetadataWriteOrder::Standing MetadataWriteOrder::standing(const std::string& key,
                                                          const std::string& photo_id,
                                                          uint64_t sequence, bool develop) {
  std::lock_guard lock(mutex_);
  Standing out;
  auto file = photos_.find(key);
  if (file == photos_.end()) return out;
  for (const auto& [id, w] : file->second) {
    if (w.last <= sequence) continue;
    if (id == photo_id) {
      // A later write of the photo was made from a copy holding this one's change: all of it,
      // but for the develop settings where it wrote marks alone.
      if (!develop || w.last_develop > sequence) out.carried = true;
      out.newer_marks = w.marks;
      continue;
    }
    MarksSet& set = out.others_newer ? *out.others_newer : out.others_newer.emplace();
    set.flag = set.flag || w.last_flag > sequence;
    set.rating = set.rating || w.last_rating > sequence;
    set.label = set.label || w.last_label > sequence;
  }
  return out;
}

void MetadataWriteOrder::put_back(const std::string& key, uint64_t sequence,
                                  const std::string& photo_id) {
  std::lock_guard lock(mutex_);
  uint64_t& last = last_[key];
  last = std::max(last, sequence);
  if (auto it = unwritten_.find(photo_id); it != unwritten_.end()) {
    it->second.erase(sequence);
    if (it->second.empty()) unwritten_.erase(it);
  }
}

void MetadataWriteOrder::written(const std::string& key, uint64_t sequence,
                                 const std::string& photo_id, bool develop, Marks marks,
                                 MarksSet set) {
  std::lock_guard lock(mutex_);
  uint64_t& last = last_[key];
  last = std::max(last, sequence);
  PhotoWrites& w = photos_[key][photo_id];
  if (sequence > w.last) {
    w.last = sequence;
    w.marks = std::move(marks);
  }
  const auto raise = [sequence](uint64_t& at, bool is_set) {
    if (is_set) at = std::max(at, sequence);
  };
  raise(w.last_develop, develop);
  raise(w.last_flag, set.flag);
  raise(w.last_rating, set.rating);
  raise(w.last_label, set.label);
  // The write carries every change of the photo before it.
  if (auto it = unwritten_.find(photo_id); it != unwritten_.end()) {
    it->second.erase(it->second.begin(), it->second.upper_bound(sequence));
    if (it->second.empty()) unwritten_.erase(it);
  }
}

namespace {

// The marks a command's change sets, found by making it on two copies holding marks no command
// gives, in turn: a mark it sets leaves one of them. A write with no change writes the copy
// whole. (A change may note what it found, as an undo notes a setting another program wrote;
// made on copies of the photo as it is, it notes what it notes on the photo.)
MetadataWriteOrder::MarksSet marks_set_by(const PhotoChange* change, const PhotoEntry& photo) {
  if (!change) return {true, true, true};
  PhotoEntry a = photo;
  PhotoEntry b = photo;
  a.flag = a.rating = std::numeric_limits<int32_t>::min();
  b.flag = b.rating = std::numeric_limits<int32_t>::max();
  a.label = "\x01";
  b.label = "\x02";
  (*change)(a);
  (*change)(b);
  return {a.flag != std::numeric_limits<int32_t>::min() ||
              b.flag != std::numeric_limits<int32_t>::max(),
          a.rating != std::numeric_limits<int32_t>::min() ||
              b.rating != std::numeric_limits<int32_t>::max(),
          a.label != "\x01" || b.label != "\x02"};
}

}  // namespace

WrittenValues take_up_photo_files(const MetadataEngine& engine, const PhotoEntry& photo,
                                  DngMode dng_mode) {
  const fs::path path(photo.path);
  const fs::path sidecar = find_photo_sidecar(path, photo.is_raw);
  const PhotoXmpRead read = read_photo_xmp(engine, path, photo.is_raw, sidecar, dng_mode);
  const XmpPhotoState held =
      xmp_photo_state_of(engine, path, photo.is_raw, photo.edits.as_shot_temperature,
                         photo.edits.as_shot_tint, sidecar, read);
  WrittenValues out{photo.rev, photo.flag, photo.rating, held.stamps};
  out.read = WrittenValues::FilesRead{held.xmp_synced, held.xmp_error};
  if (!read.loaded.unreadable().empty()) {
    out.values = photo.xmp_values;
    return out;
  }
  out.values = values_of(held);
  XmpValues shown = values_of(held);
  if (photo.xmp_values) keep_unsaved(*photo.xmp_values, photo, shown);
  out.taken_up = std::move(shown);
  return out;
}

const MetadataEngine& metadata_engine_of(const AppState& state) {
  return state.services.metadata ? *state.services.metadata : basic_metadata_engine();
}

NotSavedValues not_saved_write(const MetadataEngine& engine, const PhotoEntry& photo,
                               DngMode dng_mode, std::string reason) {
  const XmpPhotoState held =
      read_xmp_photo_state(engine, fs::path(photo.path), photo.is_raw,
                           photo.edits.as_shot_temperature, photo.edits.as_shot_tint, dng_mode);
  return {
      {photo.rev, photo.flag, photo.rating}, std::move(reason), FileMarks{held.flag, held.edited}};
}

std::expected<SaveResult, std::string> save_photo_metadata(AppState& state,
                                                           const MetadataEngine& engine,
                                                           MetadataWriteOrder& order,
                                                           const std::vector<PendingWrite>& writes,
                                                           const SaveOptions& options) {
  PhotoWorkAccumulators acc;
  std::atomic<uint64_t> embedded{0};
  std::atomic<uint64_t> sidecars{0};
  std::mutex failure_mutex;
  std::optional<std::string> first_failure;
  std::set<std::string> files_written;  // under failure_mutex
  NotSavedMap not_saved;                // under failure_mutex
  // Each folder is listed once for the whole batch, not once for each of its photos: for its
  // sidecars' names, and for the temporary files that writers cut off left in it.
  std::vector<SidecarQuery> queries;
  queries.reserve(writes.size());
  for (const PendingWrite& pending : writes) {
    queries.push_back({fs::path(pending.photo.path), pending.photo.is_raw});
  }
  const std::vector<fs::path> found = find_photo_sidecars(queries);
  // With keep_undo: by file, what the save's first write of it found and its last left; by
  // photo, the file its write was for.
  struct UndoFile {
    fs::path file;
    bool embedded = false;
    std::optional<std::string> text;
    XmpFileStamp written;
    bool puts_back = true;
  };
  // By photo, the file its write was for and whether it took up what another program wrote.
  struct UndoPhoto {
    std::string key;
    bool took_up = false;
    EditSliders made;
  };
  std::mutex undo_mutex;
  std::map<std::string, UndoFile> undo_files;  // under undo_mutex
  std::map<std::string, UndoPhoto> undo_keys;  // under undo_mutex
  {
    std::set<fs::path> swept;
    std::set<fs::path> staged_swept;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (has_dng_extension(queries[i].path) && !options.dng_sidecar) {
        if (const fs::path folder = sidecar_folder(queries[i].path);
            staged_swept.insert(folder).second)
          remove_abandoned_staged_copies(folder);
      } else if (const fs::path folder = sidecar_folder(found[i]); swept.insert(folder).second) {
        (void)remove_dead_partial_files(folder);
      }
    }
  }
  auto body = [&](std::size_t i) {
    const PendingWrite& pending = writes[i];
    PhotoEntry p = pending.photo;
    PhotoWrite w;
    w.path = fs::path(p.path);
    w.is_raw = p.is_raw;
    const auto set_values = [&options](const PhotoEntry& from, PhotoWrite& to) {
      to.sliders = from.edits;
      to.flag = from.flag;
      to.rating = from.rating >= 1                           ? from.rating
                  : (options.mirror_picks && from.flag == 1) ? std::max(options.stars, 1)
                                                             : 0;
      to.rating = std::min(to.rating, 5);
      to.label = from.label;
    };
    w.dng_sidecar = options.dng_sidecar;
    w.develop_settings = options.develop_settings;
    w.sidecar = found[i];
    w.folder_swept = true;
    w.as_shot_records = &order.as_shot_records();
    w.keep_found = options.keep_undo;
    // Photos that share a sidecar (IMG_1.CR2 and IMG_1.DNG) share its lock and its order.
    const std::string key = write_target(w).native();
    if (photo_write_hook()) photo_write_hook()(p.id);
    auto lock = state.engine.file_locks.lock_for(key);
    std::unique_lock guard(*lock);
    // A write a later one of the photo carries is dropped; one overtaken by the photo's marks
    // alone writes them with its develop settings. Later writes of other photos sharing the
    // file left it with values this copy does not know: the write takes them up and makes its
    // change over them, leaving the marks they set as they are (a copy written whole, with no
    // change to make, is dropped so as not to undo theirs).
    const auto standing = order.standing(key, p.id, pending.sequence, options.develop_settings);
    if (standing.carried || (standing.others_newer && !pending.change)) return;
    const MetadataWriteOrder::MarksSet kept_marks =
        standing.others_newer.value_or(MetadataWriteOrder::MarksSet{});
    const MetadataWriteOrder::MarksSet marks_set = marks_set_by(pending.change.get(), p);
    if (pending.change) {
      w.take_up = [&](const XmpPhotoState& held,
                      PhotoWrite& to) -> std::expected<void, std::string> {
        XmpValues v = values_of(held);
        if (p.xmp_values) keep_unsaved(*p.xmp_values, p, v);
        PhotoEntry taken = p;
        taken.flag = v.flag;
        taken.rating = v.rating;
        taken.label = v.label;
        taken.edits = v.edits;
        (*pending.change)(taken);
        const XmpValues file = values_of(held);
        if (kept_marks.flag) taken.flag = file.flag;
        if (kept_marks.rating) taken.rating = file.rating;
        if (kept_marks.label) taken.label = file.label;
        set_values(taken, to);
        return {};
      };
    }
    w.take_up_always = standing.others_newer.has_value();
    t_last_embedded_dng = has_dng_extension(w.path) && !options.dng_sidecar;
    // The photo knows its files as its own writes since left them.
    begin_own_xmp_write(state, p);
    if (const auto& newer = standing.newer_marks) {
      p.flag = newer->flag;
      p.rating = newer->rating;
      p.label = newer->label;
    }
    set_values(p, w);
    w.known = p.xmp_stamps;
    // A DNG that holds its XMP is the photo's own file: what watches it knows this write for
    // the application's own before the file changes.
    const bool own_file = has_dng_extension(w.path) && !w.dng_sidecar;
    if (own_file) state.engine.own_writes.begin(w.path);
    auto outcome = write_photo_metadata(engine, w);
    if (own_file) state.engine.own_writes.end(w.path, outcome && outcome->wrote);
    if (!outcome) {
      guard.unlock();
      acc.failed.fetch_add(1);
      NotSavedValues failed = not_saved_write(engine, p, mode_of(w), outcome.error());
      std::lock_guard f(failure_mutex);
      if (!first_failure) first_failure = outcome.error();
      not_saved.insert_or_assign(p.id, std::move(failed));
      return;
    }
    if (outcome->wrote) {
      state.engine.own_xmp_writes.left_file(
          key, outcome->embedded ? outcome->stamps.dng : outcome->stamps.sidecar);
    }
    if (outcome->found) {
      // Under the file's lock, in the order the save's writes of it were made: the undo puts
      // back what the first found, while the file is as the last left it. A write that carried
      // a change of another command, whose own write is then dropped as made (one of a sequence
      // below this one that no write of the photo made yet), or that found a mark of one in the
      // photo's files, leaves no file to go back to.
      const bool carried =
          outcome->found->marks_changed || order.carries_unwritten(p.id, pending.sequence);
      const XmpFileStamp& left = outcome->embedded ? outcome->stamps.dng : outcome->stamps.sidecar;
      std::lock_guard u(undo_mutex);
      undo_keys[p.id] = UndoPhoto{key, outcome->taken_up, p.edits};
      auto [it, first] = undo_files.try_emplace(key);
      UndoFile& f = it->second;
      if (first) {
        f = UndoFile{outcome->path, outcome->embedded, std::move(outcome->found->text), left,
                     !carried};
      } else {
        // So does a write of another command between two of the save's.
        f.puts_back = f.puts_back && !carried && stamp_agrees(f.written, outcome->found->stamp);
        f.written = left;
      }
    }
    WrittenValues values{p.rev, p.flag, p.rating, outcome->stamps};
    // The files now agree with the session, but for the edits a write of marks leaves out.
    const bool edits_written = options.develop_settings || !p.xmp_values;
    values.values =
        XmpValues{p.flag, p.rating, p.label, edits_written ? p.edits : p.xmp_values->edits,
                  edits_written ? p.edited : p.xmp_values->edited};
    if (outcome->taken_up) {
      // The session shows what the files now hold, read back as the folder's opening reads it,
      // with its own changes they never had, and no longer a reason they could not be read.
      values = take_up_photo_files(engine, p, mode_of(w));
      if (values.read && values.taken_up) values.read->synced = true;
      // What later writes of the photos sharing the file set is shown as they left it.
      if (values.values && values.taken_up) {
        if (kept_marks.flag) values.taken_up->flag = values.values->flag;
        if (kept_marks.rating) values.taken_up->rating = values.values->rating;
        if (kept_marks.label) values.taken_up->label = values.values->label;
      }
    }
    // The marks the file now holds for the photo, for a write of it this one overtook.
    const XmpValues left = values.values ? *values.values : XmpValues{p.flag, p.rating, p.label};
    order.written(key, pending.sequence, p.id, w.develop_settings,
                  {left.flag, left.rating, left.label}, marks_set);
    end_own_xmp_write(state, p.id, outcome->taken_up ? std::nullopt : w.known, values);
    guard.unlock();
    if (outcome->wrote) {
      (outcome->embedded ? embedded : sidecars).fetch_add(1);
      std::lock_guard f(failure_mutex);
      files_written.insert(p.id);
    }
    acc.record_written(p.id, std::move(values));
  };
  PhotoWorkerOptions worker_options;
  if (options.progress) {
    worker_options.progress = [&](uint64_t done, uint64_t total) {
      if (!should_report_photo_progress(done, total)) return;
      // The pool reports on the worker that has just finished the photo.
      options.progress(done, total, t_last_embedded_dng);
    };
  }
  auto run = run_parallel_photo_workers(writes.size(), options.cancel, body, acc, worker_options);
  if (!run) return std::unexpected(run.error());
  SaveResult out;
  out.written = std::move(acc.written);
  out.files_written = std::move(files_written);
  out.embedded = embedded.load();
  out.sidecars = sidecars.load();
  out.failed = acc.failed.load();
  out.stopped = acc.canceled.load();
  out.first_failure = std::move(first_failure);
  out.not_saved = std::move(not_saved);
  for (const auto& [id, photo] : undo_keys) {
    const auto f = undo_files.find(photo.key);
    if (f == undo_files.end()) continue;
    out.undo[id] = BatchSnapshot{.file = f->second.file,
                                 .embedded = f->second.embedded,
                                 .text = f->second.text,
                                 .written = f->second.written,
                                 .puts_back = f->second.puts_back,
                                 .took_up = photo.took_up,
                                 .made = photo.made};
  }
  return out;
}

// The snapshots kept at most, in bytes of the text kept.
constexpr std::size_t kBatchSnapshotBytes = 64u << 20;

namespace {

// The file a photo's marks are kept in: a DNG that holds them itself, else its sidecar.
fs::path xmp_file_of(const PhotoEntry& p, bool dng_sidecar) {
  const fs::path path(p.path);
  return has_dng_extension(path) && !dng_sidecar ? path : find_photo_sidecar(path, p.is_raw);
}

// Why the undo or redo of `photo` was not all done: another program changed in `file` settings
// that the step it replays had written, and they are kept as that program wrote them.
std::string not_restored(const PhotoEntry& photo, const fs::path& file) {
  return photo.filename + " was not restored: " + path_text(file) +
         " was changed by another program after the change, and keeps the settings that "
         "program wrote";
}

// The write of an undo or redo of `photo`: its edits count as those its files hold, so that over
// a file another program changed since, `change` alone sets what goes back, over the values the
// file holds (set_replayed_edits), and none of the session's is made over them beforehand.
PendingWrite replay_write(const PhotoEntry& photo, uint64_t sequence,
                          std::shared_ptr<const PhotoChange> change) {
  PendingWrite out{photo, sequence, std::move(change)};
  if (out.photo.xmp_values) out.photo.xmp_values->edits = out.photo.edits;
  return out;
}

}  // namespace

namespace {
EditSliders batch_undo_edits(const EditSliders& before, const EditSliders& after,
                             const BatchGroups& set);
}  // namespace

void BatchSnapshots::keep(Taken taken, const std::vector<PhotoEntry>& changed,
                          const BatchGroups* set) {
  std::lock_guard lock(mutex_);
  for (const PhotoEntry& p : changed) {
    auto it = taken.find(p.id);
    if (it == taken.end()) continue;
    BatchSnapshot snap = std::move(it->second);
    snap.after = snap.left = p.edits;
    if (set) snap.before = batch_undo_edits(snap.before, p.edits, *set);
    snap.flag = p.flag;
    snap.rating = p.rating;
    snap.label = p.label;
    std::erase(order_, p.id);
    order_.push_back(p.id);
    snapshots_[p.id] = std::move(snap);
  }
  std::size_t bytes = 0;
  for (const auto& [id, snap] : snapshots_) bytes += snap.text ? snap.text->size() : 0;
  while (bytes > kBatchSnapshotBytes && !order_.empty()) {
    auto it = snapshots_.find(order_.front());
    if (it != snapshots_.end()) {
      bytes -= it->second.text ? it->second.text->size() : 0;
      snapshots_.erase(it);
    }
    order_.erase(order_.begin());
  }
}

BatchSnapshots::Taken with_edits_before(BatchSnapshots::Taken undo,
                                        const std::map<std::string, EditSliders>& before,
                                        const std::map<std::string, EditSliders>* just_before) {
  for (auto it = undo.begin(); it != undo.end();) {
    const auto b = before.find(it->first);
    if (b == before.end()) {
      it = undo.erase(it);
      continue;
    }
    it->second.before = b->second;
    it->second.just_before = b->second;
    if (just_before) {
      if (const auto j = just_before->find(it->first); j != just_before->end())
        it->second.just_before = j->second;
    }
    ++it;
  }
  return undo;
}

void BatchSnapshots::shown_anew(const PhotoEntry& photo, const fs::path& file) {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(photo.id);
  if (it == snapshots_.end() || it->second.file != file) return;
  it->second.after = photo.edits;
  it->second.flag = photo.flag;
  it->second.rating = photo.rating;
  it->second.label = photo.label;
}

void BatchSnapshots::gave_back(const fs::path& file, const XmpFileStamp& now, std::string held) {
  std::lock_guard lock(mutex_);
  std::erase_if(given_back_, [&](const auto& g) { return g.first == file; });
  given_back_.emplace_back(file, GivenBack{now, std::move(held)});
  std::size_t bytes = 0;
  for (const auto& g : given_back_) bytes += g.second.held.size();
  while (bytes > kBatchSnapshotBytes / 4 && given_back_.size() > 1) {
    bytes -= given_back_.front().second.held.size();
    given_back_.erase(given_back_.begin());
  }
}

std::optional<std::string> BatchSnapshots::given_back_from(const fs::path& file,
                                                           const XmpFileStamp& now) {
  std::lock_guard lock(mutex_);
  for (const auto& [given, g] : given_back_) {
    if (given == file && stamp_agrees(g.now, now)) return g.held;
  }
  return std::nullopt;
}

std::optional<BatchSnapshot> BatchSnapshots::to_restore(const PhotoEntry& photo,
                                                        const EditSliders& edits) {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(photo.id);
  if (it == snapshots_.end() || it->second.after != photo.edits || it->second.before != edits) {
    return std::nullopt;
  }
  std::optional<BatchSnapshot> out = std::move(it->second);
  snapshots_.erase(it);
  std::erase(order_, photo.id);
  return out;
}

namespace {

struct Commands {
  // Used when start-up gave the state no metadata engine (a build or test without the engine).
  std::shared_ptr<const MetadataEngine> engine;
  std::shared_ptr<MetadataWriteOrder> order = std::make_shared<MetadataWriteOrder>();
  // The page's events, for the photos a one-photo reply leaves out.
  std::shared_ptr<EventSink> events;
};

// The application's one metadata engine, over start-up's engine context, else the commands' own.
const MetadataEngine& engine_of(const AppState& state, const Commands& c) {
  return state.services.metadata ? *state.services.metadata : *c.engine;
}

}  // namespace

std::vector<PhotoEntry> session_photos(AppState& state, const std::set<std::string>& ids) {
  std::vector<PhotoEntry> out;
  std::lock_guard lock(state.library.session_mutex);
  for (const PhotoEntry& p : state.library.session.photos) {
    if (ids.contains(p.id)) out.push_back(p);
  }
  return out;
}

namespace {

PhotoEntry* find_photo(ShootSession& session, const std::string& id) {
  auto it = session.photo_index.find(id);
  if (it == session.photo_index.end() || it->second >= session.photos.size()) return nullptr;
  PhotoEntry& photo = session.photos[it->second];
  return photo.id == id ? &photo : nullptr;
}

// A photo's `edited` with its sliders as they now are: they count, and so do the settings of
// its XMP that change the render beyond them. That XMP is read with the session lock released
// (a file read may be slow): what a read needs, from a photo whose sliders have no settings.
struct XmpRead {
  std::string path;
  bool is_raw = false;
  float as_shot_temperature = 0;
  float as_shot_tint = 0;
  // Bit for bit, so that a NaN tint reads as the same.
  bool same_as(const XmpRead& o) const {
    return path == o.path && is_raw == o.is_raw &&
           std::bit_cast<uint32_t>(as_shot_temperature) ==
               std::bit_cast<uint32_t>(o.as_shot_temperature) &&
           std::bit_cast<uint32_t>(as_shot_tint) == std::bit_cast<uint32_t>(o.as_shot_tint);
  }
};

std::optional<XmpRead> xmp_read_for(const PhotoEntry& p) {
  if (edits_have_settings(p.edits, p.is_raw)) return std::nullopt;
  return XmpRead{p.path, p.is_raw, p.edits.as_shot_temperature, p.edits.as_shot_tint};
}

bool renders_beyond_sliders(const XmpRead& r, DngMode dng_mode) {
  return read_xmp_photo_state(basic_metadata_engine(), fs::path(r.path), r.is_raw,
                              r.as_shot_temperature, r.as_shot_tint, dng_mode)
      .renders_beyond_sliders;
}

// The reads made for photos (by id) and what each answered, with where they took a DNG's marks
// from.
struct XmpReads {
  DngMode dng_mode = DngMode::kEmbed;
  std::map<std::string, std::pair<XmpRead, bool>, std::less<>> by_id;
};

// The photo's `edited` from its sliders or from a read made for it as it is; nothing when that
// read is missing or was made for other values (the photo changed since).
std::optional<bool> edited_from(const PhotoEntry& p, const XmpReads& reads) {
  const std::optional<XmpRead> wanted = xmp_read_for(p);
  if (!wanted) return true;
  auto it = reads.by_id.find(p.id);
  if (it == reads.by_id.end() || !it->second.first.same_as(*wanted)) return std::nullopt;
  return it->second.second;
}

// As edited_from, reading now when no read was made for the photo as it is.
bool photo_is_edited(const PhotoEntry& p, const XmpReads& reads) {
  if (auto edited = edited_from(p, reads)) return *edited;
  return renders_beyond_sliders(*xmp_read_for(p), reads.dng_mode);
}

// The reads `edited` needs for the session's photos of `ids` once `change` is made to them,
// taken from copies under the session lock and made with it released.
template <class Change>
XmpReads read_xmp_for(AppState& state, const std::set<std::string>& ids, DngMode dng_mode,
                      const Change& change) {
  std::vector<std::pair<std::string, XmpRead>> wanted;
  {
    std::lock_guard lock(state.library.session_mutex);
    for (const std::string& id : ids) {
      const PhotoEntry* photo = find_photo(state.library.session, id);
      if (!photo) continue;
      PhotoEntry copy = *photo;
      change(copy);
      if (auto r = xmp_read_for(copy)) wanted.emplace_back(id, std::move(*r));
    }
  }
  XmpReads reads{dng_mode, {}};
  for (auto& [id, r] : wanted) {
    const bool beyond = renders_beyond_sliders(r, dng_mode);
    reads.by_id.emplace(id, std::pair{std::move(r), beyond});
  }
  return reads;
}

// Runs `commit(session, reads)` under the session lock with the reads made beforehand for the
// photos of `ids` changed by `change`, a DNG's where `dng_mode` keeps its marks. A photo that
// changed between the read and the lock is read again with the lock released, a few times; after
// that, commit reads it under the lock.
template <class Change, class Commit>
auto with_xmp_reads(AppState& state, const std::set<std::string>& ids, DngMode dng_mode,
                    const Change& change, Commit commit) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const XmpReads reads = read_xmp_for(state, ids, dng_mode, change);
    auto session = state.library.edit_session();
    const bool hold = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      const PhotoEntry* photo = find_photo(*session, id);
      if (!photo) return true;
      PhotoEntry copy = *photo;
      change(copy);
      return edited_from(copy, reads).has_value();
    });
    if (hold || attempt == kAttempts) return commit(session, reads);
  }
}

void drop_thumbnails(AppState& state, const std::set<std::string>& ids) {
  std::lock_guard lock(state.thumbnails.mutex);
  for (const std::string& id : ids) state.thumbnails.cache.remove_photo(id);
}

// The folder and the lower-case name without its extension of a raw photo: raw photos of the
// same key share the sidecar of that name (IMG_1.CR2 and IMG_1.DNG read IMG_1.xmp).
std::pair<fs::path, std::string> sidecar_key(const PhotoEntry& p) {
  const fs::path path(p.path);
  return {path.parent_path(), trevanoke::base::ascii_lowercase(path.stem().native())};
}

// The session's photo of `id` in `reply`, else `fallback`.
PhotoEntry photo_in(const std::vector<PhotoEntry>& reply, const std::string& id,
                    const PhotoEntry& fallback) {
  for (const PhotoEntry& p : reply)
    if (p.id == id) return p;
  return fallback;
}

}  // namespace

std::set<std::string> show_shared_sidecars(AppState& state, const MetadataEngine& engine,
                                           uint64_t generation,
                                           const std::set<std::string>& written, bool dng_sidecar) {
  std::vector<PhotoEntry> readers;
  {
    std::lock_guard lock(state.library.session_mutex);
    if (state.library.folder_generation.load() != generation) return {};
    std::set<std::pair<fs::path, std::string>> keys;
    for (const std::string& id : written) {
      const PhotoEntry* p = find_photo(state.library.session, id);
      if (p && p->is_raw) keys.insert(sidecar_key(*p));
    }
    if (keys.empty()) return {};
    std::map<std::pair<fs::path, std::string>, std::vector<const PhotoEntry*>> groups;
    for (const PhotoEntry& p : state.library.session.photos) {
      if (!p.is_raw) continue;
      auto key = sidecar_key(p);
      if (keys.contains(key)) groups[std::move(key)].push_back(&p);
    }
    // A photo alone under its name shares its sidecar with none.
    for (const auto& [key, photos] : groups) {
      if (photos.size() < 2) continue;
      for (const PhotoEntry* p : photos) readers.push_back(*p);
    }
  }
  std::vector<std::pair<PhotoEntry, XmpPhotoState>> changed;
  for (PhotoEntry& p : readers) {
    const fs::path path(p.path);
    XmpPhotoState held = read_xmp_photo_state(engine, path, p.is_raw, p.edits.as_shot_temperature,
                                              p.edits.as_shot_tint,
                                              dng_sidecar ? DngMode::kSidecar : DngMode::kEmbed);
    if (p.xmp_stamps && stamps_agree(*p.xmp_stamps, held.stamps)) continue;
    changed.emplace_back(std::move(p), std::move(held));
  }
  if (changed.empty()) return {};
  std::set<std::string> shown;
  {
    auto session = state.library.edit_session();
    if (state.library.folder_generation.load() != generation) return {};
    for (auto& [read_from, held] : changed) {
      PhotoEntry* photo = find_photo(*session, read_from.id);
      // A photo changed since it was read is its newer change's to write.
      if (!photo || photo->rev != read_from.rev) continue;
      XmpValues values = values_of(held);
      if (photo->xmp_values) keep_unsaved(*photo->xmp_values, *photo, values);
      photo->flag = values.flag;
      photo->rating = values.rating;
      photo->label = values.label;
      photo->edits = values.edits;
      photo->edited = values.edited;
      photo->xmp_stamps = held.stamps;
      photo->xmp_values = values_of(held);
      photo->xmp_synced = held.xmp_synced && values == *photo->xmp_values;
      if (held.xmp_error.empty()) {
        photo->xmp_error.reset();
      } else {
        photo->xmp_error = held.xmp_error;
      }
      photo->save_error.reset();
      photo->file_marks.reset();
      photo->unsaved_edits_from.reset();
      photo->rev = state.library.edit_revision.fetch_add(1);
      shown.insert(photo->id);
    }
  }
  drop_thumbnails(state, shown);
  return shown;
}

std::set<std::string> mark_saved(AppState& state, const MetadataEngine& engine, uint64_t generation,
                                 const SaveResult& saved, bool dng_sidecar) {
  mark_photos_xmp_synced(state, generation, saved.written, saved.not_saved);
  return show_shared_sidecars(state, engine, generation, saved.files_written, dng_sidecar);
}

namespace {

// The photo of `id` in a reply of the session's photos, else `fallback`; the others of the reply
// (those sharing its sidecar, shown anew) go to the page as an event, as the command answers the
// one photo alone.
PhotoEntry answer_one(const Commands& c, const std::vector<PhotoEntry>& reply,
                      const std::string& id, const PhotoEntry& fallback) {
  std::vector<PhotoEntry> others;
  for (const PhotoEntry& p : reply)
    if (p.id != id) others.push_back(p);
  if (!others.empty() && c.events) c.events->emit(kSharedXmpShownEvent, json_text(others));
  return photo_in(reply, id, fallback);
}

// Writes the changed photos, marks what was written, updates the collection and answers the
// session's photos of `ids`. A failed write is the user's to know (a read-only folder, a full
// disk): the session keeps the change, unsynchronised, and each photo not saved carries why in
// its `save_error`, while the others are saved all the same.
// The edits of the photos before a batch change, by id, and the groups the change sets
// (BatchSnapshots::keep): with what its writes found in the files, kept for its undo.
struct BatchUndo {
  std::map<std::string, EditSliders> before;
  BatchGroups set;
};

// With `undo`, what the writes found in the photos' files is kept for the change's undo.
std::expected<std::vector<PhotoEntry>, std::string> persist_changes(
    AppState& state, const Commands& c, uint64_t generation, std::vector<PendingWrite> writes,
    const std::set<std::string>& ids, const SaveOptions& options, std::string_view prefix,
    BatchUndo* undo = nullptr) {
  if (writes.empty()) return std::vector<PhotoEntry>{};
  auto saved = save_photo_metadata(state, engine_of(state, c), *c.order, writes, options);
  if (!saved) return std::unexpected(std::string(prefix) + saved.error());
  // The photos that share a sidecar with one written show what it now holds, in the reply too.
  std::set<std::string> shown = ids;
  shown.merge(mark_saved(state, engine_of(state, c), generation, *saved, options.dng_sidecar));
  std::vector<PhotoEntry> changed;
  for (const PendingWrite& w : writes) changed.push_back(w.photo);
  library::sync_collection_after_change(state, generation, false, changed);
  std::vector<PhotoEntry> reply = session_photos(state, shown);
  if (undo) {
    c.order->snapshots().keep(with_edits_before(std::move(saved->undo), undo->before), reply,
                              &undo->set);
  }
  return reply;
}

// The mode a command names, else the application's setting.
DngMode dng_mode_of(const AppState& state, const std::optional<DngMode>& mode) {
  return mode ? *mode : read_dng_mode_setting(state.data_dir);
}
bool dng_sidecar(const AppState& state, const std::optional<DngMode>& mode) {
  return dng_mode_of(state, mode) == DngMode::kSidecar;
}

// The flag and rating commands: change the session at once, write, mark, reply.
template <class Change>
std::expected<std::vector<PhotoEntry>, std::string> change_flag_or_rating(
    AppState& state, const Commands& c, const std::vector<std::string>& ids,
    const std::optional<DngMode>& mode, std::string_view prefix, Change change) {
  const uint64_t generation = state.library.folder_generation.load();
  const auto shared_change = std::make_shared<const PhotoChange>(change);
  std::vector<PendingWrite> writes;
  std::set<std::string> changed_ids;
  {
    auto session = state.library.edit_session();
    for (const std::string& id : ids) {
      PhotoEntry* photo = find_photo(*session, id);
      if (!photo) continue;
      change(*photo);
      photo->xmp_synced = false;
      writes.push_back({*photo, c.order->next_sequence(photo->id), shared_change});
      changed_ids.insert(id);
    }
  }
  SaveOptions options;
  options.dng_sidecar = dng_sidecar(state, mode);
  return persist_changes(state, c, generation, std::move(writes), changed_ids, options, prefix);
}

// The edit commands: each changed photo takes a new revision and loses its thumbnails, and its
// develop settings are written with its flag, rating and label.
// With `edited_from_files`, each photo's `edited` is set after the change from its sliders and
// its XMP (else the change sets it).
template <class Change>
std::expected<std::vector<PhotoEntry>, std::string> change_edits(
    AppState& state, const Commands& c, const std::vector<std::string>& ids,
    const std::optional<DngMode>& mode, std::string_view prefix, Change change,
    bool edited_from_files, BatchUndo* undo = nullptr) {
  const uint64_t generation = state.library.folder_generation.load();
  const std::set<std::string> wanted(ids.begin(), ids.end());
  const auto shared_change = std::make_shared<const PhotoChange>(change);
  std::vector<PendingWrite> writes;
  with_xmp_reads(state, edited_from_files ? wanted : std::set<std::string>{},
                 dng_mode_of(state, mode), change,
                 [&](SessionEdit& session, const XmpReads& reads) {
                   for (PhotoEntry& photo : session->photos) {
                     if (!wanted.contains(photo.id)) continue;
                     if (undo) undo->before[photo.id] = photo.edits;
                     change(photo);
                     if (edited_from_files) photo.edited = photo_is_edited(photo, reads);
                     photo.xmp_synced = false;
                     photo.rev = state.library.edit_revision.fetch_add(1);
                     photo.unsaved_edits_from.reset();
                     writes.push_back({photo, c.order->next_sequence(photo.id), shared_change});
                   }
                 });
  drop_thumbnails(state, wanted);
  SaveOptions options;
  options.dng_sidecar = dng_sidecar(state, mode);
  options.develop_settings = true;
  options.keep_undo = undo != nullptr;
  return persist_changes(state, c, generation, std::move(writes), wanted, options, prefix, undo);
}

// One photo's edit write (update_photo_edits with persist, reset_photo_crop): the reply is the
// session's photo, or the changed copy when the folder was switched meanwhile.
std::expected<PhotoEntry, std::string> persist_one(AppState& state, const Commands& c,
                                                   uint64_t generation, PendingWrite write,
                                                   const std::optional<DngMode>& mode,
                                                   std::string_view prefix) {
  const PhotoEntry copy = write.photo;
  SaveOptions options;
  options.dng_sidecar = dng_sidecar(state, mode);
  options.develop_settings = true;
  auto reply =
      persist_changes(state, c, generation, {std::move(write)}, {copy.id}, options, prefix);
  if (!reply) return std::unexpected(reply.error());
  return answer_one(c, *reply, copy.id, copy);
}

// Puts a DNG's own packet into it again through the verified copy of every embedding, with the
// size the photo is checked against taken as a write of it takes it.
// The copy must still hold the packet `written` stamps: one another program wrote since the
// check is never replaced.
std::expected<XmpFileStamp, std::string> embed_packet_again(const MetadataEngine& engine,
                                                            const fs::path& dng,
                                                            std::string_view packet,
                                                            const XmpFileStamp& written) {
  DngCopyCheck check{.as_read = &written};
  if (auto header = engine.read_raw_header(dng)) {
    return embed_xmp_in_dng(engine, dng, header->width, header->height, true, packet, true, &check);
  }
  auto opened = engine.open_photo(dng);
  if (!opened) return std::unexpected("open " + path_text(dng) + ": " + opened.error());
  return embed_xmp_in_dng(engine, dng, opened->width, opened->height, false, packet, true, &check);
}

// What the snapshot's file held as `read` read it (none: nothing), or nothing when it could not
// be read.
std::optional<std::optional<std::string>> held_in(const BatchSnapshot& snap,
                                                  const PhotoXmpRead& read) {
  const LoadedXmp& loaded = read.loaded;
  if (!(snap.embedded ? loaded.embedded_unreadable : loaded.sidecar_unreadable).empty()) {
    return std::nullopt;
  }
  std::optional<std::string> text = snap.embedded ? loaded.embedded() : loaded.sidecar();
  // An empty sidecar holds no packet; it is kept empty.
  if (!snap.embedded && !text && read.stamps.sidecar.present) text.emplace();
  return text;
}

// Why a snapshot's file was not given back what it held; `changed` when another program changed
// it since the batch wrote it (it is kept as that program left it).
struct NotPutBack {
  std::string message;
  bool changed = false;
};

// Gives the snapshot's file back what it held, and the file's stamp as it leaves it; why not,
// when it cannot.
std::expected<XmpFileStamp, NotPutBack> put_back(AppState& state, const MetadataEngine& engine,
                                                 const BatchSnapshot& snap) {
  if (snap.embedded) {
    // A DNG that held no packet gets an empty one, which holds no more than none.
    const std::string packet =
        merge_xmp_packet(snap.text ? *snap.text : interop::empty_xmp_packet(), "");
    state.engine.own_writes.begin(snap.file);
    auto embedded = embed_packet_again(engine, snap.file, packet, snap.written);
    state.engine.own_writes.end(snap.file, embedded.has_value());
    if (!embedded) return std::unexpected(NotPutBack{embedded.error()});
    return *embedded;
  }
  if (snap.text) {
    // Compared with what the batch wrote just before the rename, as any write is.
    auto s = write_sidecar(snap.file, *snap.text, true, &snap.written);
    if (!s) return std::unexpected(NotPutBack{std::move(s.error().message), s.error().changed});
    return *s;
  }
  // The sidecar the batch made goes, compared with what the batch wrote just before the removal
  // as a write is before its rename, under the lock another instance's write holds to its
  // rename: one another program wrote since stays.
  auto lock = MetadataFileLock::take(snap.file);
  if (!lock) return std::unexpected(NotPutBack{std::move(lock.error())});
  if (!sidecar_unchanged(snap.written, snap.file)) return std::unexpected(NotPutBack{{}, true});
  if (::unlink(snap.file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(NotPutBack{"could not remove XMP sidecar " + path_text(snap.file) +
                                      ": " + std::strerror(errno)});
  }
  return XmpFileStamp{};
}

// The edits the snapshot's file held, as an open reads its develop settings; none when it held
// none.
std::optional<EditSliders> edits_kept_in(const MetadataEngine& engine, const BatchSnapshot& snap,
                                         const PhotoEntry& photo, const fs::path& sidecar) {
  if (!snap.text) return std::nullopt;
  PhotoEntry unedited = photo;
  neutral_edits(unedited);
  XmpPhotoState x;
  x.edits = unedited.edits;
  x.edits.crop_touched = false;
  std::vector<std::string> skipped;
  if (!read_develop_settings(engine, fs::path(photo.path), photo.is_raw, sidecar, *snap.text, x,
                             skipped)) {
    return std::nullopt;
  }
  return x.edits;
}

// Undoes a batch change of one photo whose file was written since the batch, by the application
// (a pick, a rating, a slider change and its undo, Save Metadata) or by another program: the
// edits the batch changed go back to those the snapshot's file held, through a write like any
// other over what the file now holds, so that what those later writes set stays. An edit of the
// batch that another program changed since stays as that program wrote it, and the photo is then
// named as not restored. `replaced` are the photo's edits as the batch left them; the reply is
// the session's photo as the write leaves it.
std::expected<PhotoEditsReply, std::string> undo_over_later_writes(
    AppState& state, const Commands& c, uint64_t generation, const PendingWrite& write,
    const BatchSnapshot& snap, const EditSliders& replaced, const fs::path& sidecar) {
  const PhotoEntry& copy = write.photo;
  // The edits before the batch: those it left with each edit its write made as the session had
  // it just before (the changes of other commands the write carried stay), or those the file
  // held where that write took up another program's.
  EditSliders held = snap.before;
  if (snap.took_up) {
    held = edits_kept_in(engine_of(state, c), snap, copy, sidecar).value_or(snap.before);
  } else if (snap.just_before) {
    held = snap.after;
    set_changed_edits(snap.made, *snap.just_before, held);
  }
  // What the batch changed set back, on the session's photo and, should another program change
  // the file meanwhile, on the values it then holds; a crop set back is written. An edit another
  // program changed since the batch stays as it wrote it.
  const auto kept = std::make_shared<std::atomic<bool>>(false);
  const auto set_back = [after = snap.after, held, kept](PhotoEntry& p) {
    const EditSliders was = p.edits;
    if (set_replayed_edits(after, held, p.edits)) kept->store(true);
    p.edits.crop_touched = was.crop_touched || crop_changed(was, p.edits);
  };
  const auto undone = [&](PhotoEntry& p) {
    p.edits = replaced;
    set_back(p);
  };
  std::optional<PendingWrite> pending;
  with_xmp_reads(state, {copy.id}, snap.embedded ? DngMode::kEmbed : DngMode::kSidecar, undone,
                 [&](SessionEdit& session, const XmpReads& reads) {
                   PhotoEntry* photo = find_photo(*session, copy.id);
                   // A newer change of the photo overtook the undo: it is the photo's now.
                   if (!photo || photo->rev != copy.rev) return;
                   undone(*photo);
                   photo->edited = photo_is_edited(*photo, reads);
                   photo->rev = state.library.edit_revision.fetch_add(1);
                   pending = replay_write(*photo, write.sequence,
                                          std::make_shared<const PhotoChange>(set_back));
                 });
  if (!pending) {
    auto reply = session_photos(state, {copy.id});
    return reply.empty() ? copy : reply.front();
  }
  drop_thumbnails(state, {copy.id});
  const PhotoEntry written = pending->photo;
  SaveOptions options;
  options.dng_sidecar = !snap.embedded;
  options.develop_settings = true;
  auto reply = persist_changes(state, c, generation, {std::move(*pending)}, {copy.id}, options,
                               "Failed saving edit metadata: ");
  if (!reply) return std::unexpected(reply.error());
  const PhotoEntry answer = answer_one(c, *reply, copy.id, written);
  if (kept->load()) return PhotoEditsReply{answer, not_restored(answer, snap.file)};
  return answer;
}

// Undoes a batch change of one photo: its sidecar gets back the bytes it had before (or goes,
// when the batch made it), or a DNG that holds its XMP its own packet, under the file's lock and
// in the photo's write order, while the file is still what the batch wrote. The file's bytes it
// replaces are kept in turn with the edits the photo had (`replaced`), so that a redo of the
// batch puts them back and a further undo works the same way. A file written since, by the
// application itself or by another program, has the batch's edits set back over what it now
// holds, but those another program changed (undo_over_later_writes). Either way the session then
// holds what the files hold, as an open of them reads it (their values, or why they cannot be
// read), under a new revision, and the reply carries it.
std::expected<PhotoEditsReply, std::string> restore_snapshot(AppState& state, const Commands& c,
                                                             uint64_t generation,
                                                             PendingWrite write,
                                                             const BatchSnapshot& snap,
                                                             const EditSliders& replaced) {
  const PhotoEntry copy = write.photo;
  const MetadataEngine& engine = engine_of(state, c);
  const fs::path photo_path(copy.path);
  const fs::path sidecar = snap.embedded ? find_photo_sidecar(photo_path, copy.is_raw) : snap.file;
  // The photo's files are read where the batch kept a DNG's marks.
  const DngMode mode = snap.embedded ? DngMode::kEmbed : DngMode::kSidecar;
  const std::string key = snap.file.native();
  BatchSnapshots::Taken reverse;
  std::optional<std::string> failure;
  // The file is no longer what the batch wrote: the application or another program wrote it
  // since. One another program left unreadable (not well-formed, too large) stays as it is.
  bool written_since = false;
  bool unreadable = false;
  std::optional<WrittenValues> after;
  if (photo_write_hook()) photo_write_hook()(copy.id);
  {
    auto lock = state.engine.file_locks.lock_for(key);
    std::lock_guard guard(*lock);
    // A later write of the file reached it first (a mark sent after the undo, another photo's
    // write of a sidecar they share): the file is not what the batch wrote, but for a sidecar
    // the other photo's undo gave back already.
    const bool current = c.order->is_current(key, write.sequence);
    {
      const FoundSidecarScope found(photo_path, copy.is_raw, sidecar, mode);
      // One read of the file under its lock: what it holds now is what is compared, what the
      // redo puts back, and what another photo's undo may have given back already.
      const PhotoXmpRead read = read_photo_xmp(engine, photo_path, copy.is_raw, sidecar, mode);
      const XmpStamps& stamps = read.stamps;
      const std::optional<std::optional<std::string>> now = held_in(snap, read);
      // The photo's marks as the batch left them: a later mark whose write failed is written
      // again.
      const bool marks_as_left =
          snap.flag == copy.flag && snap.rating == copy.rating && snap.label == copy.label;
      // The file as the batch left it, and the marks too.
      const bool as_written =
          current && snap.puts_back && marks_as_left &&
          stamp_agrees(snap.written, snap.embedded ? stamps.dng : stamps.sidecar);
      // A sidecar the photo shares with another (IMG_1.xmp of IMG_1.CR2 and IMG_1.DNG) that the
      // other's undo of the same batch gave back what it held is restored already.
      const bool restored = !as_written && snap.puts_back && marks_as_left && !snap.embedded &&
                            now && *now == snap.text;
      if (restored) {
        c.order->put_back(key, write.sequence, copy.id);
        // Its redo puts back the bytes the other photo's undo replaced, and brings back the
        // edits the batch left this photo with.
        if (auto held = c.order->snapshots().given_back_from(snap.file, stamps.sidecar)) {
          reverse[copy.id] =
              BatchSnapshot{.before = snap.left, .file = snap.file, .text = std::move(*held)};
        }
      } else if (!as_written) {
        unreadable =
            !(snap.embedded ? read.loaded.embedded_unreadable : read.loaded.sidecar_unreadable)
                 .empty();
        written_since = !unreadable;
      } else {
        if (now) {
          reverse[copy.id] = BatchSnapshot{
              .before = replaced, .file = snap.file, .embedded = snap.embedded, .text = *now};
        }
        if (auto left = put_back(state, engine, snap)) {
          c.order->put_back(key, write.sequence, copy.id);
          state.engine.own_xmp_writes.left_file(snap.file, *left);
          if (!snap.embedded && now && *now)
            c.order->snapshots().gave_back(snap.file, *left, **now);
        } else if (left.error().changed) {
          written_since = true;
          reverse.clear();
        } else {
          failure = std::move(left.error().message);
        }
      }
      if (!failure && !written_since) {
        const XmpPhotoState held =
            read_xmp_photo_state(engine, photo_path, copy.is_raw, copy.edits.as_shot_temperature,
                                 copy.edits.as_shot_tint, mode);
        after = WrittenValues{copy.rev, copy.flag, copy.rating};
        after->stamps = held.stamps;
        after->values = values_of(held);
        after->taken_up = values_of(held);
        after->read = WrittenValues::FilesRead{held.xmp_synced, held.xmp_error};
      }
    }
  }
  if (written_since) {
    return undo_over_later_writes(state, c, generation, write, snap, replaced, sidecar);
  }
  std::set<std::string> shown;
  if (failure) {
    // As with any other write, the session keeps the change and the photo says why.
    mark_photos_xmp_synced(state, generation, {},
                           {{copy.id, not_saved_write(engine, copy, mode, *failure)}});
  } else if (after) {
    mark_photos_xmp_synced(state, generation, {{copy.id, *after}});
    // The photos sharing the file show what it now holds, and their undo of the same batch
    // finds it restored.
    shown = show_shared_sidecars(state, engine, generation, {copy.id},
                                 dng_sidecar(state, std::nullopt));
    for (const PhotoEntry& p : session_photos(state, shown)) {
      if (p.id != copy.id) c.order->snapshots().shown_anew(p, snap.file);
    }
  }
  std::vector<PhotoEntry> reply = session_photos(state, {copy.id});
  library::sync_collection_after_change(state, generation, false,
                                        reply.empty() ? std::vector<PhotoEntry>{copy} : reply);
  if (unreadable) {
    return std::unexpected(copy.filename + " was not restored: " + path_text(snap.file) +
                           " was changed by another program after the batch wrote it, and is "
                           "kept as it is");
  }
  if (after) {
    // The redo puts the file back while it is as this undo left it.
    for (auto& [id, r] : reverse)
      r.written = r.embedded ? after->stamps->dng : after->stamps->sidecar;
    c.order->snapshots().keep(std::move(reverse), reply);
  }
  shown.insert(copy.id);
  return answer_one(c, session_photos(state, shown), copy.id, copy);
}

void neutral_edits(PhotoEntry& p) {
  EditSliders& e = p.edits;
  const bool had_crop = e.has_crop || e.crop_touched;
  float t = 0, tint = 0;
  if (p.is_raw) {
    t = e.as_shot_temperature >= 1500 && e.as_shot_temperature <= 55000 ? e.as_shot_temperature
                                                                        : 5500;
    tint = std::isnan(e.as_shot_tint) ? 0 : std::clamp(e.as_shot_tint, -150.0f, 150.0f);
  }
  EditSliders fresh;
  fresh.temperature = fresh.as_shot_temperature = t;
  fresh.tint = fresh.as_shot_tint = tint;
  fresh.crop_touched = had_crop;
  e = std::move(fresh);
  p.edited = false;
}

// The sliders of each group a batch copies but the white balance, which is adapted to the photo.
constexpr float EditSliders::*kLightFields[] = {&EditSliders::exposure,   &EditSliders::contrast,
                                                &EditSliders::highlights, &EditSliders::shadows,
                                                &EditSliders::whites,     &EditSliders::blacks};
constexpr float EditSliders::*kPresenceFields[] = {&EditSliders::vibrance,
                                                   &EditSliders::saturation};
constexpr float EditSliders::*kDetailFields[] = {&EditSliders::texture, &EditSliders::clarity,
                                                 &EditSliders::dehaze};
static_assert(std::size(kLightFields) + std::size(kPresenceFields) + std::size(kDetailFields) ==
                  kToneSliderRows.size(),
              "every tone slider is in one group a batch copies");

std::span<float EditSliders::*const> sync_group_fields(SyncGroup group) {
  switch (group) {
    case SyncGroup::kLight:
      return kLightFields;
    case SyncGroup::kPresence:
      return kPresenceFields;
    case SyncGroup::kDetail:
      return kDetailFields;
    case SyncGroup::kWhiteBalance:
    case SyncGroup::kColorMixer:
      break;
  }
  return {};
}

// The groups a batch copies: those given, else every one.
std::set<SyncGroup> batch_groups(const std::optional<std::vector<SyncGroup>>& given) {
  if (given) return {given->begin(), given->end()};
  return {SyncGroup::kLight, SyncGroup::kWhiteBalance, SyncGroup::kPresence, SyncGroup::kDetail,
          SyncGroup::kColorMixer};
}

// The batch's sliders of the groups it sets on the photo, and nothing else (its `edited` is its
// caller's to set).
void copy_batch_edits(PhotoEntry& p, const EditSliders& g, const BatchGroups& set) {
  EditSliders& e = p.edits;
  for (SyncGroup group : set.groups) {
    for (float EditSliders::*field : sync_group_fields(group)) e.*field = g.*field;
  }
  if (set.groups.contains(SyncGroup::kColorMixer)) e.hsl = g.hsl;
  if (set.include_wb && set.groups.contains(SyncGroup::kWhiteBalance)) {
    if (g.temperature > 500 && !p.is_raw) {
      e.temperature = 0;
      e.tint = std::clamp(g.tint, -100.0f, 100.0f);
    } else if (g.temperature < 500 && p.is_raw) {
      e.temperature = e.as_shot_temperature;
      e.tint = e.as_shot_tint;
    } else {
      e.temperature = g.temperature;
      e.tint = g.tint;
    }
  }
}

// What the undo of a batch that set `set` asks for: the photo's edits after it, with those of the
// groups it set as they were before it. Another program's values it took up stay.
EditSliders batch_undo_edits(const EditSliders& before, const EditSliders& after,
                             const BatchGroups& set) {
  EditSliders e = after;
  for (SyncGroup group : set.groups) {
    for (float EditSliders::*field : sync_group_fields(group)) e.*field = before.*field;
  }
  if (set.groups.contains(SyncGroup::kColorMixer)) e.hsl = before.hsl;
  if (set.include_wb && set.groups.contains(SyncGroup::kWhiteBalance)) {
    e.temperature = before.temperature;
    e.tint = before.tint;
  }
  return e;
}

// Whether the crop of `next` differs from `stored` enough to count as touched.
bool crop_changed(const EditSliders& stored, const EditSliders& next) {
  auto differs = [](float a, float b, float step) { return std::fabs(a - b) > step; };
  return next.has_crop != stored.has_crop || differs(next.crop_left, stored.crop_left, 0.0001f) ||
         differs(next.crop_top, stored.crop_top, 0.0001f) ||
         differs(next.crop_right, stored.crop_right, 0.0001f) ||
         differs(next.crop_bottom, stored.crop_bottom, 0.0001f) ||
         differs(next.straighten, stored.straighten, 0.001f);
}

}  // namespace

void set_changed_edits(const EditSliders& from, const EditSliders& to, EditSliders& e) {
  for (const auto& rows : {std::span<const SliderRow>(kToneSliderRows),
                           std::span<const SliderRow>(kWhiteBalanceSliderRows)}) {
    for (const SliderRow& row : rows) {
      if (from.*row.field != to.*row.field) e.*row.field = to.*row.field;
    }
  }
  if (from.hsl.size() != to.hsl.size() || e.hsl.size() != to.hsl.size()) {
    if (from.hsl != to.hsl) e.hsl = to.hsl;
  } else {
    for (std::size_t i = 0; i < to.hsl.size(); ++i) {
      if (from.hsl[i] != to.hsl[i]) e.hsl[i] = to.hsl[i];
    }
  }
  if (crop_changed(from, to) || from.crop_touched != to.crop_touched) copy_crop(to, e);
}

namespace {

// Whether the file holds `now` for a setting a step left at `left`: the two are written as the
// same digits (whole numbers, Exposure's two decimals) within the range the writer holds them to,
// or as the same white balance, which a write of the camera's own within 2 leaves as shot.
bool writes_same(const SliderRow& row, bool white_balance, float now, float left) {
  if (std::isnan(now) || std::isnan(left)) return std::isnan(now) && std::isnan(left);
  if (white_balance) return std::fabs(now - left) <= 2.0f;
  const SliderLimits limits = row.limits(false);
  const auto& setting = trevanoke::model::adjustment_info(row.code);
  const float step = setting.crs_decimals == 0 ? 1.0f : 0.01f;
  return std::fabs(std::clamp(now, limits.lo, limits.hi) -
                   std::clamp(left, limits.lo, limits.hi)) <= step / 2 + 1e-4f;
}

// Whether the file holds the crop and straightening of `now` for those a step left as `left`:
// neither applies, or both do with the same edges (written with six decimals) and the same angle
// (written as it is).
bool crop_writes_same(const EditSliders& now, const EditSliders& left) {
  if (!crop_is_effective(now) && !crop_is_effective(left)) return true;
  const auto near = [](float a, float b, float within) { return std::fabs(a - b) <= within; };
  return now.has_crop == left.has_crop && near(now.crop_left, left.crop_left, 1e-4f) &&
         near(now.crop_top, left.crop_top, 1e-4f) && near(now.crop_right, left.crop_right, 1e-4f) &&
         near(now.crop_bottom, left.crop_bottom, 1e-4f) &&
         near(now.straighten, left.straighten, 1e-4f);
}

// What is wrong with the edits an update names as `name`, or none: each number is finite, and a
// slider's value lies within what the application reads from a file and writes to one (its
// setting's range, Lightroom's where narrower; a white balance in kelvin on a raw photo, a shift
// on a rendered one, 0 for the camera's own; each colour mixer value within -100..100).
std::optional<std::string> edits_argument_error(const EditSliders& e, std::string_view name) {
  std::optional<std::string> out;
  const auto check = [&](std::string_view key, float value, float lo, float hi) {
    if (out || (value >= lo && value <= hi)) return;
    out = hi == std::numeric_limits<float>::max()
              ? fmt::format("Invalid {}: `{}` is {}, expected a finite number", name, key, value)
              : fmt::format("Invalid {}: `{}` is {}, expected a number from {} to {}", name, key,
                            value, lo, hi);
  };
  const auto limits_of = [](const float& field, const EditSliders& of) -> SliderLimits {
    for (const SliderRow& row : kToneSliderRows) {
      if (&(of.*row.field) == &field) return row.limits(false);
    }
    if (&field == &of.temperature) return {-100, 55000};
    if (&field == &of.tint) return {-150, 150};
    return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  };
  json::visit_descriptors(e, [&](const auto& d) {
    using V = typename std::remove_cvref_t<decltype(d)>::value_type;
    if constexpr (std::is_same_v<V, float>) {
      const SliderLimits held = limits_of(d.ref(), e);
      check(d.key, d.ref(), held.lo, held.hi);
    } else if constexpr (std::is_same_v<V, std::vector<float>>) {
      for (float value : d.ref()) check(d.key, value, -100, 100);
    }
  });
  return out;
}

}  // namespace

bool set_replayed_edits(const EditSliders& left, const EditSliders& to, EditSliders& e) {
  // The replay's other side, but as the step left it where `e` no longer holds that: what `e`
  // holds there stays. It is kept from another program unless `e` holds the other side already.
  EditSliders wanted = to;
  bool kept = false;
  for (bool white_balance : {false, true}) {
    const std::span<const SliderRow> rows =
        white_balance ? std::span<const SliderRow>(kWhiteBalanceSliderRows)
                      : std::span<const SliderRow>(kToneSliderRows);
    for (const SliderRow& row : rows) {
      const float now = e.*row.field;
      if (left.*row.field == to.*row.field || writes_same(row, white_balance, now, left.*row.field))
        continue;
      wanted.*row.field = left.*row.field;
      kept = kept || !writes_same(row, white_balance, now, to.*row.field);
    }
  }
  if (left.hsl != to.hsl) {
    if (left.hsl.size() != to.hsl.size() || e.hsl.size() != left.hsl.size()) {
      if (e.hsl != left.hsl) {
        wanted.hsl = left.hsl;
        kept = kept || e.hsl != to.hsl;
      }
    } else {
      const auto same = [](float a, float b) { return std::fabs(a - b) <= 0.5f + 1e-4f; };
      for (std::size_t i = 0; i < left.hsl.size(); ++i) {
        if (left.hsl[i] == to.hsl[i] || same(e.hsl[i], left.hsl[i])) continue;
        wanted.hsl[i] = left.hsl[i];
        kept = kept || !same(e.hsl[i], to.hsl[i]);
      }
    }
  }
  if ((crop_changed(left, to) || left.crop_touched != to.crop_touched) &&
      !crop_writes_same(e, left)) {
    copy_crop(left, wanted);
    kept = kept || !crop_writes_same(e, to);
  }
  set_changed_edits(left, wanted, e);
  return kept;
}

std::shared_ptr<MetadataWriteOrder> register_metadata_commands(
    Dispatcher& d, std::shared_ptr<const MetadataEngine> engine) {
  auto c = std::make_shared<Commands>();
  c->engine = engine ? std::move(engine)
                     : std::shared_ptr<const MetadataEngine>(&basic_metadata_engine(),
                                                             [](const MetadataEngine*) {});
  c->events = d.events();
  d.add<commands::SetPhotoFlag>(
      [c](CommandContext& ctx, const PhotoFlagArgs& args) -> TypedReply<commands::SetPhotoFlag> {
        const int32_t flag = args.flag > 0 ? 1 : args.flag < 0 ? -1 : 0;
        return change_flag_or_rating(
            *ctx.state, *c, args.ids, args.dng_mode,
            "Failed saving flag metadata: ", [flag](PhotoEntry& p) { p.flag = flag; });
      });
  d.add<commands::SetPhotoRating>(
      [c](CommandContext& ctx,
          const PhotoRatingArgs& args) -> TypedReply<commands::SetPhotoRating> {
        const int32_t rating = std::clamp(args.rating, 0, 5);
        return change_flag_or_rating(
            *ctx.state, *c, args.ids, args.dng_mode,
            "Failed saving rating metadata: ", [rating](PhotoEntry& p) { p.rating = rating; });
      });
  d.add<commands::UpdatePhotoEdits>([c](CommandContext& ctx, const UpdatePhotoEditsArgs& args)
                                        -> TypedReply<commands::UpdatePhotoEdits> {
    AppState& state = *ctx.state;
    if (auto bad = edits_argument_error(args.edits, "edits")) return std::unexpected(*bad);
    if (args.replay_from) {
      if (auto bad = edits_argument_error(*args.replay_from, "replayFrom"))
        return std::unexpected(*bad);
    }
    const uint64_t generation = state.library.folder_generation.load();
    const uint64_t rev = state.library.edit_revision.fetch_add(1);
    PendingWrite write;
    std::optional<BatchSnapshot> restore;
    EditSliders replaced;
    // An undo or redo: whether an edit of its step was kept as another program wrote it, in the
    // session's photo (the file watch took it up) or in the file at the write.
    const auto kept = std::make_shared<std::atomic<bool>>(false);
    const auto change = [&](PhotoEntry& photo) {
      const bool touched = args.edits.crop_touched || photo.edits.crop_touched ||
                           crop_changed(photo.edits, args.edits);
      if (args.replay_from) {
        if (set_replayed_edits(*args.replay_from, args.edits, photo.edits)) kept->store(true);
      } else {
        photo.edits = args.edits;
      }
      photo.edits.crop_touched = touched;
    };
    const bool found = with_xmp_reads(
        state, {args.id}, dng_mode_of(state, args.dng_mode), change,
        [&](SessionEdit& session, const XmpReads& reads) {
          PhotoEntry* photo = find_photo(*session, args.id);
          if (!photo) return false;
          if (args.persist) restore = c->order->snapshots().to_restore(*photo, args.edits);
          replaced = photo->edits;
          // What this save changes: the edits from before the drag it ends, else the stored ones.
          const EditSliders from = photo->unsaved_edits_from.value_or(photo->edits);
          change(*photo);
          // The file comes back as it was, and with it whether the crop was touched.
          if (restore) photo->edits.crop_touched = args.edits.crop_touched;
          photo->edited = photo_is_edited(*photo, reads);
          photo->xmp_synced = false;
          photo->rev = rev;
          if (args.persist) {
            photo->unsaved_edits_from.reset();
          } else if (!photo->unsaved_edits_from) {
            photo->unsaved_edits_from = from;
          }
          // Over a file another program changed since the session read it, an undo or redo
          // sets back what its step changed where the file still holds it so.
          if (args.replay_from) {
            write =
                replay_write(*photo, c->order->next_sequence(photo->id),
                             std::make_shared<const PhotoChange>(
                                 [left = *args.replay_from, to = args.edits, kept](PhotoEntry& p) {
                                   if (set_replayed_edits(left, to, p.edits)) kept->store(true);
                                 }));
          } else {
            write = {*photo, c->order->next_sequence(photo->id),
                     std::make_shared<const PhotoChange>([from, to = photo->edits](PhotoEntry& p) {
                       set_changed_edits(from, to, p.edits);
                     })};
          }
          return true;
        });
    if (!found) return std::unexpected(std::string("Photo not found in active folder."));
    drop_thumbnails(state, {args.id});
    if (!args.persist) return write.photo;
    if (restore) {
      return restore_snapshot(state, *c, generation, std::move(write), *restore, replaced);
    }
    auto reply = persist_one(state, *c, generation, std::move(write), args.dng_mode,
                             "Failed saving edit metadata: ");
    if (!reply) return std::unexpected(std::move(reply).error());
    // The rest of the step went back: a success, with the notice of what stays.
    if (kept->load()) {
      return PhotoEditsReply{
          *reply, not_restored(*reply, xmp_file_of(*reply, dng_sidecar(state, args.dng_mode)))};
    }
    return std::move(*reply);
  });
  d.add<commands::ResetPhotoCrop>(
      [c](CommandContext& ctx,
          const ResetPhotoCropArgs& args) -> TypedReply<commands::ResetPhotoCrop> {
        AppState& state = *ctx.state;
        const uint64_t generation = state.library.folder_generation.load();
        PendingWrite write;
        const auto change = [](PhotoEntry& photo) {
          EditSliders& e = photo.edits;
          e.has_crop = false;
          e.crop_touched = true;
          e.crop_left = e.crop_top = 0;
          e.crop_right = e.crop_bottom = 1;
          e.straighten = 0;
        };
        const bool found = with_xmp_reads(state, {args.photo_id}, dng_mode_of(state, args.dng_mode),
                                          change, [&](SessionEdit& session, const XmpReads& reads) {
                                            PhotoEntry* photo = find_photo(*session, args.photo_id);
                                            if (!photo) return false;
                                            change(*photo);
                                            photo->edited = photo_is_edited(*photo, reads);
                                            photo->xmp_synced = false;
                                            photo->rev = state.library.edit_revision.fetch_add(1);
                                            photo->unsaved_edits_from.reset();
                                            write = {*photo, c->order->next_sequence(photo->id),
                                                     std::make_shared<const PhotoChange>(change)};
                                            return true;
                                          });
        if (!found) return std::unexpected(std::string("Photo not found."));
        drop_thumbnails(state, {args.photo_id});
        return persist_one(state, *c, generation, std::move(write), args.dng_mode,
                           "Failed to reset crop: ");
      });
  d.add<commands::ApplyEditsBatch>([c](CommandContext& ctx, const ApplyEditsBatchArgs& args)
                                       -> TypedReply<commands::ApplyEditsBatch> {
    BatchUndo undo{{}, BatchGroups{batch_groups(args.groups), args.include_wb}};
    // The change sets the chosen groups alone, on the session's photo and, for a file
    // another program changed, on the values it holds.
    return change_edits(
        *ctx.state, *c, args.ids, args.dng_mode, "Failed saving synced metadata: ",
        [edits = args.edits, set = undo.set](PhotoEntry& p) { copy_batch_edits(p, edits, set); },
        true, &undo);
  });
  d.add<commands::ResetPhotoEdits>(
      [c](CommandContext& ctx,
          const ResetPhotoEditsArgs& args) -> TypedReply<commands::ResetPhotoEdits> {
        return change_edits(*ctx.state, *c, args.ids, args.dng_mode,
                            "Failed saving reset metadata: ", neutral_edits, false);
      });
  d.add<commands::GetDngMetadataMode>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::GetDngMetadataMode> {
        return DngModeArgs{read_dng_mode_setting(ctx.state->data_dir)};
      });
  d.add<commands::SetDngMetadataMode>(
      [](CommandContext& ctx, const DngModeArgs& args) -> TypedReply<commands::SetDngMetadataMode> {
        if (auto s = write_dng_mode_setting(ctx.state->data_dir, args.mode); !s) {
          return std::unexpected(s.error());
        }
        return DngModeArgs{read_dng_mode_setting(ctx.state->data_dir)};
      });
  d.add<commands::SaveXmpSidecars>(
      [c](CommandContext& ctx,
          const SaveXmpSidecarsArgs& args) -> TypedReply<commands::SaveXmpSidecars> {
        auto job = begin_background_job(ctx.state, "Saving Lightroom Metadata");
        if (!job) return std::unexpected(job.error());
        AppState& state = *ctx.state;
        const uint64_t generation = state.library.folder_generation.load();
        const std::set<std::string> wanted(args.photo_ids.begin(), args.photo_ids.end());
        static const auto kChangesNothing = std::make_shared<const PhotoChange>([](PhotoEntry&) {});
        const bool mirror = args.mirror_picked_stars.has_value();
        const int32_t stars = std::clamp(args.mirror_picked_stars.value_or(1), 1, 5);
        // Mirroring gives a picked photo without a rating the stars, in the session as in its
        // file; else it sets nothing, and a photo whose files another program changed is saved
        // as they hold it.
        std::shared_ptr<const PhotoChange> change = kChangesNothing;
        if (mirror) {
          change = std::make_shared<const PhotoChange>([stars](PhotoEntry& p) {
            if (p.flag == 1 && p.rating < 1) p.rating = stars;
          });
        }
        std::vector<PendingWrite> writes;
        {
          auto session = state.library.edit_session();
          for (PhotoEntry& p : session->photos) {
            if (!wanted.empty() && !wanted.contains(p.id)) continue;
            const int32_t rating = p.rating;
            (*change)(p);
            if (p.rating != rating) p.xmp_synced = false;
            writes.push_back({p, c->order->next_sequence(), change});
          }
        }
        SaveOptions options;
        options.mirror_picks = mirror;
        options.stars = stars;
        options.dng_sidecar = dng_sidecar(state, args.dng_mode);
        options.develop_settings = true;
        options.cancel = job->cancel();
        std::shared_ptr<EventSink> events = ctx.events;
        options.progress = [events](uint64_t done, uint64_t total, bool embedded_dng) {
          if (!events) return;
          const std::string label =
              (embedded_dng ? "Embedding XMP in DNG (" : "Writing Lightroom .xmp (") +
              std::to_string(done) + "/" + std::to_string(total) + ")\u2026";
          emit_job_progress(*events, "xmp", done, total, label);
        };
        auto saved = save_photo_metadata(state, engine_of(state, *c), *c->order, writes, options);
        if (!saved) return std::unexpected("Save Lightroom metadata failed: " + saved.error());
        (void)mark_saved(state, engine_of(state, *c), generation, *saved, options.dng_sidecar);
        if (saved->stopped) {
          return std::unexpected("Saving Lightroom metadata canceled (" +
                                 std::to_string(saved->files_written.size()) +
                                 " written before canceling).");
        }
        XmpSaveSummary summary;
        summary.saved = saved->files_written.size();
        summary.embedded_dng = saved->embedded;
        summary.sidecars = saved->sidecars;
        summary.failed = saved->failed;
        std::lock_guard lock(state.library.session_mutex);
        summary.photos = state.library.session.photos;
        return summary;
      });
  return c->order;
}

}  // namespace pelquora::app::metadata
