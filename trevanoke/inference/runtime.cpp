/*
 * Loads an ONNX Runtime library with dlopen, builds inference sessions on it and runs them,
 * turning failures into InferenceError values. load_onnx_runtime comes first: it tries candidate
 * paths in order, binds at most one library for the process and keeps one environment in a state
 * shared behind a mutex. build_onnx_session then needs that environment and a provider list, such
 * as build_execution_providers makes, and returns a session that holds on to the environment.
 * OnnxSession::run wraps the caller's inputs, runs the network beside an optional watchdog thread
 * that watches a stop flag, and copies the float outputs out.
 */
#include "trevanoke/inference/runtime.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "trevanoke/inference/ort_api.h"
#include "trevanoke/inference/runtime_search.h"

namespace trevanoke::inference {
namespace fs = std::filesystem;
using ort::Entry;

// One bound library: its handle (never closed: the process keeps its runtime to the end) and its
// API table.
class BoundRuntime {
 public:
  BoundRuntime(fs::path file, const ort::AnyFunction* table, std::string version)
      : file_(std::move(file)), api_(table), version_(std::move(version)) {}
  const fs::path& file() const { return file_; }
  const ort::Api& api() const { return api_; }
  const std::string& version() const { return version_; }

 private:
  // The canonical path, symlinks resolved, so that try_candidate can tell by comparison whether
  // another candidate names the same library.
  fs::path file_;
  ort::Api api_;
  std::string version_;
};

// Construction and the raw handles of the classes above, for this file only.
class RuntimeAccess {
 public:
  static RuntimeHandle make_environment(std::shared_ptr<const BoundRuntime> runtime, void* env,
                                        fs::path library_path) {
    // Copied before the call below: the order in which arguments are evaluated is unspecified, so
    // runtime might already be moved from, and null, if its version were read there.
    std::string version = runtime->version();
    return RuntimeHandle(
        new RuntimeEnvironment(std::move(runtime), env, std::move(library_path), version));
  }
  static const BoundRuntime& bound(const RuntimeEnvironment& e) { return *e.runtime_; }
  static ort::OrtEnv* env(const RuntimeEnvironment& e) { return static_cast<ort::OrtEnv*>(e.env_); }
  static std::unique_ptr<OnnxSession> make_session(RuntimeHandle runtime, void* session,
                                                   std::vector<std::string> inputs,
                                                   std::vector<std::string> outputs) {
    return std::unique_ptr<OnnxSession>(
        new OnnxSession(std::move(runtime), session, std::move(inputs), std::move(outputs)));
  }
};

namespace {

// The message of a status, which is released; empty for success.
std::string take_status(const ort::Api& api, ort::OrtStatus* status) {
  if (status == nullptr) return {};
  // The message belongs to the status, so it is copied into a string before the status is
  // released. An empty message becomes "unknown error", because callers take an empty string as
  // success and would otherwise go on after a failure.
  const char* text = api.get<ort::GetErrorMessageFn>(Entry::kGetErrorMessage)(status);
  std::string message = text != nullptr ? text : "unknown error";
  api.get<ort::ReleaseFn<ort::OrtStatus>>(Entry::kReleaseStatus)(status);
  if (message.empty()) message = "unknown error";
  return message;
}

// The process's runtime state, behind one mutex for the whole of each load.
struct LoadedRuntime {
  std::mutex mutex;
  std::shared_ptr<const BoundRuntime> bound;  // set by the first successful binding
  RuntimeHandle environment;                  // set by the first successful load, never cleared
  fs::path path;                              // the candidate that succeeded, as given
};

LoadedRuntime& loaded_runtime() {
  // Allocated and never deleted, so no static destructor releases the environment during process
  // exit, when other threads may still use it.
  static LoadedRuntime* state = new LoadedRuntime();  // lives to the end of the process
  return *state;
}

// The path made absolute and normalised without reading the disk; the path itself when that
// cannot be done.
fs::path full_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  return abs.lexically_normal();
}

std::string joined_candidates(std::span<const fs::path> candidates) {
  std::string out;
  for (const fs::path& c : candidates) {
    if (!out.empty()) out += ", ";
    out += c.string();
  }
  return out;
}

// Opens the library and takes its API table.
std::expected<std::shared_ptr<const BoundRuntime>, std::string> bind_library(const fs::path& file) {
  dlerror();
  // RTLD_NOW resolves the library's functions at once, so a missing symbol fails here and not in
  // the middle of a later call; RTLD_LOCAL keeps its symbols from satisfying other libraries'
  // lookups.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "the library cannot be opened"));
  }
  void* symbol = dlsym(handle, ort::kApiBaseSymbol);
  if (symbol == nullptr) {
    dlclose(handle);
    return std::unexpected(fmt::format("the library has no {}", ort::kApiBaseSymbol));
  }
  const ort::ApiBase* base = reinterpret_cast<ort::GetApiBaseFn>(symbol)();
  if (base == nullptr || base->get_api == nullptr) {
    dlclose(handle);
    return std::unexpected(std::string("the library gave no API base"));
  }
  const ort::AnyFunction* table = base->get_api(ort::kApiVersion);
  const char* version = base->get_version_string != nullptr ? base->get_version_string() : nullptr;
  if (table == nullptr) {
    dlclose(handle);
    return std::unexpected(fmt::format("the runtime {} does not offer version {} of its API",
                                       version != nullptr ? version : "(unknown version)",
                                       ort::kApiVersion));
  }
  return std::make_shared<const BoundRuntime>(file, table, version != nullptr ? version : "");
}

