#include "trevanoke/decode/lens/samsung_lens.h"

#include <cmath>

namespace trevanoke::decode::lens {
namespace {

// The values of an entry of the given type and count, as stored, or nothing.
template <class T>
std::optional<std::vector<T>> fixed_words(tiff::IfdReader& note, const tiff::IfdMap& ifd,
                                          uint16_t tag, uint16_t type, uint32_t count) {
  auto it = ifd.find(tag);
  if (it == ifd.end() || it->second.field_type != type || it->second.count != count) {
    return std::nullopt;
  }
  auto bytes = tiff::entry_data_bytes(note, it->second);
  if (!bytes || bytes->size() != count * sizeof(T)) return std::nullopt;
  std::vector<T> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(base::load<T>(bytes->data() + i * sizeof(T), note.order()));
  }
  return out;
}

}  // namespace

std::vector<int32_t> unkey_distortion_words(const std::vector<int32_t>& stored,
                                            const SamsungKey& key) {
  std::vector<int32_t> out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    out.push_back(int32_t(uint32_t(stored[i]) + uint32_t(key[i % 11])));
  }
  return out;
}

std::vector<uint16_t> unkey_aberration_words(const std::vector<uint16_t>& stored,
                                             const SamsungKey& key) {
  std::vector<uint16_t> out;
  for (std::size_t j = 0; j < stored.size(); ++j) {
    out.push_back(j == 0 ? stored[0] : uint16_t(stored[j] - uint16_t(uint32_t(key[(j - 1) % 11]))));
  }
  return out;
}

std::optional<std::array<double, 4>> samsung_distortion_coefficients(
    const std::vector<int32_t>& w) {
  if (w.size() != 8) return std::nullopt;
  std::array<double, 4> k{};
  for (std::size_t i = 0; i < 4; ++i)
    k[i] = double(w[2 * i]) * std::pow(10.0, double(w[2 * i + 1]));
  if (!(k[0] > 0) || !std::isfinite(k[0])) return std::nullopt;
  for (std::size_t i = 1; i < 4; ++i) {
    if (!std::isfinite(k[i])) return std::nullopt;
  }
  return k;
}

std::string samsung_model_text(std::string_view stored) {
  while (!stored.empty() && (stored.back() == '\0' || stored.back() == ' '))
    stored.remove_suffix(1);
  return std::string(stored);
}

std::optional<LensCorrection> read_samsung_maker_note(tiff::IfdReader& note,
                                                      const tiff::IfdMap& maker_ifd,
                                                      std::string_view model,
                                                      const LensPhoto& photo, LensNotes& notes) {
  if (auto code = tag_floats(note, maker_ifd, 0xA003); code && !code->empty()) {
    const uint32_t c = saturating_u32(code->front());
    if (c == 1 || c == 2 || c == 3) return std::nullopt;
  }
  const auto key_words = fixed_words<uint32_t>(note, maker_ifd, 0xA020, tiff::kTypeLong, 11);
  if (!key_words) return std::nullopt;
  SamsungKey key{};
  for (std::size_t i = 0; i < 11; ++i) key[i] = int32_t((*key_words)[i]);

  DistortionModel distortion = [](double x) -> std::optional<double> { return x; };
  if (auto stored = fixed_words<int32_t>(note, maker_ifd, 0xA050, tiff::kTypeSLong, 8)) {
    if (auto k = samsung_distortion_coefficients(unkey_distortion_words(*stored, key))) {
      const auto c = *k;
      distortion = [c](double x) -> std::optional<double> {
        const double x2 = x * x;
        return x * (c[0] + c[1] * x2 + c[2] * x2 * x2 + c[3] * x2 * x2 * x2);
      };
    } else {
      notes.emplace_back("Samsung built-in: the distortion coefficients cannot be used");
    }
  }
  std::optional<AberrationModels> aberration;
  if (auto stored = fixed_words<uint16_t>(note, maker_ifd, 0xA051, tiff::kTypeShort, 22)) {
    const auto u = unkey_aberration_words(*stored, key);
    bool usable = u[0] == 7 && u[1] > 0;
    for (std::size_t i = 2; i <= 6; ++i) usable = usable && u[i] > u[i - 1];
    if (usable) {
      std::array<double, 6> knots{}, red{}, blue{};
      for (std::size_t i = 0; i < 6; ++i) {
        knots[i] = u[1 + i];
        red[i] = u[8 + i];
        blue[i] = u[15 + i];
      }
      const bool ex2f = model == "EX2F";
      const auto channel = [knots](std::array<double, 6> v, double weight) {
        return [knots, v, weight](double r) {
          double value = v[5];
          if (r < knots[0]) {
            value = v[0];
          } else {
            for (std::size_t i = 0; i + 1 < 6; ++i) {
              if (r < knots[i + 1]) {
                value = v[i] + (r - knots[i]) / (knots[i + 1] - knots[i]) * (v[i + 1] - v[i]);
                break;
              }
            }
          }
          return 1 + (value / 10000 - 1) * weight;
        };
      };
      aberration =
          AberrationModels{channel(red, ex2f ? 0.75 : 0.5), channel(blue, ex2f ? 0.25 : 0.5)};
    } else {
      notes.emplace_back("Samsung built-in: the chromatic aberration table cannot be used");
    }
  }
  const auto centre = photo_crop_centre(photo);
  ModelTables tables =
      maker_model_tables(photo, 1.0, centre, distortion, aberration, kSamsungBuiltin, notes);
  return model_record(kSamsungBuiltin, centre, std::move(tables));
}

std::optional<LensCorrection> read_samsung_lens_data(tiff::IfdReader& reader,
                                                     const SourceOpener& open_again,
                                                     const LensPhoto& photo, LensNotes& notes) {
  auto ifd0 = read_ifd0(reader);
  if (!ifd0) return std::nullopt;
  auto model_bytes = tag_bytes(reader, *ifd0, tiff::kTagModel);
  if (!model_bytes) return std::nullopt;
  const std::string model = samsung_model_text(
      tiff::utf8_lossy(base::ByteView(model_bytes->data(), model_bytes->size())));
  for (const char* refused : {"EX1", "NX5", "NX10", "NX11", "NX100", "WB2000"}) {
    if (model == refused) return std::nullopt;
  }
  auto exif = read_pointed_ifd(reader, *ifd0, tiff::kTagExifIfd);
  if (!exif) return std::nullopt;
  auto note_entry = exif->find(tiff::kTagMakerNote);
  if (note_entry == exif->end() || !open_again) return std::nullopt;
  tiff::IfdReader note;
  note.source = open_again();
  if (!note.source) return std::nullopt;
  note.base_offset = reader.base_offset + note_entry->second.offset(reader.order());
  note.little_endian = reader.little_endian;
  auto maker_ifd = tiff::read_ifd(note, 0);
  if (!maker_ifd) return std::nullopt;
  return read_samsung_maker_note(note, *maker_ifd, model, photo, notes);
}

}  // namespace trevanoke::decode::lens
