// The ONNX Runtime of the process and its sessions: the library is bound once per process from
// the first candidate file that works, with one runtime environment shared by reference; sessions
// are built with the system's fixed options and execution providers, and run on the calling
// thread with a watchdog that ends the run when its stop flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/inference/inference_error.h"

namespace trevanoke::inference {

class BoundRuntime;

// The process's single runtime environment. load_onnx_runtime hands out a new reference on every
// success; every session keeps one for its lifetime.
class RuntimeEnvironment {
 public:
  ~RuntimeEnvironment();
  RuntimeEnvironment(const RuntimeEnvironment&) = delete;
  RuntimeEnvironment& operator=(const RuntimeEnvironment&) = delete;

  // The path of the library as the successful candidate gave it, and the runtime's version text.
  const std::filesystem::path& library_path() const { return library_path_; }
  const std::string& version() const { return version_; }

 private:
  friend class RuntimeAccess;
  RuntimeEnvironment(std::shared_ptr<const BoundRuntime> runtime, void* env,
                     std::filesystem::path library_path, std::string version);
  std::shared_ptr<const BoundRuntime> runtime_;
  void* env_;
  std::filesystem::path library_path_;
  std::string version_;
};

using RuntimeHandle = std::shared_ptr<const RuntimeEnvironment>;

// Binds the runtime library once per process from the first candidate that works (absolute
// paths only; see is_acceptable_runtime_file for the files accepted) and returns the process's
// environment. A process that already runs a runtime accepts only candidates naming that same
// file.
InferenceResult<RuntimeHandle> load_onnx_runtime(std::span<const std::filesystem::path> candidates);

// One execution provider to register with a session, by the runtime's name, with its options.
struct ExecutionProvider {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
};

// One element of a provider list: when a required provider cannot be registered the session is
// not built; one that is not required is skipped.
struct ProviderEntry {
  std::shared_ptr<const ExecutionProvider> provider;
  bool required = false;
};

// CPU: [CPU]; CUDA: [CUDA (required), CPU]; CoreML: [CoreML (required), CPU]; NeuralEngine:
// [CoreML with "MLComputeUnits" "CPUAndNeuralEngine" (required), CPU].
std::vector<ProviderEntry> build_execution_providers(ExecutionProviderKind kind);

// The runtime's graph optimisation levels, with their runtime values.
enum class GraphOptimization : int {
  kDisabled = 0,
  kBasic = 1,
  kExtended = 2,
  kLayout = 3,
  kAll = 99
};

// What a session is built from: a model file, or a model's bytes (borrowed for the call) with a
// name used only in messages.
struct ModelSource {
  enum class Kind { kFile, kMemory };
  Kind kind = Kind::kFile;
  std::filesystem::path path;
  std::string name;
  std::span<const uint8_t> bytes;

  static ModelSource file(std::filesystem::path p) {
    return {.kind = Kind::kFile, .path = std::move(p)};
  }
  static ModelSource memory(std::string n, std::span<const uint8_t> b) {
    return {.kind = Kind::kMemory, .name = std::move(n), .bytes = b};
  }
  // The path, or the name of bytes in memory, for messages.
  std::string display() const { return kind == Kind::kFile ? path.string() : name; }
};

// A float tensor handed to a run: name, shape and the samples (borrowed for the run).
struct TensorInput {
  std::string name;
  std::vector<int64_t> shape;
  std::span<const float> data;
};

// A float tensor a run gave back, copied out of the runtime.
struct TensorOutput {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// A ready inference session. Runs may come from several threads; the runtime serialises nothing
// of ours.
class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs the session with the given inputs and returns the named outputs in the order asked. The
  // run takes place on the calling thread; with a stop flag a watchdog thread beside it tests the
  // flag every 15 ms and asks the runtime to end the run once it is set, and the run then fails
  // as cancelled whatever it gave. An output name the model does not have fails as an invalid
  // model ("missing output {}"); an output that is not a float tensor as a failed inference.
  InferenceResult<std::vector<TensorOutput>> run(std::span<const TensorInput> inputs,
                                                 std::span<const std::string> outputs,
                                                 const std::atomic<bool>* stop = nullptr) const;

 private:
  friend class RuntimeAccess;
  OnnxSession(RuntimeHandle runtime, void* session, std::vector<std::string> inputs,
              std::vector<std::string> outputs);
  RuntimeHandle runtime_;
  void* session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Builds a session: session options with the optimisation level, the intra-op thread count, one
// inter-op thread, "session.intra_op.allow_spinning" "0" and the memory pattern off; the
// providers registered in order; then the session from the file or the bytes. Failures before
// the last step are failed inferences with the runtime's message; the last step's failure is an
// invalid model, "cannot load {} on {}: {}" (model, the display name of `kind`, the runtime's
// message). The provider list is consumed whatever the outcome.
InferenceResult<std::unique_ptr<OnnxSession>> build_onnx_session(
    const RuntimeHandle& runtime, const ModelSource& model, uint32_t intra_op_threads,
    GraphOptimization level, ExecutionProviderKind kind, std::vector<ProviderEntry> providers);

}  // namespace trevanoke::inference
