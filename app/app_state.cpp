/*
 * Implements the shared bookkeeping of the running application: starting revision numbers, a
 * bounded thumbnail cache, a limit on concurrent renders, per-path locks and the engine's resource
 * folder. Two write records let a caller tell the application's own file changes from those of
 * other programs. They chain the file states before and after each write into runs, and a state
 * that does not continue the chain starts a new run.
 */
#include "app/app_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace pelquora::app {

// Turns the clock into a number that grows by 2^22 (4194304) a second, so a later reading never
// gives a smaller one. At 1.5 seconds past kEpoch, whole is 4194304, part is 2097152 and the
// result is 6291457.
uint64_t first_edit_revision(std::chrono::nanoseconds since_unix_epoch) {
  // 2023-11-14, before any run of this application.
  constexpr std::chrono::nanoseconds kEpoch = std::chrono::seconds(1'700'000'000);
  // A clock set before kEpoch counts as 0, so the result is 1 and never 0.
  const int64_t since = std::max<int64_t>(0, (since_unix_epoch - kEpoch).count());
  constexpr int64_t kSecond = 1'000'000'000;
  // 2^22 for each whole second, and the same rate within the second.
  const auto whole = static_cast<uint64_t>(since / kSecond) << 22;
  // Seconds and remainder are scaled apart because shifting all the nanoseconds by 22 bits would
  // overflow after about 73 minutes.
  const auto part = (static_cast<uint64_t>(since % kSecond) << 22) / kSecond;
  return whole + part + 1;
}

uint64_t first_edit_revision_now() {
  return first_edit_revision(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

// Evicts by age of insertion, not by use; replacing an entry keeps its place in the queue. map_
// and order_ must hold the same keys, or eviction would miss entries.
void ThumbnailCache::insert(const ThumbnailKey& key, Bytes bytes) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second = std::move(bytes);
    return;
  }
  while (!order_.empty() && map_.size() >= limit_) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  map_.emplace(key, std::move(bytes));
}

ThumbnailCache::Bytes ThumbnailCache::find(const ThumbnailKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

std::vector<uint32_t> ThumbnailCache::remove_photo(std::string_view photo_id) {
  std::vector<uint32_t> sizes;
  std::erase_if(map_, [&](const auto& kv) {
    if (kv.first.photo_id != photo_id) return false;
    if (std::ranges::find(sizes, kv.first.size) == sizes.end()) sizes.push_back(kv.first.size);
    return true;
  });
  std::ranges::sort(sizes);
  std::erase_if(order_, [&](const ThumbnailKey& k) { return k.photo_id == photo_id; });
  return sizes;
}

void ThumbnailCache::clear() {
  map_.clear();
  order_.clear();
}

// Gives back the permit already held before taking over the other; the self-check keeps a
// self-move from losing it.
RenderLimiter::Permit& RenderLimiter::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

// Clearing owner_ makes a second call harmless, so a slot is returned once. The limiter must
// outlive its permits.
void RenderLimiter::Permit::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    --owner_->in_use_;
  }
  owner_->freed_.notify_one();
  owner_ = nullptr;
}

RenderLimiter::Permit RenderLimiter::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return in_use_ < limit_; });
  ++in_use_;
  return Permit(this);
}

uint64_t RenderLimiter::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::optional<FileState> file_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<int64_t>(st.st_mtim.tv_nsec),
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                       static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// Call before the file is touched, and pair with one end() even when the write fails; otherwise
// judge() keeps answering kWriting.
void OwnFileWrites::begin(const std::filesystem::path& path) {
  const std::optional<FileState> before = file_state(path);
  std::lock_guard lock(mutex_);
  Writes& w = files_[path];
  ++w.writing;
  w.before = before;
}

void OwnFileWrites::end(const std::filesystem::path& path, bool wrote) {
  const std::optional<FileState> after = wrote ? file_state(path) : std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  Writes& w = it->second;
  --w.writing;
  // A file that did not exist before the write, or was left unchanged by it, adds no state.
  if (after && w.before && *after != *w.before) {
    // A write from a state the last one did not leave (another program's in between) starts a
    // run of its own.
    if (w.states.empty() || w.states.back() != *w.before) w.states.assign({*w.before});
    w.states.push_back(*after);
    if (w.states.size() > kKeptStates)
      w.states.erase(w.states.begin(), w.states.end() - kKeptStates);
  }
  if (w.writing == 0) w.before.reset();
}

// Answers kOwn only if the application's recorded writes lead from seen to now. With states S0,
// S1, S2, going from S0 to S2 is kOwn, while an unrecorded S3 as now is kChanged.
OwnFileWrites::Verdict OwnFileWrites::judge(const std::filesystem::path& path,
                                            const FileState& seen, const FileState& now) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return Verdict::kChanged;
  const Writes& w = it->second;
  if (w.writing > 0) return Verdict::kWriting;
  const auto from = std::find(w.states.begin(), w.states.end(), seen);
  if (from == w.states.end() || w.states.empty() || w.states.back() != now || *from == now)
    return Verdict::kChanged;
  return Verdict::kOwn;
}

