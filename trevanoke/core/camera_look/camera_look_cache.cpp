#include "trevanoke/core/camera_look/camera_look_cache.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <random>
#include <set>

#include "fmt/format.h"
#include "trevanoke/base/background_thread.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/model/builtin_profiles.h"

namespace trevanoke::core::look {

namespace {

constexpr std::size_t kTempNameLength = 6;
constexpr std::size_t kTempNameAttempts = 65536;
constexpr std::size_t kMaxEntryBytes = 4u << 20;

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string random_temp_name() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string name = ".tmp";
  for (std::size_t i = 0; i < kTempNameLength; ++i) name.push_back(kAlphabet[pick(generator)]);
  return name;
}

bool is_temp_name(const std::string& name) {
  if (name.size() != 4 + kTempNameLength || name.rfind(".tmp", 0) != 0) return false;
  return std::all_of(name.begin() + 4, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

struct EntryText {
  std::string key;
  std::optional<std::string> profile;
  std::optional<std::string> refusal;
};

// An optional string member: null or a string; anything else makes the entry unreadable.
bool read_optional_text(const base::json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

std::optional<EntryText> parse_entry(const std::string& text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  EntryText e;
  if (parsed->is_array()) {
    const auto& items = parsed->as_array();
    if (items.size() != 3 || !items[0].is_string()) return std::nullopt;
    e.key = items[0].as_string();
    if (!read_optional_text(items[1], e.profile) || !read_optional_text(items[2], e.refusal)) {
      return std::nullopt;
    }
    return e;
  }
  if (!parsed->is_object()) return std::nullopt;
  std::set<std::string> seen;
  bool has_key = false;
  for (const base::json::Member& m : parsed->as_object()) {
    if (!seen.insert(m.key).second) return std::nullopt;
    if (m.key == "key") {
      if (!m.value.is_string()) return std::nullopt;
      e.key = m.value.as_string();
      has_key = true;
    } else if (m.key == "profile") {
      if (!read_optional_text(m.value, e.profile)) return std::nullopt;
    } else if (m.key == "refusal") {
      if (!read_optional_text(m.value, e.refusal)) return std::nullopt;
    }
  }
  if (!has_key) return std::nullopt;
  return e;
}

void report_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// One registry of the keys being fitted, for the whole process.
struct InFlightFits {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> keys;
};
InFlightFits& in_flight_fits() {
  static InFlightFits registry;
  return registry;
}

// Registers the key; false when the caller gave up (cancelled). A pool worker never waits: it
// goes on unregistered when the key is taken.
bool register_fit(const std::string& key, const base::CancelFlag* cancel, bool& registered) {
  InFlightFits& r = in_flight_fits();
  std::unique_lock lock(r.mutex);
  const auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  const auto taken = [&] { return std::find(r.keys.begin(), r.keys.end(), key) != r.keys.end(); };
  registered = false;
  if (base::on_pool_worker()) {
    if (cancelled()) return false;
    if (!taken()) {
      r.keys.push_back(key);
      registered = true;
    }
    return true;
  }
  if (cancelled()) return false;
  while (taken()) {
    r.changed.wait_for(lock, std::chrono::milliseconds(50));
    if (cancelled()) return false;
  }
  r.keys.push_back(key);
  registered = true;
  return true;
}

void end_registration(const std::string& key) {
  InFlightFits& r = in_flight_fits();
  {
    std::lock_guard lock(r.mutex);
    std::erase(r.keys, key);
  }
  r.changed.notify_all();
}

bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

// The fit by `fitter`, or the whole fit against the raw's reference preview; none when it stopped
// unexpectedly (reported).
std::optional<CameraLookOutcome> run_fitter(const std::filesystem::path& path,
                                            const base::CancelFlag* cancel,
                                            const CameraLookFitter& fitter) {
  try {
    return fitter ? fitter(path, cancel) : choose_reference_preview(path, cancel);
  } catch (...) {
    report_line("Camera Look (fitted): fitting " + path.string() + " stopped unexpectedly");
    return std::nullopt;
  }
}

void write_entry_reporting(const std::filesystem::path& folder, const std::string& key,
                           const CameraLookOutcome& outcome, const std::filesystem::path& path) {
  if (auto written = write_camera_look_entry(folder, key, outcome); !written) {
    report_line("Camera Look (fitted): the fit of " + path.string() +
                " isn't cached: " + written.error().message);
  }
}

// The file still has the length and modified time it had when it was fingerprinted.
bool unchanged_since(const std::filesystem::path& path, const decode::FileFingerprint& fp) {
  const auto now = decode::file_length_and_time(path);
  return now && now->size == fp.size && now->modified == fp.modified;
}

// The calling thread at the lowest priority the system has, under a name of its own.
void lowest_priority_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  const sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

}  // namespace

std::string camera_look_cache_name(const CameraLookCacheSettings& settings,
                                   const decode::FileFingerprint& fp) {
  return fmt::format("{}-{}-{}-v{}-{}", fp.content_hash, fp.size, u128_text(fp.modified),
                     kCameraLookFitVersion, settings.build_id);
}

base::Result<std::string> camera_look_cache_name(const CameraLookCacheSettings& settings,
                                                 const std::filesystem::path& path) {
  // The fingerprint the photo's opening takes, so that the name is the one offer() gives it.
  auto fp = decode::raw_file_fingerprint(path);
  if (!fp) return base::fail(base::ErrorKind::kIo, fp.error().message);
  return camera_look_cache_name(settings, *fp);
}

std::string camera_look_camera_key(const CameraLookCacheSettings& settings,
                                   const model::PhotoDetails& facts,
                                   const std::optional<std::string>& picture_style) {
  std::string key = "camera";
  // Each piece with its length, so that no two cameras' pieces run together.
  for (const std::string* piece : {&facts.make, &facts.model}) {
    key += fmt::format("-{}:{}", piece->size(), *piece);
  }
  key += picture_style ? fmt::format("-{}:{}", picture_style->size(), *picture_style) : "-none";
  return fmt::format("{}-v{}-{}", key, kCameraLookFitVersion, settings.build_id);
}

std::uint64_t camera_look_fit_bytes(const std::filesystem::path& path,
                                    const model::PhotoDetails& facts, std::uint64_t file_bytes) {
  // The sensor and the preview as the file's head gives them; a file whose head does not read
  // so is weighed as a sensor of its declared size whose samples do not stream, with a preview
  // frame as large as the photo.
  raw::RawInfo info;
  info.visible_width = info.sensor_width = facts.image_size[0];
  info.visible_height = info.sensor_height = facts.image_size[1];
  std::optional<std::pair<std::uint32_t, std::uint32_t>> frame =
      std::pair(facts.image_size[0], facts.image_size[1]);
  std::optional<decode::PreviewJpegCost> decode_cost;
  if (const auto partial = decode::open_partial_raw(path); partial && partial->file) {
    info = partial->info;
    const base::ByteView bytes = partial->file->bytes();
    // Without a preview the fit stops before the photo is developed; one whose frame does not
    // read is taken as large as the photo.
    const auto span = decode::pick_largest_preview(info.previews, bytes);
    if (!span) frame.reset();
    if (const auto read =
            span ? decode::jpeg_frame_size(bytes, span->offset, span->length) : std::nullopt) {
      frame = read;
      if (const auto stream = bytes.sub(span->offset, span->length)) {
        decode_cost = decode::preview_jpeg_decode_cost(
            *stream, fit_preview_reduction(read->first, read->second).in_decoder);
      }
    }
  }
  // The preview decoded a row at a time and reduced to cover the fit's size as the fit reduces
  // it (fit_preview_reduction). Its decode holds the decoder's buffers (a progressive frame's
  // coefficients, a few rows of blocks of a sequential one) as its header gives them, else as
  // the raw layer's decoder holds a frame whose samples libjpeg-turbo does not take (16-bit
  // samples and 8-bit RGB, nine bytes a pixel); the reduced preview is turned in a copy.
  std::uint64_t preview_pixels = 0;
  std::uint64_t preview_decode = 0;
  if (frame) {
    const std::uint64_t fw = frame->first, fh = frame->second;
    const std::uint32_t reduction = fit_preview_reduction(fw, fh).total;
    preview_pixels = (fw + reduction - 1) / reduction * ((fh + reduction - 1) / reduction);
    constexpr std::uint64_t kTurnedBytesPerPixel = 12 + 1;
    preview_decode = (decode_cost ? decode_cost->bytes -
                                        std::uint64_t{decode_cost->width} * decode_cost->height * 3
                                  : fw * fh * 9) +
                     preview_pixels * kTurnedBytesPerPixel;
  }
  // The photo developed reduced at the fit's size, as the pictures' reduced developments are
  // weighed: what its development holds, then its image kept four times over (the development,
  // its clip mask, the mask's render photo and the reduced copy the comparisons render).
  const std::uint32_t factor =
      std::max<std::uint32_t>(2, decode::reduction_for_long_edge(info, kFitDevelopEdge));
  const std::uint64_t binned = (std::uint64_t{info.visible_width} + factor - 1) / factor *
                               ((std::uint64_t{info.visible_height} + factor - 1) / factor);
  constexpr std::uint64_t kKeptImageBytes = 4 * 3 * sizeof(float);
  const std::uint64_t developed =
      decode::reduced_development_bytes(info, factor) + binned * kKeptImageBytes;
  // Per pixel of the reduced preview: float RGB with its clip flag and its copy cut to the
  // photo's aspect, and its summed-area table of four doubles.
  constexpr std::uint64_t kPreviewBytesPerPixel = 2 * (12 + 1) + 4 * sizeof(double);
  // The renders compared, of 768 pixels, and their stage caches.
  constexpr std::uint64_t kFixedBytes = std::uint64_t{64} << 20;
  // A larger file is read only where its header points: its sensor data and previews.
  const std::uint64_t read = std::min(file_bytes, decode::RawReadLimits::kPreferRangesAbove);
  return read + developed + preview_decode + preview_pixels * kPreviewBytesPerPixel + kFixedBytes;
}

std::filesystem::path camera_look_entry_path(const std::string& key,
                                             const std::filesystem::path& folder) {
  const base::Sha256Digest digest = base::sha256(std::string_view(key));
  return folder / (base::to_hex(std::span<const uint8_t>(digest.data(), 16)) + ".json");
}

std::optional<CameraLookOutcome> read_camera_look_entry(const std::filesystem::path& folder,
                                                        const std::string& key,
                                                        const model::PhotoDetails& facts) {
  const std::filesystem::path path = camera_look_entry_path(key, folder);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
    if (text.size() > kMaxEntryBytes) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || text.size() > kMaxEntryBytes) return std::nullopt;
  const std::optional<EntryText> entry = parse_entry(text);
  if (!entry || entry->key != key) return std::nullopt;
  if (entry->profile) {
    auto look = interop::decode_fitted_profile(*entry->profile, facts);
    if (!look) return std::nullopt;
    return CameraLookOutcome{std::move(*look), {}, false};
  }
  if (entry->refusal) return CameraLookOutcome{std::nullopt, *entry->refusal, false};
  return std::nullopt;
}

base::Status write_camera_look_entry(const std::filesystem::path& folder, const std::string& key,
                                     const CameraLookOutcome& outcome) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::fail(base::ErrorKind::kIo, folder.string() + ": " + ec.message());
  std::string json = "{\"key\":";
  base::json::append_quoted(json, key);
  json += ",\"profile\":";
  if (outcome.look) {
    base::json::append_quoted(json, interop::encode_fitted_profile(*outcome.look));
    json += ",\"refusal\":null}";
  } else {
    json += "null,\"refusal\":";
    base::json::append_quoted(json, outcome.refusal);
    json += "}";
  }
  auto temp = base::create_temp_file_with_names(folder, random_temp_name, kTempNameAttempts);
  if (!temp) return std::unexpected(temp.error());
  TREVANOKE_TRY(temp->write(std::string_view(json)));
  return base::persist_temp_file(std::move(*temp), camera_look_entry_path(key, folder), false);
}

std::size_t remove_leftover_camera_look_files(const std::filesystem::path& folder,
                                              std::chrono::seconds age) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& e = *it;
    if (!is_temp_name(e.path().filename().string())) continue;
    std::error_code ignored;
    if (!e.is_regular_file(ignored)) continue;
    const auto written = e.last_write_time(ignored);
    if (ignored || now - written < age) continue;
    if (std::filesystem::remove(e.path(), ignored)) ++removed;
  }
  return removed;
}

