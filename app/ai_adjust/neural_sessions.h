// The neural stages of the auto-adjust: the ONNX Runtime sessions of the Stage 2 vision encoder
// and of the Stage 3 network (created through the one runtime search, kept in a two-slot cache
// under a key of the model file and the request), their runs with a stop-flag watchdog, the
// checks and decoding of their outputs, and the vision embedding of a training run's photos.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "extensions/ai_adjust/prediction_cascade.h"
#include "extensions/ai_adjust/profile_store.h"
#include "extensions/ai_adjust/training_pipeline.h"
#include "trevanoke/base/cancel.h"
#include "trevanoke/faces/face_model.h"
#include "trevanoke/inference/runtime.h"

namespace pelquora::app::ai_adjust {

namespace aa = pelquora::ai_adjust;
namespace inf = trevanoke::inference;

// "cpu" → CPU; "cuda" → CUDA, CPU; "coreml" → CoreML, CPU; anything else (also "Auto") → CPU.
std::vector<inf::ExecutionProviderKind> provider_preference_kinds(std::string_view text);
// The processors reported, at most 8; 4 for 0.
uint32_t session_thread_count(unsigned processors);

struct ModelSessionKey {
  std::filesystem::path model;
  std::string provider_preference;
  std::string expected_sha256;  // trimmed and lower-cased
  std::optional<std::filesystem::file_time_type> modified;
  uint64_t size = 0;
  uint32_t input_size = 32;  // at least 32
  friend bool operator==(const ModelSessionKey&, const ModelSessionKey&) = default;
};
// "could not stat {}: {}" when the file cannot be inspected.
std::expected<ModelSessionKey, std::string> model_session_key(const std::filesystem::path& model,
                                                              std::string_view provider_preference,
                                                              std::string_view expected_sha256,
                                                              uint32_t input_size);

struct CreatedSession {
  std::unique_ptr<inf::OnnxSession> session;
  inf::ExecutionProviderKind kind = inf::ExecutionProviderKind::kCpu;
};
// The first provider kind that builds a session; a runtime that cannot be loaded ends it at once.
std::expected<CreatedSession, std::string> create_model_session(
    const std::filesystem::path& model, std::string_view provider_preference,
    std::span<const std::filesystem::path> runtime_candidates);

// One kept session per network kind.
class OnnxSessionCache {
 public:
  explicit OnnxSessionCache(std::vector<std::filesystem::path> runtime_candidates)
      : runtime_candidates_(std::move(runtime_candidates)) {}

  // The unit-length embedding of the image, or an error text.
  std::expected<std::vector<float>, std::string> embed(const std::filesystem::path& encoder,
                                                       std::string_view expected_sha256,
                                                       uint32_t input_size,
                                                       std::string_view provider_preference,
                                                       const trevanoke::faces::RgbView& image,
                                                       const trevanoke::base::CancelFlag* cancel);
  // The 13 decoded and clamped sliders of the Stage 3 network, or an error text.
  std::expected<aa::SliderValues, std::string> predict_stage3(
      const aa::Stage3Model& model, std::span<const std::filesystem::path> model_dirs,
      std::string_view provider_preference, const trevanoke::faces::RgbView& image,
      std::span<const float> features, const trevanoke::base::CancelFlag* cancel);

  // How many sessions were created so far (for the tests of reuse).
  uint64_t sessions_created() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<ModelSessionKey> key;
    CreatedSession session;
    std::string input;
    std::string features_input;  // empty: the network takes the image only
    std::string output;
  };
  std::expected<Slot*, std::string> ready(Slot& slot, bool stage3,
                                          const std::filesystem::path& model,
                                          std::string_view expected_sha256, uint32_t input_size,
                                          std::string_view provider_preference);

  std::vector<std::filesystem::path> runtime_candidates_;
  Slot encoder_;
  Slot stage3_;
  std::atomic<uint64_t> created_{0};
};

// The loaded auto-adjust models of the application: one session cache, made on first use with
// the runtime candidates of the one runtime search over the application's resource folders.
class LoadedModels {
 public:
  std::shared_ptr<OnnxSessionCache> cache(const AppState& state);

 private:
  std::mutex mutex_;
  std::shared_ptr<OnnxSessionCache> cache_;
};

// The decoded Stage 3 outputs: ×2.5 exposure, ×120 + 181.81818 temperature, ×100 the others,
// clamped to the slider limits; errors for fewer than 13 or non-finite values.
std::expected<aa::SliderValues, std::string> decode_stage3_outputs(std::span<const float> raw);
// Unit length when the norm is above 1e-8; errors for an empty or non-finite embedding.
std::expected<std::vector<float>, std::string> finish_embedding(std::vector<float> values);

// The cascade's neural runs over the cache, with the run's cancel flag.
aa::NeuralStages neural_stages_over(std::shared_ptr<OnnxSessionCache> cache,
                                    trevanoke::base::CancelFlag cancel);

struct EncoderRequest {
  std::string file = "encoder.onnx";
  std::string expected_sha256;
  uint32_t input_size = 224;
};
std::optional<EncoderRequest> encoder_request_of(const aa::PelquoraProfile& profile);

struct EmbeddingCancelled {};
struct EmbeddingUnavailable {};
struct EncoderEmbeddings {
  std::vector<std::vector<float>> embeddings;
  aa::EncoderInfo encoder;
};
using EmbeddingOutcome = std::variant<EncoderEmbeddings, EmbeddingUnavailable, EmbeddingCancelled>;

// The embeddings of the images in order with the store's encoder; unavailable when the encoder
// is missing, does not match its recorded digest or fails on any image.
EmbeddingOutcome compute_vision_embedding(const aa::ProfileStore& store, OnnxSessionCache& cache,
                                          std::span<const trevanoke::faces::RgbImage> images,
                                          const std::optional<EncoderRequest>& request,
                                          std::string_view provider_preference,
                                          const trevanoke::base::CancelFlag* cancel);

}  // namespace pelquora::app::ai_adjust