// One attempt at one candidate: the reason it failed, or the environment.
std::expected<RuntimeHandle, std::string> try_candidate(LoadedRuntime& state,
                                                        const fs::path& candidate) {
  if (!candidate.is_absolute())
    return std::unexpected(std::string("the runtime path must be absolute"));
  if (!is_acceptable_runtime_file(candidate)) return std::unexpected(std::string("no such file"));
  std::error_code ec;
  // Resolves symlinks, so that libonnxruntime.so and the versioned file it points to compare equal
  // against the bound library's path below.
  fs::path file = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(std::string("no such file"));
  try {
    if (state.bound == nullptr) {
      auto bound = bind_library(file);
      if (!bound) return std::unexpected(bound.error());
      // Stored before the environment is made and kept if that fails. A later attempt with the
      // same file then reuses this table without another dlopen, and a different file is refused.
      state.bound = std::move(*bound);
    } else if (state.bound->file() != file) {
      // An earlier attempt bound a library whose environment could not be made: one process
      // binds one library, so no other file is opened.
      return std::unexpected(
          fmt::format("this process has already bound the ONNX Runtime library {}",
                      state.bound->file().string()));
    }
    const ort::Api& api = state.bound->api();
    ort::OrtEnv* env = nullptr;
    std::string error = take_status(api, api.get<ort::CreateEnvFn>(Entry::kCreateEnv)(
                                             ort::LoggingLevel::kError, "trevanoke", &env));
    if (!error.empty()) return std::unexpected(error);
    return RuntimeAccess::make_environment(state.bound, env, candidate);
  } catch (...) {
    return std::unexpected(std::string("loading the library panicked"));
  }
}

}  // namespace

RuntimeEnvironment::RuntimeEnvironment(std::shared_ptr<const BoundRuntime> runtime, void* env,
                                       fs::path library_path, std::string version)
    : runtime_(std::move(runtime)),
      env_(env),
      library_path_(std::move(library_path)),
      version_(std::move(version)) {}

// Members are destroyed after this body, so runtime_ can still supply the release function here.
RuntimeEnvironment::~RuntimeEnvironment() {
  runtime_->api().get<ort::ReleaseFn<ort::OrtEnv>>(Entry::kReleaseEnv)(
      static_cast<ort::OrtEnv*>(env_));
}

