/*
 * Pins down the element order of the matrix products and the inverse's fallback to the identity.
 * Small integers and powers of two keep the float results exact, so most checks can compare for
 * equality.
 */
#include "trevanoke/colour/matrix3.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::colour {
namespace {

TEST(Matrix3, ProductsKeepTheRowMajorOrder) {
  const Matrix3 a = {1, 2, 0, 0, 1, 0, 0, 0, 3};
  const Matrix3 b = {1, 0, 0, 4, 1, 0, 0, 0, 1};
  // The first element is 1 × 1 + 2 × 4 = 9; swapping the factors gives 1, so a reversed order is
  // caught.
  EXPECT_EQ(mat3_mul(a, b), (Matrix3{9, 2, 0, 4, 1, 0, 0, 0, 3}));
  EXPECT_EQ(mat3_mul(b, a), (Matrix3{1, 2, 0, 4, 9, 0, 0, 0, 3}));
  EXPECT_EQ(mat3_mul_vec(a, {1, 1, 1}), (Vec3{3, 1, 3}));
  EXPECT_EQ(mat3_mul(a, kIdentity3), a);
}

TEST(Matrix3, InverseAndItsSingularFallback) {
  const Matrix3 m = {2, 0, 0, 0, 4, 0, 1, 0, 1};
  EXPECT_EQ(mat3_inverse(m), (Matrix3{0.5f, 0, 0, 0, 0.25f, 0, -0.5f, 0, 1}));
  const Matrix3 back = mat3_mul(m, mat3_inverse(m));
  for (std::size_t i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(back[i], kIdentity3[i]) << i;
  // A determinant of magnitude below 1e-8 (or a NaN one) gives the identity.
  EXPECT_EQ(mat3_inverse(Matrix3{1, 2, 3, 2, 4, 6, 0, 0, 1}), kIdentity3);
  // Invertible on paper, but its determinant of 1e-9 is under the limit.
  EXPECT_EQ(mat3_inverse(Matrix3{1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-3f}), kIdentity3);
  EXPECT_EQ(mat3_inverse(Matrix3{NAN, 0, 0, 0, 1, 0, 0, 0, 1}), kIdentity3);
}

}  // namespace
}  // namespace trevanoke::colour
