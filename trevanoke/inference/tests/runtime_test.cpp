// The runtime loader and sessions on the real ONNX Runtime: the candidate rules and their
// messages, one library per process, sessions of Debian's libonnx-testdata models matching their
// expected outputs, corrupt models, providers, missing outputs and the watchdog ending a run.
//
// The loader's state lasts for the process: the tests that need no runtime loaded yet stand first
// (CTest runs every test in a process of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "trevanoke/inference/runtime.h"
#include "trevanoke/inference/tests/runtime_env.h"
#include "trevanoke/inference/tests/tensor_proto.h"

namespace trevanoke::inference {
namespace {

namespace fs = std::filesystem;
using testing::source_data_file;
using testing::TempDir;
using testing::test_runtime_candidates;

// Each folder below this one holds a model.onnx and a test_data_set_0 folder with input_N.pb and
// output_N.pb, the layout expect_model_matches relies on. The path is absolute, so it does not
// depend on the working directory as source_data_file does.
const fs::path kOnnxTestData = "/usr/lib/python3/dist-packages/onnx/backend/test/data/node";

TEST(InferenceRuntime, ErrorTextsAndProviderLists) {
  using K = InferenceErrorKind;
  EXPECT_EQ(format_inference_error({K::kRuntimeUnavailable, "x"}),
            "ONNX Runtime is unavailable: x");
  EXPECT_EQ(format_inference_error({K::kInvalidModel, "x"}), "the model is invalid: x");
  // The cancelled text is a fixed sentence with no colon; the other four kinds put their detail
  // after one.
  EXPECT_EQ(format_inference_error({K::kCancelled, ""}), "the selection was cancelled");
  EXPECT_EQ(format_inference_error({K::kInferenceFailed, "x"}), "inference failed: x");
  EXPECT_EQ(format_inference_error({K::kInvalidOutput, "x"}), "the model output is invalid: x");

  // The expected list in its order: each provider's name and whether it is required.
  struct Case {
    ExecutionProviderKind kind;
    std::vector<std::pair<std::string, bool>> want;
  };
  // An accelerator stands first and is required, with the CPU after it as an optional entry.
  // CoreML and the Neural Engine give the same names here, so only the options checked after the
  // loop tell them apart.
  const std::vector<Case> cases = {
      {ExecutionProviderKind::kCpu, {{"CPUExecutionProvider", false}}},
      {ExecutionProviderKind::kCuda,
       {{"CUDAExecutionProvider", true}, {"CPUExecutionProvider", false}}},
      {ExecutionProviderKind::kCoreMl,
       {{"CoreMLExecutionProvider", true}, {"CPUExecutionProvider", false}}},
      {ExecutionProviderKind::kNeuralEngine,
       {{"CoreMLExecutionProvider", true}, {"CPUExecutionProvider", false}}},
  };
  for (const Case& c : cases) {
    std::vector<ProviderEntry> list = build_execution_providers(c.kind);
    ASSERT_EQ(list.size(), c.want.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].provider->name, c.want[i].first);
      EXPECT_EQ(list[i].required, c.want[i].second);
    }
  }
  const auto neural = build_execution_providers(ExecutionProviderKind::kNeuralEngine);
  EXPECT_EQ(
      neural[0].provider->options,
      (std::vector<std::pair<std::string, std::string>>{{"MLComputeUnits", "CPUAndNeuralEngine"}}));
  EXPECT_TRUE(
      build_execution_providers(ExecutionProviderKind::kCoreMl)[0].provider->options.empty());
}

TEST(InferenceRuntime, CandidatesThatFailAreReportedInOrder) {
  // An empty list has a message of its own, since there are no reasons for single candidates to
  // join.
  auto none = load_onnx_runtime({});
  ASSERT_FALSE(none);
  EXPECT_EQ(format_inference_error(none.error()),
            "ONNX Runtime is unavailable: no ONNX Runtime library was given or found "
            "(libonnxruntime.so.1 or the like)");

  TempDir dir;
  const fs::path garbage = dir.write("libonnxruntime.so.1", "not a shared library");
  fs::create_directories(dir.path() / "out");
  const fs::path outward = dir.path() / "out" / "libonnxruntime.so.1";
  // The link leads to an existing file, but one outside its own folder "out", so it is reported as
  // "no such file" just like a missing path. The garbage file itself passes that check and fails
  // only when the system loader tries it.
  fs::create_symlink(garbage, outward);
  const std::vector<fs::path> candidates = {"relative/libonnxruntime.so.1",
                                            dir.path() / "missing.so", outward, garbage};
  auto failed = load_onnx_runtime(candidates);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, InferenceErrorKind::kRuntimeUnavailable);
  const std::string text = failed.error().text;
  const std::string prefix = "relative/libonnxruntime.so.1: the runtime path must be absolute; " +
                             (dir.path() / "missing.so").string() + ": no such file; " +
                             outward.string() + ": no such file; " + garbage.string() + ": ";
  // Only the start is compared, because the last reason is worded by the system loader. If the
  // text is shorter than the prefix, substr returns what there is and the comparison fails without
  // throwing.
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size());  // the system loader's own reason
}

