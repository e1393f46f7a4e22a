// The camera facts and colour-matrix documents built into the raw engine: their row kinds, the
// strict reader of their TOML text, and the process-wide tables loaded once on first use.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trevanoke::raw {

// Where a row's values come from.
enum class FactsSource : uint8_t { kFile, kAdobeDng, kCompatObserved, kMeasured };
std::string_view facts_source_name(FactsSource source);

// [[name]]: a model as files write it, for a make as the system names it, and the body it is.
struct ModelAlias {
  std::string make;
  std::string model;
  std::string is;
  FactsSource source = FactsSource::kCompatObserved;
};

// [[canonical]]: the canonical make and model of a body sold under several names.
struct Canonical {
  std::string make;
  std::string model;
  std::string canonical_make;
  std::string canonical_model;
  FactsSource source = FactsSource::kCompatObserved;
};

// One ISO speed, or an inclusive range of speeds.
struct IsoRange {
  float low = 0;
  float high = 0;
  friend bool operator==(const IsoRange&, const IsoRange&) = default;
};
using Iso = std::variant<float, IsoRange>;

// [[camera]]: the decode facts of one camera's files. Absent keys stay absent.
struct CameraFacts {
  std::string make;
  std::string model;
  std::optional<bool> dng;
  std::optional<std::array<uint32_t, 2>> raw_size;
  std::optional<uint32_t> bits;
  std::optional<std::array<uint32_t, 4>> visible;
  std::optional<uint32_t> white;
  std::optional<uint32_t> black;
  std::optional<int32_t> flip;
  std::optional<std::array<uint32_t, 4>> frame;
  std::optional<std::array<double, 2>> wb_scale;
  std::optional<std::array<uint8_t, 4>> cfa;
  std::optional<bool> aspect_crop;
  std::optional<Iso> iso;
  std::optional<uint32_t> white_max;
  std::optional<bool> normal_white;
  std::optional<bool> nef_builtin_curve;  // 12-bit lossy NEF files use the built-in curve
  FactsSource source = FactsSource::kCompatObserved;
  std::optional<std::string> note;
};

// [[headerless]]: a raw file without a header, known by its exact size.
struct Headerless {
  uint64_t file_size = 0;
  std::string make;
  std::string model;
  std::array<uint32_t, 2> raw_size{};
  uint32_t bits = 0;
  std::array<uint32_t, 4> visible{};
  std::string cfa;  // four letters: "R" red, "G" green, any other blue
  std::optional<std::array<uint32_t, 2>> black_columns;
  std::optional<uint64_t> word;
  std::optional<uint32_t> row_bytes;
  std::optional<bool> fields;
  std::optional<uint32_t> shift;
  std::optional<uint32_t> black;
  std::optional<uint32_t> white;
  std::optional<uint64_t> offset;
  std::optional<std::vector<uint16_t>> curve;
  std::optional<uint64_t> curve_at;
  FactsSource source = FactsSource::kCompatObserved;
};

struct FactsDocument {
  std::vector<ModelAlias> name;
  std::vector<Canonical> canonical;
  std::vector<CameraFacts> camera;
  std::vector<Headerless> headerless;
};

// [[matrix]]: XYZ (D65) to camera in ten-thousandths, row by row.
struct CameraXyzMatrix {
  std::string make;
  std::string model;
  std::array<int32_t, 9> xyz{};
  FactsSource source = FactsSource::kAdobeDng;
};

struct MatrixDocument {
  std::vector<CameraXyzMatrix> matrix;
};

// Strict readers of the two documents' text: unknown keys, missing required keys, values of the
// wrong type or range and arrays too short fail the whole document with the reader's message.
std::expected<FactsDocument, std::string> parse_facts_document(std::string_view toml_text);
std::expected<MatrixDocument, std::string> parse_matrix_document(std::string_view toml_text);

// The embedded texts (data/camera_facts/*.toml).
std::string_view embedded_camera_facts_text();
std::string_view embedded_camera_matrices_text();

// Reads a document for the process-wide tables: on failure the tables stay empty and one line
// naming the failure goes to `report` (standard error for the built-in documents).
struct LoadedFacts {
  FactsDocument doc;
  std::string error;
};
struct LoadedMatrices {
  MatrixDocument doc;
  std::string error;
};
LoadedFacts load_facts_text(std::string_view text, std::FILE* report);
LoadedMatrices load_matrices_text(std::string_view text, std::FILE* report);

// The process-wide tables, loaded from the embedded text once on first use. A document that
// fails to load leaves its tables empty and is reported once on standard error.
const FactsDocument& camera_facts();
const MatrixDocument& xyz_matrices();
void load_camera_facts();
void load_xyz_matrices();

struct XyzMatrixResult {
  std::array<float, 9> matrix{};
  uint8_t origin = 255;  // "file" 3, "adobe-dng" 1, "compat-observed" and "measured" 2
};
// The first row with exactly this make and model (no case folding, no trimming), each value
// divided by 10,000; nothing when no row matches (origin code 255).
std::optional<XyzMatrixResult> xyz_matrix_for_camera(std::string_view make, std::string_view model);
std::optional<XyzMatrixResult> xyz_matrix_in(std::span<const CameraXyzMatrix> rows,
                                             std::string_view make, std::string_view model);

// The white-balance multipliers (red, green, blue, second green; green 1) that make D65 white
// neutral for a camera with this XYZ-to-camera matrix: each channel's reciprocal response to the
// D65 white point, as other raw developers derive their daylight balance. Nothing when the
// matrix is all zero or a channel's response is not positive.
std::optional<std::array<float, 4>> daylight_multipliers(const std::array<float, 9>& xyz_to_camera);

}  // namespace trevanoke::raw
