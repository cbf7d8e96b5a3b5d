// Times the per-position statistics on an embedding: a raw float32 (N, C, P) file written by
// bench_training.py, or seeded random values when no file is given. Optionally writes cov_inv back
// so that the caller can compare it with its NumPy baseline.
//   bench_training_statistics N C P [embedding.f32 [cov_inv.f32]]
#include "morvane/padim/statistics.h"

#include <ATen/Parallel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s N C P [embedding.f32 [cov_inv.f32]]\n", argv[0]);
        return 2;
    }
    const std::int64_t n = std::atoll(argv[1]), c = std::atoll(argv[2]), p = std::atoll(argv[3]);
    at::Tensor emb;
    if (argc > 4) {
        emb = at::empty({n, c, p}, at::kFloat);
        std::ifstream in(argv[4], std::ios::binary);
        in.read(reinterpret_cast<char *>(emb.data_ptr<float>()), emb.numel() * sizeof(float));
        if (!in) {
            std::fprintf(stderr, "cannot read %lld floats from %s\n", (long long)emb.numel(), argv[4]);
            return 1;
        }
    } else {
        at::manual_seed(0);
        emb = at::randn({n, c, p});
    }
    const auto start = std::chrono::steady_clock::now();
    const auto stats = morvane::padim::estimate_gaussian_statistics(emb);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("statistics N=%lld C=%lld P=%lld threads=%d: %.3f s (%.2f ms per position)\n",
                (long long)n, (long long)c, (long long)p, at::get_num_threads(), seconds,
                1e3 * seconds / double(p));
    if (argc > 5) {
        std::ofstream out(argv[5], std::ios::binary);
        out.write(reinterpret_cast<const char *>(stats.cov_inv.data_ptr<float>()),
                  stats.cov_inv.numel() * sizeof(float));
    }
    return 0;
}
