#include "trevanoke/decode/lens/panasonic_lens.h"

#include <cmath>

namespace trevanoke::decode::lens {
namespace {

std::vector<int16_t> words_of(const std::vector<uint8_t>& bytes, base::ByteOrder order) {
  std::vector<int16_t> w;
  for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2) {
    w.push_back(base::load<int16_t>(bytes.data() + at, order));
  }
  return w;
}

}  // namespace

PanasonicDistortion panasonic_distortion(const std::optional<std::vector<uint8_t>>& record,
                                         base::ByteOrder order) {
  PanasonicDistortion d;
  if (!record || record->size() < 32) return d;
  const auto w = words_of(*record, order);
  if ((w[7] & 0xF) != 1 || w[12] <= 0) return d;
  d.on = true;
  d.unit = w[12];
  d.m = 1 + w[5] / 32768.0;
  d.a = w[8] / 32768.0;
  d.b = w[4] / 32768.0;
  d.c = w[11] / 32768.0;
  return d;
}

std::optional<double> panasonic_radius_model(const PanasonicDistortion& d, double x) {
  const double t = d.m * x;
  const auto f = [&](double e) {
    const double e2 = e * e;
    return e * (1 + d.a * e2 + d.b * e2 * e2 + d.c * e2 * e2 * e2);
  };
  double e = t;
  for (int step = 0; step < 50; ++step) {
    const double e2 = e * e;
    const double deriv = 1 + 3 * d.a * e2 + 5 * d.b * e2 * e2 + 7 * d.c * e2 * e2 * e2;
    if (!(deriv > 0)) return std::nullopt;
    e = e - (f(e) - t) / deriv;
  }
  if (std::abs(f(e) - t) < 1e-9 && e > 0) return e;
  return std::nullopt;
}

double panasonic_aberration_factor(const OddPolynomial& fit, double r, double unit, double hd) {
  const double u = r * unit / hd, u2 = u * u;
  return 1 + fit.c[0] + fit.c[1] * u2 + fit.c[2] * u2 * u2 + fit.c[3] * u2 * u2 * u2;
}

std::optional<LensCorrection> read_panasonic_records(
    const std::optional<std::vector<uint8_t>>& distortion_record,
    const std::optional<std::vector<uint8_t>>& aberration_record, base::ByteOrder order, bool leica,
    const LensPhoto& photo, LensNotes& notes) {
  const std::string name = leica ? kLeicaBuiltin : kPanasonicBuiltin;
  const PanasonicDistortion d = panasonic_distortion(distortion_record, order);
  const double hd = half_diagonal(photo.width, photo.height);
  std::optional<AberrationModels> aberration;
  if (aberration_record && aberration_record->size() >= 64 && hd > 0) {
    const auto w = words_of(*aberration_record, order);
    const bool rising = 0 < w[17] && w[17] < w[16] && w[16] < w[4] && w[4] < w[11];
    const std::array<double, 4> knots{double(w[17]), double(w[16]), double(w[4]), double(w[11])};
    const std::array<double, 4> red{w[12] / -1000.0, w[23] / -1000.0, w[8] / -1000.0,
                                    w[26] / -1000.0};
    const std::array<double, 4> blue{w[27] / -1000.0, w[10] / -1000.0, w[20] / -1000.0,
                                     w[29] / -1000.0};
    bool shifted = false;
    for (std::size_t i = 0; i < 4; ++i) shifted = shifted || red[i] != 0 || blue[i] != 0;
    if (w[14] == 256 && rising && shifted) {
      const auto fr = fit_odd_polynomial(knots, red, hd);
      const auto fb = fit_odd_polynomial(knots, blue, hd);
      if (fr && fb) {
        const double unit = d.on ? d.unit : 1.0;
        aberration = AberrationModels{
            [=](double r) { return panasonic_aberration_factor(*fr, r, unit, hd); },
            [=](double r) { return panasonic_aberration_factor(*fb, r, unit, hd); }};
      } else {
        notes.push_back(name + ": the chromatic aberration cannot be fitted");
      }
    }
  }
  if (!d.on && !aberration) return std::nullopt;
  const auto centre = photo_crop_centre(photo);
  ModelTables tables = maker_model_tables(
      photo, d.unit, centre, [d](double x) { return panasonic_radius_model(d, x); }, aberration,
      name, notes);
  return model_record(name, centre, std::move(tables));
}

std::optional<LensCorrection> read_panasonic_lens_data(tiff::IfdReader& reader,
                                                       const LensPhoto& photo, LensNotes& notes) {
  auto ifd0 = read_ifd0(reader);
  if (!ifd0) return std::nullopt;
  const std::string make = read_make_lowercase(reader);
  return read_panasonic_records(tag_bytes(reader, *ifd0, 0x119), tag_bytes(reader, *ifd0, 0x11B),
                                reader.order(), make.size() >= 5 && make.starts_with("leica"),
                                photo, notes);
}

}  // namespace trevanoke::decode::lens
