/*
 * Builds ONNX Runtime sessions on demand, runs them on photo previews and turns the raw floats
 * into embeddings or slider values. Both public runs of the cache take one path: lock the slot,
 * let ready() reuse or rebuild its session, run it through run_isolated, then check and decode the
 * output. Each slot's mutex is held for the whole run, so two encoder runs wait for each other
 * while an encoder run and a Stage 3 run can overlap. Failures travel as error texts, and a set
 * cancel flag replaces a run's result with the cancelled text.
 */
#include "app/ai_adjust/neural_sessions.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/ai_adjust/neutral_preview.h"
#include "extensions/ai_adjust/feature_scaler.h"
#include "extensions/ai_adjust/sample_bank.h"
#include "extensions/ai_adjust/slider_targets.h"
#include "trevanoke/base/text.h"
#include "trevanoke/inference/runtime_search.h"

namespace pelquora::app::ai_adjust {

namespace fs = std::filesystem;
using inf::ExecutionProviderKind;

namespace {

// In mireds, one million divided by the colour temperature: 1,000,000 / 5500 K = 181.81818. A raw
// Stage 3 temperature output of 0 decodes to this value.
constexpr float kNeutralMired = 181.81818f;

std::string cancelled_text() {
  return inf::format_inference_error(inf::InferenceError(inf::InferenceErrorKind::kCancelled, ""));
}
std::string error_text(inf::InferenceErrorKind kind, std::string text) {
  return inf::format_inference_error(inf::InferenceError(kind, std::move(text)));
}

// A null flag means the caller offers no way to cancel, so it counts as not set.
bool is_set(const trevanoke::base::CancelFlag* cancel) {
  return cancel && cancel->is_cancelled();
}

// The first declared name equal to `wanted` without regard to ASCII case.
std::optional<std::size_t> named(const std::vector<std::string>& names, std::string_view wanted) {
  // Only the declared name is lower-cased, so callers must pass the wanted name in lower case: a
  // declared "IMAGE" is found by "image", but a wanted "Image" would match nothing.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (trevanoke::base::ascii_lowercase(names[i]) == wanted) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ExecutionProviderKind> provider_preference_kinds(std::string_view text) {
  // Padding and letter case are dropped first, so " CUDA " still asks for CUDA. CPU closes every
  // list, which gives create_model_session a last resort when the accelerator's session cannot be
  // built.
  const std::string t = trevanoke::base::ascii_lowercase(trevanoke::base::trim(text));
  if (t == "cuda") return {ExecutionProviderKind::kCuda, ExecutionProviderKind::kCpu};
  if (t == "coreml") return {ExecutionProviderKind::kCoreMl, ExecutionProviderKind::kCpu};
  return {ExecutionProviderKind::kCpu};
}

uint32_t session_thread_count(unsigned processors) {
  // Zero is what hardware_concurrency reports when the count is unknown, hence its own case; 6
  // stays 6 and 16 becomes 8.
  return processors == 0 ? 4u : std::clamp(processors, 1u, 8u);
}

std::expected<ModelSessionKey, std::string> model_session_key(const fs::path& model,
                                                              std::string_view provider_preference,
                                                              std::string_view expected_sha256,
                                                              uint32_t input_size) {
  std::error_code ec;
  // Size and modification time go into the key so that a model file replaced under the same path
  // stops matching the kept session.
  const uintmax_t size = fs::file_size(model, ec);
  if (ec)
    return std::unexpected(fmt::format("could not stat {}: {}", model.string(), ec.message()));
  ModelSessionKey key;
  key.model = model;
  key.provider_preference = std::string(provider_preference);
  // Normalised so that the same digest written in another letter case does not force a rebuild.
  key.expected_sha256 = trevanoke::base::ascii_lowercase(trevanoke::base::trim(expected_sha256));
  const auto modified = fs::last_write_time(model, ec);
  // An unreadable time is no error: the field stays empty, and two keys with empty times are still
  // equal when the rest agrees.
  if (!ec) key.modified = modified;
  key.size = size;
  // The runs read the tensor side back from the key, not from their argument, so a requested 0
  // runs with a 32 x 32 image.
  key.input_size = std::max<uint32_t>(input_size, 32);
  return key;
}

std::expected<CreatedSession, std::string> create_model_session(
    const fs::path& model, std::string_view provider_preference,
    std::span<const fs::path> runtime_candidates) {
  // Holds the text of the latest failed attempt. With "cuda", a CPU failure overwrites the CUDA
  // failure before it, and the caller sees the CPU one.
  std::string last = "no execution provider could create the session";
  for (ExecutionProviderKind kind : provider_preference_kinds(provider_preference)) {
    auto runtime = inf::load_onnx_runtime(runtime_candidates);
    if (!runtime) return std::unexpected(inf::format_inference_error(runtime.error()));
    auto session = inf::build_onnx_session(
        *runtime, inf::ModelSource::file(model),
        session_thread_count(std::thread::hardware_concurrency()), inf::GraphOptimization::kAll,
        kind, inf::build_execution_providers(kind));
    if (session) return CreatedSession{std::move(*session), kind};
    last = inf::format_inference_error(session.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<aa::SliderValues, std::string> decode_stage3_outputs(std::span<const float> raw) {
  // Surplus outputs are accepted and ignored; only the first kSliderCount are read.
  if (raw.size() < aa::kSliderCount) {
    return std::unexpected(error_text(
        inf::InferenceErrorKind::kInvalidOutput,
        fmt::format("expected {} slider outputs, got {}", aa::kSliderCount, raw.size())));
  }
  aa::SliderValues out{};
  for (std::size_t i = 0; i < aa::kSliderCount; ++i) {
    // Tested before scaling and clamping, so one NaN or infinity fails the whole prediction and
    // never reaches clamp_slider.
    if (!std::isfinite(raw[i])) {
      return std::unexpected(
          error_text(inf::InferenceErrorKind::kInvalidOutput,
                     "Stage 3 ONNX model returned non-finite slider predictions"));
    }
    // Before clamping, a raw 0.4 at index 0 gives 1.0, a raw 0.5 at index 11 gives 0.5 * 120 +
    // 181.81818 = 241.81818, and a raw 0.3 at another index gives 30.
    const float scale = i == 0 ? 2.5f : (i == 11 ? 120.0f : 100.0f);
    float v = raw[i] * scale;
    if (i == 11) v += kNeutralMired;
    out[i] = aa::clamp_slider(i, v);
  }
  return out;
}

std::expected<std::vector<float>, std::string> finish_embedding(std::vector<float> values) {
  const bool finite =
      std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
  if (values.empty() || !finite) {
    return std::unexpected(error_text(inf::InferenceErrorKind::kInvalidOutput,
                                      "vision encoder returned empty or non-finite embedding"));
  }
  // Summed in double because the squares of large floats can exceed the float range. For {3, 4}
  // the sum is 25, the norm 5 and the result {0.6, 0.8}.
  double sum = 0;
  for (float v : values) sum += static_cast<double>(v) * v;
  const double norm = std::sqrt(sum);
  const float norm32 = static_cast<float>(norm);
  // A vector of zeros or near zeros is returned undivided, as dividing would give NaN or magnify
  // noise. The second test catches a norm that fits a double but is infinite as a float, which
  // would turn all components into 0.
  if (norm > 1e-8 && std::isfinite(norm32)) {
    for (float& v : values) v /= norm32;
  }
  return values;
}

// Makes the slot hold a session for this request. The caller must hold slot.mutex, both here and
// for as long as it uses the slot, because the key, session and names are read and replaced
// without further locking.
std::expected<OnnxSessionCache::Slot*, std::string> OnnxSessionCache::ready(
    Slot& slot, bool stage3, const fs::path& model, std::string_view expected_sha256,
    uint32_t input_size, std::string_view provider_preference) {
  auto key = model_session_key(model, provider_preference, expected_sha256, input_size);
  if (!key) return std::unexpected(key.error());
  // On a match the file has only been statted; hashing it and loading the model again are both
  // skipped.
  if (slot.key && *slot.key == *key) return &slot;
  // The digest is checked before the runtime is given the file, so a mismatch ends here without a
  // session being built.
  if (auto digest = aa::verify_file_sha256(model, expected_sha256); !digest) {
    return std::unexpected(digest.error());
  }
  auto created = create_model_session(model, provider_preference, runtime_candidates_);
  if (!created) return std::unexpected(created.error());
  const auto& inputs = created->session->input_names();
  const auto& outputs = created->session->output_names();
  const std::string what = stage3 ? "model" : "encoder";
  if (inputs.empty())
    return std::unexpected(fmt::format("{} {} declares no inputs", what, model.string()));
  if (outputs.empty()) {
    return std::unexpected(fmt::format("{} {} declares no outputs", what, model.string()));
  }
  // Positions are the default and names take precedence for Stage 3. Inputs {"x", "y"} give x the
  // image and y the features, while {"features", "image"} are matched by name. A single input not
  // called "features" leaves the features name empty.
  std::string input = inputs[0], features, output = outputs[0];
  if (stage3) {
    if (auto i = named(inputs, "image")) input = inputs[*i];
    if (auto f = named(inputs, "features")) {
      features = inputs[*f];
    } else if (inputs.size() > 1) {
      features = inputs[1];
    }
    if (auto o = named(outputs, "sliders")) output = outputs[*o];
  }
  // Everything that returns an error is behind us, so a failed rebuild leaves the previous key,
  // session and names in place and still matching each other.
  slot.key = std::move(*key);
  slot.session = std::move(*created);
  slot.input = std::move(input);
  slot.features_input = std::move(features);
  slot.output = std::move(output);
  created_.fetch_add(1);
  return &slot;
}

namespace {

// One run on the calling thread; the runtime's own watchdog ends it when the cancel flag is set.
std::expected<std::vector<float>, std::string> run_isolated(
    const inf::OnnxSession& session, std::string_view input_name, uint32_t side,
    const trevanoke::faces::RgbView& image, std::string_view features_name,
    std::span<const float> features, const std::string& output,
    const trevanoke::base::CancelFlag* cancel) {
  // Checked first so that a cancelled run does not pay for resizing and filling the tensor.
  if (is_set(cancel)) return std::unexpected(cancelled_text());
  const std::vector<float> tensor = encoder_input_tensor(image, side);
  std::vector<inf::TensorInput> inputs;
  // One image, three channels, then rows and columns: the shape has to agree with the
  // plane-by-plane layout that encoder_input_tensor writes.
  inputs.push_back({std::string(input_name), {1, 3, side, side}, tensor});
  if (!features_name.empty()) {
    inputs.push_back(
        {std::string(features_name), {1, static_cast<int64_t>(features.size())}, features});
  }
  const std::string outputs[] = {output};
  std::expected<std::vector<float>, std::string> result;
  // Whatever is thrown becomes an error text, so callers have a single way of failing to handle.
  try {
    auto ran = session.run(inputs, outputs, cancel ? cancel->shared().get() : nullptr);
    if (ran) {
      result = std::move(ran->front().data);
    } else {
      result = std::unexpected(inf::format_inference_error(ran.error()));
    }
  } catch (...) {
    result = std::unexpected(error_text(inf::InferenceErrorKind::kInferenceFailed,
                                        "ONNX Runtime panicked during inference"));
  }
  // A run stopped by the flag comes back as an ordinary error, and one may also finish just as the
  // flag is set; both are reported as cancelled.
  if (is_set(cancel)) return std::unexpected(cancelled_text());
  return result;
}

}  // namespace

std::expected<std::vector<float>, std::string> OnnxSessionCache::embed(
    const fs::path& encoder, std::string_view expected_sha256, uint32_t input_size,
    std::string_view provider_preference, const trevanoke::faces::RgbView& image,
    const trevanoke::base::CancelFlag* cancel) {
  std::lock_guard lock(encoder_.mutex);
  auto slot = ready(encoder_, false, encoder, expected_sha256, input_size, provider_preference);
  if (!slot) return std::unexpected(slot.error());
  auto values = run_isolated(*encoder_.session.session, encoder_.input, encoder_.key->input_size,
                             image, "", {}, encoder_.output, cancel);
  if (!values) return values;
  return finish_embedding(std::move(*values));
}

std::expected<aa::SliderValues, std::string> OnnxSessionCache::predict_stage3(
    const aa::Stage3Model& model, std::span<const fs::path> model_dirs,
    std::string_view provider_preference, const trevanoke::faces::RgbView& image,
    std::span<const float> features, const trevanoke::base::CancelFlag* cancel) {
  // Resolved before locking, so a missing model is reported without waiting for a prediction in
  // progress.
  auto file = aa::resolve_model_file(model.onnx_model, model_dirs);
  if (!file) return std::unexpected(fmt::format("ONNX model `{}` not found", model.onnx_model));
  std::lock_guard lock(stage3_.mutex);
  auto slot = ready(stage3_, true, *file, model.onnx_sha256, model.input_size, provider_preference);
  if (!slot) return std::unexpected(slot.error());
  // The scaler comes from the same model record as the network. The scaled vector is fed only if
  // ready() found an input for it.
  const std::vector<float> standardized = aa::standardize_features(model.feature_scaler, features);
  auto values = run_isolated(*stage3_.session.session, stage3_.input, stage3_.key->input_size,
                             image, stage3_.features_input, standardized, stage3_.output, cancel);
  if (!values) return std::unexpected(values.error());
  return decode_stage3_outputs(*values);
}

// Reads an atomic, so it does not wait for a run that holds a slot; the count covers both slots.
uint64_t OnnxSessionCache::sessions_created() const {
  return created_.load();
}

std::shared_ptr<OnnxSessionCache> LoadedModels::cache(const AppState& state) {
  // The lock keeps two first callers from building two caches. The runtime candidates are fixed by
  // the first call, and a state passed later does not change them.
  std::lock_guard lock(mutex_);
  if (!cache_) {
    cache_ = std::make_shared<OnnxSessionCache>(
        inf::locate_onnx_runtime(inf::resource_search_dirs(state.engine.resource_dir())));
  }
  return cache_;
}

aa::NeuralStages neural_stages_over(std::shared_ptr<OnnxSessionCache> cache,
                                    trevanoke::base::CancelFlag cancel) {
  aa::NeuralStages stages;
  if (!cache) return stages;
  // Each closure owns a share of the cache and its own flag object, so both outlive the caller's
  // variables. The image view only borrows the preview's pixels, which is enough because the run
  // ends before the closure returns.
  stages.predict_stage3 = [cache, cancel](
                              const aa::Stage3Model& model, std::span<const fs::path> dirs,
                              const aa::NeutralPreview& preview, std::span<const float> features) {
    const trevanoke::faces::RgbView view{preview.width, preview.height, preview.image};
    return cache->predict_stage3(model, dirs, "Auto", view, features, &cancel);
  };
  stages.embed = [cache, cancel](const fs::path& encoder, const aa::Stage2Model& model,
                                 const aa::NeutralPreview& preview) {
    const trevanoke::faces::RgbView view{preview.width, preview.height, preview.image};
    return cache->embed(encoder, model.encoder_sha256, model.input_size, "Auto", view, &cancel);
  };
  return stages;
}

// A profile without Stage 2 gives no request, for which compute_vision_embedding uses the defaults
// of EncoderRequest.
std::optional<EncoderRequest> encoder_request_of(const aa::PelquoraProfile& profile) {
  if (!profile.stage2) return std::nullopt;
  return EncoderRequest{profile.stage2->encoder_model, profile.stage2->encoder_sha256,
                        profile.stage2->input_size};
}

EmbeddingOutcome compute_vision_embedding(const aa::ProfileStore& store, OnnxSessionCache& cache,
                                          std::span<const trevanoke::faces::RgbImage> images,
                                          const std::optional<EncoderRequest>& request,
                                          std::string_view provider_preference,
                                          const trevanoke::base::CancelFlag* cancel) {
  const EncoderRequest r = request.value_or(EncoderRequest{});
  auto file = aa::resolve_model_file(r.file, store.model_dirs);
  // A requested file that is not found falls back to the standard name; the digest test below
  // still applies to whichever file was chosen.
  if (!file) file = aa::resolve_model_file("encoder.onnx", store.model_dirs);
  if (!file) return EmbeddingUnavailable{};
  std::string name = file->filename().string();
  if (!trevanoke::base::is_valid_utf8(name)) name = "encoder.onnx";
  const std::string digest = aa::file_sha256_hex(*file).value_or("");
  const std::string expected(trevanoke::base::trim(r.expected_sha256));
  // An empty expected digest accepts the file found. Otherwise the lengths are compared first,
  // then the text in lower case, so an upper-case record of the same digest matches.
  if (!expected.empty() &&
      (expected.size() != digest.size() || trevanoke::base::ascii_lowercase(expected) != digest)) {
    return EmbeddingUnavailable{};
  }
  EncoderEmbeddings out;
  out.encoder = {name, digest, r.input_size};
  for (const trevanoke::faces::RgbImage& image : images) {
    if (is_set(cancel)) return EmbeddingCancelled{};
    // The digest just computed is passed on rather than the recorded one. Each image goes through
    // ready() again, which reuses the session while the file is unchanged.
    auto e = cache.embed(*file, digest, r.input_size, provider_preference, image.view(), cancel);
    if (!e) {
      // embed reports cancellation and failure alike as text, so the flag tells them apart. Either
      // way the embeddings gathered so far are dropped: the result covers all images or none.
      if (is_set(cancel)) return EmbeddingCancelled{};
      return EmbeddingUnavailable{};
    }
    out.embeddings.push_back(std::move(*e));
  }
  return out;
}

}  // namespace pelquora::app::ai_adjust