std::optional<CameraLookOutcome> fit_camera_look_outcome(const std::filesystem::path& path,
                                                         const CameraLookCacheSettings& settings,
                                                         const model::PhotoDetails& facts,
                                                         const base::CancelFlag* cancel,
                                                         const CameraLookFitter& fitter) {
  auto key = camera_look_cache_name(settings, path);
  if (!key) return std::nullopt;
  if (settings.folder) {
    if (auto cached = read_camera_look_entry(*settings.folder, *key, facts)) return cached;
  }
  bool registered = false;
  if (!register_fit(*key, cancel, registered)) return std::nullopt;
  struct Registration {
    const std::string& key;
    bool registered;
    ~Registration() {
      if (registered) end_registration(key);
    }
  } registration{*key, registered};
  if (settings.folder) {
    if (auto cached = read_camera_look_entry(*settings.folder, *key, facts)) return cached;
  }

  std::optional<CameraLookOutcome> outcome = run_fitter(path, cancel, fitter);
  if (!outcome || cancelled(cancel)) return std::nullopt;
  auto again = camera_look_cache_name(settings, path);
  if (!again || *again != *key) return std::nullopt;
  // A refusal that came of a passing failure is the answer of this run only.
  if (settings.folder && !outcome->transient) {
    write_entry_reporting(*settings.folder, *key, *outcome, path);
  }
  return outcome;
}

