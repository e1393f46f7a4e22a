#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <system_error>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/background_thread.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/white_balance_choice.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;

namespace {

std::string with_path(std::string_view what, const fs::path& path, const core::Error& e) {
  return std::string(what) + " " + path.string() + ": " + e.alternate();
}

// A failure to open or decode the file: the file's fault unless the work was cancelled or the
// engine itself failed.
ImageError file_error(std::string_view what, const fs::path& path, const core::Error& e) {
  using Code = core::ErrorKind::Code;
  ImageError::Kind kind = ImageError::Kind::kDamagedFile;
  switch (e.kind.code) {
    case Code::kUnsupported:
      kind = ImageError::Kind::kUnsupportedFile;
      break;
    case Code::kMissing:
      kind = e.kind.missing == core::MissingItem::kFile ? ImageError::Kind::kMissingFile
                                                        : ImageError::Kind::kApplication;
      break;
    case Code::kCancelled:
    case Code::kNotOpen:
      kind = ImageError::Kind::kApplication;
      break;
    default:
      break;
  }
  return ImageError(kind, with_path(what, path, e));
}

// The budget's refusal of the room a picture of `path` needs.
ImageError no_room(const fs::path& path, const BudgetRefusal& refusal) {
  return ImageError(ImageError::Kind::kNoMemory, path.string() + ": " + refusal.message());
}

// The size the full decode's render of `view` has, where the render of a reduced decode (a raw's
// binned image, a rendered file decoded reduced) came out `width` × `height` and differs from it
// by the rounding alone: the reduced image's last row or column of bins covers a part of one,
// so its own proportions are a little off the photo's. The picture is scaled to that size, so
// that a photo keeps its shape whichever decode shows it.
std::optional<std::pair<uint32_t, uint32_t>> size_rounded_off(
    const core::DecodedPhoto& decoded, const trevanoke::model::Recipe& recipe,
    const core::View& view, uint32_t width, uint32_t height) {
  const auto full = core::full_decode_output_size(decoded, recipe, view);
  if (!full || (full->first == width && full->second == height)) return std::nullopt;
  const auto off = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  if (off(full->first, width) > 1 || off(full->second, height) > 1) return std::nullopt;
  return *full;
}

// The long side at which the photo is decoded for a picture at the long edge: larger where the
// recipe's frame (a crop, a DNG's default crop, a straighten) shows a part of it, so that the
// picture is made at that edge from the pixels its frame has; and the part of a raw's image its
// decode develops alone (core::frame_area). Read from the photo's description and recipe, before
// anything is decoded; a rendered photo's default recipe shows it whole.
struct FrameDecode {
  uint32_t long_side = 0;
  std::optional<trevanoke::raw::Rect> area;
  uint32_t whole = 0;  // the image's own long side (0: not known)
  // The region of a raw a user crop reads at full size, where it can be developed alone
  // (core::crop_region).
  std::optional<trevanoke::raw::Rect> region;
};
FrameDecode frame_decode(const RawEngine& engine, const fs::path& path, bool is_raw,
                         const EditSliders* sliders, uint32_t long_edge) {
  if (!is_raw && !sliders) return {long_edge, std::nullopt};
  auto described = core::open_photo_metadata(engine.context, path);
  if (!described) return {long_edge, std::nullopt};
  trevanoke::model::Recipe recipe;
  if (sliders) {
    auto built = build_photo_recipe(engine, **described, *sliders);
    if (!built) return {long_edge, std::nullopt};
    recipe = std::move(*built);
  } else {
    auto start = core::default_recipe_for_photo(**described, *engine.defaults);
    if (!start) return {long_edge, std::nullopt};
    recipe = std::move(start->recipe);
  }
  const trevanoke::decode::Size2 size = (*described)->info.image_size;
  return {core::decode_long_side_for_frame(**described, recipe, long_edge),
          is_raw ? core::frame_area(**described, recipe) : std::nullopt,
          std::max(size.width, size.height),
          is_raw ? core::crop_region(**described, recipe) : std::nullopt};
}

// The engine path shared by thumbnails and analysis images: open, recipe, decode (neither full
// quality nor transient) at the size the recipe's frame needs, render at the long edge, 8-bit
// RGB.
std::expected<RgbImage, ImageError> engine_render(const RawEngine& engine, const fs::path& path,
                                                  bool is_raw, const EditSliders* sliders,
                                                  uint32_t long_edge) {
  // What the decode will hold, reserved before the file is opened (a rendered photo's pixels
  // are decoded at its opening); a photo whose size is not known takes the whole budget.
  MemoryBudget& budget = image_work_budget();
  const FrameDecode frame_decode_at = frame_decode(engine, path, is_raw, sliders, long_edge);
  const uint32_t decode_edge = frame_decode_at.long_side;
  std::optional<EngineDecodeCost> cost =
      engine_decode_cost(path, is_raw, decode_edge, false, frame_decode_at.area);
  // A raw's frame that shows a part of it and needs more than half its image is developed at
  // full size where that takes at most half the budget: a reduced development, at most half
  // size, would show it from fewer pixels than asked. A user crop's region alone, with the
  // whole image reduced beside it, where it has one, at full size or reduced.
  bool full_size = false;
  std::optional<trevanoke::raw::Rect> region;
  if (is_raw && decode_edge > long_edge && frame_decode_at.whole != 0 &&
      uint64_t{decode_edge} * 2 > frame_decode_at.whole) {
    std::optional<EngineDecodeCost> whole;
    if (frame_decode_at.region) {
      whole = engine_decode_cost(path, true, 0, true, frame_decode_at.region);
      const auto reduced = engine_decode_cost(path, true, core::kRegionWholeLongSide);
      if (whole && reduced) {
        whole->bytes += reduced->bytes;
        region = frame_decode_at.region;
      } else {
        whole.reset();
      }
    }
    if (!whole) whole = engine_decode_cost(path, true, 0, true, frame_decode_at.area);
    if (whole && whole->bytes <= budget.limit() / 2) {
      cost = whole, full_size = true;
    } else {
      region.reset();
    }
  } else if (is_raw && frame_decode_at.region && decode_edge > long_edge) {
    // A crop developed reduced: its region alone at that scale, beside the whole image reduced.
    auto part = engine_decode_cost(path, true, decode_edge, false, frame_decode_at.region);
    const auto reduced = engine_decode_cost(path, true, core::kRegionWholeLongSide);
    if (part && reduced) {
      part->bytes += reduced->bytes;
      cost = part;
      region = frame_decode_at.region;
    }
  }
  const MemoryBudget::Reserved reservation = reserve_picture_work(
      cost ? cost->bytes + view_render_bytes(long_edge) : budget.limit(), image_work_priority());
  if (!reservation) return std::unexpected(no_room(path, reservation.error()));
  // A render held to a few threads (a thumbnail among many) takes its share of the processors,
  // and its caller bounds how many run; the others render on every core, a few at a time.
  const RenderLimiter::Permit permit = trevanoke::base::thread_bound() != 0
                                           ? RenderLimiter::Permit()
                                           : engine.image_renders->acquire();
  // A rendered file is decoded at the size the picture needs.
  auto opened = core::open_photo_for_long_side(engine.context, path, decode_edge);
  if (!opened) return std::unexpected(file_error("open", path, opened.error()));
  trevanoke::model::Recipe recipe;
  if (!sliders) {
    auto start = core::default_recipe_for_photo(**opened, *engine.defaults);
    if (!start) return std::unexpected(rewrap_engine_error(start.error()));
    recipe = std::move(start->recipe);
  }
  // A raw is developed reduced to the size the picture shows.
  // The part of a raw developed alone, while the opened photo (its lens profiles matched) still
  // reads nothing beyond it.
  std::optional<trevanoke::raw::Rect> area = frame_decode_at.area;
  if (area || region) {
    const std::expected<trevanoke::model::Recipe, std::string> framed =
        sliders ? build_photo_recipe(engine, **opened, *sliders)
                : std::expected<trevanoke::model::Recipe, std::string>(recipe);
    if (!framed || core::frame_area(**opened, *framed) != area) area.reset();
    if (!framed || core::crop_region(**opened, *framed) != region) region.reset();
  }
  auto decoded = region ? core::decode_region(**opened, *region, full_size ? 0 : decode_edge,
                                              core::kRegionWholeLongSide)
                        : core::decode_photo(**opened, full_size, full_size, nullptr,
                                             full_size ? 0 : decode_edge, area);
  if (!decoded) return std::unexpected(file_error("decode", path, decoded.error()));
  // The edit's recipe after the decode, so that its XMP's Auto settings are measured on it (on
  // the whole image, for a region developed alone).
  if (sliders) {
    auto built = build_photo_recipe(engine, **opened, *sliders,
                                    (*decoded)->whole ? (*decoded)->whole.get() : decoded->get());
    if (!built) return std::unexpected(built.error());
    recipe = std::move(*built);
  }
  const core::View view = core::ViewLongEdge{long_edge};
  auto frame = core::render_view(*engine.context, **decoded, recipe, view);
  if (!frame) return std::unexpected(with_path("render", path, frame.error()));
  RgbImage rgb{frame->width, frame->height, core::to_rgb8(frame->pixels)};
  if (rgb.bytes.size() != std::size_t{rgb.width} * rgb.height * 3) {
    return std::unexpected(ImageError(ImageError::Kind::kApplication, std::string(kInvalidRgba)));
  }
  if (auto size = size_rounded_off(**decoded, recipe, view, rgb.width, rgb.height)) {
    return scale_rgb_image(rgb, size->first, size->second);
  }
  return rgb;
}

std::optional<RgbImage> fast_image(const fs::path& path, bool is_raw, uint32_t long_edge) {
  return is_raw ? embedded_preview_image(path, long_edge) : rendered_fast_image(path, long_edge);
}

}  // namespace