TEST(InferenceRuntime, OneLibraryPerProcess) {
  const std::vector<fs::path> real = test_runtime_candidates();
  TREVANOKE_NEED_RUNTIME(real);
  const fs::path a = real.front();
  // The relative name is refused, yet the search goes on to the next candidate: a failed one does
  // not end the call while others remain.
  auto first = load_onnx_runtime(std::vector<fs::path>{"libonnxruntime.so.1", a});
  ASSERT_TRUE(first) << format_inference_error(first.error());
  EXPECT_EQ((*first)->library_path(), a);
  EXPECT_FALSE((*first)->version().empty());

  // The same file written with other separators and dot segments is the same library.
  const fs::path b = "/nowhere/else/libonnxruntime.so.1";
  // For /opt/rt/lib.so this spells /opt/rt/./../rt/lib.so. The ".." makes it a different row of
  // components, so dropping "." and doubled slashes is not enough to match the two.
  const fs::path a_again =
      a.parent_path() / "." / ".." / a.parent_path().filename() / "" / a.filename();
  auto second = load_onnx_runtime(std::vector<fs::path>{b, a_again});
  ASSERT_TRUE(second) << format_inference_error(second.error());
  // Equal pointers show that the second call handed out the runtime already loaded and made no new
  // one.
  EXPECT_EQ(second->get(), first->get());

  // This path does not exist, yet the message names the loaded runtime instead of saying "no such
  // file": once a library is loaded, that reason comes first.
  auto refused = load_onnx_runtime(std::vector<fs::path>{b});
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_inference_error(refused.error()),
            "ONNX Runtime is unavailable: " + b.string() +
                " can't be used: this process runs the ONNX Runtime loaded from " + a.string());
}

// Later calls in one process give the runtime that is already loaded. With no candidates this
// returns an error and does not skip, so the tests expand TREVANOKE_NEED_RUNTIME before they call
// it.
InferenceResult<RuntimeHandle> test_runtime() {
  return load_onnx_runtime(test_runtime_candidates());
}

// Runs one model of libonnx-testdata on its first data set and compares every output.
void expect_model_matches(const RuntimeHandle& runtime, const std::string& test, bool from_memory,
                          GraphOptimization level) {
  // The failed ASSERT lines below leave only this helper and the caller goes on with its next
  // model, so the trace is what ties a failure to its model and source.
  SCOPED_TRACE(test + (from_memory ? " from memory" : " from its file"));
  const fs::path folder = kOnnxTestData / test;
  // Declared ahead of the source and the session, so the bytes are destroyed after both and stay
  // valid for as long as either could look at them.
  std::vector<uint8_t> bytes;
  ModelSource source = ModelSource::file(folder / "model.onnx");
  if (from_memory) {
    std::ifstream in(folder / "model.onnx", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    source = ModelSource::memory(test, bytes);
  }
  auto session = build_onnx_session(runtime, source, 2, level, ExecutionProviderKind::kCpu,
                                    build_execution_providers(ExecutionProviderKind::kCpu));
  ASSERT_TRUE(session) << format_inference_error(session.error());
  const OnnxSession& s = **session;

  std::vector<testing::ProtoTensor> inputs;
  std::vector<TensorInput> feeds;
  // Files and model inputs are paired by position: input_0.pb feeds the first input name. The name
  // stored inside the tensor file is not used.
  for (std::size_t i = 0; i < s.input_names().size(); ++i) {
    auto t = testing::read_tensor_proto(folder / "test_data_set_0" /
                                        ("input_" + std::to_string(i) + ".pb"));
    ASSERT_TRUE(t);
    inputs.push_back(std::move(*t));
  }
  // The feeds are made in a second loop, when inputs no longer grows and its elements no longer
  // move. The inputs must stay alive until the run is over.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    feeds.push_back({.name = s.input_names()[i], .shape = inputs[i].dims, .data = inputs[i].data});
  }
  auto outputs = s.run(feeds, s.output_names());
  ASSERT_TRUE(outputs) << format_inference_error(outputs.error());
  ASSERT_EQ(outputs->size(), s.output_names().size());
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    auto want = testing::read_tensor_proto(folder / "test_data_set_0" /
                                           ("output_" + std::to_string(i) + ".pb"));
    ASSERT_TRUE(want);
    const TensorOutput& got = (*outputs)[i];
    EXPECT_EQ(got.name, s.output_names()[i]);
    EXPECT_EQ(got.shape, want->dims);
    // This must stop the helper on a mismatch, since the loop below indexes both arrays by the
    // size of one.
    ASSERT_EQ(got.data.size(), want->data.size());
    for (std::size_t k = 0; k < got.data.size(); ++k) {
      // The tolerance grows with the expected value: 0.00001 at 0 and about 0.00101 at 100. A
      // purely relative bound would leave no room at all around zero.
      EXPECT_NEAR(got.data[k], want->data[k], 1e-5f * (1.0f + std::fabs(want->data[k]))) << k;
    }
  }
}

