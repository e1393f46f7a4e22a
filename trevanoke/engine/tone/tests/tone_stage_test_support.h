// Test stand-ins for the services the tone stage calls (plain, predictable maths that counts its
// calls and records its arguments) and small photos to measure.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>

#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/local/local_tone_curve.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/tone_services.h"

namespace trevanoke::engine {

// A stand-in 48-bin curve: a constant change of `gain` log2 units.
inline std::shared_ptr<const LocalToneCurve> constant_tone_curve(float gain) {
  LocalToneCurve c;
  c.curve.v.fill(gain);
  return std::make_shared<const LocalToneCurve>(c);
}
inline float constant_gain(const LocalToneCurve& c) {
  return c.curve.v[0];
}

class NoGainMaps : public SamplingServices {
 public:
  Vec3 gain_map_value(const model::GainMapGrid&, float, float) const override { return {1, 1, 1}; }
  bool camera_pixel_excluded(const CoverageMask&, float, float, float, float) const override {
    return false;
  }
};

// A crop of the copy: output (u, v) covers the copy's fractions l..r across and t..b down.
class CropGeometry : public CopyGeometry {
 public:
  CropGeometry(std::array<float, 4> crop, std::uint32_t w, std::uint32_t h,
               std::array<std::uint32_t, 2> out)
      : c_(crop), w_(static_cast<float>(w)), h_(static_cast<float>(h)), out_(out) {}
  std::array<std::uint32_t, 2> output_size() const override { return out_; }
  std::array<float, 2> source(float u, float v) const override {
    return {(c_[0] + u * (c_[2] - c_[0])) * w_ - 0.5f, (c_[1] + v * (c_[3] - c_[1])) * h_ - 0.5f};
  }
  std::array<float, 2> output_position(float x, float y, const LensModel*) const override {
    return {((x + 0.5f) / w_ - c_[0]) / (c_[2] - c_[0]),
            ((y + 0.5f) / h_ - c_[1]) / (c_[3] - c_[1])};
  }

 private:
  std::array<float, 4> c_;
  float w_, h_;
  std::array<std::uint32_t, 2> out_;
};

class FakeToneServices : public ToneServices {
 public:
  NoGainMaps maps;
  // Answers and switches.
  ToneKeys measured{};                        // what measure_tone answers
  std::array<std::uint32_t, 2> output{0, 0};  // copy geometry output size (0: the copy's)
  bool builtin_lens = false;
  bool lift_white_curve = false;  // the scene tone curve's has-black-point flag
  // Counters and records.
  mutable std::atomic<int> colour_stages{0}, measures{0}, curves{0}, local_stages{0};
  mutable std::atomic<int> base_level_runs{0}, scene_gains{0};
  mutable std::mutex mutex;
  // The amounts each map of local_tone_stage was made with (the maps themselves stay empty).
  mutable std::map<const LocalToneMap*, LocalToneParams> map_amounts;
  mutable std::vector<std::array<float, 4>> curve_keys;
  mutable std::vector<bool> default_blacks;
  mutable std::vector<std::shared_ptr<const ToneBase>> bases_given;
  mutable std::vector<std::size_t> ks;
  mutable int next_base = 0;