std::expected<JpegBytes, ImageError> render_thumbnail_image(const RawEngine& engine,
                                                            const fs::path& path,
                                                            const EditSliders& sliders, bool is_raw,
                                                            bool edited, uint32_t long_edge,
                                                            const ThumbnailFiles* files) {
  // Settings the XMP gives as Auto show only in a render of the photo.
  if (!edited && photo_xmp_asks_for_auto(engine, path, is_raw)) edited = true;
  if (!edited) {
    if (files != nullptr) {
      if (auto kept = files->find(path, long_edge)) return std::move(*kept);
    }
    if (auto image = fast_image(path, is_raw, long_edge)) {
      auto jpeg = encode_rgb_jpeg(*image, kThumbnailQuality, 49'152);
      if (jpeg && files != nullptr) files->store(path, long_edge, *jpeg);
      return jpeg;
    }
  }
  const EditSliders* edit = edited ? &sliders : nullptr;
  std::string recipe_key;
  if (files != nullptr) {
    recipe_key = engine_thumbnail_recipe_key(engine, path, is_raw, edit);
    if (auto kept = files->find(path, long_edge, recipe_key)) return std::move(*kept);
  }
  auto render = engine_render(engine, path, is_raw, edit, long_edge);
  if (!render) return std::unexpected(render.error());
  auto jpeg = encode_rgb_jpeg(*render, kThumbnailQuality, 98'304);
  if (jpeg && files != nullptr) files->store(path, long_edge, *jpeg, recipe_key);
  return jpeg;
}

std::expected<RgbImage, std::string> render_analysis_image(const RawEngine& engine,
                                                           const fs::path& path, bool is_raw,
                                                           uint32_t long_edge) {
  if (auto image = fast_image(path, is_raw, long_edge)) return std::move(*image);
  auto render = engine_render(engine, path, is_raw, nullptr, long_edge);
  if (!render) return std::unexpected(render.error().message);
  return std::move(*render);
}

// ---- The neutral analysis render ----

namespace {

struct PermitCount {
  std::mutex mutex;
  std::condition_variable freed;
  int out = 0;
};

PermitCount& permit_count() {
  static PermitCount count;
  return count;
}

bool cancelled(const trevanoke::base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

}  // namespace

AnalysisDevelopPermit::AnalysisDevelopPermit() {
  PermitCount& c = permit_count();
  std::unique_lock lock(c.mutex);
  c.freed.wait(lock, [&] { return c.out < kLimit; });
  ++c.out;
}

AnalysisDevelopPermit::~AnalysisDevelopPermit() {
  PermitCount& c = permit_count();
  {
    std::lock_guard lock(c.mutex);
    --c.out;
  }
  c.freed.notify_one();
}

int AnalysisDevelopPermit::held() {
  PermitCount& c = permit_count();
  std::lock_guard lock(c.mutex);
  return c.out;
}

std::expected<NeutralAnalysisImage, std::string> render_neutral_analysis_image(
    const RawEngine& engine, const fs::path& path, uint32_t long_edge,
    const trevanoke::base::CancelFlag* cancel) {
  const std::string cancelled_text = "cancelled";
  if (cancelled(cancel)) return std::unexpected(cancelled_text);
  std::shared_ptr<const core::OpenedPhoto> opened;
  std::shared_ptr<const core::DecodedPhoto> decoded;
  trevanoke::model::Recipe recipe;
  // The room of the development and its render, asked for once the permit is held (work that
  // holds room never waits for a permit).
  std::optional<MemoryBudget::Reservation> room;
  {
    // The full-size reads and developments, two at a time; the render of the development is
    // left outside.
    const AnalysisDevelopPermit permit;
    if (cancelled(cancel)) return std::unexpected(cancelled_text);
    const bool rendered = trevanoke::decode::opens_as_rendered(path);
    MemoryBudget& budget = image_work_budget();
    const auto cost = engine_decode_cost(path, !rendered, long_edge);
    MemoryBudget::Reserved reserved =
        reserve_picture_work(cost ? cost->bytes + view_render_bytes(long_edge) : budget.limit(),
                             image_work_priority(), cancel);
    if (!reserved) {
      if (reserved.error().kind == BudgetRefusal::Kind::kCancelled) {
        return std::unexpected(cancelled_text);
      }
      return std::unexpected(no_room(path, reserved.error()).message);
    }
    room = std::move(*reserved);
    // A rendered file is decoded at the size the analysis looks at.
    auto open = rendered ? core::open_photo_for_long_side(engine.context, path, long_edge)
                         : core::open_photo(engine.context, path);
    if (!open) {
      return std::unexpected("could not open RAW " + path.string() + ": " +
                             open.error().alternate());
    }
    opened = std::move(*open);
    // The camera's defaults with no profile list: neither the user's raw defaults nor the
    // photo's profiles (an imported profile, a fitted camera look) change what the analysis sees.
    const trevanoke::model::PhotoDetails facts = core::model_facts_of(*opened);
    recipe = trevanoke::model::select_profile_for_recipe(
        facts, {}, trevanoke::model::DefaultProfileKind::kAdobeDefault,
        core::facade_profile_services());
    trevanoke::model::set_as_shot_white_balance(recipe, facts, core::facade_profile_services());
    recipe.noise_chroma = 0.0f;
    recipe.sharpening = 0.0f;
    recipe.lens_profile = false;
    if (auto valid = trevanoke::model::validate_recipe(recipe); !valid) {
      return std::unexpected("invalid neutral recipe for " + path.string() + ": " +
                             valid.error().message);
    }
    auto developed = core::decode_photo(*opened, false, true, cancel, long_edge);
    if (!developed) {
      return std::unexpected("could not decode sensor of " + path.string() + ": " +
                             developed.error().alternate());
    }
    decoded = std::move(*developed);
    if (cancelled(cancel)) return std::unexpected(cancelled_text);
  }
  auto frame =
      core::render_view(*engine.context, *decoded, recipe, core::ViewLongEdge{long_edge}, cancel);
  if (!frame) {
    return std::unexpected("could not render neutral preview of " + path.string() + ": " +
                           frame.error().alternate());
  }
  NeutralAnalysisImage out;
  out.image.width = frame->width;
  out.image.height = frame->height;
  out.image.bytes = core::to_rgb8(frame->pixels);
  if (out.image.bytes.size() < std::size_t{out.image.width} * out.image.height * 3) {
    return std::unexpected("invalid rendered buffer dimensions for " + path.string());
  }
  out.make = opened->summary.make;
  out.model = opened->summary.model;
  out.white_balance_fixed = opened->summary.fixed_white_balance;
  return out;
}

// ---- The decoded-photo cache ----

DecodedPhotoCache::Pair::Pair(std::shared_ptr<const core::OpenedPhoto> opened_photo,
                              std::shared_ptr<const core::DecodedPhoto> decoded_photo,
                              std::shared_ptr<XmpMeasurement> xmp_measurement)
    : opened(std::move(opened_photo)),
      decoded(std::move(decoded_photo)),
      measurement(std::move(xmp_measurement)) {
  if (!decoded) return;
  if (auto photo = core::render_photo_of(*decoded)) {
    render_photo = std::make_shared<const trevanoke::engine::RenderPhoto>(std::move(*photo));
  }
}

std::optional<DecodedPhotoCache::Pair> DecodedPhotoCache::lookup(const std::string& path,
                                                                 bool large, uint32_t long_edge) {
  std::lock_guard lock(mutex_);
  const fs::path p(path);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != p || !(it->large == large || (it->large && !large))) continue;
    if (it->long_side != 0 && it->long_side < long_edge) continue;
    Entry e = std::move(*it);
    entries_.erase(it);
    entries_.push_front(std::move(e));
    return entries_.front().pair;
  }
  return std::nullopt;
}

namespace {

// The kept entries (the decoded photos, the idle workspaces) taken out under their keeper's lock
// go to `out`, to be let go of, with their reservations, once the lock is released.
// Moves the entries past `limit` to `out`.
template <class Entries>
void move_beyond(Entries& entries, Entries& out, std::size_t limit) {
  while (entries.size() > limit) {
    out.push_back(std::move(entries.back()));
    entries.pop_back();
  }
}

// Moves the entries `drop` picks to `out`.
template <class Entries, class Drop>
void move_if(Entries& entries, Entries& out, const Drop& drop) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (drop(*it)) {
      out.push_back(std::move(*it));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Moves the least recently used entries (the last) to `out` until about `bytes` of their
// reservations (`held` gives an entry's) are among them, or none is left (MemoryBudget::Keeper's
// let_go).
template <class Entries, class Held>
void move_oldest(Entries& entries, Entries& out, uint64_t bytes, const Held& held) {
  uint64_t freed = 0;
  while (!entries.empty() && freed < bytes) {
    freed += held(entries.back());
    out.push_back(std::move(entries.back()));
    entries.pop_back();
  }
}

}  // namespace

void DecodedPhotoCache::insert(const std::string& path, bool large, Pair pair, uint32_t long_side) {
  std::deque<Entry> gone;
  std::lock_guard lock(mutex_);
  const fs::path p(path);
  move_if(entries_, gone, [&](const Entry& e) { return e.path == p && e.large == large; });
  move_beyond(entries_, gone, kLimit - 1);
  entries_.push_front(Entry{p, large, long_side, std::move(pair)});
}

void DecodedPhotoCache::clear() {
  std::deque<Entry> gone;
  std::lock_guard lock(mutex_);
  gone.swap(entries_);
}

void DecodedPhotoCache::evict(const fs::path& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
}

std::size_t DecodedPhotoCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DecodedPhotoCache::follow_generation(uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation_ == generation) return;
  generation_ = generation;
  entries_.clear();
}

uint64_t DecodedPhotoCache::kept_bytes() const {
  std::lock_guard lock(mutex_);
  uint64_t kept = 0;
  for (const Entry& e : entries_) kept += e.pair.memory ? e.pair.memory->bytes() : 0;
  return kept;
}

bool DecodedPhotoCache::let_go(uint64_t bytes) {
  std::deque<Entry> gone;
  {
    std::lock_guard lock(mutex_);
    move_oldest(entries_, gone, bytes, [](const Entry& e) {
      return e.pair.memory ? e.pair.memory->bytes() : uint64_t{0};
    });
  }
  // The decodes go here, outside the lock: their reservations go back with the last copy.
  return !gone.empty();
}

DecodedPhotoCache::DecodedPhotoCache() {
  image_work_budget().add_keeper(this);
}

DecodedPhotoCache::~DecodedPhotoCache() {
  image_work_budget().remove_keeper(this);
  stop_.cancel();
  wait_for_background();
}

void DecodedPhotoCache::wait_for_background() {
  std::vector<std::future<void>> running;
  {
    std::lock_guard lock(background_mutex_);
    running.swap(background_);
  }
  for (std::future<void>& f : running) f.wait();
}

void DecodedPhotoCache::develop_full_in_background(const fs::path& path, const Pair& quick) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (std::find(developing_.begin(), developing_.end(), path) != developing_.end()) return;
    if (std::any_of(entries_.begin(), entries_.end(),
                    [&](const Entry& e) { return e.path == path && e.large; })) {
      return;
    }
    developing_.push_back(path);
    generation = generation_;
  }
  // Not background work that gives way to the previews: the full decode's previews are the
  // user's next ones, and cost half what the quick decode's stand-ins do.
  // The quick decode's pixels are not held while the full one waits for room.
  auto develop = [this, path, opened = quick.opened, measurement = quick.measurement, generation] {
    const auto cost = engine_decode_cost(path, true, 0, true);
    MemoryBudget& budget = image_work_budget();
    // The full decode is made for the loupe's closer looks, beside the reduced one shown: it
    // waits for room within the budget, and above it is not made (it never runs alone, which
    // would hold the whole sensor developed beside the previews).
    MemoryBudget::Reserved work =
        budget.reserve(cost ? cost->bytes : budget.limit(), MemoryBudget::Priority::kUser, &stop_);
    std::shared_ptr<const core::DecodedPhoto> decoded;
    if (work) {
      auto made = core::decode_photo(*opened, true, false, &stop_);
      if (made) decoded = std::move(*made);
    }
    // The decode's own buffers, freed now that no preview's render is under way, go back to
    // the system.
    give_back_free_memory();
    std::deque<Entry> gone;
    std::lock_guard lock(mutex_);
    std::erase(developing_, path);
    if (!decoded || generation_ != generation) return;
    Pair full{opened, std::move(decoded), measurement};
    full.memory = std::make_shared<const MemoryBudget::Reservation>(
        work->split(cost ? cost->kept : work->bytes()));
    move_if(entries_, gone, [&](const Entry& e) { return e.path == path && e.large; });
    move_beyond(entries_, gone, kLimit - 1);
    entries_.push_front(Entry{path, true, 0, std::move(full)});
  };
  std::lock_guard lock(background_mutex_);
  // Finished decodes leave the list here.
  std::erase_if(background_, [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  try {
    background_.push_back(std::async(std::launch::async, std::move(develop)));
  } catch (const std::system_error&) {
    // No thread to be had: the previews stay on the quick decode until a later request.
    std::lock_guard entries(mutex_);
    std::erase(developing_, path);
  }
}

namespace {

ImageError superseded() {
  return ImageError(ImageError::Kind::kApplication,
                    std::string(trevanoke::engine::kRenderSuperseded));
}

// Whether the decode is a rendered photo's, reduced from the image's own size.
bool reduced_decode(const DecodedPhotoCache::Pair& pair) {
  return pair.opened->is_rendered() && pair.decoded->photo &&
         pair.opened->info.image_size.width > pair.decoded->photo->image.width;
}

uint32_t decoded_long_side(const DecodedPhotoCache::Pair& pair) {
  if (!pair.decoded->photo) return 0;
  return std::max(pair.decoded->photo->image.width, pair.decoded->photo->image.height);
}

// Whether the decode is a raw's reduced one below half the image's size.
bool binned_below_half(const DecodedPhotoCache::Pair& pair) {
  if (pair.opened->is_rendered() || !pair.decoded->photo) return false;
  const trevanoke::decode::Size2 whole = pair.opened->info.image_size;
  return uint64_t{decoded_long_side(pair)} * 2 + 2 < std::max(whole.width, whole.height);
}

}  // namespace

std::expected<JpegBytes, ImageError> render_preview_image(
    const RawEngine& engine, DecodedPhotoCache& cache, PathLocks& locks,
    const std::atomic<uint64_t>& folder_generation, uint64_t generation, const fs::path& path,
    const EditSliders& sliders, uint32_t long_edge, bool before,
    const trevanoke::base::CancelFlag* cancel, PreviewWorkspaces* workspaces, bool* stand_in) {
  // The user waits for this one: camera-look fits and jobs give way while it renders.
  trevanoke::base::InteractiveWork interactive;
  // A rendered file is decoded reduced to the size its previews show (a raw has its quick and
  // full decodes); each decode serves the requests its size covers.
  const bool rendered = trevanoke::decode::opens_as_rendered(path);
  MemoryBudget& budget = image_work_budget();
  constexpr auto kUser = MemoryBudget::Priority::kUser;
  const uint64_t render_bytes = view_render_bytes(long_edge);
  // The room of the render, with the decode's when one is made; the decode's kept part goes
  // with it into the cache. A request never waits for room while it holds a decode: it lets go
  // of what it found, waits, and looks again.
  std::optional<MemoryBudget::Reservation> work;
  std::optional<DecodedPhotoCache::Pair> pair;
  const auto find = [&]() -> std::optional<DecodedPhotoCache::Pair> {
    // The full-size decode serves every size, so it is looked for first; a raw's quick decode
    // serves the others, and stands in for a large one.
    if (auto found = cache.lookup(path.string(), true, long_edge)) return found;
    if (!rendered) return cache.lookup(path.string(), false, long_edge);
    return std::nullopt;
  };
  // The room of `bytes`, or why there is none (superseded once a newer request cancelled it).
  const auto room_for = [&](uint64_t bytes) -> std::expected<void, ImageError> {
    MemoryBudget::Reserved reserved = reserve_picture_work(bytes, kUser, cancel);
    if (!reserved) {
      if (cancelled(cancel)) return std::unexpected(superseded());
      return std::unexpected(no_room(path, reserved.error()));
    }
    work = std::move(*reserved);
    return {};
  };
  // Makes the decode (the path's lock held, nothing else), at `long_side` for a rendered file.
  const auto decode_at = [&](uint32_t long_side) -> std::expected<void, ImageError> {
    const auto cost = engine_decode_cost(path, !rendered, long_side);
    if (auto room =
            room_for(cost ? cost->bytes + render_bytes : std::max(render_bytes, budget.limit()));
        !room) {
      return room;
    }
    auto opened = rendered ? core::open_photo_for_long_side(engine.context, path, long_side)
                           : core::open_photo(engine.context, path);
    if (!opened) return std::unexpected(file_error("open", path, opened.error()));
    auto decoded = core::decode_photo(**opened, false, false, nullptr, long_side);
    if (!decoded) return std::unexpected(file_error("decode", path, decoded.error()));
    DecodedPhotoCache::Pair made{std::move(*opened), std::move(*decoded)};
    made.memory = std::make_shared<const MemoryBudget::Reservation>(
        work->split(cost ? cost->kept : work->bytes() / 2));
    if (folder_generation.load() == generation) {
      // A rendered file's decode is the same at both sizes: it serves the large requests its
      // size covers at once. A raw's is its quick decode, which serves every request when at half
      // size, and those its size covers when binned further.
      cache.insert(path.string(), rendered, made,
                   reduced_decode(made) || binned_below_half(made) ? decoded_long_side(made) : 0);
    }
    pair = std::move(made);
    return {};
  };
  // Each folder scan empties the cache: entries of an earlier folder are dropped here.
  cache.follow_generation(folder_generation.load());
  while (!pair) {
    pair = find();
    if (pair) {
      work = budget.try_reserve(render_bytes, kUser);
      if (work) break;
      pair.reset();
      if (auto room = room_for(render_bytes); !room) return std::unexpected(room.error());
      pair = find();
      if (pair) break;
      work.reset();
    }
    std::shared_ptr<std::mutex> path_lock = locks.lock_for(path.string());
    std::lock_guard held(*path_lock);
    // Made by another request meanwhile: taken as found above, without the path's lock.
    if (find()) continue;
    if (auto made = decode_at(long_edge); !made) return std::unexpected(made.error());
  }
  const auto build_recipe = [&]() -> std::expected<trevanoke::model::Recipe, ImageError> {
    if (before) {
      auto start = core::default_recipe_for_photo(*pair->opened, *engine.defaults);
      if (!start) return std::unexpected(rewrap_engine_error(start.error()));
      return std::move(start->recipe);
    }
    auto built = build_photo_recipe(engine, *pair->opened, sliders, pair->decoded.get(),
                                    pair->measurement.get());
    if (!built) return std::unexpected(built.error());
    return std::move(*built);
  };
  auto built = build_recipe();
  if (!built) return std::unexpected(built.error());
  trevanoke::model::Recipe recipe = std::move(*built);
  const core::View view = core::ViewLongEdge{long_edge};
  // A rendered photo's reduced decode, or a raw's binned below half size, shows a crop at fewer
  // pixels than the view asks for: the photo is decoded again at the size that gives the crop its
  // pixels.
  if (reduced_decode(*pair) || binned_below_half(*pair)) {
    const uint32_t whole =
        std::max(pair->opened->info.image_size.width, pair->opened->info.image_size.height);
    uint32_t needed = core::reduced_decode_long_side_for(*pair->decoded, recipe, view, whole);
    // A raw's whole visible area is developed for its crop: at most at the size whose image
    // stays within the reduced development's bound, the crop shown from fewer pixels beyond.
    if (needed != 0 && !rendered) {
      const trevanoke::decode::Size2 area = pair->opened->info.image_size;
      needed = std::max(decoded_long_side(*pair), trevanoke::decode::bounded_reduced_long_edge(
                                                      area.width, area.height, needed));
    }
    if (needed != 0) {
      // What this decode holds goes back first: the larger one may need the whole budget.
      pair.reset();
      work.reset();
      std::shared_ptr<std::mutex> path_lock = locks.lock_for(path.string());
      std::lock_guard held(*path_lock);
      if (auto made = decode_at(needed); !made) return std::unexpected(made.error());
      built = build_recipe();
      if (!built) return std::unexpected(built.error());
      recipe = std::move(*built);
    }
  }
  // A preview that the quick (half-size) decode cannot give at the size the full-size decode
  // would (any large one, and a small one above the quick decode's own size) comes from the
  // quick decode, scaled to that size; the full one is made in the background and serves the
  // later previews with the same recipe, Auto measurement included, in the photo's kept
  // workspace. A rendered file's one decode is the full one.
  std::optional<std::pair<uint32_t, uint32_t>> full_size;
  if (!pair->opened->decoded) {
    auto full = core::full_decode_output_size(*pair->decoded, recipe, view);
    auto own = core::view_output_size(*pair->decoded, recipe, view);
    if (full && own && *full != *own) full_size = *full;
  }
  if (stand_in != nullptr) *stand_in = full_size.has_value();
  // A kept workspace is given back once its frame's samples are converted, with them and the
  // render's room (its caches keep what the render made), so that the photo's next preview
  // writes into memory already mapped. The room it kept is this render's now.
  PreviewWorkspaces::Workspace workspace;
  if (workspaces) workspace = workspaces->take(*engine.context, path.string());
  core::Result<core::ViewFrame> frame = [&] {
    if (!workspace) return core::render_view(*engine.context, *pair->decoded, recipe, view, cancel);
    return pair->render_photo
               ? core::render_view_frame(*workspace, *pair->decoded, *pair->render_photo, recipe,
                                         view, cancel)
               : core::render_view_frame(*workspace, *pair->decoded, recipe, view, cancel);
  }();
  const auto give_back = [&] {
    if (!workspace) return;
    if (frame) core::keep_frame_samples(*workspace, std::move(frame->pixels));
    workspaces->give_back(path.string(), std::move(workspace), work->split(render_bytes));
  };
  // After the stand-in's render, which it would slow down.
  if (full_size && folder_generation.load() == generation) {
    cache.develop_full_in_background(path, *pair);
  }
  if (!frame) {
    give_back();
    return std::unexpected(with_path("render", path, frame.error()));
  }
  // Straight to the 8-bit RGB the encoder takes, into the last preview's buffer when it has the
  // size (kept once this one is encoded).
  const std::size_t rgb_bytes = std::size_t{frame->width} * frame->height * 3;
  RgbImage rgb{frame->width, frame->height,
               core::to_rgb8(frame->pixels, workspaces ? workspaces->take_rgb(rgb_bytes)
                                                       : std::vector<uint8_t>())};
  give_back();
  if (rgb.bytes.size() != rgb_bytes) {
    return std::unexpected(ImageError(ImageError::Kind::kApplication, std::string(kInvalidRgba)));
  }
  auto encoded = [&] {
    if (full_size && (full_size->first != frame->width || full_size->second != frame->height)) {
      // The same picture from fewer pixels, so nothing changes size when the full one takes over.
      return encode_rgb_jpeg(scale_rgb_image(rgb, full_size->first, full_size->second),
                             kPreviewQuality, 98'304);
    }
    return encode_rgb_jpeg(rgb, kPreviewQuality, 98'304);
  }();
  if (workspaces) workspaces->keep_rgb(std::move(rgb.bytes));
  if (!encoded) return std::unexpected(ImageError(std::move(encoded.error())));
  return std::move(*encoded);
}

PreviewWorkspaces::PreviewWorkspaces() {
  image_work_budget().add_keeper(this);
}

PreviewWorkspaces::~PreviewWorkspaces() {
  image_work_budget().remove_keeper(this);
}

PreviewWorkspaces::Workspace PreviewWorkspaces::take(const core::EngineContext& context,
                                                     const std::string& key) {
  std::optional<Idle> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& e) { return e.key == key; });
    if (it != idle_.end()) {
      taken = std::move(*it);
      idle_.erase(it);
    }
  }
  // Its room is the render's own now, which took it.
  if (taken) return std::move(taken->workspace);
  // Previews are above the GPU's pixel threshold; without a device the workspace is a CPU one.
  return std::make_unique<core::RenderWorkspace>(context, true);
}

