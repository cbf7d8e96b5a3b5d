// The inverse covariance kernel for the baseline instruction set.
#include "morvane/padim/statistics_kernel.h"

#define MORVANE_KERNEL_NAME inverse_covariances_baseline
#include "morvane/padim/statistics_kernel.inl"
