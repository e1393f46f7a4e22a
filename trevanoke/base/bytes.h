// Unaligned little- and big-endian loads and stores, saturating and wrapping integer helpers,
// and IEEE half-precision to single-precision conversion.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace trevanoke::base {

enum class ByteOrder { kLittle, kBig };

template <std::integral T>
constexpr T byteswap(T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  U r = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    r = static_cast<U>((r << 8) | (u & 0xFF));
    u = static_cast<U>(u >> 8);
  }
  return static_cast<T>(r);
}

// Loads a T from possibly unaligned memory in the given byte order.
template <std::integral T>
inline T load(const void* p, ByteOrder order) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  const bool native_little = std::endian::native == std::endian::little;
  if ((order == ByteOrder::kLittle) != native_little) v = byteswap(v);
  return v;
}

template <std::integral T>
inline T load_le(const void* p) {
  return load<T>(p, ByteOrder::kLittle);
}
template <std::integral T>
inline T load_be(const void* p) {
  return load<T>(p, ByteOrder::kBig);
}

inline float load_f32(const void* p, ByteOrder order) {
  return std::bit_cast<float>(load<uint32_t>(p, order));
}
inline double load_f64(const void* p, ByteOrder order) {
  return std::bit_cast<double>(load<uint64_t>(p, order));
}

template <std::integral T>
inline void store(void* p, T v, ByteOrder order) {
  const bool native_little = std::endian::native == std::endian::little;
  if ((order == ByteOrder::kLittle) != native_little) v = byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

// Wrapping arithmetic: done in the unsigned type, so it never overflows a signed value.
template <std::integral T>
constexpr T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <std::integral T>
constexpr T wrapping_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <std::integral T>
constexpr T wrapping_mul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // Promote small unsigned types to unsigned int before multiplying (int promotion would be
  // signed and could overflow).
  using W = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
  return static_cast<T>(
      static_cast<U>(static_cast<W>(static_cast<U>(a)) * static_cast<W>(static_cast<U>(b))));
}

// Saturating arithmetic: clamps to the range of T.
template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>)
      return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
  }
  return r;
}
template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>)
      return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return std::numeric_limits<T>::min();
  }
  return r;
}
template <std::integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>) {
      return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    return std::numeric_limits<T>::max();
  }
  return r;
}

// Converts a value to T, clamping it into T's range.
template <std::integral T, std::integral S>
constexpr T saturate_cast(S v) {
  if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Checked arithmetic for sizes taken from files: false on overflow.
template <std::integral T>
constexpr bool checked_mul(T a, T b, T* out) {
  return !__builtin_mul_overflow(a, b, out);
}
template <std::integral T>
constexpr bool checked_add(T a, T b, T* out) {
  return !__builtin_add_overflow(a, b, out);
}

// IEEE 754 binary16 to binary32, exact for every input (subnormals, infinities, NaN payloads).
constexpr float half_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      mant &= 0x3FFu;
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + (127 - 15)) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace trevanoke::base