std::vector<model::ProfileHandle> fit_camera_look(const std::filesystem::path& path,
                                                  const CameraLookCacheSettings& settings,
                                                  const model::PhotoDetails& facts,
                                                  std::vector<model::ProfileHandle> profiles,
                                                  const base::CancelFlag* cancel,
                                                  const CameraLookFitter& fitter) {
  if (model::profile_usability(facts, profiles) != 0) return profiles;
  auto outcome = fit_camera_look_outcome(path, settings, facts, cancel, fitter);
  if (outcome && outcome->look) {
    profiles.push_back(std::make_shared<const model::CameraProfile>(std::move(*outcome->look)));
  }
  return profiles;
}

CameraLookService::CameraLookService(CameraLookCacheSettings settings, CameraLookFitter fitter,
                                     CameraLookMemory memory)
    : settings_(std::move(settings)), fitter_(std::move(fitter)), memory_(std::move(memory)) {}

CameraLookService::~CameraLookService() {
  {
    std::lock_guard lock(mutex_);
    stop_.cancel();
    fit_stop_.cancel();
    jobs_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (watcher_.joinable()) watcher_.join();
}

std::vector<model::ProfileHandle> CameraLookService::offer(
    const std::filesystem::path& path, const std::optional<decode::FileFingerprint>& fingerprint,
    const model::PhotoDetails& facts, const std::optional<std::string>& picture_style,
    std::vector<model::ProfileHandle> profiles) {
  // Without a cache folder no fit is queued: its look would not outlive the process, and such a
  // context (a tool's, a test's) may well be a static one, which a fit running on at the exit
  // would outlive.
  if (!settings_.folder || !fingerprint || model::profile_usability(facts, profiles) != 0) {
    return profiles;
  }
  const std::string key = camera_look_cache_name(settings_, *fingerprint);
  const std::string camera = camera_look_camera_key(settings_, facts, picture_style);
  const auto known = [&]() -> std::shared_ptr<const model::CameraProfile> {
    if (auto it = looks_.find(key); it != looks_.end()) return it->second;
    if (auto it = camera_looks_.find(camera); it != camera_looks_.end()) return it->second;
    return nullptr;
  };
  {
    std::lock_guard lock(mutex_);
    if (auto look = known()) {
      profiles.push_back(std::move(look));
      return profiles;
    }
  }
  // The photo's own entry, then its camera's.
  std::optional<CameraLookOutcome> own = read_camera_look_entry(*settings_.folder, key, facts);
  std::optional<CameraLookOutcome> shared =
      own && own->look ? std::nullopt : read_camera_look_entry(*settings_.folder, camera, facts);
  std::lock_guard lock(mutex_);
  if (own && own->look) {
    looks_.emplace(key, std::make_shared<const model::CameraProfile>(std::move(*own->look)));
  } else if (own) {
    refused_.insert(key);
  }
  if (shared && shared->look) {
    camera_looks_.emplace(camera,
                          std::make_shared<const model::CameraProfile>(std::move(*shared->look)));
  }
  if (auto look = known()) {
    profiles.push_back(std::move(look));
    return profiles;
  }
  if (stop_.is_cancelled() || refused_.contains(key) || queued_.contains(camera) ||
      fits_[camera] >= kFitsPerCamera) {
    return profiles;
  }
  queued_.insert(camera);
  jobs_.push_back(Job{path, key, camera, *fingerprint, facts});
  if (!worker_.joinable()) {
    // Both started here, on a thread of the caller's priority, which the watcher keeps.
    watcher_ = std::thread([this] { watch(); });
    worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return profiles;
}

void CameraLookService::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

std::optional<CameraLookOutcome> CameraLookService::fit(const Job& job, bool& gave_way) {
  gave_way = false;
  // The page's work first: a fit starts only while the user waits for no render and no picture
  // waits for room, and gives way to the user's renders between the steps of its runs.
  const auto others_first = [&] {
    return base::interactive_work_held() || (memory_.wanted && memory_.wanted());
  };
  while (others_first() && !stop_.is_cancelled()) {
    base::yield_to_interactive();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::shared_ptr<void> room;
  if (memory_.reserve && !stop_.is_cancelled()) {
    room = memory_.reserve(camera_look_fit_bytes(job.path, job.facts, job.fingerprint.size), stop_);
    if (!room) return std::nullopt;
  }
  base::CancelFlag stop;
  {
    std::lock_guard lock(mutex_);
    if (stop_.is_cancelled()) return std::nullopt;
    room_ = std::move(room);
    fit_stop_ = stop;
    gave_way_ = false;
  }
  changed_.notify_all();
  std::optional<CameraLookOutcome> outcome;
  base::run_with_threads(1, [&] { outcome = run_fitter(job.path, &stop, fitter_); });
  {
    std::lock_guard lock(mutex_);
    room_.reset();
    gave_way = gave_way_;
  }
  // Nothing of a fit stopped or of a file changed since its opening is kept.
  if (!outcome || stop.is_cancelled() || !unchanged_since(job.path, job.fingerprint)) {
    return std::nullopt;
  }
  // A refusal that came of a passing failure is the answer of this run only; a refusal is the
  // photo's, and a look stands for its camera too.
  if (!outcome->transient) {
    write_entry_reporting(*settings_.folder, job.key, *outcome, job.path);
    if (outcome->look) write_entry_reporting(*settings_.folder, job.camera, *outcome, job.path);
  }
  return outcome;
}

void CameraLookService::watch() {
  std::unique_lock lock(mutex_);
  while (!stop_.is_cancelled()) {
    if (!room_ || !memory_.wanted) {
      changed_.wait(lock, [this] { return stop_.is_cancelled() || (room_ && memory_.wanted); });
      continue;
    }
    // The room goes back now, whether the fit runs to see its stop soon or not.
    if (memory_.wanted()) {
      room_.reset();
      gave_way_ = true;
      fit_stop_.cancel();
      continue;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void CameraLookService::run() {
  // Nobody waits for a fit: it takes a processor only when no other work wants one.
  lowest_priority_thread("camera-looks");
  base::BackgroundWork background;
  if (settings_.folder) {
    // Writes of an earlier run that stopped half way.
    remove_leftover_camera_look_files(*settings_.folder, std::chrono::minutes(10));
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !jobs_.empty() || stop_.is_cancelled(); });
    if (stop_.is_cancelled()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    bool gave_way = false;
    std::optional<CameraLookOutcome> outcome = fit(job, gave_way);
    lock.lock();
    busy_ = false;
    if (gave_way && !stop_.is_cancelled()) {
      // Made again once the pictures that wanted its room have theirs.
      jobs_.push_back(std::move(job));
      changed_.notify_all();
      continue;
    }
    ++fits_[job.camera];
    queued_.erase(job.camera);
    if (outcome && !outcome->transient) {
      if (outcome->look) {
        auto look = std::make_shared<const model::CameraProfile>(std::move(*outcome->look));
        looks_.emplace(job.key, look);
        camera_looks_.emplace(job.camera, std::move(look));
      } else {
        refused_.insert(job.key);
      }
    }
    changed_.notify_all();
  }
}

}  // namespace trevanoke::core::look
