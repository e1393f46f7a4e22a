/*
 * Finds the lens block through the file's sub-directories, opens it as a small TIFF structure of
 * its own and turns its records into a correction. read_nikon_lens_data locates the block and
 * read_nikon_lens_block chooses the form: polynomials when record 5 is usable, otherwise the
 * 17-point tables of records 2 and 3. Either way the coefficients become functions of a relative
 * radius ρ, which the two sampling helpers evaluate at 33 knots. Absent data ends quietly, while a
 * table that was read but cannot be used adds a note.
 */
#include "trevanoke/decode/lens/nikon_lens.h"

#include <cmath>
#include <cstring>

namespace trevanoke::decode::lens {
namespace {

using Model = std::function<double(double)>;

// The 33 radii to the corner radius, each sampled at ρ = radius × hd / R.
std::optional<RadialTable> sample_corner_table(std::array<float, 2> centre, const LensPhoto& p,
                                               double hd, double r_visible, const Model& model) {
  // Radius × hd is a distance in pixels, and dividing by r_visible makes ρ = 1 at the farthest
  // visible corner. Knots beyond the crop therefore get ρ above 1. No floor is applied, so a model
  // passed here must accept ρ = 0.
  const auto grid = radial_grid(corner_radius(centre[0], centre[1], p.width, p.height));
  std::vector<float> radii(grid.begin(), grid.end()), values;
  for (float radius : grid) values.push_back(float(model(double(radius) * hd / r_visible)));
  return model::radial_table_new(std::move(radii), std::move(values));
}

// The 33 radii j / 32, each sampled at ρ = radius × hd / hv.
std::optional<RadialTable> sample_unit_table(double hd, double hv, const Model& model) {
  // This grid ends at 1, which reaches the corners only for a centre in the middle of the image.
  // With hd = 3600 and hv = 3500 the last knot is sampled at ρ ≈ 1.029, just past the spline's
  // last knot.
  std::vector<float> radii, values;
  for (int j = 0; j <= 32; ++j) {
    const float radius = float(j) / 32.0f;
    radii.push_back(radius);
    values.push_back(float(model(double(radius) * hd / hv)));
  }
  return model::radial_table_new(std::move(radii), std::move(values));
}

double centre_offset(const std::optional<std::vector<uint8_t>>& record, std::size_t offset,
                     base::ByteOrder order) {
  // A missing record or a zero denominator means no shift, so the centre falls back to the middle
  // of the image instead of failing the whole correction.
  if (!record) return 0.0;
  return read_srational_at(*record, offset, order).value_or(0.0);
}

void keep_aberration(LensCorrection& out, std::optional<RadialTable> red,
                     std::optional<RadialTable> blue, LensNotes& notes) {
  // Red and blue are kept or dropped as a pair, so a record does not end up with one channel
  // corrected alone.
  if (!red || !blue) {
    notes.emplace_back("Nikon built-in: the chromatic aberration is out of range");
  } else if (differs_from_one(red->values, 1e-7f) || differs_from_one(blue->values, 1e-7f)) {
    out.ca_red = std::move(red);
    out.ca_blue = std::move(blue);
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> read_nikon_record(tiff::IfdReader& block,
                                                      const tiff::IfdMap& directory, uint16_t tag,
                                                      std::size_t min_length) {
  auto bytes = tag_bytes(block, directory, tag);
  // The separate test for 4 bytes protects the comparison below when a caller passes a smaller
  // minimum.
  if (!bytes || bytes->size() < min_length || bytes->size() < 4) return std::nullopt;
  if (std::memcmp(bytes->data(), "0100", 4) != 0) return std::nullopt;
  return bytes;
}

std::optional<double> read_srational_at(const std::vector<uint8_t>& record, std::size_t offset,
                                        base::ByteOrder order) {
  // Checking the offset first keeps the unsigned subtraction from wrapping to a huge length that
  // would pass the second test.
  if (offset > record.size() || record.size() - offset < 8) return std::nullopt;
  const int32_t num = base::load<int32_t>(record.data() + offset, order);
  const int32_t den = base::load<int32_t>(record.data() + offset + 4, order);
  if (den == 0) return std::nullopt;
  // Converting before dividing keeps the fraction and avoids the integer overflow of the lowest
  // int32 divided by −1.
  return double(num) / double(den);
}

// The count must equal n exactly, and one bad value rejects the whole list, so callers can index
// the result without further checks. With offset 16 and n = 4 the count sits at 16, the values
// start at 20 and the list ends at 52.
std::optional<std::vector<double>> read_counted_srationals(const std::vector<uint8_t>& record,
                                                           std::size_t offset, std::size_t n,
                                                           base::ByteOrder order) {
  if (offset > record.size() || record.size() - offset < 4 + 8 * n) return std::nullopt;
  if (base::load<uint32_t>(record.data() + offset, order) != n) return std::nullopt;
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = read_srational_at(record, offset + 4 + 8 * i, order);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::vector<double>> read_marked_srationals(
    const std::optional<std::vector<uint8_t>>& record, const std::array<uint8_t, 4>& marker,
    std::size_t n, base::ByteOrder order) {
  // The marker fills bytes 4 to 7 and the values start at 8, so 17 values need 144 bytes and 34
  // need 280, the same minimums read_nikon_lens_block asks of records 2 and 3.
  if (!record || record->size() < 8 + 8 * n) return std::nullopt;
  if (std::memcmp(record->data() + 4, marker.data(), 4) != 0) return std::nullopt;
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = read_srational_at(*record, 8 + 8 * i, order);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Fits a spline through the 17 distortion values, scales it by its peak and samples it around the
// image middle. Distortion is required; an aberration record with the wrong marker or a bad value
// only leaves the colour tables out.
std::optional<LensCorrection> read_nikon_legacy_lens_data(
    const std::optional<std::vector<uint8_t>>& distortion,
    const std::optional<std::vector<uint8_t>>& aberration, base::ByteOrder order,
    const LensPhoto& photo, LensNotes& notes) {
  const auto p = read_marked_srationals(distortion, {0x03, 0x03, 0x11, 0x01}, 17, order);
  if (!p) return std::nullopt;
  const auto q = read_marked_srationals(aberration, {0x03, 0x22, 0x01, 0x00}, 34, order);
  const CropBox visible = visible_area(photo);
  const double hv = half_diagonal(visible.width, visible.height);
  const double hd = half_diagonal(photo.width, photo.height);
  if (!(hv > 0) || !(hd > 0)) return std::nullopt;

  std::vector<double> y;
  // The stored values are percentages of change: −2 becomes the factor 0.98.
  for (double v : *p) y.push_back(1.0 + v / 100.0);
  auto d = natural_cubic_spline(std::move(y));
  if (!d) {
    notes.emplace_back("Nikon built-in: the distortion table cannot be fitted");
    return std::nullopt;
  }
  // Looks for the peak at 65 points over ρ from 0 to 1, since a spline can rise above its knots
  // between them. Starting at 1 means the divisor can lower the factors but not raise them.
  double dmax = 1.0;
  for (int j = 0; j <= 64; ++j) {
    const double v = spline_value(*d, double(j) / 64.0);
    if (!std::isnan(v)) dmax = std::max(dmax, v);
  }
  // Must be set before the sampling below, which reads it through scaled_spline_value. With a peak
  // of 1.03, a factor of 1.00 becomes about 0.971.
  d->divisor = dmax;

  LensCorrection out = builtin_record(kNikonBuiltin, true);
  auto table = sample_unit_table(hd, hv, [&](double rho) { return scaled_spline_value(*d, rho); });
  if (!table) {
    notes.emplace_back("Nikon built-in: the distortion is out of range");
  } else if (differs_from_one(table->values, 1e-6f)) {
    out.distortion = std::move(table);
  }
  if (q) {
    // The first 17 values belong to red and the last 17 to blue.
    auto cr = natural_cubic_spline(std::vector<double>(q->begin(), q->begin() + 17));
    auto cb = natural_cubic_spline(std::vector<double>(q->begin() + 17, q->end()));
    if (cr && cb) {
      const auto channel = [&](const NaturalCubicSpline& c) {
        return sample_unit_table(hd, hv, [&](double rho) {
          // The formula divides by r, so the centre knot borrows the value at 1/64 instead of
          // dividing by zero.
          const double r = std::max(rho, 1.0 / 64.0);
          // Uses the distortion before the peak scaling, so changing the divisor does not alter
          // the colour factors.
          return 1.0 + spline_value(c, r) * 0.00026371308016877635 / (spline_value(*d, r) * r);
        });
      };
      keep_aberration(out, channel(*cr), channel(*cb), notes);
    }
  }
  return out;
}

std::optional<LensCorrection> read_nikon_lens_block(base::ByteView block, const LensPhoto& photo,
                                                    LensNotes& notes) {
  // 18 bytes are the 10 before the inner TIFF header plus the 8 of the header itself, so the fixed
  // reads below stay in range.
  if (block.size() < 18 || std::memcmp(block.data(), "Nikon\0", 6) != 0) return std::nullopt;
  const auto order = tiff::tiff_header_order(base::ByteView(block.data() + 10, 8));
  if (!order) return std::nullopt;
  tiff::IfdReader reader;
  reader.source = std::make_unique<tiff::BufferSource>(block);
  // Offsets in the block count from its TIFF header, so the reader's base is 10 and its length is
  // shortened to match. The byte order also comes from this header and may differ from that of the
  // file.
  reader.known_length = block.size() - 10;
  reader.base_offset = 10;
  reader.little_endian = *order == base::ByteOrder::kLittle;
  reader.first_ifd_offset = base::load<uint32_t>(block.data() + 14, *order);
  auto dir = read_ifd0(reader);
  if (!dir) return std::nullopt;

  // Each minimum reaches the end of the last field read from that record: 64 + 8 = 72 for record
  // 5, 96 + 8 = 104 for record 6, 80 + 8 = 88 for record 7 and 12 + 8 = 20 for record 8.
  const auto r5 = read_nikon_record(reader, *dir, 5, 72);
  const auto r6 = read_nikon_record(reader, *dir, 6, 104);
  const auto r7 = read_nikon_record(reader, *dir, 7, 88);
  const auto r8 = read_nikon_record(reader, *dir, 8, 20);
  const auto r2 = read_nikon_record(reader, *dir, 2, 144);
  const auto r3 = read_nikon_record(reader, *dir, 3, 280);
  if (!r5) {
    if (r2 && r3) return read_nikon_legacy_lens_data(r2, r3, *order, photo, notes);
    return std::nullopt;
  }
  const uint8_t flags = (*r5)[4];
  // With bit 0 clear the block yields no correction at all, not even vignetting or aberration. Bit
  // 1 is only passed on to the record as its stored-in-file mark.
  if ((flags & 1) == 0) return std::nullopt;
  const auto dcoef = read_counted_srationals(*r5, 16, 4, *order);
  const auto v = read_srational_at(*r5, 64, *order);
  if (!dcoef || !v) return std::nullopt;
  // A value of 0.25 gives k = 0.8. A value of −1 gives infinity, which passes the sign test and is
  // caught by the finite test; anything lower turns k negative.
  const double k = 1.0 / (1.0 + *v);
  if (!(k > 0) || !std::isfinite(k)) return std::nullopt;

  const double w = photo.width, h = photo.height;
  // The offsets are in pixels from the image middle: 12 on a width of 6000 gives cx = 3012 and a
  // fraction of 0.502.
  const double cx = w / 2 + centre_offset(r8, 4, *order);
  const double cy = h / 2 + centre_offset(r8, 12, *order);
  const std::array<float, 2> centre{float(cx / w), float(cy / h)};
  const CropBox vis = visible_area(photo);
  // Measures to the farther visible edge on each axis. With cx = 3012 and a 5984 crop starting at
  // 8, the distances are 3004 and 2980, so rx is 3004.
  const double rx = std::fmax(cx - vis.left, vis.left + vis.width - cx);
  const double ry = std::fmax(cy - vis.top, vis.top + vis.height - cy);
  const double r_visible = std::sqrt(rx * rx + ry * ry);
  const double hd = half_diagonal(w, h);
  if (!(hd > 0) || !(r_visible > 0)) return std::nullopt;

  LensCorrection out = builtin_record(kNikonBuiltin, (flags & 2) != 0);
  out.centre_x = centre[0];
  out.centre_y = centre[1];
  const auto& d = *dcoef;
  // Coefficients run from ρ⁴ down to ρ, and the centre knot gets k itself. If the four add up to
  // the value behind k, the factor at the farthest visible corner is about 1.
  auto dist = sample_corner_table(centre, photo, hd, r_visible, [&](double p) {
    return k * (1 + d[0] * p * p * p * p + d[1] * p * p * p + d[2] * p * p + d[3] * p);
  });
  if (!dist) {
    notes.emplace_back("Nikon built-in: the distortion is out of range");
  } else if (differs_from_one(dist->values, 1e-6f)) {
    out.distortion = std::move(dist);
  }
  if (r6) {
    const auto g = read_counted_srationals(*r6, 16, 8, *order);
    const auto a = read_srational_at(*r6, 96, *order);
    if (g && a) {
      auto vig = sample_corner_table(centre, photo, hd, r_visible, [&](double p) {
        double poly = 0;
        // Horner's scheme leaves the last coefficient without a power, so the extra × p below is
        // needed. It also makes the factor exactly 1 at the centre, where `a` has no effect.
        for (double c : *g) poly = poly * p + c;  // g0 ρ⁸ + … + g7 ρ
        return 1 + *a * (poly * p);
      });
      if (!vig) {
        notes.emplace_back("Nikon built-in: the vignetting is out of range");
      } else if (differs_from_one(vig->values, 1e-4f)) {
        out.vignetting = std::move(vig);
      }
    }
  }
  if (r7) {
    // Red fills bytes 16 to 51 and blue 52 to 87, each as a count, three coefficients and a
    // constant. All four reads must succeed, otherwise the colour tables are left out without a
    // note.
    const auto rc = read_counted_srationals(*r7, 16, 3, *order);
    const auto ar = read_srational_at(*r7, 44, *order);
    const auto bc = read_counted_srationals(*r7, 52, 3, *order);
    const auto ab = read_srational_at(*r7, 80, *order);
    if (rc && ar && bc && ab) {
      const auto channel = [&](const std::vector<double>& c, double amount) {
        return sample_corner_table(centre, photo, hd, r_visible, [&](double p) {
          // Here the amount is added rather than multiplied, so it scales the channel even at the
          // centre: 0.0002 gives 1.0002 at ρ = 0.
          return 1 + amount + c[0] * p * p * p + c[1] * p * p + c[2] * p;
        });
      };
      keep_aberration(out, channel(*rc, *ar), channel(*bc, *ab), notes);
    }
  }
  return out;
}

std::optional<LensCorrection> read_nikon_lens_data(tiff::IfdReader& reader, const LensPhoto& photo,
                                                   LensNotes& notes) {
  auto ifd0 = read_ifd0(reader);
  if (!ifd0) return std::nullopt;
  auto it = ifd0->find(tiff::kTagSubIfds);
  if (it == ifd0->end()) return std::nullopt;
  if (it->second.field_type != tiff::kTypeIfd && it->second.field_type != tiff::kTypeLong) {
    return std::nullopt;
  }
  auto list = tiff::entry_data_bytes(reader, it->second);
  if (!list) return std::nullopt;
  // The value is a packed list of 4-byte offsets in the file's byte order: 12 bytes name three
  // sub-directories, and a tail shorter than 4 bytes is ignored. A directory that cannot be read
  // or lacks the tag is skipped.
  for (std::size_t at = 0; at + 4 <= list->size(); at += 4) {
    auto sub = tiff::read_ifd(reader, base::load<uint32_t>(list->data() + at, reader.order()));
    if (!sub || !sub->contains(0xC7D5)) continue;
    auto block = tag_bytes(reader, *sub, 0xC7D5);
    if (!block) continue;
    // The first block whose bytes can be read decides the outcome; if it gives no correction,
    // later sub-directories are not tried.
    return read_nikon_lens_block(base::ByteView(block->data(), block->size()), photo, notes);
  }
  return std::nullopt;
}

}  // namespace trevanoke::decode::lens
