// Our own declarations of the ONNX Runtime C interface, for the entries this library calls and no
// others: the opaque handle types, the enumeration values, the API table's positions and the
// function types at those positions. The runtime is never linked: its library is opened with
// dlopen and every call goes through the table that OrtGetApiBase hands out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevanoke::inference::ort {

// Opaque handles, only ever used through pointers.
struct OrtEnv;
struct OrtStatus;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// The name of the one symbol looked up in the library.
inline constexpr const char* kApiBaseSymbol = "OrtGetApiBase";
// The table version asked for: every entry used here exists from version 15 on, and releases 1.16
// to 1.30 (and later) answer version 16.
inline constexpr uint32_t kApiVersion = 16;

// Enumerations: C enums, 4-byte int on this platform.
enum class LoggingLevel : int { kVerbose = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };
enum class ElementType : int { kUndefined = 0, kFloat = 1 };
enum class AllocatorType : int { kDevice = 0, kArena = 1 };
enum class MemType : int { kDefault = 0 };

// The legacy CUDA provider record (64 bytes), passed whole.
struct CudaProviderOptions {
  int device_id = 0;
  int cudnn_conv_algo_search = 0;
  std::size_t gpu_mem_limit = SIZE_MAX;
  int arena_extend_strategy = 0;
  int do_copy_in_default_stream = 1;
  int has_user_compute_stream = 0;
  void* user_compute_stream = nullptr;
  void* default_memory_arena_cfg = nullptr;
  int tunable_op_enable = 0;
  int tunable_op_tuning_enable = 0;
  int tunable_op_max_tuning_duration_ms = 0;
};
static_assert(sizeof(CudaProviderOptions) == 64);

// Every entry of the table is a function pointer; the table is an array of them.
using AnyFunction = void (*)();

// The record OrtGetApiBase returns: two function pointers, fixed for ever.
struct ApiBase {
  const AnyFunction* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBaseFn = const ApiBase* (*)();

// Positions in the table and the function type at each.
enum class Entry : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kDisableMemPattern = 17,
  kDisableCpuMemArena = 19,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateRunOptions = 39,
  kRunOptionsSetTerminate = 46,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseRunOptions = 97,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
  kSessionOptionsAppendExecutionProviderCuda = 152,
  kSessionOptionsAppendExecutionProvider = 216,
};

using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(LoggingLevel, const char*, OrtEnv**);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*,
                                       OrtSession**);
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void*, std::size_t,
                                                const OrtSessionOptions*, OrtSession**);
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*,
                             const OrtValue* const*, std::size_t, const char* const*, std::size_t,
                             OrtValue**);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions**);
using SessionOptionsFn = OrtStatus* (*)(OrtSessionOptions*);
using SetIntFn = OrtStatus* (*)(OrtSessionOptions*, int);
using SessionCountFn = OrtStatus* (*)(const OrtSession*, std::size_t*);
using SessionNameFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using CreateRunOptionsFn = OrtStatus* (*)(OrtRunOptions**);
using RunOptionsSetTerminateFn = OrtStatus* (*)(OrtRunOptions*);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t,
                                              const int64_t*, std::size_t, ElementType, OrtValue**);
using IsTensorFn = OrtStatus* (*)(const OrtValue*, int*);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void**);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, ElementType*);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, std::size_t);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(AllocatorType, MemType, OrtMemoryInfo**);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void*);
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator**);
using AddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char*, const char*);
using AppendCudaFn = OrtStatus* (*)(OrtSessionOptions*, const CudaProviderOptions*);
using AppendProviderFn = OrtStatus* (*)(OrtSessionOptions*, const char*, const char* const*,
                                        const char* const*, std::size_t);
template <class T>
using ReleaseFn = void (*)(T*);

// A typed view of the table of one bound library.
class Api {
 public:
  explicit Api(const AnyFunction* table) : table_(table) {}

  template <class Fn>
  Fn get(Entry entry) const {
    return reinterpret_cast<Fn>(table_[static_cast<std::size_t>(entry)]);
  }

 private:
  const AnyFunction* table_;
};

}  // namespace trevanoke::inference::ort
