/*
 * Turns one serialised TensorProto file into a ProtoTensor without the protobuf library. The whole
 * file is loaded first; read_tensor_proto then takes a key from Wire and reads or skips the value
 * that the key announces. Wire only moves forward, and a value that is cut short gives none, which
 * ends the whole read. Fields may come in any order, so the element type is judged after the last
 * one.
 */
#include "trevanoke/inference/tests/tensor_proto.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace trevanoke::inference::testing {
namespace {

// The protobuf wire format, just far enough for a TensorProto.
class Wire {
 public:
  // Keeps pointers into the caller's vector, which must outlive this object.
  explicit Wire(const std::vector<uint8_t>& bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}
  bool done() const { return p_ >= end_; }
  // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Ten bytes without an end
  // give none.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      const uint8_t b = *p_++;
      value |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> bytes() {
    auto n = varint();
    // The length is checked against what is left before p_ moves, so p_ cannot pass end_.
    if (!n || *n > static_cast<uint64_t>(end_ - p_)) return std::nullopt;
    std::vector<uint8_t> out(p_, p_ + *n);
    p_ += *n;
    return out;
  }
  bool skip(uint64_t wire_type) {
    switch (wire_type) {
      case 0:
        return varint().has_value();
      case 1:
        if (end_ - p_ < 8) return false;
        p_ += 8;
        return true;
      case 2:
        return bytes().has_value();
      case 5:
        if (end_ - p_ < 4) return false;
        p_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Bytes beyond a multiple of four are dropped: 10 bytes give 2 floats.
std::vector<float> floats_of(const std::vector<uint8_t>& raw) {
  std::vector<float> out(raw.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

}  // namespace

std::optional<ProtoTensor> read_tensor_proto(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  Wire wire(bytes);
  ProtoTensor tensor;
  uint64_t type = 0;
  while (!wire.done()) {
    auto key = wire.varint();
    if (!key) return std::nullopt;
    // A key of 0x4A (74) is field 9 with wire type 2.
    const uint64_t field = *key >> 3;
    const uint64_t wire_type = *key & 7;
    if (field == 1 && wire_type == 0) {  // dims, one by one
      auto d = wire.varint();
      if (!d) return std::nullopt;
      tensor.dims.push_back(static_cast<int64_t>(*d));
    } else if (field == 1 && wire_type == 2) {  // dims, packed
      auto packed = wire.bytes();
      if (!packed) return std::nullopt;
      Wire inner(*packed);
      while (!inner.done()) {
        auto d = inner.varint();
        if (!d) return std::nullopt;
        tensor.dims.push_back(static_cast<int64_t>(*d));
      }
    } else if (field == 2 && wire_type == 0) {
      auto t = wire.varint();
      if (!t) return std::nullopt;
      type = *t;
    } else if (field == 4 && wire_type == 2) {  // float_data, packed
      auto packed = wire.bytes();
      if (!packed) return std::nullopt;
      tensor.data = floats_of(*packed);
    } else if (field == 8 && wire_type == 2) {
      auto name = wire.bytes();
      if (!name) return std::nullopt;
      tensor.name.assign(name->begin(), name->end());
    } else if (field == 9 && wire_type == 2) {  // raw_data, little-endian
      auto raw = wire.bytes();
      if (!raw) return std::nullopt;
      tensor.data = floats_of(*raw);
    } else if (!wire.skip(wire_type)) {
      return std::nullopt;
    }
  }
  // Type 1 is FLOAT; a file without the field leaves 0 and is refused too.
  if (type != 1) return std::nullopt;
  return tensor;
}

}  // namespace trevanoke::inference::testing
