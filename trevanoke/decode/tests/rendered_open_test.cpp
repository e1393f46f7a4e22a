// Opening rendered photos through open_photo_file: sizes, orientation, formats, camera facts,
// refusals and cancellation, and the unrendering of their pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/decode/tests/libtiff_files.h"
#include "trevanoke/model/crop_frame.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;
using model::RasterFormat;
using test::fixture;

DevelopedPhoto open_rendered(const std::string& path) {
  auto opened = open_photo_file(path, PhotoOpenServices{}, nullptr);
  EXPECT_TRUE(opened.has_value()) << path << ": " << (opened ? "" : opened.error().message);
  if (!opened) return {};
  EXPECT_FALSE(opened->is_raw()) << path;
  return std::get<DevelopedPhoto>(std::move(opened->photo));
}

// The JPEG fixture as a PNG made by netpbm (test::run sends stdout away, so tee writes the file).
std::string png_of_photo(const test::TempDir& dir, const std::string& name) {
  const std::string png = dir.file(name);
  EXPECT_TRUE(test::run("djpeg " + test::quote(fixture("photo.jpg")) + " | pnmtopng | tee " +
                        test::quote(png)));
  return png;
}

TEST(RenderedOpen, EveryFormatOpensAsADevelopedPhotoOfItsSize) {
  test::TempDir dir;
  const std::string png = png_of_photo(dir, "photo.png");
  struct Case {
    std::string path;
    uint32_t width, height;
    RasterFormat format;
  };
  for (const Case& c : {Case{fixture("photo.jpg"), 256, 176, RasterFormat::kJpeg},
                        Case{png, 256, 176, RasterFormat::kPng},
                        Case{fixture("photo.tif"), 128, 96, RasterFormat::kTiff},
                        Case{fixture("photo.webp"), 256, 176, RasterFormat::kWebp},
                        Case{fixture("photo.avif"), 256, 176, RasterFormat::kAvif},
                        Case{fixture("photo.heic"), 256, 176, RasterFormat::kHeif},
                        Case{fixture("photo.jxl"), 256, 176, RasterFormat::kJpegXl}}) {
    SCOPED_TRACE(c.path);
    const DevelopedPhoto photo = open_rendered(c.path);
    const PhotoDescription& d = photo.description;
    EXPECT_TRUE(d.rendered);
    EXPECT_EQ(d.rendered_format, static_cast<uint8_t>(c.format));
    EXPECT_FALSE(d.linear_hdr_scan);
    EXPECT_EQ(photo.image.width, c.width);
    EXPECT_EQ(photo.image.height, c.height);
    EXPECT_EQ(d.image_size, (Size2{c.width, c.height}));
    EXPECT_EQ(d.sensor_size, d.image_size);
    EXPECT_EQ(d.orientation, 0u);
    EXPECT_EQ(d.xyz_to_camera, Matrix3{});
    EXPECT_NE(d.lazy_state, nullptr);
    ASSERT_NE(d.lens_profile_matches.first, nullptr);
    EXPECT_TRUE(photo.image.pixels.is_shared());
    EXPECT_EQ(photo.image.pixels.width(), c.width);
    EXPECT_EQ(photo.image.pixels.height(), c.height);
    EXPECT_EQ(photo.image.light, nullptr);
    EXPECT_FALSE(d.hdr_description.has_value());
    // Unrendered scene light of a display-referred photo stays within 0..1 and is not black.
    double sum = 0;
    for (std::size_t i = 0; i < photo.image.pixels.pixel_count(); ++i) {
      for (float v : photo.image.pixels.pixel_at(i)) {
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
        sum += v;
      }
    }
    EXPECT_GT(sum, 0.0);
  }
}

// The file's format comes from its content: a PNG named .jpg is a PNG.
TEST(RenderedOpen, TheFormatIsTheContentsNotTheName) {
  test::TempDir dir;
  const std::string png = png_of_photo(dir, "named.jpg");
  EXPECT_EQ(open_rendered(png).description.rendered_format,
            static_cast<uint8_t>(RasterFormat::kPng));
}