void OwnXmpWrites::wrote(const std::string& photo_id, const std::optional<XmpStamps>& from,
                         State to) {
  std::lock_guard lock(mutex_);
  std::vector<Kept>& kept = photos_[photo_id];
  // A write from files the last one did not leave begins a run of its own, from them when they
  // are known.
  const bool continues = from && !kept.empty() && kept.back().stamps == *from;
  if (from && !continues) kept.push_back({*from, std::nullopt, true});
  // Braced initialisers run left to right, so the stamps are copied before to is moved from.
  kept.push_back({to.stamps, std::move(to), !from});
  // The oldest go first; the first one left begins what is left of its run.
  if (kept.size() > kKeptStates) {
    kept.erase(kept.begin(), kept.end() - kKeptStates);
    // The backward searches stop at begins_run, so the oldest entry must carry it.
    kept.front().begins_run = true;
  }
}

// Returns the writes made after the known state, oldest first: after A, B, C, asking from A gives
// B and C, and from C an empty list. Only a run's first entry can lack written, so the dereference
// holds.
std::optional<std::vector<OwnXmpWrites::State>> OwnXmpWrites::since(const std::string& photo_id,
                                                                    const XmpStamps& known) const {
  std::lock_guard lock(mutex_);
  auto it = photos_.find(photo_id);
  if (it == photos_.end()) return std::nullopt;
  const std::vector<Kept>& kept = it->second;
  // The newest state the files were so, in the last run.
  for (std::size_t i = kept.size(); i-- > 0;) {
    if (kept[i].stamps == known) {
      std::vector<State> out;
      for (std::size_t j = i + 1; j < kept.size(); ++j) out.push_back(*kept[j].written);
      return out;
    }
    if (kept[i].begins_run) break;
  }
  return std::nullopt;
}

// The newest match decides, and the entry that begins the last run still belongs to it.
bool OwnXmpWrites::before_last_run(const std::string& photo_id, const XmpStamps& known) const {
  std::lock_guard lock(mutex_);
  auto it = photos_.find(photo_id);
  if (it == photos_.end()) return false;
  const std::vector<Kept>& kept = it->second;
  bool in_last_run = true;
  for (std::size_t i = kept.size(); i-- > 0;) {
    if (kept[i].stamps == known) return !in_last_run;
    if (kept[i].begins_run) in_last_run = false;
  }
  return false;
}

void OwnXmpWrites::left_file(const std::filesystem::path& file, const XmpFileStamp& stamp) {
  std::lock_guard lock(mutex_);
  files_.insert_or_assign(file, stamp);
}

std::optional<XmpFileStamp> OwnXmpWrites::left_by_last_write(
    const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(file);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Joins consecutive raises into one span: 5 to 6, then 6 to 7, is kept as 5 to 7, and taken_up
// stays set once set. A raise from any other revision replaces the record.
void ShootSession::watch_raised(const std::string& id, uint64_t from, uint64_t to, bool taken_up) {
  auto [kept, added] = raised_revs.try_emplace(id, RaisedRev{from, to, taken_up});
  if (added) return;
  if (kept->second.to == from) {
    kept->second.taken_up = kept->second.taken_up || taken_up;
  } else {
    kept->second = RaisedRev{from, to, taken_up};
  }
  kept->second.to = to;
}

// Both ends of the span must match: with 5 to 7 recorded, written 5 and now 7 pass, but written 6
// does not.
bool ShootSession::write_marks(const std::string& id, uint64_t written, uint64_t now,
                               bool took_up) const {
  if (written == now) return true;
  const auto raised = raised_revs.find(id);
  if (raised == raised_revs.end()) return false;
  const RaisedRev& r = raised->second;
  return r.from == written && r.to == now && (took_up || !r.taken_up);
}

std::shared_ptr<std::mutex> PathLocks::lock_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The map keeps one entry per path ever asked for: once it has grown to kPruneAt entries, the
  // locks nobody holds are dropped (a new one is made on the next use).
  if (locks_.size() >= kPruneAt) {
    // A count of 1 means the map is the sole owner, and new copies are made only under mutex_.
    // Callers must keep the returned pointer while they hold the lock, or pruning could give the
    // same path a second mutex.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& slot = locks_[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void EngineState::set_resource_dir_once(std::filesystem::path dir) {
  std::lock_guard lock(resource_dir_mutex_);
  // The first folder set wins; later calls change nothing.
  if (!resource_dir_) resource_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> EngineState::resource_dir() const {
  std::lock_guard lock(resource_dir_mutex_);
  return resource_dir_;
}

}  // namespace pelquora::app