InferenceResult<RuntimeHandle> load_onnx_runtime(std::span<const fs::path> candidates) {
  if (candidates.empty()) {
    return inference_fail(InferenceErrorKind::kRuntimeUnavailable,
                          fmt::format("no ONNX Runtime library was given or found ({} or the like)",
                                      kRuntimeLibraryName));
  }
  LoadedRuntime& state = loaded_runtime();
  std::lock_guard lock(state.mutex);
  // Once an environment exists no library is opened again. One matching candidate is enough: with
  // /a/x.so loaded, the list /b/y.so, /a/./x.so returns the existing handle, while /b/y.so alone
  // is an error. Unlike try_candidate, this compares path text without resolving symlinks.
  if (state.environment != nullptr) {
    const fs::path loaded = full_path(state.path);
    for (const fs::path& candidate : candidates) {
      if (full_path(candidate) == loaded) return state.environment;
    }
    return inference_fail(InferenceErrorKind::kRuntimeUnavailable,
                          fmt::format("{} can't be used: this process runs the ONNX Runtime "
                                      "loaded from {}",
                                      joined_candidates(candidates), state.path.string()));
  }
  std::string reasons;
  // The first candidate that works wins and later ones are not touched. Failures are collected as
  // "path: reason" parts joined by "; ". If all fail, the environment stays null and a later call
  // tries again.
  for (const fs::path& candidate : candidates) {
    auto environment = try_candidate(state, candidate);
    if (environment) {
      state.environment = *environment;
      state.path = candidate;
      return state.environment;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += fmt::format("{}: {}", candidate.string(), environment.error());
  }
  return inference_fail(InferenceErrorKind::kRuntimeUnavailable, reasons);
}

// Lists providers in order of preference, which is how ORT assigns graph nodes: the accelerator
// first, the CPU last for whatever the accelerator does not take. kNeuralEngine, for example,
// gives CoreML with its compute units restricted, marked required, then the CPU, not required.
// Without the required flag, build_onnx_session would pass over a missing accelerator and the
// model would run on the CPU unnoticed.
std::vector<ProviderEntry> build_execution_providers(ExecutionProviderKind kind) {
  auto provider = [](std::string name, std::vector<std::pair<std::string, std::string>> options) {
    return std::make_shared<const ExecutionProvider>(
        ExecutionProvider{.name = std::move(name), .options = std::move(options)});
  };
  std::vector<ProviderEntry> list;
  switch (kind) {
    case ExecutionProviderKind::kCpu:
      break;
    case ExecutionProviderKind::kCuda:
      list.push_back({provider("CUDAExecutionProvider", {}), true});
      break;
    case ExecutionProviderKind::kCoreMl:
      list.push_back({provider("CoreMLExecutionProvider", {}), true});
      break;
    case ExecutionProviderKind::kNeuralEngine:
      list.push_back(
          {provider("CoreMLExecutionProvider", {{"MLComputeUnits", "CPUAndNeuralEngine"}}), true});
      break;
  }
  list.push_back({provider("CPUExecutionProvider", {}), false});
  return list;
}

namespace {

// Registers one provider with the options; the runtime's message on failure.
std::string register_provider(const ort::Api& api, ort::OrtSessionOptions* options,
                              const ExecutionProvider& provider) {
  if (provider.name == "CPUExecutionProvider") {
    // The CPU provider is always present; its default form here has no memory arena.
    return take_status(api, api.get<ort::SessionOptionsFn>(Entry::kDisableCpuMemArena)(options));
  }
  if (provider.name == "CUDAExecutionProvider") {
    // Device 0 with no memory cap, from the record's defaults. The entry's own options are not
    // read for this provider.
    const ort::CudaProviderOptions cuda{};
    return take_status(api, api.get<ort::AppendCudaFn>(
                                Entry::kSessionOptionsAppendExecutionProviderCuda)(options, &cuda));
  }
  std::string name = provider.name;
  // The generic append call takes the short name: dropping the 17 characters of
  // "ExecutionProvider" turns CoreMLExecutionProvider into CoreML.
  if (name.ends_with("ExecutionProvider")) name.resize(name.size() - 17);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : provider.options) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  return take_status(api,
                     api.get<ort::AppendProviderFn>(Entry::kSessionOptionsAppendExecutionProvider)(
                         options, name.c_str(), keys.data(), values.data(), keys.size()));
}

// The names of a session's inputs or outputs.
std::expected<std::vector<std::string>, std::string> session_names(const ort::Api& api,
                                                                   ort::OrtSession* session,
                                                                   bool outputs) {
  ort::OrtAllocator* allocator = nullptr;
  std::string error = take_status(api, api.get<ort::GetAllocatorWithDefaultOptionsFn>(
                                           Entry::kGetAllocatorWithDefaultOptions)(&allocator));
  if (!error.empty()) return std::unexpected(error);
  std::size_t count = 0;
  error = take_status(
      api, api.get<ort::SessionCountFn>(outputs ? Entry::kSessionGetOutputCount
                                                : Entry::kSessionGetInputCount)(session, &count));
  if (!error.empty()) return std::unexpected(error);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    error = take_status(api, api.get<ort::SessionNameFn>(outputs ? Entry::kSessionGetOutputName
                                                                 : Entry::kSessionGetInputName)(
                                 session, i, allocator, &name));
    if (!error.empty()) return std::unexpected(error);
    // The name is copied first, since the next line returns the runtime's buffer to its allocator.
    // take_status is called there just to release a possible status; its message is dropped.
    names.emplace_back(name != nullptr ? name : "");
    take_status(api, api.get<ort::AllocatorFreeFn>(Entry::kAllocatorFree)(allocator, name));
  }
  return names;
}

}  // namespace

