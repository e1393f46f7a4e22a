// Our tables against the Lensfun library's own modifier, as a black box, on real lenses of
// Debian's Lensfun database: for the same calibration and photo, the source positions our
// distortion and lateral CA tables give match Lensfun's, and our vignetting gain matches the
// factor Lensfun applies. The library is used here only; the product never links it.
#include <lensfun.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "trevanoke/lens/lensfun_correction.h"
#include "trevanoke/lens/lensfun_xml.h"

namespace trevanoke::lens {
namespace {
namespace fs = std::filesystem;

constexpr int kWidth = 6000, kHeight = 4000;
// Our tables reproduce the model within 0.01 pixel (twice that between knots); the rest is
// float rounding of both sides.
constexpr double kPixelTolerance = 0.05;
constexpr double kGainTolerance = 0.0005;

const fs::path kDatabase = "/usr/share/lensfun/version_1";

struct Peer {
  std::unique_ptr<lfDatabase> db;
  model::LensfunDatabase ours;
};

const Peer* peer() {
  static std::unique_ptr<Peer> p = [] {
    std::unique_ptr<Peer> out;
    if (!fs::exists(kDatabase)) return out;
    out = std::make_unique<Peer>();
    out->db = std::make_unique<lfDatabase>();
    if (out->db->Load() != LF_NO_ERROR) return std::unique_ptr<Peer>();
    for (const auto& e : fs::directory_iterator(kDatabase)) {
      if (e.path().extension() != ".xml") continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      if (!parse_lensfun_xml(text.str(), out->ours)) return std::unique_ptr<Peer>();
    }
    return out;
  }();
  return p.get();
}

const lfLens* peer_lens(const lfDatabase& db, const model::LensfunLensEntry& lens) {
  const lfLens** found = db.FindLenses(nullptr, lens.maker.name.c_str(), lens.model.name.c_str());
  const lfLens* out = nullptr;
  for (int i = 0; found && found[i]; ++i) {
    if (std::string(lf_mlstr_get(found[i]->Model)) == lens.model.english ||
        std::string(lf_mlstr_get(found[i]->Model)) == lens.model.name) {
      if (std::fabs(found[i]->CropFactor - lens.calibration.crop) < 1e-4f) {
        out = found[i];
        break;
      }
    }
  }
  lf_free(found);
  return out;
}

// The lenses of a kind: rectilinear, aspect 3:2, centre at the image centre, at most `n`.
template <class Pred>
std::vector<const model::LensfunLensEntry*> lenses(const Peer& p, Pred pred, std::size_t n) {
  std::vector<const model::LensfunLensEntry*> out;
  for (const model::LensfunLensEntry& l : p.ours.lenses) {
    const model::LensfunCalibration& c = l.calibration;
    if (c.type != model::LensType(model::LensProjection::kRectilinear) || c.aspect != 1.5f ||
        c.centre != std::array<float, 2>{0, 0} || l.note || !pred(c)) {
      continue;
    }
    if (!peer_lens(*p.db, l)) continue;
    out.push_back(&l);
    if (out.size() == n) break;
  }
  return out;
}

LensfunOutcome ours_for(const model::LensfunLensEntry& l, float focal, float aperture,
                        float distance = 1000.0f) {
  const LensfunFrame frame{0, 0, kWidth, kHeight, kWidth, kHeight, l.calibration.crop};
  return build_lensfun_correction(l.calibration, frame, focal, aperture, distance, "L");
}

// Points along the diagonal and the long side, as (x, y) pixel positions.
std::vector<std::pair<float, float>> probe_points() {
  std::vector<std::pair<float, float>> out;
  for (int i = 1; i <= 10; ++i) {
    out.emplace_back(kWidth * 0.5f * (1 + i / 10.0f), kHeight * 0.5f * (1 + i / 10.0f));
    out.emplace_back(kWidth * 0.5f * (1 + i / 10.0f), kHeight * 0.5f);
  }
  return out;
}

// Lensfun measures its image from the first to the last pixel's centre, so a modifier made for
// one pixel more each way has exactly our frame: centre (W / 2, H / 2), half diagonal
// hypot(W, H) / 2.
constexpr int kPeerWidth = kWidth + 1, kPeerHeight = kHeight + 1;
constexpr double kCx = kWidth / 2.0, kCy = kHeight / 2.0;
const double kHalfDiagonal = std::hypot(kWidth, kHeight) / 2.0;

// Lensfun's distortion models leave the centre scaled by the central term d; ours keep it
// fixed, so our output radius r is Lensfun's r / d.
double central_term(const model::DistortionModel& m) {
  switch (m.kind) {
    case model::DistortionModelKind::kPoly3:
      return 1.0 - m.c1;
    case model::DistortionModelKind::kPoly5:
      return 1.0;
    default:
      return 1.0 - m.c1 - m.c2 - m.c3;
  }
}

TEST(LensfunPeer, DistortionTablesMatchLensfunsModifier) {
  const Peer* p = peer();
  if (!p) GTEST_SKIP() << "the Lensfun database or library is not installed";
  const auto chosen = lenses(
      *p, [](const auto& c) { return !c.distortion.empty(); }, 40);
  ASSERT_GE(chosen.size(), 20u);
  for (const model::LensfunLensEntry* l : chosen) {
    const lfLens* theirs = peer_lens(*p->db, *l);
    // Each calibrated focal length, and halfway between neighbours (the spline between rows).
    std::vector<float> focals;
    const auto& rows = l->calibration.distortion;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      focals.push_back(rows[i].focal);
      if (i + 1 < rows.size()) focals.push_back((rows[i].focal + rows[i + 1].focal) / 2.0f);
    }
    for (const float focal : focals) {
      const LensfunOutcome o = ours_for(*l, focal, 8.0f);
      const std::optional<model::DistortionModel> model =
          interpolate_distortion(l->calibration, focal);
      if (!o.correction || !o.correction->distortion) continue;
      lfModifier mod(theirs, l->calibration.crop, kPeerWidth, kPeerHeight);
      mod.Initialize(theirs, LF_PF_F32, focal, 8.0f, 1000.0f, 1.0f, LF_RECTILINEAR,
                     LF_MODIFY_DISTORTION, false);
      const double d = central_term(*model);
      for (const auto& [x, y] : probe_points()) {
        float src[2];
        ASSERT_TRUE(mod.ApplyGeometryDistortion(static_cast<float>(kCx + (x - kCx) / d),
                                                static_cast<float>(kCy + (y - kCy) / d), 1, 1,
                                                src));
        const double r_out = std::hypot(x - kCx, y - kCy);
        const double r_theirs = std::hypot(src[0] - kCx, src[1] - kCy);
        const double s = model::radial_table_value(*o.correction->distortion,
                                                   static_cast<float>(r_out / kHalfDiagonal));
        EXPECT_NEAR(r_out * s, r_theirs, kPixelTolerance)
            << l->model.name << " at " << focal << " mm, r " << r_out;
      }
    }
  }
}

TEST(LensfunPeer, LateralCaTablesMatchLensfunsModifier) {
  const Peer* p = peer();
  if (!p) GTEST_SKIP() << "the Lensfun database or library is not installed";
  const auto chosen = lenses(
      *p, [](const auto& c) { return !c.tca.empty(); }, 40);
  ASSERT_GE(chosen.size(), 5u);
  for (const model::LensfunLensEntry* l : chosen) {
    const lfLens* theirs = peer_lens(*p->db, *l);
    for (const model::TcaRow& row : l->calibration.tca) {
      const LensfunOutcome o = ours_for(*l, row.focal, 8.0f);
      if (!o.correction || !o.correction->ca_red) continue;
      lfModifier mod(theirs, l->calibration.crop, kPeerWidth, kPeerHeight);
      mod.Initialize(theirs, LF_PF_F32, row.focal, 8.0f, 1000.0f, 1.0f, LF_RECTILINEAR,
                     LF_MODIFY_TCA, false);
      for (const auto& [x, y] : probe_points()) {
        float src[6];
        ASSERT_TRUE(mod.ApplySubpixelDistortion(x, y, 1, 1, src));
        const double r = std::hypot(x - kCx, y - kCy);
        const float q = static_cast<float>(r / kHalfDiagonal);
        EXPECT_NEAR(r * model::radial_table_value(*o.correction->ca_red, q),
                    std::hypot(src[0] - kCx, src[1] - kCy), kPixelTolerance)
            << l->model.name << " red at " << row.focal << " mm";
        EXPECT_NEAR(r * model::radial_table_value(*o.correction->ca_blue, q),
                    std::hypot(src[4] - kCx, src[5] - kCy), kPixelTolerance)
            << l->model.name << " blue at " << row.focal << " mm";
      }
    }
  }
}

TEST(LensfunPeer, VignettingGainMatchesLensfunsModifier) {
  const Peer* p = peer();
  if (!p) GTEST_SKIP() << "the Lensfun database or library is not installed";
  const auto chosen = lenses(
      *p, [](const auto& c) { return !c.vignetting.empty(); }, 40);
  ASSERT_GE(chosen.size(), 20u);
  for (const model::LensfunLensEntry* l : chosen) {
    const lfLens* theirs = peer_lens(*p->db, *l);
    const model::VignettingRow& row = l->calibration.vignetting.front();
    const LensfunOutcome o = ours_for(*l, row.focal, row.aperture, row.distance);
    if (!o.correction || !o.correction->vignetting) continue;
    lfModifier mod(theirs, l->calibration.crop, kPeerWidth, kPeerHeight);
    mod.Initialize(theirs, LF_PF_F32, row.focal, row.aperture, row.distance, 1.0f, LF_RECTILINEAR,
                   LF_MODIFY_VIGNETTING, false);
    for (const auto& [x, y] : probe_points()) {
      float pixel[3] = {1.0f, 1.0f, 1.0f};
      ASSERT_TRUE(mod.ApplyColorModification(pixel, x, y, 1, 1, LF_CR_3(RED, GREEN, BLUE),
                                             3 * sizeof(float)));
      const double r = std::hypot(x - kCx, y - kCy);
      EXPECT_NEAR(model::radial_table_value(*o.correction->vignetting,
                                            static_cast<float>(r / kHalfDiagonal)),
                  pixel[1], kGainTolerance)
          << l->model.name << " at " << row.focal << " mm f/" << row.aperture;
    }
  }
}

}  // namespace
}  // namespace trevanoke::lens