// EXIF orientation 6 (rotate 90° clockwise) is applied once: the photo is the upright one turned,
// and its description carries no orientation left to apply.
TEST(RenderedOpen, OrientationIsAppliedOnce) {
  const DevelopedPhoto upright = open_rendered(fixture("orientation_1.jpg"));
  for (const auto& [name, swaps] :
       {std::pair{"orientation_6.jpg", true}, std::pair{"orientation_3.jpg", false}}) {
    SCOPED_TRACE(name);
    const DevelopedPhoto turned = open_rendered(fixture(name));
    const uint32_t w = upright.image.width, h = upright.image.height;
    ASSERT_EQ(turned.image.width, swaps ? h : w);
    ASSERT_EQ(turned.image.height, swaps ? w : h);
    EXPECT_EQ(turned.description.orientation, 0u);
    for (uint32_t y = 0; y < turned.image.height; ++y) {
      for (uint32_t x = 0; x < turned.image.width; ++x) {
        // Rotate 90° clockwise: out(x, y) = in(y, h - 1 - x); 180°: in(w - 1 - x, h - 1 - y).
        const uint32_t sx = swaps ? y : w - 1 - x, sy = swaps ? h - 1 - x : h - 1 - y;
        const Rgb a = turned.image.pixels.pixel_at(std::size_t{y} * turned.image.width + x);
        const Rgb b = upright.image.pixels.pixel_at(std::size_t{sy} * w + sx);
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(a[c], b[c], 1e-6) << x << "," << y;
      }
    }
  }
}

// Rendering the unrendered pixels back with the default tone gives the file's own pixels (in the
// working space, before unrendering).
TEST(RenderedOpen, UnrenderingRoundTripsThroughTheDefaultTone) {
  auto rendered = decode_rendered_photo(fixture("photo.jpg"), nullptr);
  ASSERT_TRUE(rendered.has_value());
  const DevelopedPhoto photo = open_rendered(fixture("photo.jpg"));
  ASSERT_EQ(photo.image.width, rendered->width);
  double largest_change = 0;
  for (std::size_t y = 0; y < rendered->height; ++y) {
    for (std::size_t x = 0; x < rendered->width; ++x) {
      Rgb file{};
      for (int c = 0; c < 3; ++c) file[c] = std::clamp(rendered->pixels.row(c, y)[x], 0.0f, 1.0f);
      const Rgb scene = photo.image.pixels.pixel_at(y * rendered->width + x);
      const Rgb back = render_default_tone(scene);
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(back[c], file[c], 2e-5) << x << "," << y;
        largest_change = std::max(largest_change, double(std::fabs(scene[c] - file[c])));
      }
    }
  }
  EXPECT_GT(largest_change, 0.01);  // the tone was really taken out
}

TEST(RenderedOpen, TheInverseToneKeepsHueAndEnds) {
  EXPECT_EQ(unrender_default_tone({0, 0, 0}), (Rgb{0, 0, 0}));
  EXPECT_EQ(unrender_default_tone({1, 1, 1}), (Rgb{1, 1, 1}));
  // Out-of-range and non-finite samples are clamped first.
  EXPECT_EQ(unrender_default_tone({2.0f, -1.0f, NAN}), (Rgb{1, 0, 0}));
  // The default tone brightens mid-tones, so its inverse darkens them.
  const Rgb grey = unrender_default_tone({0.5f, 0.5f, 0.5f});
  EXPECT_LT(grey[0], 0.5f);
  EXPECT_EQ(grey[0], grey[1]);
  // The middle channel keeps its place between the others.
  const Rgb p = unrender_default_tone({0.8f, 0.2f, 0.5f});
  EXPECT_NEAR((p[2] - p[1]) / (p[0] - p[1]), 0.5, 1e-5);
  const Rgb back = render_default_tone(p);
  EXPECT_NEAR(back[0], 0.8f, 1e-5);
  EXPECT_NEAR(back[1], 0.2f, 1e-5);
  EXPECT_NEAR(back[2], 0.5f, 1e-5);
  // The curve's own inverse: 0 for values not above 0 (NaN included), 1 from 1 up.
  EXPECT_EQ(grey[0], inverse_default_tone_curve(0.5f));
  for (float v : {0.0f, -1.0f, NAN, -INFINITY}) EXPECT_EQ(inverse_default_tone_curve(v), 0.0f) << v;
  for (float v : {1.0f, 2.0f, INFINITY}) EXPECT_EQ(inverse_default_tone_curve(v), 1.0f) << v;
}