InferenceResult<std::unique_ptr<OnnxSession>> build_onnx_session(
    const RuntimeHandle& runtime, const ModelSource& model, uint32_t intra_op_threads,
    GraphOptimization level, ExecutionProviderKind kind, std::vector<ProviderEntry> providers) {
  const std::vector<ProviderEntry> consumed = std::move(providers);
  if (runtime == nullptr) {
    return inference_fail(InferenceErrorKind::kRuntimeUnavailable, "no runtime was loaded");
  }
  const ort::Api& api = RuntimeAccess::bound(*runtime).api();
  ort::OrtSessionOptions* options = nullptr;
  // Holds a reference to the pointer, not its value, so it releases what the create call stores
  // into options afterwards, on each return below. A session no longer needs the options once it
  // is created.
  struct OptionsGuard {
    const ort::Api& api;
    ort::OrtSessionOptions*& options;
    ~OptionsGuard() {
      api.get<ort::ReleaseFn<ort::OrtSessionOptions>>(Entry::kReleaseSessionOptions)(options);
    }
  } guard{api, options};

  auto failed = [](std::string message) {
    return inference_fail(InferenceErrorKind::kInferenceFailed, std::move(message));
  };
  // Settings and providers must be in place before the session is created, because ORT reads them
  // at that point. A failed setting ends the build with kInferenceFailed, a failed session
  // creation further down with kInvalidModel.
  std::string error = take_status(
      api, api.get<ort::CreateSessionOptionsFn>(Entry::kCreateSessionOptions)(&options));
  if (!error.empty()) return failed(error);
  error = take_status(api, api.get<ort::SetIntFn>(Entry::kSetSessionGraphOptimizationLevel)(
                               options, static_cast<int>(level)));
  if (!error.empty()) return failed(error);
  // Clamped before the cast: 4000000000 would become a negative int, and here gives 1024. 0 passes
  // through and leaves the number of threads to ORT.
  const int threads = intra_op_threads > 1024 ? 1024 : static_cast<int>(intra_op_threads);
  error = take_status(api, api.get<ort::SetIntFn>(Entry::kSetIntraOpNumThreads)(options, threads));
  if (!error.empty()) return failed(error);
  error = take_status(api, api.get<ort::SetIntFn>(Entry::kSetInterOpNumThreads)(options, 1));
  if (!error.empty()) return failed(error);
  // Idle intra-op threads block instead of busy-waiting for more work, which saves CPU time at the
  // price of slower wake-ups.
  error = take_status(api, api.get<ort::AddSessionConfigEntryFn>(Entry::kAddSessionConfigEntry)(
                               options, "session.intra_op.allow_spinning", "0"));
  if (!error.empty()) return failed(error);
  error = take_status(api, api.get<ort::SessionOptionsFn>(Entry::kDisableMemPattern)(options));
  if (!error.empty()) return failed(error);
  for (const ProviderEntry& entry : consumed) {
    // Entries are registered in the list's order. A null provider is skipped; an optional one may
    // fail, as its message is overwritten by the session call below; a required one ends the
    // build.
    if (entry.provider == nullptr) continue;
    error = register_provider(api, options, *entry.provider);
    if (!error.empty() && entry.required) return failed(error);
  }

  ort::OrtSession* session = nullptr;
  ort::OrtEnv* env = RuntimeAccess::env(*runtime);
  if (model.kind == ModelSource::Kind::kFile) {
    error = take_status(api, api.get<ort::CreateSessionFn>(Entry::kCreateSession)(
                                 env, model.path.c_str(), options, &session));
  } else {
    error = take_status(api, api.get<ort::CreateSessionFromArrayFn>(Entry::kCreateSessionFromArray)(
                                 env, model.bytes.data(), model.bytes.size(), options, &session));
  }
  // Any failure to create the session is reported as an invalid model, even when a provider is the
  // cause, so the message names the provider too. kind is used only for that name; what the
  // session runs on comes from the providers list.
  if (!error.empty()) {
    return inference_fail(InferenceErrorKind::kInvalidModel,
                          fmt::format("cannot load {} on {}: {}", model.display(),
                                      execution_provider_name(kind), error));
  }
  auto inputs = session_names(api, session, false);
  auto outputs = inputs ? session_names(api, session, true) : std::move(inputs);
  if (!inputs || !outputs) {
    // No OnnxSession owns the raw session yet, so it has to be released by hand.
    api.get<ort::ReleaseFn<ort::OrtSession>>(Entry::kReleaseSession)(session);
    return failed(!inputs ? inputs.error() : outputs.error());
  }
  return RuntimeAccess::make_session(runtime, session, std::move(*inputs), std::move(*outputs));
}

