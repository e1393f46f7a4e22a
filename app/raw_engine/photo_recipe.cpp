#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/edit_slider_table.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/slider_mapping.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/saved_recipe.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;

using core::Adjustment;
using trevanoke::model::Recipe;

namespace {

// Clamps a number into lo..hi; a value that is not a number stays one (its row is skipped).
float clamp_keep_nan(float v, float lo, float hi) {
  if (std::isnan(v)) return v;
  return std::min(hi, std::max(lo, v));
}

std::string number_text(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// The XMP step of a build: the recipe with the packet's settings, and the slider rows whose
// value the packet's Auto settings measured on the decoded photo while the sliders still hold
// what the photo's XMP state gave for them. Those rows are not laid over the measurement.
struct XmpStep {
  Recipe recipe;
  std::vector<Adjustment> held_by_auto;
};

// Two values that are not the same number; two NaNs are the same.
bool differs(float a, float b) {
  return a != b && !(std::isnan(a) && std::isnan(b));
}

// Whether the XMP's Auto settings changed the field of `code`: the measured recipe against the
// same settings applied without the decoded photo (the stored values alone).
bool auto_measured(const Recipe& measured, const Recipe& stored, Adjustment code) {
  const float* a = trevanoke::model::recipe_setting_field(static_cast<int>(code), measured);
  const float* b = trevanoke::model::recipe_setting_field(static_cast<int>(code), stored);
  return a != nullptr && b != nullptr && differs(*a, *b);
}

// The Camera Raw settings of the photo's XMP (its sidecar or embedded packet, as photo_xmp
// offers them), read in memory: no copy of the packet in a shared temporary folder. The packet's
// text goes to `packet` when asked for.
std::optional<trevanoke::interop::CrsSettings> photo_xmp_settings(const RawEngine& engine,
                                                                  const fs::path& path, bool is_raw,
                                                                  std::string* packet = nullptr) {
  const metadata::LoadedXmp loaded = photo_xmp(engine, path, is_raw);
  const std::optional<std::string>& text = loaded.primary ? loaded.primary : loaded.secondary;
  if (!text) return std::nullopt;
  auto settings = trevanoke::interop::read_xmp_sidecar(path, *text, true);
  if (!settings) return std::nullopt;
  if (packet != nullptr) *packet = *text;
  return std::move(*settings);
}

// The settings applied with the decoded photo's measurements, taken from `kept` when it holds
// them for the same packet and starting recipe, else applied and kept there.
std::optional<Recipe> measured_xmp_recipe(const core::OpenedPhoto& photo, const Recipe& recipe,
                                          const trevanoke::interop::CrsSettings& settings,
                                          const std::string& packet,
                                          const core::DecodedPhoto* decoded, XmpMeasurement* kept) {
  std::unique_lock<std::mutex> lock;
  if (kept != nullptr && decoded != nullptr) {
    lock = std::unique_lock(kept->mutex);
    if (kept->measured && kept->packet == packet && kept->base == recipe) return kept->measured;
  }
  auto applied = core::apply_xmp_settings(photo, recipe, settings, decoded);
  if (!applied) return std::nullopt;
  if (lock.owns_lock()) {
    kept->packet = packet;
    kept->base = recipe;
    kept->measured = applied->recipe;
  }
  return std::move(applied->recipe);
}

std::optional<XmpStep> photo_xmp_step(const RawEngine& engine, const core::OpenedPhoto& photo,
                                      const Recipe& recipe, const core::DecodedPhoto* decoded,
                                      const EditSliders* sliders, XmpMeasurement* kept = nullptr) {
  // The packet and the sliders follow the photo's kind by name.
  const bool is_raw = is_raw_photo_path(photo.path);
  std::string packet;
  auto settings = photo_xmp_settings(engine, photo.path, is_raw, &packet);
  if (!settings) return std::nullopt;
  auto applied = measured_xmp_recipe(photo, recipe, *settings, packet, decoded, kept);
  if (!applied) return std::nullopt;
  XmpStep step{std::move(*applied), {}};
  if (decoded == nullptr || sliders == nullptr) return step;
  auto stored = core::apply_xmp_settings(photo, recipe, *settings, nullptr);
  if (!stored) return step;
  // The sliders the photo's XMP state gives for this packet, from the photo's as-shot balance.
  EditSliders state;
  state.temperature = state.as_shot_temperature = sliders->as_shot_temperature;
  state.tint = state.as_shot_tint = sliders->as_shot_tint;
  metadata::map_crs_to_sliders(settings->settings, is_raw, state);
  const bool white_balance_measured =
      step.recipe.auto_white_balance.has_value() != stored->recipe.auto_white_balance.has_value();
  // A value the packet holds for the setting is the photographer's (or a measurement already
  // made): its slider gives it, though the packet's Auto tone measured the setting again.
  auto held_in_packet = [&](Adjustment code) {
    const std::string_view key = core::adjustment_info(code).crs_key;
    if (!settings->settings.contains(key)) return false;
    const auto placeholder = trevanoke::interop::is_auto_tone_placeholder(settings->settings, key);
    return !placeholder || !*placeholder;
  };
  auto hold_if_measured = [&](const SliderRow& row, Adjustment code, bool white_balance) {
    const bool measured = auto_measured(step.recipe, stored->recipe, code) ||
                          (white_balance && white_balance_measured);
    if (measured && !held_in_packet(code) && !differs(sliders->*row.field, state.*row.field)) {
      step.held_by_auto.push_back(code);
    }
  };
  for (const SliderRow& row : kToneSliderRows) hold_if_measured(row, row.code, false);
  for (bool rendered : {true, false}) {
    for (const SliderRow& row : kWhiteBalanceSliderRows) {
      hold_if_measured(row, row.code_for(rendered), true);
    }
  }
  return step;
}

bool held(const std::vector<Adjustment>& rows, Adjustment code) {
  return std::find(rows.begin(), rows.end(), code) != rows.end();
}

}  // namespace

metadata::LoadedXmp photo_xmp(const RawEngine& engine, const fs::path& path, bool is_raw) {
  return metadata::load_photo_xmp(metadata::basic_metadata_engine(), path, is_raw,
                                  metadata::reading_dng_mode(engine.data_dir, path, is_raw));
}

std::optional<trevanoke::model::Recipe> apply_photo_xmp(const RawEngine& engine,
                                                        const core::OpenedPhoto& photo,
                                                        const Recipe& recipe,
                                                        const core::DecodedPhoto* decoded) {
  auto step = photo_xmp_step(engine, photo, recipe, decoded, nullptr);
  if (!step) return std::nullopt;
  return std::move(step->recipe);
}

bool photo_xmp_asks_for_auto(const RawEngine& engine, const fs::path& path, bool is_raw) {
  const auto settings = photo_xmp_settings(engine, path, is_raw);
  if (!settings) return false;
  const auto auto_tone = trevanoke::interop::read_crs_bool(settings->settings, "AutoTone");
  const auto wb = settings->settings.find("WhiteBalance");
  return (auto_tone && *auto_tone == true) ||
         (wb != settings->settings.end() &&
          trevanoke::interop::trim_xmp_space(wb->second) == "Auto");
}

namespace {

// A piece of a key: its length, then its bytes, so that no two lists of pieces run together.
void add_piece(std::string& key, std::string_view piece) {
  key += std::to_string(piece.size());
  key += ':';
  key += piece;
}

void add_choice(std::string& key, const core::RawDefaultChoice& c) {
  add_piece(key, std::to_string(c.form));
  add_piece(key, c.first ? "some " + *c.first : "none");
  add_piece(key, c.second);
}

}  // namespace

std::string engine_thumbnail_recipe_key(const RawEngine& engine, const fs::path& path, bool is_raw,
                                        const EditSliders* sliders) {
  std::string key;
  add_piece(key, sliders ? "edit " + json_text(*sliders) : "starting recipe");
  const metadata::LoadedXmp xmp = photo_xmp(engine, path, is_raw);
  for (const std::optional<std::string>* packet : {&xmp.primary, &xmp.secondary}) {
    add_piece(key, *packet ? "packet " + **packet : "no packet");
  }
  // The raw-default rules the starting recipe is chosen by.
  const core::RawDefaultRules* rules = engine.defaults ? &engine.defaults->rules : nullptr;
  add_piece(key, rules ? "rules" : "no rules");
  if (rules != nullptr) {
    add_choice(key, rules->base);
    add_piece(key, std::to_string(rules->preset_rules.size()));
    for (const auto& [choice, preset] : rules->preset_rules) {
      add_choice(key, choice);
      add_piece(key, preset);
    }
    add_piece(key, std::to_string(rules->profile_rules.size()));
    for (const core::RawDefaultRules::ProfileRule& rule : rules->profile_rules) {
      add_choice(key, rule.choice);
      add_piece(key, rule.profile);
      add_piece(key, rule.matches);
    }
    add_piece(key, rules->flag ? "flag" : "no flag");
  }
  return key;
}

std::string rewrap_engine_error(const core::Error& error) {
  return error.alternate();
}

std::string engine_setting_error(Adjustment code, float value, const core::Error& error) {
  return "set " + std::string(core::adjustment_info(code).name) + "=" + number_text(value) + ": " +
         error.alternate();
}

std::expected<void, std::string> set_adjustment_if_finite(const core::OpenedPhoto& photo,
                                                          Recipe& recipe, Adjustment code,
                                                          float value) {
  if (!std::isfinite(value)) return {};
  if (auto r = core::set_adjustment(photo, recipe, code, value); !r) {
    return std::unexpected(engine_setting_error(code, value, r.error()));
  }
  return {};
}

std::expected<Recipe, std::string> roundtrip_saved_recipe(const Recipe& recipe) {
  auto text = trevanoke::model::write_saved_recipe(recipe);
  if (!text) return std::unexpected(text.error().message);
  auto back = trevanoke::model::read_saved_recipe(*text);
  if (!back) return std::unexpected(back.error().message);
  return std::move(*back);
}

std::expected<Recipe, std::string> build_photo_recipe(const RawEngine& engine,
                                                      const core::OpenedPhoto& photo,
                                                      const EditSliders& s,
                                                      const core::DecodedPhoto* decoded,
                                                      XmpMeasurement* measurement) {
  auto start = core::default_recipe_for_photo(photo, *engine.defaults);
  if (!start) return std::unexpected(rewrap_engine_error(start.error()));
  Recipe recipe = std::move(start->recipe);
  bool has_xmp_settings = false;
  std::vector<Adjustment> held_by_auto;
  if (auto step = photo_xmp_step(engine, photo, recipe, decoded, &s, measurement)) {
    recipe = std::move(step->recipe);
    held_by_auto = std::move(step->held_by_auto);
    has_xmp_settings = true;
  }

  // Every row in table order; a row the XMP's Auto setting measured and the user has not moved
  // keeps the measured value.
  auto set_row = [&](Adjustment code, float value) -> std::expected<void, std::string> {
    if (held(held_by_auto, code)) return {};
    return set_adjustment_if_finite(photo, recipe, code, value);
  };
  // Slider values are in display units: the setting's value is the slider's over its scale.
  auto set_rows = [&](const auto& rows, bool rendered) -> std::expected<void, std::string> {
    for (const SliderRow& row : rows) {
      const Adjustment code = row.code_for(rendered);
      const float scale = core::adjustment_info(code).display_scale;
      const SliderLimits held = row.limits(rendered);
      const float v = clamp_keep_nan(s.*row.field / scale, held.lo / scale, held.hi / scale);
      if (auto r = set_row(code, v); !r) return r;
    }
    return {};
  };
  if (auto r = set_rows(kToneSliderRows, false); !r) return std::unexpected(r.error());
  // Relative white balance on a rendered photo, kelvin on a raw one; a rendered image under a
  // raw name has kelvin sliders that its decode has no white balance for, so, like a raw photo
  // with a fixed white balance, it keeps its own.
  const bool kelvin_sliders = is_raw_photo_path(photo.path);
  if (photo.is_rendered() ? !kelvin_sliders : !photo.summary.fixed_white_balance) {
    if (auto r = set_rows(kWhiteBalanceSliderRows, photo.is_rendered()); !r) {
      return std::unexpected(r.error());
    }
  }

  bool bands = false;
  if (s.hsl.size() == 24) {
    for (float v : s.hsl) bands = bands || std::fabs(v) > 0.4f;
  }
  const bool non_trivial = s.crop_left > 0.002f || s.crop_top > 0.002f || s.crop_right < 0.998f ||
                           s.crop_bottom < 0.998f || std::fabs(s.straighten) > 0.01f;
  const bool crop = s.crop_touched || (!has_xmp_settings && s.has_crop && non_trivial) ||
                    (photo.is_rendered() && read_exif_orientation_for_recipe(photo.path) >= 2 &&
                     s.has_crop && non_trivial);
  if (!bands && !crop) return recipe;

  auto copy = roundtrip_saved_recipe(recipe);
  if (!copy) return recipe;
  if (bands) {
    for (std::size_t i = 0; i < 24; ++i) {
      copy->hsl[i / 3][i % 3] = std::clamp(s.hsl[i] / 100.0f, -1.0f, 1.0f);
    }
  }
  if (crop) {
    if (s.has_crop) {
      // A crop value that is not a number counts as the full frame's edge.
      auto num = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };
      const float left = std::clamp(num(s.crop_left, 0.0f), 0.0f, 0.98f);
      const float top = std::clamp(num(s.crop_top, 0.0f), 0.0f, 0.98f);
      const float right = std::clamp(num(s.crop_right, 1.0f), left + 0.02f, 1.0f);
      const float bottom = std::clamp(num(s.crop_bottom, 1.0f), top + 0.02f, 1.0f);
      copy->crop = {left, top, right, bottom};
      copy->straighten = std::clamp(num(s.straighten, 0.0f), -45.0f, 45.0f);
    } else {
      copy->crop = {0.0f, 0.0f, 1.0f, 1.0f};
      copy->straighten = 0.0f;
    }
    copy->straighten_auto.reset();
  }
  auto text = trevanoke::model::write_saved_recipe(*copy);
  if (!text) return recipe;
  auto loaded = core::load_saved_recipe(*text);
  if (!loaded) return recipe;
  return std::move(*loaded);
}

}  // namespace pelquora::app::raw_engine