TEST(InferenceSession, DebianTestModelsGiveTheirExpectedOutputs) {
  // The macro must stand in the test body itself: GTEST_SKIP returns from the function it is in,
  // so inside a helper it would let the test run on.
  TREVANOKE_NEED_RUNTIME(test_runtime_candidates());
  auto runtime = test_runtime();
  ASSERT_TRUE(runtime) << format_inference_error(runtime.error());
  for (const char* test :
       {"test_add", "test_relu", "test_matmul_2d", "test_conv_with_strides_padding",
        "test_softmax_example", "test_gemm_default_no_bias"}) {
    // Both levels must give the same expected outputs, so a graph rewrite that changes results
    // shows up here. With the run from memory below, each model is built three times.
    for (GraphOptimization level : {GraphOptimization::kDisabled, GraphOptimization::kAll}) {
      expect_model_matches(*runtime, test, false, level);
    }
    expect_model_matches(*runtime, test, true, GraphOptimization::kAll);
  }
}

TEST(InferenceSession, CorruptModelsAndUnavailableProviders) {
  TREVANOKE_NEED_RUNTIME(test_runtime_candidates());
  auto runtime = test_runtime();
  ASSERT_TRUE(runtime);
  TempDir dir;
  // The hex escape ends at the "g", which is no hex digit. Text starting with a letter from a to f
  // would be taken into the escape.
  const fs::path corrupt = dir.write("corrupt.onnx", "\x08\x07garbage that is no model at all");
  auto bad = build_onnx_session(*runtime, ModelSource::file(corrupt), 1, GraphOptimization::kAll,
                                ExecutionProviderKind::kCpu,
                                build_execution_providers(ExecutionProviderKind::kCpu));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, InferenceErrorKind::kInvalidModel);
  const std::string prefix = "cannot load " + corrupt.string() + " on CPU: ";
  EXPECT_EQ(bad.error().text.substr(0, prefix.size()), prefix);
  EXPECT_GT(bad.error().text.size(), prefix.size());

  // The kind says CUDA while the provider list holds just the CPU, so this build gets as far as
  // the model. The message takes its provider label from the kind and the name given to the memory
  // source in place of a path.
  const std::string garbage = "not a model";
  auto bad_memory = build_onnx_session(
      *runtime,
      ModelSource::memory("the encoder",
                          {reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()}),
      1, GraphOptimization::kAll, ExecutionProviderKind::kCuda,
      build_execution_providers(ExecutionProviderKind::kCpu));
  ASSERT_FALSE(bad_memory);
  // The first 28 characters end at the "C" of CUDA; the next check covers the rest of the label.
  EXPECT_EQ(bad_memory.error().text.substr(0, 28), "cannot load the encoder on C");
  EXPECT_NE(bad_memory.error().text.find(" on CUDA: "), std::string::npos);

  // CUDA is required in its list and this runtime cannot register it: the build fails before the
  // model is read. CoreML does not exist here either.
  const fs::path model = kOnnxTestData / "test_relu" / "model.onnx";
  for (ExecutionProviderKind kind : {ExecutionProviderKind::kCuda, ExecutionProviderKind::kCoreMl,
                                     ExecutionProviderKind::kNeuralEngine}) {
    auto gpu = build_onnx_session(*runtime, ModelSource::file(model), 1, GraphOptimization::kAll,
                                  kind, build_execution_providers(kind));
    ASSERT_FALSE(gpu);
    // The model is a good one, so a provider that cannot be had must not be reported as
    // kInvalidModel, the kind the corrupt file gave above.
    EXPECT_EQ(gpu.error().kind, InferenceErrorKind::kInferenceFailed);
    EXPECT_FALSE(gpu.error().text.empty());
  }
  // A level the runtime does not know is the runtime's own error.
  auto level = build_onnx_session(*runtime, ModelSource::file(model), 1,
                                  static_cast<GraphOptimization>(4), ExecutionProviderKind::kCpu,
                                  build_execution_providers(ExecutionProviderKind::kCpu));
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().kind, InferenceErrorKind::kInferenceFailed);
}

