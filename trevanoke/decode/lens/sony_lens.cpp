#include "trevanoke/decode/lens/sony_lens.h"

#include <cmath>

#include "trevanoke/model/lens_correction.h"

namespace trevanoke::decode::lens {
namespace {

// Uniform radii i / (k − 1).
std::vector<float> unit_radii(std::size_t k) {
  std::vector<float> r(k);
  for (std::size_t i = 0; i < k; ++i) r[i] = float(i) / float(k - 1);
  return r;
}

void note_refused(const std::optional<std::vector<float>>& list, std::string_view part,
                  LensNotes& notes) {
  if (list && !list->empty() && saturating_u32(list->front()) != 0) {
    notes.push_back(std::string(model::kSonyBuiltinName) + ": the " + std::string(part) +
                    " list cannot be used");
  }
}

}  // namespace

std::optional<std::vector<float>> count_prefixed_floats(
    const std::optional<std::vector<float>>& list, std::size_t group) {
  if (!list || list->empty()) return std::nullopt;
  const std::size_t d = saturating_u32(list->front());
  if (!(d < list->size()) || d < 2 * group || d % group != 0) return std::nullopt;
  for (std::size_t i = 1 + d; i < list->size(); ++i) {
    if ((*list)[i] != 0.0f) return std::nullopt;
  }
  return std::vector<float>(list->begin() + 1, list->begin() + 1 + std::ptrdiff_t(d));
}

std::string sony_model_text(std::string_view stored) {
  // NULs and white space, in any mix, at either end.
  std::string_view t = stored;
  for (std::size_t before = t.size() + 1; t.size() != before;) {
    before = t.size();
    while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    t = tiff::trim_unicode_space(t);
  }
  std::string text(t);
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  }
  return text;
}

bool is_fixed_lens_model(std::string_view m) {
  if (m.size() <= 3) return false;
  if (m.starts_with("DSC-")) return !(m == "DSC-RX1" || m.starts_with("DSC-RX1R"));
  return m.starts_with("ZV-1");
}

SonyLensData read_sony_subdirectory(tiff::IfdReader& reader, const tiff::IfdMap& sub,
                                    std::string_view model, LensNotes& notes) {
  const auto vig_list = tag_floats(reader, sub, 0x7032);
  const auto ca_list = tag_floats(reader, sub, 0x7035);
  const auto dist_list = tag_floats(reader, sub, 0x7037);
  LensCorrection full = builtin_record(std::string(model::kSonyBuiltinName), true);

  if (auto v = count_prefixed_floats(vig_list, 1)) {
    std::vector<float> gains;
    for (float x : *v) {
      gains.push_back(std::exp2(std::exp2(x * 0x1p-13f - 1.0f) - 0.5f));
    }
    auto table = model::radial_table_new(unit_radii(v->size()), std::move(gains));
    if (!table) {
      notes.emplace_back("Sony built-in: the vignetting is out of range");
    } else if (differs_from_one(table->values, 1e-4f)) {
      full.vignetting = std::move(table);
    }
  } else {
    note_refused(vig_list, "vignetting", notes);
  }

  if (auto v = count_prefixed_floats(dist_list, 1)) {
    std::vector<double> y;
    for (float x : *v) y.push_back(1.0 + double(x) * 0x1p-14);
    if (auto spline = natural_cubic_spline(std::move(y))) {
      std::vector<float> radii, values;
      for (int j = 0; j <= 32; ++j) {
        radii.push_back(float(j) / 32.0f);
        values.push_back(float(spline_value(*spline, double(j) / 32.0)));
      }
      auto table = model::radial_table_new(std::move(radii), std::move(values));
      if (!table) {
        notes.emplace_back("Sony built-in: the distortion is out of range");
      } else if (differs_from_one(table->values, 1e-6f)) {
        full.distortion = std::move(table);
      }
    }
  } else {
    note_refused(dist_list, "distortion", notes);
  }

  if (auto v = count_prefixed_floats(ca_list, 2)) {
    const std::size_t k = v->size() / 2;
    std::vector<float> red, blue;
    for (std::size_t i = 0; i < k; ++i) {
      red.push_back(1.0f + (*v)[i] * 0x1p-21f);
      blue.push_back(1.0f + (*v)[k + i] * 0x1p-21f);
    }
    auto r = model::radial_table_new(unit_radii(k), std::move(red));
    auto b = model::radial_table_new(unit_radii(k), std::move(blue));
    if (r && b) {
      full.ca_red = std::move(r);
      full.ca_blue = std::move(b);
    } else {
      notes.emplace_back("Sony built-in: the chromatic aberration is out of range");
    }
  } else {
    note_refused(ca_list, "chromatic aberration", notes);
  }

  SonyLensData out;
  LensCorrection reduced = full;
  reduced.vignetting.reset();
  if (!is_fixed_lens_model(model)) reduced.distortion.reset();
  out.correction = std::move(reduced);
  out.profile = std::move(full);
  return out;
}

SonyLensData read_sony_lens_data(tiff::IfdReader& reader, LensNotes& notes) {
  auto ifd0 = read_ifd0(reader);
  if (!ifd0) return {};
  const std::string model = sony_model_text(tag_text(reader, *ifd0, tiff::kTagModel));
  auto sub = read_pointed_ifd(reader, *ifd0, tiff::kTagSubIfds);
  if (!sub) return {};
  return read_sony_subdirectory(reader, *sub, model, notes);
}

}  // namespace trevanoke::decode::lens