  PixelStages colour_stage(const model::Recipe& r, bool rendered, bool table) const override {
    ++colour_stages;
    PixelStages st;
    st.exposure_gain = std::exp2(r.exposure + r.camera_exposure);
    st.rendered_tone = rendered;
    st.no_profile_tone = r.negative.has_value();
    if (r.hdr.enabled) st.hdr = HdrFinish{};
    (void)table;
    return st;
  }
  std::pair<Matrix3, float> calibration_matrix(const model::Recipe&) const override {
    return {colour::kIdentity3, 0.0f};
  }
  SceneToneCurve build_scene_tone_curve(const std::array<float, 4>& keys, float whites,
                                        float blacks, float, float, bool default_black,
                                        bool) const override {
    ++curves;
    std::lock_guard lock(mutex);
    curve_keys.push_back(keys);
    default_blacks.push_back(default_black);
    SceneToneCurve c;
    c.keys = {keys[0], keys[1]};
    c.whites = whites;
    c.blacks = blacks;
    c.has_black_point = lift_white_curve ? 1 : 0;
    c.white_rows[0] = keys[0];
    return c;
  }
  SceneToneCurve scene_tone_curve_for_sliders(float whites, float highlight, float blacks, float,
                                              float, bool default_black) const override {
    std::lock_guard lock(mutex);
    curve_keys.push_back({highlight, 0, 0, 0});
    default_blacks.push_back(default_black);
    SceneToneCurve c;
    c.whites = whites;
    c.blacks = blacks;
    return c;
  }
  Vec3 scene_tone_pixel_gain(const ProfileRenderSetup&, const SceneToneTables&, const Vec3& c,
                             float, float, float) const override {
    ++scene_gains;
    // A curve that clips at 4 and dips beyond 8.
    Vec3 o;
    for (int k = 0; k < 3; ++k) o[k] = c[k] > 8.0f ? 1.0f : std::min(c[k], 4.0f);
    return o;
  }
  ProfileRenderSetup scene_response_context(const model::Recipe&, const TonePhoto&) const override {
    return {};
  }
  std::vector<float> laplacian_filter(std::span<const float> levels, std::uint32_t, std::uint32_t,
                                      std::uint32_t, bool) const override {
    return {levels.begin(), levels.end()};
  }
  std::shared_ptr<const LocalToneMap> local_tone_stage(const LocalToneSource&, std::uint32_t,
                                                       std::uint32_t, const LocalToneParams& p,
                                                       const LocalToneAccelerator*) const override {
    ++local_stages;
    auto map = std::make_shared<const LocalToneMap>();
    std::lock_guard lock(mutex);
    map_amounts[map.get()] = p;
    return map;
  }
  std::vector<float> local_tone_base_levels(const LocalToneSource& s) const override {
    ++base_level_runs;
    return s.base;
  }
  LocalToneRules local_tone_rules(const LocalToneSource&) const override {
    LocalToneRules r;
    const float gains[4] = {1.0f, -0.5f, -1.0f, 0.5f};
    for (int i = 0; i < 4; ++i) {
      r.sets[static_cast<std::size_t>(i)].base = constant_tone_curve(gains[i]);
    }
    LocalTonePairTable t;
    t.fractions = {{{0.5f, 0.25f}, {0.75f, 0.5f}, {0.2f, 0.4f}, {0.6f, 0.8f}}};
    t.targets = {1, 2, 3, 4};
    t.shifts = {0.1f, 0.2f, 0.3f, 0.4f};
    r.pair = t;
    return r;
  }
  LocalToneCurveSet map_shadows_curves(const LocalToneMap&, bool positive) const override {
    return {constant_tone_curve(positive ? 1.0f : -1.0f), {}};
  }
  // The curves' gains times the amounts, darker pixels moved more by Shadows.
  float local_tone_bin_value(const LocalTonePairContext& c, std::size_t i) const override {
    float v = c.shift;
    const float dark = std::clamp(-c.levels[i] / 14.0f, 0.0f, 1.0f);
    if (c.shadows.base) v += constant_gain(*c.shadows.base) * c.shadows_amount * dark;
    if (c.highlights.base)
      v += constant_gain(*c.highlights.base) * c.highlights_amount * (1.0f - dark);
    return v;
  }
  void write_local_tone_slots(const LocalToneMap& map, LocalToneSlots& out) const override {
    out.header[0] = 1.0f;
    float clarity = 0.0f;
    {
      std::lock_guard lock(mutex);
      if (auto it = map_amounts.find(&map); it != map_amounts.end()) clarity = it->second.clarity;
    }
    const std::vector<float> gains(4, clarity);
    out.header[5] = out.append(gains);  // LOCAL_A[0]
    out.guided = true;
  }
  std::optional<LensModel> lens_model(const TonePhoto&, const model::Recipe&) const override {
    return std::nullopt;
  }
  std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame&, std::uint32_t w, std::uint32_t h,
                                              const model::Recipe& r,
                                              const LensModel*) const override {
    const std::array<std::uint32_t, 2> out = output[0] != 0 ? output : std::array{w, h};
    return std::make_unique<CropGeometry>(r.crop, w, h, out);
  }
  const SamplingServices& sampling() const override { return maps; }
  bool uses_builtin_lens_correction(const model::Recipe&, const TonePhoto&) const override {
    return builtin_lens;
  }
  Matrix3 profile_matrix_for_white(const model::CameraProfile&, float t, float) const override {
    return {t / 5000.0f, 0, 0, 0, 1, 0, 0, 0, 1};
  }
  std::uint8_t fitted_open_gamut(const model::CameraProfile&) const override { return 1; }
  ToneMeasurement measure_tone(const ToneRequest&, const model::Recipe&, const ProfileRenderSetup&,
                               std::shared_ptr<const ToneBase> base) const override {
    ++measures;
    std::lock_guard lock(mutex);
    bases_given.push_back(base);
    ToneMeasurement m;
    static_cast<ToneKeys&>(m) = measured;
    // A fresh base is told apart by its brightest value.
    if (base == nullptr) {
      auto fresh = std::make_shared<ToneBase>();
      fresh->brightest = static_cast<float>(++next_base);
      base = std::move(fresh);
    }
    m.base = base;
    return m;
  }
  std::optional<float> kth_smallest(const std::function<float(std::size_t)>& value,
                                    std::span<const std::size_t> indices,
                                    std::size_t k) const override {
    std::vector<float> v;
    for (std::size_t i : indices) v.push_back(value(i));
    return kth(std::move(v), k);
  }
  std::optional<float> kth_smallest_in_rect(const std::function<float(std::size_t)>& value,
                                            std::size_t width, const PixelRect& r,
                                            std::size_t k) const override {
    std::vector<float> v;
    for (std::uint64_t y = r.y0; y < r.y1; ++y) {
      for (std::uint64_t x = r.x0; x < r.x1; ++x) v.push_back(value(y * width + x));
    }
    return kth(std::move(v), k);
  }

