// The editing profile document (".pqprofile"): who made the profile, how far it is trained,
// its HSL baseline, up to three trained models and the samples kept with it, as one
// pretty-printed JSON document; the slug rule that turns a name into a profile id; and the
// atomic replacement every file of the profile store goes through.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/ai_adjust/ridge_model.h"
#include "extensions/ai_adjust/training_sample.h"
#include "trevanoke/base/json_fields.h"

namespace pelquora::ai_adjust {

// The most advanced model a profile holds.
enum class ProfileStage : uint8_t { kBuiltInStarter, kStage1, kStage2, kStage3 };
inline constexpr std::array<std::string_view, 4> kProfileStageNames{
    "built-in-starter", "stage1-kernel-ridge", "stage2-vision-ridge", "stage3-onnx-end-to-end"};

// The vision stage: an image encoder's embedding, weighted, followed by the photographic
// features, mapped to the sliders by a ridge model.
struct Stage2Model {
  std::string encoder_model;
  std::string encoder_sha256;
  uint32_t input_size = 224;
  uint64_t embedding_dim = 0;
  float vision_weight = 1.0f;
  RidgeModel ridge;

  static constexpr trevanoke::base::json::RecordShape json_shape{
      "Stage2Model", trevanoke::base::json::UnknownKeys::kIgnore,
      trevanoke::base::json::Presence::kRequired, false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using trevanoke::base::json::field;
    v(field("encoder_model", self.encoder_model));
    v(field("encoder_sha256", self.encoder_sha256).defaulted());
    v(field("input_size", self.input_size));
    v(field("embedding_dim", self.embedding_dim));
    v(field("vision_weight", self.vision_weight));
    v(field("ridge", self.ridge));
  }
  friend bool operator==(const Stage2Model&, const Stage2Model&) = default;
};

// The end-to-end stage: a network from the photo (and the standardised features) to the
// sliders, with an optional personal correction of its outputs.
struct Stage3Model {
  std::string onnx_model;
  std::string onnx_sha256;
  uint32_t input_size = 224;
  FeatureScaler feature_scaler;
  std::optional<RidgeModel> personal_residual;
  SliderValues val_mae{};
  bool trained_raw_wb = false;

  static constexpr trevanoke::base::json::RecordShape json_shape{
      "Stage3Model", trevanoke::base::json::UnknownKeys::kIgnore,
      trevanoke::base::json::Presence::kRequired, false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using trevanoke::base::json::field;
    v(field("onnx_model", self.onnx_model));
    v(field("onnx_sha256", self.onnx_sha256).defaulted());
    v(field("input_size", self.input_size));
    v(field("feature_scaler", self.feature_scaler));
    v(field("personal_residual", self.personal_residual).defaulted().omit_default());
    v(field("val_mae", self.val_mae));
    v(field("trained_raw_wb", self.trained_raw_wb));
  }
  friend bool operator==(const Stage3Model&, const Stage3Model&) = default;
};

struct PelquoraProfile {
  uint32_t version = 1;
  std::string id;
  std::string name;
  std::string author;
  std::string notes;
  ProfileStage stage = ProfileStage::kBuiltInStarter;
  uint64_t sample_count = 0;
  uint64_t created_unix = 0;
  uint64_t updated_unix = 0;
  HslValues baseline_hsl{};
  std::optional<RidgeModel> stage1;
  std::optional<Stage2Model> stage2;
  std::optional<Stage3Model> stage3;
  std::vector<TrainingSample> samples;

  static constexpr trevanoke::base::json::RecordShape json_shape{
      "PelquoraProfile", trevanoke::base::json::UnknownKeys::kIgnore,
      trevanoke::base::json::Presence::kRequired, false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using trevanoke::base::json::field;
    v(field("version", self.version));
    v(field("id", self.id));
    v(field("name", self.name));
    v(field("author", self.author).defaulted());
    v(field("notes", self.notes).defaulted());
    v(field("stage", self.stage).names(kProfileStageNames));
    v(field("sample_count", self.sample_count));
    v(field("created_unix", self.created_unix));
    v(field("updated_unix", self.updated_unix));
    v(field("baseline_hsl", self.baseline_hsl).defaulted());
    v(field("stage1", self.stage1).defaulted().omit_default());
    v(field("stage2", self.stage2).defaulted().omit_default());
    v(field("stage3", self.stage3).defaulted().omit_default());
    v(field("samples", self.samples).defaulted().omit_default());
  }
  friend bool operator==(const PelquoraProfile&, const PelquoraProfile&) = default;
};

using TextStatus = std::expected<void, std::string>;

// The largest square image side a vision or Stage 3 model is run at (the usual sizes are 224 to
// 518).
inline constexpr uint32_t kMaxModelInputSize = 1024;

// The first failing check of a profile just read: its version, its id, then each scaler
// present (stage1, stage2, stage3, stage3.personal_residual): equal lengths, finite values; an
// input_size of stage2 or stage3 above kMaxModelInputSize.
TextStatus validate_profile(const PelquoraProfile& profile);

// The document as text: two spaces per level, one member or element per line, floats in their
// shortest form (non-finite as null), no final newline.
std::string format_profile_json(const PelquoraProfile& profile);

// The largest profile document read: the starter documents are tens of KiB and a kernel model
// keeps one short row per training photo, so this leaves room for a very large profile while a
// device, a FIFO or a runaway file is refused before it is read.
inline constexpr std::uint64_t kProfileMaxBytes = 64u << 20;

// Reads, parses and validates a document (a regular file of at most kProfileMaxBytes):
// "could not read {path}: {cause}" or
// "invalid Pelquora profile {path}: {reason}".
std::expected<PelquoraProfile, std::string> parse_profile_json(const std::filesystem::path& path);
std::expected<PelquoraProfile, std::string> parse_profile_text(std::string_view text,
                                                               std::string_view path_text);

// Creates the parent folder when needed and replaces the document atomically.
TextStatus save_profile_json(const std::filesystem::path& path, const PelquoraProfile& profile);

// Writes through "{path}.tmp-{pid}-{n}" (n from a process-wide counter starting at 1) and one
// rename; a failed rename removes the temporary file. The previous file stays on any failure.
TextStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// A path as user-facing text: its bytes as UTF-8, invalid sequences replaced.
std::string display_path(const std::filesystem::path& path);

// Creates the folder with its missing parents, or "could not create {folder}: {cause}".
TextStatus create_folder(const std::filesystem::path& folder);

// The temporary name of the next atomic write (shared with the copies of model files).
std::filesystem::path next_atomic_temp_path(const std::filesystem::path& target);

// ASCII letters lower-cased and digits kept; every run of other characters becomes one dash
// (none at either end); at most 48 characters; "custom-profile" when nothing is left.
std::string slugify_profile_id(std::string_view text);

}  // namespace pelquora::ai_adjust
