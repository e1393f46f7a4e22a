/*
 * Maps projection words to typed values and back, checks a calibration's numbers and compares
 * Lensfun choices. Both word functions index kLensProjectionWords by enum value, so that table and
 * LensProjection must keep the same order.
 */
#include "trevanoke/model/lensfun_records.h"

#include <cmath>

namespace trevanoke::model {
namespace {

bool finite(float v) {
  return std::isfinite(v);
}
bool positive_finite(float v) {
  return std::isfinite(v) && v > 0.0f;
}

}  // namespace

LensType lens_type_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kLensProjectionWords.size(); ++i) {
    if (kLensProjectionWords[i] == word) return static_cast<LensProjection>(i);
  }
  return std::string(word);
}

std::string_view lens_type_word(const LensType& type) {
  if (const auto* p = std::get_if<LensProjection>(&type)) {
    return kLensProjectionWords[static_cast<std::size_t>(*p)];
  }
  // For unknown text the view points into `type` itself and is valid only as long as that string
  // lives unchanged.
  return std::get<std::string>(type);
}

bool validate_lensfun_calibration(const LensfunCalibration& c) {
  if (!positive_finite(c.crop)) return false;
  if (!(finite(c.aspect) && c.aspect >= 1.0f)) return false;
  for (float v : c.centre) {
    if (!(finite(v) && std::fabs(v) <= 1.0f)) return false;
  }
  // The first focal length needs no finite test: NaN fails the comparison with 0, and infinity
  // cannot be <= a finite maximum. Equal ends, such as 50 and 50, pass.
  if (!(c.focal[0] > 0.0f && finite(c.focal[1]) && c.focal[0] <= c.focal[1])) return false;
  if (c.distortion.size() + c.tca.size() + c.vignetting.size() > 4096) return false;
  for (const DistortionRow& row : c.distortion) {
    if (!positive_finite(row.focal) || !finite(row.model.c1)) return false;
    // A coefficient is checked only where its kind uses it, so a NaN in c2 of a kPoly3 model
    // passes.
    if (row.model.kind != DistortionModelKind::kPoly3 && !finite(row.model.c2)) return false;
    if (row.model.kind == DistortionModelKind::kPtlens && !finite(row.model.c3)) return false;
  }
  for (const TcaRow& row : c.tca) {
    if (!positive_finite(row.focal) || !finite(row.model.vr) || !finite(row.model.vb)) return false;
    if (row.model.kind == TcaModelKind::kPoly3 && !(finite(row.model.cr) && finite(row.model.cb) &&
                                                    finite(row.model.br) && finite(row.model.bb))) {
      return false;
    }
  }
  for (const VignettingRow& row : c.vignetting) {
    if (!positive_finite(row.focal) || !positive_finite(row.aperture) ||
        !positive_finite(row.distance)) {
      return false;
    }
    if (!finite(row.k1) || !finite(row.k2) || !finite(row.k3)) return false;
  }
  return true;
}

bool operator==(const LensfunChoice& a, const LensfunChoice& b) {
  if (!(a.lens == b.lens && a.label == b.label && a.camera == b.camera &&
        a.provenance == b.provenance)) {
    return false;
  }
  // Covers one shared calibration and two null ones. The next line then rejects a single null
  // before both are dereferenced. A shared calibration holding a NaN equals itself here, though
  // its contents would not compare equal.
  if (a.calibration == b.calibration) return true;
  if (!a.calibration || !b.calibration) return false;
  return *a.calibration == *b.calibration;
}

}  // namespace trevanoke::model