 private:
  std::optional<float> kth(std::vector<float> v, std::size_t k) const {
    {
      std::lock_guard lock(mutex);
      ks.push_back(k);
    }
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    return v[std::min(k, v.size()) - 1];
  }
};

// A photo of w × h pixels whose value at (x, y) is f(x, y) on all three channels.
template <class F>
SharedPhoto make_photo(std::uint32_t w, std::uint32_t h, F&& f, bool rendered = false) {
  base::Image3F img;
  if (w != 0 && h != 0) img = base::Image3F::create(w, h).value();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Vec3 v = f(x, y);
      for (int c = 0; c < 3; ++c) img.row(static_cast<std::size_t>(c), y)[x] = v[c];
    }
  }
  auto p = std::make_shared<TonePhoto>();
  p->pixels = std::make_shared<const base::Image3F>(std::move(img));
  p->crop = {w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  p->rendered = rendered;
  return p;
}

// A smooth gradient with a dark corner.
inline SharedPhoto gradient_photo(std::uint32_t w = 64, std::uint32_t h = 48,
                                  bool rendered = false) {
  return make_photo(
      w, h,
      [&](std::uint32_t x, std::uint32_t y) {
        const float v = 0.002f + 0.9f * static_cast<float>(x * y) / static_cast<float>(w * h);
        return Vec3{v, v * 0.8f, v * 0.6f};
      },
      rendered);
}

}  // namespace trevanoke::engine
