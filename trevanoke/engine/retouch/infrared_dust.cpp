/*
 * Chooses the photo a render starts from when infrared dust removal is on, and remembers the
 * costly steps. The request is checked first, then the recovered light is fetched and its slot
 * found under the map's mutex; analysis and repair run under the slot's own mutex. The two locks
 * are not held together, so work on one light does not hold up another.
 */
#include "trevanoke/engine/retouch/infrared_dust.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>

#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/retouch/dust_repair.h"
#include "trevanoke/engine/retouch/infrared_analysis.h"

namespace trevanoke::engine {
namespace {

using SharedPhoto = std::shared_ptr<const decode::DevelopedPhoto>;

struct InfraredOutcome {
  SharedPhoto result;  // none: the repair left the light unchanged
  uint32_t key = 0;    // the bits of the dust ratio
};

// The cache slot of one light: the analysis and the latest repair, under the slot's mutex.
struct InfraredSlot {
  std::mutex mutex;
  std::shared_ptr<const InfraredAnalysis> analysis;
  std::optional<InfraredOutcome> outcome;
};

// The slots by light, held weakly: a slot goes with its light.
struct InfraredSlots {
  std::mutex mutex;
  std::map<const decode::DevelopedPhoto*,
           std::pair<std::weak_ptr<const decode::DevelopedPhoto>, std::shared_ptr<InfraredSlot>>>
      slots;
};

std::shared_ptr<InfraredSlot> slot_of(const SharedPhoto& light) {
  static InfraredSlots* all = new InfraredSlots();  // never dropped
  std::lock_guard lock(all->mutex);
  std::erase_if(all->slots, [](const auto& e) { return e.second.first.expired(); });
  auto& entry = all->slots[light.get()];
  // The map key is a bare address, so the weak pointer must lead to this very light. A new entry
  // holds an empty one and is filled here.
  if (entry.first.lock() != light || entry.second == nullptr) {
    entry = {light, std::make_shared<InfraredSlot>()};
  }
  return entry.second;
}

std::atomic<uint64_t> g_analyses{0}, g_repairs{0};

}  // namespace

float infrared_dust_ratio(float sensitivity) {
  // NaN is replaced first because clamp cannot order it. Sensitivity 25 gives t = 1.25 and a ratio
  // of 1.25 / 50 − 0.08 + 1 = 0.945.
  const float s = std::isnan(sensitivity) ? 0.0f : std::clamp(sensitivity, 0.0f, 100.0f);
  float t, c;
  if (s <= 50.0f) {
    t = s * 0.049999997f;
    c = 0.08f;
  } else {
    t = (s - 50.0f) * 0.01f;
    c = 0.03f;
  }
  return (t / 50.0f - c) + 1.0f;
}

base::Result<SharedPhoto> infrared_dust_mask(const SharedPhoto& photo, float sensitivity,
                                             bool enabled, const base::CancelFlag* cancel) {
  if (photo == nullptr || !enabled) return photo;
  const std::shared_ptr<const base::Plane16>& page = photo->image.infrared;
  if (page == nullptr || page->width() != photo->image.pixels.width() ||
      page->height() != photo->image.pixels.height()) {
    return photo;
  }
  TREVANOKE_ASSIGN_OR_RETURN(const SharedPhoto light, take_recovered_light(*photo, cancel));
  if (light == nullptr || light->image.pixels.width() != page->width() ||
      light->image.pixels.height() != page->height()) {
    return photo;
  }
  const float ratio = infrared_dust_ratio(sensitivity);
  // Sensitivities that clamp to the same value, such as −5 and 0, share one repair.
  const uint32_t key = std::bit_cast<uint32_t>(ratio);
  const std::shared_ptr<InfraredSlot> slot = slot_of(light);
  // Held through analysis and repair, so a second render of the same light waits and can then use
  // the stored result.
  std::lock_guard lock(slot->mutex);
  if (slot->analysis && slot->outcome && slot->outcome->key == key) {
    return slot->outcome->result ? slot->outcome->result : light;
  }
  if (!slot->analysis) {
    TREVANOKE_ASSIGN_OR_RETURN(slot->analysis, analyse_infrared_page(*page, cancel));
    g_analyses.fetch_add(1);
    slot->outcome.reset();
  }
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<SharedPhoto> repaired,
                             repair_infrared_dust(*light, *page, *slot->analysis, ratio, cancel));
  g_repairs.fetch_add(1);
  // Null stands for the light: storing the light itself would keep it alive through its own slot,
  // and slot_of would never see it expire.
  slot->outcome = InfraredOutcome{repaired.value_or(nullptr), key};
  return slot->outcome->result ? slot->outcome->result : light;
}

InfraredWorkCounts infrared_work_counts() {
  return {g_analyses.load(), g_repairs.load()};
}

}  // namespace trevanoke::engine