// The render driver's own unrender takes the decoder's place; its failure refuses the open.
TEST(RenderedOpen, AnotherUnrenderTakesThePlaceOfTheDefaultOne) {
  std::optional<Rgb> handed;
  auto opened = open_rendered_photo_with_unrender(fixture("photo.jpg"), nullptr,
                                                  [&](DevelopedPhoto& photo) -> base::Status {
                                                    handed = photo.image.pixels.pixel_at(0);
                                                    return {};
                                                  });
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(handed);
  auto plain = open_rendered_photo(fixture("photo.jpg"), nullptr);
  ASSERT_TRUE(plain);
  // The hook saw the display-referred pixels, which it left as they were.
  EXPECT_EQ(opened->image.pixels.pixel_at(0), *handed);
  EXPECT_EQ(plain->image.pixels.pixel_at(0), unrender_default_tone(*handed));

  auto refused = open_rendered_photo_with_unrender(
      fixture("photo.jpg"), nullptr, [](DevelopedPhoto&) -> base::Status {
        return base::fail(base::ErrorKind::kInvalid, "No scene light here");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No scene light here");
}

TEST(RenderedOpen, TheDescriptionTakesTheCameraFactsOfTheExif) {
  if (!test::have_tool("exiftool")) GTEST_SKIP() << "exiftool missing";
  test::TempDir dir;
  for (const std::string name : {"photo.jpg", "photo.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_TRUE(
        test::run("exiftool -q -Make=' Fujifilm ' -Model=X-T5 -ISO=400 -ExposureTime=0.004"
                  " -FNumber=5.6 -FocalLength=23 -FocalLengthIn35mmFormat=35"
                  " -LensModel='XF23mmF2 R WR' -o " +
                  test::quote(path) + " " + test::quote(fixture(name))));
    const PhotoDescription d = open_rendered(path).description;
    EXPECT_EQ(d.make_as_written, " Fujifilm ");
    EXPECT_EQ(d.make, "Fujifilm");
    EXPECT_EQ(d.model, "X-T5");
    EXPECT_EQ(d.lens_name, "XF23mmF2 R WR");
    EXPECT_FLOAT_EQ(d.iso, 400);
    EXPECT_FLOAT_EQ(d.exposure_time, 0.004f);
    EXPECT_FLOAT_EQ(d.f_number, 5.6f);
    EXPECT_FLOAT_EQ(d.focal_length, 23);
    EXPECT_FLOAT_EQ(d.focal_length_35mm, 35);
  }
  // Without EXIF the facts are empty.
  const PhotoDescription none = open_rendered(fixture("photo.webp")).description;
  EXPECT_EQ(none.make, "");
  EXPECT_EQ(none.iso, 0);
}

TEST(RenderedOpen, AnHdrPhotoKeepsItsLightBesideTheClampedPixels) {
  const DevelopedPhoto photo = open_rendered(fixture("pq_rgb.jxl"));
  ASSERT_NE(photo.image.light, nullptr);
  ASSERT_TRUE(photo.description.hdr_description.has_value());
  EXPECT_EQ(photo.description.hdr_description->transfer, 0);  // PQ
  EXPECT_EQ(photo.description.hdr_description->from_gain_map, 0);
  EXPECT_EQ(photo.description.hdr_description->peak, photo.image.light->peak);
  EXPECT_EQ(photo.image.light->pixels.width(), photo.image.width);
  for (std::size_t i = 0; i < photo.image.pixels.pixel_count(); ++i) {
    for (float v : photo.image.pixels.pixel_at(i)) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  }
}

TEST(RenderedOpen, RefusalsAreDevelopmentErrorsAndCancellingStops) {
  auto animated = open_photo_file(fixture("animated.webp"), PhotoOpenServices{}, nullptr);
  ASSERT_FALSE(animated.has_value());
  EXPECT_TRUE(animated.error().is_unsupported());
  EXPECT_EQ(animated.error().message, "Cannot develop the image: it is animated (\"animated\")");

  base::CancelFlag cancel;
  cancel.cancel();
  auto cancelled = open_photo_file(fixture("photo.jpg"), PhotoOpenServices{}, &cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error().message, "Opening cancelled");

  // A damaged file keeps the decoder's sentence and is not taken for an unsupported one.
  test::TempDir dir;
  auto bytes = test::read_bytes(fixture("photo.jpg"));
  bytes.resize(600);
  const std::string cut = dir.file("cut.jpg");
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto damaged = open_photo_file(cut, PhotoOpenServices{}, nullptr);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_FALSE(damaged.error().is_unsupported());
  EXPECT_FALSE(damaged.error().message.empty());
}

TEST(RenderedOpen, AScannersInfraredPageTravelsWithThePhoto) {
  const DevelopedPhoto photo = open_rendered(fixture("scan_ir.tif"));
  ASSERT_TRUE(photo.image.has_infrared);
  ASSERT_NE(photo.image.infrared, nullptr);
  EXPECT_EQ(photo.image.infrared->width(), photo.image.width);
  EXPECT_EQ(photo.image.infrared->height(), photo.image.height);
  EXPECT_FALSE(open_rendered(fixture("scan_two_ir.tif")).image.has_infrared);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Just past the first scan header of a JPEG stream, or 0.
std::size_t scan_header_end(const std::vector<std::uint8_t>& file) {
  base::JpegSegmentReader segments(base::ByteView(file.data(), file.size()));
  for (auto s = segments.next(); s; s = segments.next()) {
    if (s->marker == base::kJpegSos) return s->end;
  }
  return 0;
}

// The photo described from its header (describe_rendered_photo) as `whole`, its decode, describes
// it.
void expect_described_as(const std::string& file, const DevelopedPhoto& whole) {
  auto described = describe_rendered_photo(file);
  ASSERT_TRUE(described) << described.error().message;
  const PhotoDescription& d = described->description;
  const PhotoDescription& want = whole.description;
  EXPECT_EQ(d.make_as_written, want.make_as_written);
  EXPECT_EQ(d.model, want.model);
  EXPECT_EQ(d.lens_name, want.lens_name);
  EXPECT_EQ(d.iso, want.iso);
  EXPECT_EQ(d.image_size, want.image_size);
  EXPECT_EQ(d.default_crop, want.default_crop);
  EXPECT_EQ(d.rendered_format, want.rendered_format);
  EXPECT_EQ(d.linear_hdr_scan, want.linear_hdr_scan);
  EXPECT_EQ(d.hdr_description, want.hdr_description);
  EXPECT_EQ(described->image.width, whole.image.width);
  EXPECT_EQ(described->image.height, whole.image.height);
}

// A JPEG of a megabyte and more (cjpeg's, with a 216 KB camera profile of rawtherapee-data that
// spreads its header over four segments, past the first read, and exiftool's camera facts and
// quarter turn) is described from its header as the whole decode describes it, and reads no
// pixel data: damage after the header changes nothing, and a file cut inside its header is
// refused with the sentence the whole file's reading gives.
TEST(RenderedOpen, AJpegIsDescribedFromItsHeaderAlone) {
  test::TempDir dir;
  const std::string icc = "/usr/share/rawtherapee/iccprofiles/input/Canon EOS 20D.icc";
  const std::string path = dir.file("noise.jpg");
  if (!test::write_noise_jpeg(path, 1024, 704, fs::exists(icc) ? "-icc " + test::quote(icc) : ""))
    GTEST_SKIP() << "cjpeg missing";
  if (test::have_tool("exiftool")) {
    ASSERT_TRUE(
        test::run("exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 20D'"
                  " -ISO=800 -LensModel='EF 50mm f/1.8' -Orientation#=6 " +
                  test::quote(path)));
  }
  const std::vector<std::uint8_t> bytes = test::read_bytes(path);
  const std::size_t header = scan_header_end(bytes);
  ASSERT_GT(header, 0u);
  auto head = read_raster_header(path);
  ASSERT_TRUE(head);
  EXPECT_GE((*head)->size(), header);
  EXPECT_LT((*head)->size(), bytes.size() / 2);

  auto whole = open_rendered_photo(path, nullptr);
  ASSERT_TRUE(whole) << whole.error().message;
  const PhotoDescription& want = whole->description;
  const auto expect_described_as_whole = [&](const std::string& file) {
    expect_described_as(file, *whole);
  };
  {
    SCOPED_TRACE("intact");
    expect_described_as_whole(path);
  }
  if (test::have_tool("exiftool")) {
    EXPECT_EQ(want.model, "Canon EOS 20D");
    EXPECT_EQ(want.image_size, (Size2{704, 1024}));
  }

  // Past the header and the first few kilobytes of pixel data, noise of another seed.
  std::vector<std::uint8_t> damaged = bytes;
  std::uint32_t state = 99;
  for (std::size_t i = header + 4096; i < damaged.size(); ++i) {
    state = state * 1103515245u + 12345u;
    damaged[i] = static_cast<std::uint8_t>(state >> 16);
  }
  write_file(dir.file("damaged.jpg"), damaged);
  {
    SCOPED_TRACE("damaged after the header");
    expect_described_as_whole(dir.file("damaged.jpg"));
  }

  // Cut inside the first profile segment and inside a later one (past the first read): refused.
  // Cut inside the scan header, whose missing bytes the decoder reads as an end of image, it is
  // described as the whole file's reading describes it.
  struct Cut {
    std::size_t keep;
    bool refused;
  };
  for (const Cut c : {Cut{600, true}, Cut{150'000, true}, Cut{header - 3, false}}) {
    SCOPED_TRACE(c.keep);
    const std::string cut = dir.file("cut-" + std::to_string(c.keep) + ".jpg");
    write_file(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + c.keep));
    auto read_whole = decode_raster(cut, false, 0);
    auto described = describe_rendered_photo(cut);
    ASSERT_EQ(read_whole.has_value(), !c.refused);
    ASSERT_EQ(described.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(described.error().message, read_whole.error().message);
      EXPECT_FALSE(described.error().is_unsupported());
    } else {
      expect_described_as_whole(cut);
    }
  }
}

// TIFFs as libtiff lays them out, their directories after their image data: the fixtures, a
// 16-bit image of 9 MB that names its camera, and the same as a film scanner's linear HDR scan
// (its Software and XMP). Each is described from its directories where they lie, as its decode
// describes it, reading well under its image data; the large ones' image data turned to noise
// changes nothing.
TEST(RenderedOpen, ATiffIsDescribedFromItsDirectoriesWhereTheyLie) {
  test::TempDir dir;
  testing::LibtiffImage image{.width = 1500, .height = 1000};
  image.fill = [&](uint32_t first_row, std::span<uint8_t> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i] = static_cast<uint8_t>((i + first_row * 7) * 5 / 3);
  };
  const std::string large = dir.file("large.tif");
  const std::string scan = dir.file("scan.tif");
  image.make = "Canon";
  image.model = "Canon EOS 20D";
  ASSERT_TRUE(testing::write_libtiff_rgb(large, image));
  image.make = image.model = "";
  image.software = "SilverFast 9.2.1";
  image.xmp =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/)"
      R"(22-rdf-syntax-ns#"><rdf:Description xmlns:LSI="LSI/" LSI:HDRScan="Yes" LSI:Gamma="1.0"/>)"
      R"(</rdf:RDF></x:xmpmeta>)";
  ASSERT_TRUE(testing::write_libtiff_rgb(scan, image));
  const std::size_t image_bytes = std::size_t{image.width} * image.height * 6;
  struct Case {
    std::string path;
    bool large;
    bool linear;
  };
  const std::vector<Case> cases = {
      {fixture("photo.tif"), false, false},
      {fixture("camera16.tif"), false, false},
      {fixture("scan_ir.tif"), false, true},
      {fixture("scan_makernotes.tif"), false, false},
      {fixture("scan_other_software.tif"), false, false},
      {large, true, false},
      {scan, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto whole = open_rendered_photo(c.path, nullptr);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->description.linear_hdr_scan, c.linear);
    const std::uint64_t before = testing::bytes_read_so_far();
    expect_described_as(c.path, *whole);
    if (!c.large) continue;
    EXPECT_LT(testing::bytes_read_so_far() - before, std::uint64_t{512} << 10)
        << "the image data was read";
    if (c.path == large) {
      EXPECT_EQ(whole->description.model, "Canon EOS 20D");
    }
    std::vector<std::uint8_t> damaged = test::read_bytes(c.path);
    ASSERT_GT(damaged.size(), image_bytes + 8);
    for (std::size_t i = 4096; i < image_bytes; ++i) damaged[i] ^= 0x5A;
    write_file(dir.file("damaged.tif"), damaged);
    expect_described_as(dir.file("damaged.tif"), *whole);
  }
}

// Photos whose header is small and whose image data is megabytes, made by the formats' own
// encoders from the Garden picture of mate-backgrounds: a 16-bit PNG of netpbm's (with
// exiftool's camera facts where exiftool is found), a 10-bit PQ AVIF of avifenc's, a HEIC of
// heif-enc's, lossless and lossy WebPs of cwebp's and a JPEG XL of cjxl's, bare and in its
// container. Each is described from its header as its decode describes it (size, camera, kind,
// the HDR peak it states), reading a small part of the file; its image data turned to noise
// changes nothing.
TEST(RenderedOpen, LargePhotosOfEachFormatAreDescribedFromTheirHeads) {
  const std::string garden = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(garden)) GTEST_SKIP() << "mate-backgrounds missing";
  test::TempDir dir;
  const std::string picture = "djpeg " + test::quote(garden) + " | pamscale -width ";
  const std::string png8 = dir.file("garden8.png");
  ASSERT_TRUE(test::run(picture + "1600 | pnmtopng | tee " + test::quote(png8)));
  struct Case {
    std::string name, tool, command;
  };
  const std::vector<Case> cases = {
      {"garden.png", "pnmtopng",
       picture + "3000 | pamdepth 65535 | pnmtopng | tee " + test::quote(dir.file("garden.png"))},
      {"garden.avif", "avifenc",
       "avifenc --min 0 --max 0 -s 10 -d 10 --cicp 9/16/9 " + test::quote(png8) + " " +
           test::quote(dir.file("garden.avif"))},
      {"garden.heic", "heif-enc",
       "heif-enc -q 90 " + test::quote(png8) + " -o " + test::quote(dir.file("garden.heic"))},
      {"garden.jxl", "cjxl",
       "cjxl -d 0 -e 1 " + test::quote(png8) + " " + test::quote(dir.file("garden.jxl"))},
      {"lossless.webp", "cwebp",
       "cwebp -lossless -z 0 " + test::quote(png8) + " -o " +
           test::quote(dir.file("lossless.webp"))},
      {"lossy.webp", "cwebp",
       "cwebp -q 100 -m 0 -resize 3200 0 " + test::quote(png8) + " -o " +
           test::quote(dir.file("lossy.webp"))},
      {"boxed.jxl", "cjxl",
       "cjxl -d 0 -e 1 --container=1 " + test::quote(png8) + " " +
           test::quote(dir.file("boxed.jxl"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test::have_tool(c.tool)) continue;
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(test::run(c.command));
    if (c.name == "garden.png" && test::have_tool("exiftool")) {
      ASSERT_TRUE(
          test::run("exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 20D'"
                    " -LensModel='EF 50mm f/1.8' " +
                    test::quote(path)));
    }
    const std::uint64_t size = fs::file_size(path);
    ASSERT_GT(size, std::uint64_t{512} << 10);
    auto whole = open_rendered_photo(path, nullptr);
    ASSERT_TRUE(whole) << whole.error().message;
    if (c.name == "garden.png" && test::have_tool("exiftool")) {
      EXPECT_EQ(whole->description.lens_name, "EF 50mm f/1.8");
    }
    // The decode's HDR peak is its pixels' own; the description states the file's, as the
    // whole file's reading gives it.
    auto read_whole = decode_raster(path, false, 0);
    ASSERT_TRUE(read_whole) << read_whole.error().message;
    if (auto& hdr = whole->description.hdr_description) hdr->peak = read_whole->peak;
    EXPECT_EQ(whole->description.hdr_description.has_value(), c.name == "garden.avif");
    const std::uint64_t before = testing::bytes_read_so_far();
    expect_described_as(path, *whole);
    EXPECT_LT(testing::bytes_read_so_far() - before, std::uint64_t{320} << 10)
        << "the image data was read, of " << size << " bytes";
    std::vector<std::uint8_t> damaged = test::read_bytes(path);
    for (std::size_t i = size / 2; i < size * 3 / 4; ++i) damaged[i] ^= 0x5A;
    const std::string noisy = dir.file("noisy-" + c.name);
    write_file(noisy, damaged);
    expect_described_as(noisy, *whole);
  }
}

}  // namespace
}  // namespace trevanoke::decode
