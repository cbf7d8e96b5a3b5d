// The inverse covariance kernel for AVX2 with FMA (this source is compiled with -mavx2 -mfma).
// Eigen's templates are instantiated here under a namespace of their own, so that the linker
// cannot merge them with the baseline instantiations of the same names and run AVX2 code on a
// processor without it.
#include "morvane/padim/statistics_kernel.h"

#if defined(MORVANE_AVX2_KERNEL)
#define Eigen MorvaneEigenAvx2
#define MORVANE_KERNEL_NAME inverse_covariances_avx2
#include "morvane/padim/statistics_kernel.inl"
#undef Eigen
#endif
