/*
 * Turns error kinds and execution-provider kinds into text and builds the error value itself. A
 * constructed InferenceError keeps its kind, text and place of origin; format_inference_error
 * later puts the kind's prefix before the text. Where the error hooks are compiled in,
 * construction also reports the error.
 */
#include "trevanoke/inference/inference_error.h"

#include <fmt/format.h>

#include "trevanoke/base/error.h"

namespace trevanoke::inference {
namespace {

// Called only from the hook in the constructor, so builds without the hooks would otherwise warn
// about an unused function.
[[maybe_unused]] std::string_view kind_name(InferenceErrorKind kind) {
  switch (kind) {
    case InferenceErrorKind::kRuntimeUnavailable:
      return "runtime unavailable";
    case InferenceErrorKind::kInvalidModel:
      return "invalid model";
    case InferenceErrorKind::kCancelled:
      return "cancelled";
    case InferenceErrorKind::kInferenceFailed:
      return "inference failed";
    case InferenceErrorKind::kInvalidOutput:
      return "invalid output";
  }
  return "inference";
}

}  // namespace

InferenceError::InferenceError(InferenceErrorKind k, std::string t, std::source_location where)
    : kind(k), text(std::move(t)), origin(where) {
#if defined(TREVANOKE_ERROR_HOOKS)
  // Reads the members, since t has already been moved from.
  base::note_error_created("inference", kind_name(kind), text, origin);
#endif
}

std::string format_inference_error(const InferenceError& error) {
  switch (error.kind) {
    case InferenceErrorKind::kRuntimeUnavailable:
      return fmt::format("ONNX Runtime is unavailable: {}", error.text);
    case InferenceErrorKind::kInvalidModel:
      return fmt::format("the model is invalid: {}", error.text);
    case InferenceErrorKind::kCancelled:
      // Any text is dropped here; OnnxSession::run makes this kind with an empty one.
      return "the selection was cancelled";
    case InferenceErrorKind::kInferenceFailed:
      return fmt::format("inference failed: {}", error.text);
    case InferenceErrorKind::kInvalidOutput:
      return fmt::format("the model output is invalid: {}", error.text);
  }
  // Reached only by a value outside the enumeration.
  return error.text;
}

std::string_view execution_provider_name(ExecutionProviderKind kind) {
  switch (kind) {
    case ExecutionProviderKind::kCpu:
      return "CPU";
    case ExecutionProviderKind::kCuda:
      return "CUDA";
    case ExecutionProviderKind::kCoreMl:
      return "CoreML";
    case ExecutionProviderKind::kNeuralEngine:
      return "NeuralEngine";
  }
  return "CPU";
}

}  // namespace trevanoke::inference