TEST(InferenceSession, RunsRefuseMissingOutputsAndBadInputs) {
  TREVANOKE_NEED_RUNTIME(test_runtime_candidates());
  auto runtime = test_runtime();
  ASSERT_TRUE(runtime);
  auto session =
      build_onnx_session(*runtime, ModelSource::file(kOnnxTestData / "test_relu" / "model.onnx"), 1,
                         GraphOptimization::kAll, ExecutionProviderKind::kCpu,
                         build_execution_providers(ExecutionProviderKind::kCpu));
  ASSERT_TRUE(session);
  const OnnxSession& s = **session;
  // These are 60 values of -1, which a ReLU turns into exact zeros; the last loop of this test
  // depends on that.
  std::vector<float> x(3 * 4 * 5, -1.0f);
  std::vector<TensorInput> feeds = {{.name = s.input_names()[0], .shape = {3, 4, 5}, .data = x}};
  const std::vector<std::string> nope = {"nope"};
  auto missing = s.run(feeds, nope);
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_inference_error(missing.error()), "the model is invalid: missing output nope");

  std::vector<TensorInput> wrong = {{.name = s.input_names()[0], .shape = {2, 4, 5}, .data = x}};
  auto shape = s.run(wrong, s.output_names());
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind, InferenceErrorKind::kInferenceFailed);
  // The shape calls for 60 floats and the view covers 7. The run has to refuse this, or the
  // runtime would read past the end of the view.
  std::vector<TensorInput> short_data = {
      {.name = s.input_names()[0], .shape = {3, 4, 5}, .data = std::span<const float>(x).first(7)}};
  auto too_short = s.run(short_data, s.output_names());
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().kind, InferenceErrorKind::kInferenceFailed);

  // The same session still works after three refused runs.
  auto fine = s.run(feeds, s.output_names());
  ASSERT_TRUE(fine);
  for (float v : (*fine)[0].data) EXPECT_EQ(v, 0.0f);
}

TEST(InferenceSession, TheWatchdogEndsARunWhenItsStopFlagIsSet) {
  TREVANOKE_NEED_RUNTIME(test_runtime_candidates());
  auto runtime = test_runtime();
  ASSERT_TRUE(runtime);
  auto session = build_onnx_session(
      *runtime, ModelSource::file(source_data_file("face_model_standin/slow_chain.onnx")), 1,
      GraphOptimization::kDisabled, ExecutionProviderKind::kCpu,
      build_execution_providers(ExecutionProviderKind::kCpu));
  ASSERT_TRUE(session) << format_inference_error(session.error());
  const OnnxSession& s = **session;
  const std::vector<std::string> y = {"y"};

  // Left alone, the chain of products of the identity gives the identity.
  std::vector<float> eye = {1, 0, 0, 1};
  std::vector<TensorInput> small = {{.name = "x", .shape = {2, 2}, .data = eye}};
  // A flag that is passed but stays false must not disturb the run.
  std::atomic<bool> never{false};
  auto whole = s.run(small, y, &never);
  ASSERT_TRUE(whole) << format_inference_error(whole.error());
  // Exact equality holds because products and sums of these zeros and ones have no rounding.
  EXPECT_EQ((*whole)[0].data, eye);

  // A long run is ended once the flag is set from another thread.
  const int64_t n = 320;
  std::vector<float> big(static_cast<std::size_t>(n * n), 0.0f);
  for (int64_t i = 0; i < n; ++i) big[static_cast<std::size_t>(i * n + i)] = 1.0f;
  std::vector<TensorInput> feeds = {{.name = "x", .shape = {n, n}, .data = big}};
  std::atomic<bool> stop{false};
  // The run must last longer than these 40 milliseconds. With a smaller matrix or a shorter chain
  // it could finish first and return outputs, and the test would fail.
  std::thread setter([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    stop.store(true);
  });
  auto ended = s.run(feeds, y, &stop);
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
  // process, and the thread uses the local stop flag.
  setter.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(format_inference_error(ended.error()), "the selection was cancelled");
  // A flag already set ends the run at its start; the session still runs afterwards.
  auto at_once = s.run(feeds, y, &stop);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().kind, InferenceErrorKind::kCancelled);
  EXPECT_TRUE(s.run(small, y, &never));
}

}  // namespace
}  // namespace trevanoke::inference