void PreviewWorkspaces::give_back(const std::string& key, Workspace workspace,
                                  MemoryBudget::Reservation memory) {
  std::deque<Idle> gone;
  std::lock_guard lock(mutex_);
  move_if(idle_, gone, [&](const Idle& e) { return e.key == key; });
  idle_.push_front(Idle{key, std::move(workspace), std::move(memory)});
  move_beyond(idle_, gone, kLimit);
}

uint64_t PreviewWorkspaces::kept_bytes() const {
  std::lock_guard lock(mutex_);
  uint64_t kept = 0;
  for (const Idle& e : idle_) kept += e.memory.bytes();
  return kept;
}

bool PreviewWorkspaces::let_go(uint64_t bytes) {
  std::deque<Idle> gone;
  std::lock_guard lock(mutex_);
  move_oldest(idle_, gone, bytes, [](const Idle& e) { return e.memory.bytes(); });
  return !gone.empty();
}

std::size_t PreviewWorkspaces::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::vector<uint8_t> PreviewWorkspaces::take_rgb(std::size_t bytes) {
  std::vector<uint8_t> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(rgb_);
  }
  if (kept.size() != bytes) return {};
  return kept;
}

void PreviewWorkspaces::keep_rgb(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  rgb_ = std::move(bytes);
}

