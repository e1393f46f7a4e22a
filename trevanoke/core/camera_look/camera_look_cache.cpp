#include "trevanoke/core/camera_look/camera_look_cache.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <random>
#include <set>

#include "fmt/format.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/base/temp_file.h"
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

}  // namespace

std::string camera_look_cache_name(const CameraLookCacheSettings& settings,
                                   const decode::FileFingerprint& fp) {
  return fmt::format("{}-{}-{}-v{}-{}", fp.content_hash, fp.size, u128_text(fp.modified),
                     kCameraLookFitVersion, settings.build_id);
}

base::Result<std::string> camera_look_cache_name(const CameraLookCacheSettings& settings,
                                                 const std::filesystem::path& path) {
  TREVANOKE_ASSIGN_OR_RETURN(const decode::FileFingerprint fp, decode::file_fingerprint(path));
  return camera_look_cache_name(settings, fp);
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
                                                         const CameraLookFitter& fitter,
                                                         const std::string* expected_key) {
  auto key = camera_look_cache_name(settings, path);
  if (!key || (expected_key != nullptr && *key != *expected_key)) return std::nullopt;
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

  CameraLookOutcome outcome;
  try {
    outcome = fitter ? fitter(path, cancel) : choose_reference_preview(path, cancel);
  } catch (...) {
    report_line("Camera Look (fitted): fitting " + path.string() + " stopped unexpectedly");
    return std::nullopt;
  }
  if (cancelled(cancel)) return std::nullopt;
  auto again = camera_look_cache_name(settings, path);
  if (!again || *again != *key) return std::nullopt;
  // A refusal that came of a passing failure is the answer of this run only.
  if (settings.folder && !outcome.transient) {
    if (auto written = write_camera_look_entry(*settings.folder, *key, outcome); !written) {
      report_line("Camera Look (fitted): the fit of " + path.string() +
                  " isn't cached: " + written.error().message);
    }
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

CameraLookService::CameraLookService(CameraLookCacheSettings settings, CameraLookFitter fitter)
    : settings_(std::move(settings)), fitter_(std::move(fitter)) {}

CameraLookService::~CameraLookService() {
  {
    std::lock_guard lock(mutex_);
    stop_.cancel();
    jobs_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::vector<model::ProfileHandle> CameraLookService::offer(
    const std::filesystem::path& path, const std::optional<decode::FileFingerprint>& fingerprint,
    const model::PhotoDetails& facts, std::vector<model::ProfileHandle> profiles) {
  // Without a cache folder no fit is queued: its look would not outlive the process, and such a
  // context (a tool's, a test's) may well be a static one, which a fit running on at the exit
  // would outlive.
  if (!settings_.folder || !fingerprint || model::profile_usability(facts, profiles) != 0) {
    return profiles;
  }
  const std::string key = camera_look_cache_name(settings_, *fingerprint);
  {
    std::lock_guard lock(mutex_);
    if (auto it = looks_.find(key); it != looks_.end()) {
      profiles.push_back(it->second);
      return profiles;
    }
    if (refused_.contains(key) || queued_.contains(key)) return profiles;
  }
  if (settings_.folder) {
    if (auto cached = read_camera_look_entry(*settings_.folder, key, facts)) {
      std::lock_guard lock(mutex_);
      if (cached->look) {
        auto look = std::make_shared<const model::CameraProfile>(std::move(*cached->look));
        looks_.emplace(key, look);
        profiles.push_back(std::move(look));
      } else {
        refused_.insert(key);
      }
      return profiles;
    }
  }
  std::lock_guard lock(mutex_);
  if (stop_.is_cancelled() || !queued_.insert(key).second) return profiles;
  jobs_.push_back(Job{path, key, facts});
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  changed_.notify_all();
  return profiles;
}

void CameraLookService::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void CameraLookService::run() {
  // Nobody waits for a fit: it gives way to the renders the user waits for.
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
    std::optional<CameraLookOutcome> outcome =
        fit_camera_look_outcome(job.path, settings_, job.facts, &stop_, fitter_, &job.key);
    lock.lock();
    busy_ = false;
    queued_.erase(job.key);
    if (outcome && !outcome->transient) {
      // The key of the file as fitted (it may have changed since the opening).
      if (outcome->look) {
        looks_.emplace(job.key,
                       std::make_shared<const model::CameraProfile>(std::move(*outcome->look)));
      } else {
        refused_.insert(job.key);
      }
    }
    changed_.notify_all();
  }
}

}  // namespace trevanoke::core::look
