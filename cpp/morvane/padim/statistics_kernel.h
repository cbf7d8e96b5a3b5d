// The per-position inverse covariance kernel, built once for the baseline instruction set and
// once for AVX2 with FMA; the statistics pick one at run time.
#pragma once

#include <cstdint>

namespace morvane::padim::kernel {

// For the `count` positions p0 .. p0 + count - 1 of the float32 (n, c, positions) embedding `src`:
// inv(covariance of the c channels over the n images + ridge * I), as float32 c x c slabs written
// to dst (the slab of p0 first). Needs n >= 2.
using InverseCovariances = void (*)(const float *src, std::int64_t n, std::int64_t c,
                                    std::int64_t positions, std::int64_t p0, std::int64_t count,
                                    double ridge, float *dst);

void inverse_covariances_baseline(const float *src, std::int64_t n, std::int64_t c, std::int64_t positions,
                                  std::int64_t p0, std::int64_t count, double ridge, float *dst);

#if defined(MORVANE_AVX2_KERNEL)
// The same with AVX2 and FMA instructions: call it only where the processor has both.
void inverse_covariances_avx2(const float *src, std::int64_t n, std::int64_t c, std::int64_t positions,
                              std::int64_t p0, std::int64_t count, double ridge, float *dst);
#endif

}  // namespace morvane::padim::kernel
