// A reader of the serialised ONNX TensorProto files that Debian's libonnx-testdata keeps beside
// its models (the inputs and expected outputs), for float tensors only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trevanoke::inference::testing {

struct ProtoTensor {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float> data;
};

// The float tensor of the file, or none when the file cannot be read or holds another type.
std::optional<ProtoTensor> read_tensor_proto(const std::filesystem::path& file);

}  // namespace trevanoke::inference::testing
