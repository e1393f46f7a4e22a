// What renders of one photo share through the stage cache's tone list: the tone measurement of
// a key, set-once slots for the dehaze map and the copies' scene colours, and small memos of the
// contrast pivot and the local-tone sources.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// A float compared bit for bit.
inline std::uint32_t float_key(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

// A locked list of at most four (key, value) pairs, most recent first; an insert of an equal key
// replaces the earlier pair. The lock is held only to look up or to insert.
template <class K, class V>
class Memo {
 public:
  static constexpr std::size_t kSize = 4;
  std::optional<V> find(const K& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.first == key) return e.second;
    }
    return std::nullopt;
  }
  void insert(const K& key, V value) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
    entries_.insert(entries_.begin(), {key, std::move(value)});
    if (entries_.size() > kSize) entries_.resize(kSize);
  }
  std::vector<K> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<K> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<K, V>> entries_;
};

struct LocalToneSource;

// What renders with the same tone-cache key share.
struct ToneStageShared {
  ToneMeasurement measurement;
  decode::SetOnce<DehazeMap> dehaze;
  Memo<std::uint32_t, float> pivots;  // keyed by the bits of Dehaze
  Memo<std::uint32_t, std::shared_ptr<const LocalToneSource>> local_tone;  // by Exposure
  decode::SetOnce<std::vector<Vec3>> scene_colours;        // of the measurement copy
  decode::SetOnce<std::vector<Vec3>> whole_image_colours;  // at the as-shot white balance
};

// One entry of the tone list: the key fields, then the shared value.
struct ToneCacheEntry {
  model::Recipe fingerprint;
  std::weak_ptr<const TonePhoto> copy, second_copy, small_copy;
  Matrix3 camera{};
  Vec3 camera_clip{};
  std::shared_ptr<ToneStageShared> value;
};

// The stage cache's tone list: at most four entries, most recently used first.
struct ToneList {
  static constexpr std::size_t kSize = 4;
  std::mutex mutex;
  std::vector<ToneCacheEntry> entries;
};

}  // namespace trevanoke::engine
