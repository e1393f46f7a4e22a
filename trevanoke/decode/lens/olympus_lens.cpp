#include "trevanoke/decode/lens/olympus_lens.h"

#include <cmath>
#include <cstring>

namespace trevanoke::decode::lens {

std::optional<std::vector<double>> read_finite_floats(tiff::IfdReader& reader,
                                                      const tiff::IfdEntry& entry) {
  if (entry.field_type != tiff::kTypeFloat) return std::nullopt;
  auto bytes = tiff::entry_data_bytes(reader, entry);
  if (!bytes) return std::nullopt;
  std::vector<double> out;
  for (std::size_t at = 0; at + 4 <= bytes->size(); at += 4) {
    const double v = base::load_f32(bytes->data() + at, reader.order());
    if (!std::isfinite(v)) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

std::optional<LensCorrection> read_olympus_maker_note(tiff::IfdReader& note,
                                                      const tiff::IfdMap& maker_ifd,
                                                      std::string name, const LensPhoto& photo,
                                                      LensNotes& notes) {
  auto processing = read_pointed_ifd(note, maker_ifd, 0x2040, {tiff::kTypeUndefined});
  if (!processing) return std::nullopt;
  const auto floats = [&](uint16_t tag) -> std::optional<std::vector<double>> {
    auto it = processing->find(tag);
    if (it == processing->end()) return std::nullopt;
    return read_finite_floats(note, it->second);
  };
  const auto d = floats(0x150A);
  if (!d || d->size() != 4) {
    if (processing->contains(0x150A)) {
      notes.push_back(name + ": the distortion coefficients cannot be used");
    }
    return std::nullopt;
  }
  auto c = floats(0x150C);
  if (c && c->size() != 6) c.reset();

  const double s = (*d)[3] > 0 ? (*d)[3] : 1.0;
  const double d0 = (*d)[0], d1 = (*d)[1], d2 = (*d)[2];
  const DistortionModel distortion = [=](double x) -> std::optional<double> {
    const double xs = x * s, x2 = xs * xs;
    return xs * (1 + d0 * x2 + d1 * x2 * x2 + d2 * x2 * x2 * x2);
  };
  std::optional<AberrationModels> aberration;
  if (c) {
    const auto k = *c;
    aberration =
        AberrationModels{[k](double r) { return 1 + k[0] + k[1] * r * r + k[2] * r * r * r * r; },
                         [k](double r) { return 1 + k[3] + k[4] * r * r + k[5] * r * r * r * r; }};
  }
  const CropBox visible = visible_area(photo);
  const double unit = half_diagonal(visible.width, visible.height);
  const auto centre = photo_crop_centre(photo);
  ModelTables tables = maker_model_tables(photo, unit, centre, distortion, aberration, name, notes);

  return model_record(std::move(name), centre, std::move(tables));
}

std::optional<LensCorrection> read_olympus_lens_data(tiff::IfdReader& reader,
                                                     const SourceOpener& open_again,
                                                     const LensPhoto& photo, LensNotes& notes) {
  auto ifd0 = read_ifd0(reader);
  if (!ifd0) return std::nullopt;
  auto exif = read_pointed_ifd(reader, *ifd0, tiff::kTagExifIfd);
  if (!exif) return std::nullopt;
  auto note_entry = exif->find(tiff::kTagMakerNote);
  if (note_entry == exif->end()) return std::nullopt;
  const uint64_t m = note_entry->second.offset(reader.order());
  auto header = tiff::read_span(reader, m, 16);
  if (!header) return std::nullopt;
  const uint8_t* h = header->data();
  std::string name;
  std::size_t mark = 0, ifd_at = 0;
  if (std::memcmp(h, "OLYMPUS\0", 8) == 0) {
    name = kOlympusBuiltin, mark = 8, ifd_at = 12;
  } else if (std::memcmp(h, "OM SYSTEM", 9) == 0) {
    name = kOmSystemBuiltin, mark = 12, ifd_at = 16;
  } else {
    return std::nullopt;
  }
  bool little = false;
  if (h[mark] == 'I' && h[mark + 1] == 'I') {
    little = true;
  } else if (!(h[mark] == 'M' && h[mark + 1] == 'M')) {
    return std::nullopt;
  }
  if (!open_again) return std::nullopt;
  tiff::IfdReader note;
  note.source = open_again();
  if (!note.source) return std::nullopt;
  note.base_offset = reader.base_offset + m;
  note.little_endian = little;
  auto maker_ifd = tiff::read_ifd(note, ifd_at);
  if (!maker_ifd) return std::nullopt;
  return read_olympus_maker_note(note, *maker_ifd, std::move(name), photo, notes);
}

}  // namespace trevanoke::decode::lens