std::optional<JpegBytes> PreviewJpegs::find(const Key& key) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) return std::nullopt;
  auto entry = std::move(*it);
  entries_.erase(it);
  entries_.push_front(std::move(entry));
  return *entries_.front().second;
}

void PreviewJpegs::store(Key key, JpegBytes jpeg) {
  auto bytes = std::make_shared<const JpegBytes>(std::move(jpeg));
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
  entries_.emplace_front(std::move(key), std::move(bytes));
  while (entries_.size() > kLimit) entries_.pop_back();
}

void PreviewJpegs::evict(const fs::path& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return fs::path(e.first.path) == path; });
}

std::size_t PreviewJpegs::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- The PhotoEngine of the application ----

namespace {

class BridgeEngine final : public PhotoEngine {
 public:
  explicit BridgeEngine(RawEngine engine) : engine_(std::move(engine)) {
    // Previews render in GPU workspaces, and the context looks for its GPU device on first use,
    // which takes about a tenth of a second even when it finds none: the look is made now, on a
    // thread of its own, so that the first preview does not wait for it.
    if (engine_.context != nullptr && !engine_.context->gpu_turned_off()) {
      try {
        gpu_probe_ = std::async(std::launch::async, [context = engine_.context] {
          (void)core::facade_gpu_device(*context);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the first preview looks for the device itself.
      }
    }
  }

  PhotoFacts read_photo_facts(AppState&, const fs::path& path, bool is_raw) const override {
    return raw_engine::read_photo_facts(engine_, path, is_raw);
  }
  XmpPhotoState read_xmp_photo_state(const fs::path&, bool as_shot_known, float temperature,
                                     float tint) const override {
    // The photo metadata subsystem wraps this engine and answers the XMP state itself; alone,
    // the bridge knows only the as-shot white balance.
    XmpPhotoState x;
    if (as_shot_known) {
      x.edits.as_shot_temperature =
          temperature >= 1500 && temperature <= 55000 ? temperature : 5500.0f;
      x.edits.as_shot_tint = std::clamp(tint, -150.0f, 150.0f);
      x.edits.temperature = x.edits.as_shot_temperature;
      x.edits.tint = x.edits.as_shot_tint;
    }
    return x;
  }
  std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState& state,
                                                              const PhotoEntry& photo,
                                                              uint32_t long_edge) const override {
    return raw_engine::render_thumbnail_image(engine_, photo.path, photo.edits, photo.is_raw,
                                              photo.edited, long_edge, thumbnail_files(state));
  }
  std::expected<JpegBytes, ImageError> render_preview_image(
      AppState& state, uint64_t generation, const PhotoEntry& photo, uint32_t long_edge,
      bool before, const trevanoke::base::CancelFlag* cancel) const override {
    PreviewJpegs::Key key{photo.path, generation, photo.rev, before ? EditSliders{} : photo.edits,
                          long_edge,  before};
    if (auto kept = jpegs_.find(key)) return std::move(*kept);
    bool stand_in = false;
    auto jpeg = raw_engine::render_preview_image(
        engine_, cache_, state.engine.decode_locks, state.library.folder_generation, generation,
        photo.path, photo.edits, long_edge, before, cancel, &workspaces_, &stand_in);
    // A large preview from the quick decode stands in until the full decode is there: only the
    // full one's picture is kept.
    if (jpeg && !stand_in && state.library.folder_generation.load() == generation) {
      jpegs_.store(std::move(key), *jpeg);
    }
    return jpeg;
  }
  std::expected<AnalysisImage, std::string> render_analysis_image(
      const PhotoEntry& photo, uint32_t long_edge) const override {
    auto image = raw_engine::render_analysis_image(engine_, photo.path, photo.is_raw, long_edge);
    if (!image) return std::unexpected(image.error());
    return AnalysisImage{image->width, image->height, std::move(image->bytes)};
  }
  std::expected<NeutralAnalysisImage, std::string> render_neutral_analysis_image(
      const fs::path& path, uint32_t long_edge,
      const trevanoke::base::CancelFlag* cancel) const override {
    return raw_engine::render_neutral_analysis_image(engine_, path, long_edge, cancel);
  }
  void evict_decoded_photo(const fs::path& path) const override {
    cache_.evict(path);
    jpegs_.evict(path);
  }

 private:
  RawEngine engine_;
  // The kept thumbnails in the cache folder ("thumbnails"), made on first use; none without a
  // cache folder.
  const ThumbnailFiles* thumbnail_files(const AppState& state) const {
    std::call_once(thumbnail_files_once_, [&] {
      if (!state.cache_dir.empty()) {
        // Before the first writer: what an interrupted one left goes.
        (void)trevanoke::base::remove_leftover_partial_files(state.cache_dir / "thumbnails");
        thumbnail_files_.emplace(state.cache_dir / "thumbnails");
      }
    });
    return thumbnail_files_ ? &*thumbnail_files_ : nullptr;
  }

  // Waited for when the engine goes, before the members it may still use.
  std::future<void> gpu_probe_;
  mutable DecodedPhotoCache cache_;
  mutable PreviewWorkspaces workspaces_;
  mutable PreviewJpegs jpegs_;
  mutable std::once_flag thumbnail_files_once_;
  mutable std::optional<ThumbnailFiles> thumbnail_files_;
};

}  // namespace

std::shared_ptr<const PhotoEngine> make_photo_engine(RawEngine engine) {
  return std::make_shared<BridgeEngine>(std::move(engine));
}

}  // namespace pelquora::app::raw_engine

#include "app/raw_engine/engine_service.h"

namespace pelquora::app::raw_engine {

std::expected<std::shared_ptr<const PhotoEngine>, std::string> start_photo_engine(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
  auto engine = init_raw_engine(data_dir, cache_dir);
  if (!engine) return std::unexpected(engine.error());
  return make_photo_engine(std::move(*engine));
}

}  // namespace pelquora::app::raw_engine
