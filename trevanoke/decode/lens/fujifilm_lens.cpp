/*
 * Builds correction tables from the knot lists of a Fujifilm directory. read_fujifilm_lens_data
 * walks from the TIFF header through IFD0 to that directory, and read_fujifilm_directory turns its
 * float lists into tables. The parts are independent: a list that is present but unusable adds a
 * note and leaves its part empty, while a list that tag_floats does not give is passed over
 * silently.
 */
#include "trevanoke/decode/lens/fujifilm_lens.h"

#include <cmath>

namespace trevanoke::decode::lens {

std::optional<RadialTable> fujifilm_knot_table(const std::vector<float>& list,
                                               const std::function<double(float)>& convert) {
  const std::size_t n = list.size();
  if (n < 5 || n % 2 == 0) return std::nullopt;
  // With n = 19, k is 9: the radii are entries 1 to 9 and the values entries 10 to 18.
  const std::size_t k = (n - 1) / 2;
  std::vector<float> radii(list.begin() + 1, list.begin() + 1 + std::ptrdiff_t(k));
  std::vector<float> values;
  values.reserve(k);
  for (std::size_t i = 0; i < k; ++i) values.push_back(float(convert(list[1 + k + i])));
  return model::radial_table_new(std::move(radii), std::move(values));
}

LensCorrection read_fujifilm_directory(tiff::IfdReader& reader, const tiff::IfdMap& directory,
                                       LensNotes& notes) {
  LensCorrection out = builtin_record(kFujifilmBuiltin, true);
  const auto distortion = tag_floats(reader, directory, 0xF00B);
  const auto aberration = tag_floats(reader, directory, 0xF00F);
  const auto vignetting = tag_floats(reader, directory, 0xF010);

  if (vignetting) {
    // An entry of 100 gives a factor of 1, and 50 gives 2^0.85, about 1.80.
    auto table =
        fujifilm_knot_table(*vignetting, [](float v) { return std::pow(100.0 / double(v), 0.85); });
    if (!table) {
      notes.emplace_back("Fujifilm built-in: the vignetting table cannot be used");
    } else if (differs_from_one(table->values, 1e-4f)) {
      out.vignetting = std::move(table);
    }
  }
  if (distortion) {
    // Entries are percentages: 2 becomes 1.02 and -2 becomes 0.98.
    auto table = fujifilm_knot_table(*distortion, [](float v) { return double(v) / 100.0 + 1.0; });
    if (!table) {
      notes.emplace_back("Fujifilm built-in: the distortion table cannot be used");
    } else {
      // Scales the table so that no factor exceeds 1: 1.0 and 1.25 become 0.8 and 1.0. Starting at
      // 1 leaves a table without larger factors as it is. The comparison with one has to follow,
      // because the scaling changes the values.
      float m = 1.0f;
      for (float v : table->values) m = std::max(m, v);
      for (float& v : table->values) v /= m;
      if (differs_from_one(table->values, 1e-6f)) out.distortion = std::move(table);
    }
  }
  if (aberration) {
    const std::size_t n = aberration->size();
    std::optional<RadialTable> red, blue;
    // One skipped entry, then k radii, k red and k blue offsets; n = 7 gives k = 2. Another length
    // leaves both tables empty and so reaches the note below.
    if (n >= 7 && (n - 1) % 3 == 0) {
      const std::size_t k = (n - 1) / 3;
      const auto& a = *aberration;
      std::vector<float> radii(a.begin() + 1, a.begin() + 1 + std::ptrdiff_t(k));
      std::vector<float> r, b;
      for (std::size_t i = 0; i < k; ++i) {
        // Unlike the distortion entries, these are plain offsets from 1, not percentages.
        r.push_back(1.0f + a[1 + k + i]);
        b.push_back(1.0f + a[1 + 2 * k + i]);
      }
      red = model::radial_table_new(radii, std::move(r));
      blue = model::radial_table_new(std::move(radii), std::move(b));
    }
    if (!red || !blue) {
      notes.emplace_back("Fujifilm built-in: the chromatic aberration table cannot be used");
    } else if (differs_from_one(red->values, 1e-7f) || differs_from_one(blue->values, 1e-7f)) {
      out.ca_red = std::move(red);
      out.ca_blue = std::move(blue);
    }
  }
  return out;
}

std::optional<LensCorrection> read_fujifilm_lens_data(std::unique_ptr<tiff::ByteSource> source,
                                                      uint32_t raw_offset, LensNotes& notes) {
  auto reader = tiff::open_tiff_header(std::move(source), raw_offset);
  if (!reader) return std::nullopt;
  auto ifd0 = read_ifd0(*reader);
  if (!ifd0) return std::nullopt;
  auto directory = read_pointed_ifd(*reader, *ifd0, 0xF000);
  if (!directory) return std::nullopt;
  return read_fujifilm_directory(*reader, *directory, notes);
}

}  // namespace trevanoke::decode::lens
