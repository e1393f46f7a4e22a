// The error every user of a neural network reports, and the execution-provider choice.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

namespace trevanoke::inference {

enum class InferenceErrorKind : uint64_t {
  kRuntimeUnavailable,
  kInvalidModel,
  kCancelled,
  kInferenceFailed,
  kInvalidOutput,
};

// A kind and its text (empty for kCancelled), with the place the error was made.
struct InferenceError {
  InferenceErrorKind kind = InferenceErrorKind::kInferenceFailed;
  std::string text;
  std::source_location origin;

  InferenceError() = default;
  InferenceError(InferenceErrorKind k, std::string t,
                 std::source_location where = std::source_location::current());

  friend bool operator==(const InferenceError& a, const InferenceError& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

template <class T>
using InferenceResult = std::expected<T, InferenceError>;

inline std::unexpected<InferenceError> inference_fail(
    InferenceErrorKind kind, std::string text,
    std::source_location where = std::source_location::current()) {
  return std::unexpected<InferenceError>(InferenceError(kind, std::move(text), where));
}

// "ONNX Runtime is unavailable: {}", "the model is invalid: {}", "the selection was cancelled",
// "inference failed: {}", "the model output is invalid: {}".
std::string format_inference_error(const InferenceError& error);

enum class ExecutionProviderKind : uint8_t { kCpu, kCuda, kCoreMl, kNeuralEngine };

// "CPU", "CUDA", "CoreML", "NeuralEngine".
std::string_view execution_provider_name(ExecutionProviderKind kind);

}  // namespace trevanoke::inference