OnnxSession::OnnxSession(RuntimeHandle runtime, void* session, std::vector<std::string> inputs,
                         std::vector<std::string> outputs)
    : runtime_(std::move(runtime)),
      session_(session),
      input_names_(std::move(inputs)),
      output_names_(std::move(outputs)) {}

OnnxSession::~OnnxSession() {
  // The session is released in the body and runtime_ is destroyed after it: ORT needs the
  // environment to outlive its sessions.
  RuntimeAccess::bound(*runtime_).api().get<ort::ReleaseFn<ort::OrtSession>>(
      Entry::kReleaseSession)(static_cast<ort::OrtSession*>(session_));
}

namespace {

// The owned runtime objects of one run, released on every path.
struct RunObjects {
  const ort::Api& api;
  ort::OrtRunOptions* run_options = nullptr;
  ort::OrtMemoryInfo* memory = nullptr;
  std::vector<ort::OrtValue*> inputs;
  std::vector<ort::OrtValue*> outputs;
  ~RunObjects() {
    // After a failed run some output slots may still be null, which ORT's release functions
    // accept; the same holds for memory and run_options when an early step failed.
    auto release_value = api.get<ort::ReleaseFn<ort::OrtValue>>(Entry::kReleaseValue);
    for (ort::OrtValue* v : inputs) release_value(v);
    for (ort::OrtValue* v : outputs) release_value(v);
    api.get<ort::ReleaseFn<ort::OrtMemoryInfo>>(Entry::kReleaseMemoryInfo)(memory);
    api.get<ort::ReleaseFn<ort::OrtRunOptions>>(Entry::kReleaseRunOptions)(run_options);
  }
};

// The watchdog beside one run: every 15 ms (or at once when the run ends) it tests the stop flag,
// and asks the runtime to end the run when it is set.
class Watchdog {
 public:
  Watchdog(const ort::Api& api, ort::OrtRunOptions* options, const std::atomic<bool>& stop)
      : thread_([this, &api, options, &stop] {
          std::unique_lock lock(mutex_);
          // The flag is tested before the first wait, so a stop set before the run is passed on at
          // once; one set later is noticed within about 15 ms. Spurious wake-ups only cause an
          // extra test. One request is enough, as the run options stay marked.
          while (!finished_) {
            if (stop.load(std::memory_order_acquire)) {
              take_status(api, api.get<ort::RunOptionsSetTerminateFn>(
                                   Entry::kRunOptionsSetTerminate)(options));
              return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(15));
          }
        }) {}
  ~Watchdog() {
    {
      // finished_ changes under the mutex, so the thread can't miss the wake-up between testing it
      // and starting to wait. After the join it no longer touches the run options or the stop
      // flag.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  // Declared last, so the mutex, the condition variable and finished_ exist before the thread that
  // uses them starts.
  std::thread thread_;
};

// Copies a float tensor out of a run's value.
std::expected<TensorOutput, std::string> read_output(const ort::Api& api, ort::OrtValue* value,
                                                     const std::string& name) {
  int is_tensor = 0;
  std::string error =
      take_status(api, api.get<ort::IsTensorFn>(Entry::kIsTensor)(value, &is_tensor));
  if (!error.empty()) return std::unexpected(error);
  if (is_tensor == 0) return std::unexpected(fmt::format("output {} is not a tensor", name));
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  error = take_status(
      api, api.get<ort::GetTensorTypeAndShapeFn>(Entry::kGetTensorTypeAndShape)(value, &info));
  if (!error.empty()) return std::unexpected(error);
  struct InfoGuard {
    const ort::Api& api;
    ort::OrtTensorTypeAndShapeInfo* info;
    ~InfoGuard() {
      api.get<ort::ReleaseFn<ort::OrtTensorTypeAndShapeInfo>>(
          Entry::kReleaseTensorTypeAndShapeInfo)(info);
    }
  } guard{api, info};
  ort::ElementType type = ort::ElementType::kUndefined;
  error = take_status(
      api, api.get<ort::GetTensorElementTypeFn>(Entry::kGetTensorElementType)(info, &type));
  if (!error.empty()) return std::unexpected(error);
  if (type != ort::ElementType::kFloat) {
    return std::unexpected(fmt::format("output {} is not a float tensor", name));
  }
  std::size_t rank = 0;
  error =
      take_status(api, api.get<ort::GetDimensionsCountFn>(Entry::kGetDimensionsCount)(info, &rank));
  if (!error.empty()) return std::unexpected(error);
  TensorOutput out{.name = name, .shape = std::vector<int64_t>(rank), .data = {}};
  error = take_status(
      api, api.get<ort::GetDimensionsFn>(Entry::kGetDimensions)(info, out.shape.data(), rank));
  if (!error.empty()) return std::unexpected(error);
  // The element count from the dimensions: 0 when any is negative (unknown).
  std::size_t count = 1;
  // Shape {1, 6400, 4} gives 1, 6400, 25600; an empty shape leaves 1, a scalar's single value. The
  // bound of 2^34 elements is tested by division before multiplying, so the product can't
  // overflow. A zero dimension skips the division and makes the count 0.
  for (int64_t d : out.shape) {
    if (d < 0) {
      count = 0;
      break;
    }
    const auto n = static_cast<std::size_t>(d);
    if (n != 0 && count > (std::size_t{1} << 34) / n) {
      return std::unexpected(fmt::format("output {} is too large", name));
    }
    count *= n;
  }
  void* data = nullptr;
  error = take_status(
      api, api.get<ort::GetTensorMutableDataFn>(Entry::kGetTensorMutableData)(value, &data));
  if (!error.empty()) return std::unexpected(error);
  if (count > 0 && data == nullptr)
    return std::unexpected(fmt::format("output {} has no data", name));
  const float* samples = static_cast<const float*>(data);
  out.data.assign(samples, samples + count);
  return out;
}

}  // namespace

InferenceResult<std::vector<TensorOutput>> OnnxSession::run(std::span<const TensorInput> inputs,
                                                            std::span<const std::string> outputs,
                                                            const std::atomic<bool>* stop) const {
  const ort::Api& api = RuntimeAccess::bound(*runtime_).api();
  auto failed = [](std::string message) {
    return inference_fail(InferenceErrorKind::kInferenceFailed, std::move(message));
  };
  // Names are compared with those read when the session was built, so a model lacking an output is
  // reported as kInvalidModel before anything is run. Inputs are left to the runtime, whose
  // complaint comes back as kInferenceFailed.
  for (const std::string& name : outputs) {
    bool known = false;
    for (const std::string& own : output_names_) known = known || own == name;
    if (!known) {
      return inference_fail(InferenceErrorKind::kInvalidModel,
                            fmt::format("missing output {}", name));
    }
  }
  try {
    RunObjects objects{.api = api};
    std::string error = take_status(
        api, api.get<ort::CreateRunOptionsFn>(Entry::kCreateRunOptions)(&objects.run_options));
    if (!error.empty()) return failed(error);
    error =
        take_status(api, api.get<ort::CreateCpuMemoryInfoFn>(Entry::kCreateCpuMemoryInfo)(
                             ort::AllocatorType::kArena, ort::MemType::kDefault, &objects.memory));
    if (!error.empty()) return failed(error);
    std::vector<const char*> input_names;
    for (const TensorInput& input : inputs) {
      // The tensor wraps the caller's samples without copying them, so they must stay valid and
      // unchanged until the run is over. The length is in bytes: a 1 × 3 × 640 × 640 input has
      // 1228800 floats, 4915200 bytes.
      ort::OrtValue* value = nullptr;
      // The runtime only reads an input's samples.
      error = take_status(
          api, api.get<ort::CreateTensorWithDataFn>(Entry::kCreateTensorWithDataAsOrtValue)(
                   objects.memory, const_cast<float*>(input.data.data()),
                   input.data.size() * sizeof(float), input.shape.data(), input.shape.size(),
                   ort::ElementType::kFloat, &value));
      if (!error.empty()) return failed(error);
      objects.inputs.push_back(value);
      input_names.push_back(input.name.c_str());
    }
    std::vector<const char*> output_names;
    for (const std::string& name : outputs) output_names.push_back(name.c_str());
    // Null slots ask ORT to allocate the outputs; it fills them in the order of output_names, and
    // objects releases them.
    objects.outputs.assign(outputs.size(), nullptr);

    auto run_fn = api.get<ort::RunFn>(Entry::kRun);
    ort::OrtStatus* status = nullptr;
    {
      // Built in place inside the optional, since its thread holds a pointer to it. Without a stop
      // flag no thread is started. The scope ends the watchdog before the status is read and
      // before objects releases the run options.
      std::optional<Watchdog> watchdog;
      if (stop != nullptr) watchdog.emplace(api, objects.run_options, *stop);
      status = run_fn(static_cast<ort::OrtSession*>(session_), objects.run_options,
                      input_names.data(), objects.inputs.data(), objects.inputs.size(),
                      output_names.data(), output_names.size(), objects.outputs.data());
    }  // the watchdog is joined here
    // The status is taken first so that it is released on each path. The stop flag is tested
    // before the error, because a run ended by the watchdog returns an error that would otherwise
    // become kInferenceFailed. A run that finished just as the flag was set also counts as
    // cancelled and its results are dropped.
    error = take_status(api, status);
    if (stop != nullptr && stop->load(std::memory_order_acquire)) {
      return inference_fail(InferenceErrorKind::kCancelled, "");
    }
    if (!error.empty()) return failed(error);
    std::vector<TensorOutput> results;
    results.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // Results keep the order of the requested names, not the model's. The samples are copied
      // because the runtime's values are released with objects on return.
      auto output = read_output(api, objects.outputs[i], outputs[i]);
      if (!output) return failed(output.error());
      results.push_back(std::move(*output));
    }
    return results;
  } catch (...) {
    // Also reached when the watchdog's thread cannot be started or memory runs out.
    return failed("ONNX Runtime panicked during inference");
  }
}

}  // namespace trevanoke::inference
