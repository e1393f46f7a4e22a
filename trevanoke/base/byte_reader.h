// The checked reader for untrusted bytes: a non-owning view and a cursor with a position and a
// byte order. Every read, skip, sub-view and counted read succeeds or returns a kTruncated error;
// a sub-view narrows the window so a parser cannot see past its own chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/error.h"

namespace trevanoke::base {

Error truncated_error(std::size_t offset, std::size_t wanted, std::size_t available);

class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ByteView(std::span<const uint8_t> s) : data_(s.data()), size_(s.size()) {}  // NOLINT
  static ByteView of(std::string_view s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view as_chars() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Unchecked element access for already validated indices (debug-checked).
  uint8_t operator[](std::size_t i) const {
    TREVANOKE_DASSERT(i < size_);
    return data_[i];
  }

  bool contains(std::size_t offset, std::size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // The window [offset, offset + length), or a truncation error.
  Result<ByteView> sub(std::size_t offset, std::size_t length) const {
    if (!contains(offset, length))
      return std::unexpected(truncated_error(offset, length, avail(offset)));
    return ByteView(data_ + offset, length);
  }
  // The window from offset to the end.
  Result<ByteView> sub_from(std::size_t offset) const {
    if (offset > size_) return std::unexpected(truncated_error(offset, 0, 0));
    return ByteView(data_ + offset, size_ - offset);
  }
  // count elements of elem_size bytes at offset, with the product checked for overflow.
  Result<ByteView> counted(std::size_t offset, std::size_t count, std::size_t elem_size) const {
    std::size_t total;
    if (!checked_mul(count, elem_size, &total)) {
      return std::unexpected(truncated_error(offset, SIZE_MAX, avail(offset)));
    }
    return sub(offset, total);
  }

  template <std::integral T>
  Result<T> read_at(std::size_t offset, ByteOrder order) const {
    if (!contains(offset, sizeof(T))) {
      return std::unexpected(truncated_error(offset, sizeof(T), avail(offset)));
    }
    return load<T>(data_ + offset, order);
  }
  Result<uint8_t> u8_at(std::size_t offset) const {
    return read_at<uint8_t>(offset, ByteOrder::kLittle);
  }

  bool starts_with(std::string_view prefix) const {
    return prefix.size() <= size_ && std::memcmp(data_, prefix.data(), prefix.size()) == 0;
  }

 private:
  std::size_t avail(std::size_t offset) const { return offset <= size_ ? size_ - offset : 0; }

  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(ByteView view, ByteOrder order = ByteOrder::kLittle)
      : view_(view), order_(order) {}

  ByteView view() const { return view_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return view_.size() - pos_; }
  bool at_end() const { return pos_ == view_.size(); }
  ByteOrder order() const { return order_; }
  void set_order(ByteOrder order) { order_ = order; }

  Status seek(std::size_t pos) {
    if (pos > view_.size()) return std::unexpected(truncated_error(pos, 0, 0));
    pos_ = pos;
    return {};
  }
  Status skip(std::size_t n) {
    if (n > remaining()) return std::unexpected(truncated_error(pos_, n, remaining()));
    pos_ += n;
    return {};
  }

  template <std::integral T>
  Result<T> read() {
    auto v = view_.read_at<T>(pos_, order_);
    if (v) pos_ += sizeof(T);
    return v;
  }
  template <std::integral T>
  Result<T> peek() const {
    return view_.read_at<T>(pos_, order_);
  }

  Result<uint8_t> u8() { return read<uint8_t>(); }
  Result<uint16_t> u16() { return read<uint16_t>(); }
  Result<uint32_t> u32() { return read<uint32_t>(); }
  Result<uint64_t> u64() { return read<uint64_t>(); }
  Result<int8_t> i8() { return read<int8_t>(); }
  Result<int16_t> i16() { return read<int16_t>(); }
  Result<int32_t> i32() { return read<int32_t>(); }
  Result<int64_t> i64() { return read<int64_t>(); }
  Result<float> f32() {
    auto v = read<uint32_t>();
    if (!v) return std::unexpected(std::move(v).error());
    return std::bit_cast<float>(*v);
  }
  Result<double> f64() {
    auto v = read<uint64_t>();
    if (!v) return std::unexpected(std::move(v).error());
    return std::bit_cast<double>(*v);
  }

  // The next n bytes as a sub-view, advancing past them.
  Result<ByteView> bytes(std::size_t n) {
    auto v = view_.sub(pos_, n);
    if (v) pos_ += n;
    return v;
  }
  // count elements of elem_size bytes, overflow-checked, advancing past them.
  Result<ByteView> counted(std::size_t count, std::size_t elem_size) {
    auto v = view_.counted(pos_, count, elem_size);
    if (v) pos_ += v->size();
    return v;
  }
  Result<ByteView> peek_bytes(std::size_t n) const { return view_.sub(pos_, n); }

 private:
  ByteView view_;
  std::size_t pos_ = 0;
  ByteOrder order_ = ByteOrder::kLittle;
};

}  // namespace trevanoke::base
