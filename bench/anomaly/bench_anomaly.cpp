// Times the C++ roads of the anomaly model and prints their figures:
//   bench_anomaly features <state dict (plain-dict torch.save)> <arch> <threads> <batch> <out file>
//     runs the reference pass (stopping after the last needed block) and the folded pass on the
//     same batch, the folded pass again after a weight write and the cost of a folded call itself;
//     writes both outputs to <out file> for comparison with Python.
//   bench_anomaly scoring <threads> <crops> <channels>
//     batched Mahalanobis scoring of random statistics on a 32 x 32 grid.
#include "morvane/features/block_table.h"
#include "morvane/features/efficientnet.h"
#include "morvane/padim/scoring.h"

#include <ATen/Parallel.h>
#include <torch/script.h>
#include <torch/serialize.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

template <class F>
double best_ms(int repeats, F &&f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

int features(const std::string &weights, const std::string &arch, int batch, const std::string &out) {
    std::ifstream in(weights, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto dict = torch::pickle_load(bytes).toGenericDict();
    std::map<std::string, at::Tensor> sd;
    for (const auto &kv : dict) sd[kv.key().toStringRef()] = kv.value().toTensor();
    auto net = morvane::features::EfficientNet::from_name(morvane::features::model_name_for(arch));
    net->load_state_dict(sd);
    net->eval();
    const auto *row = morvane::features::find_block_selection(arch);
    const std::vector<std::int64_t> blocks(row->block_num.begin(), row->block_num.end());
    at::manual_seed(0);
    const at::Tensor x = at::randn({batch, 3, 128, 128});
    at::NoGradGuard no_grad;
    std::vector<at::Tensor> ref, fast;
    const double ref_ms = best_ms(5, [&] { ref = net->extract_features(x, blocks); });
    const double fast_ms = best_ms(5, [&] { fast = net->extract_features_folded(x, blocks); });
    // A weight written in place (its version counter moves) makes the next folded pass fold again.
    at::Tensor stem_weight = net->state_dict().front().second;
    const double refold_ms = best_ms(5, [&] {
        stem_weight.add_(0);
        net->extract_features_folded(x, blocks);
    });
    // What every folded call pays to know its folded weights are current: a pass of the stem only.
    const at::Tensor tiny = at::randn({1, 3, 4, 4});
    const double check_ms = best_ms(50, [&] { net->extract_features_folded(tiny, {}); });
    std::printf("cpp reference (stops after block %lld): %.1f ms\n", (long long)blocks.back(), ref_ms);
    std::printf("cpp folded batch norms:               %.1f ms\n", fast_ms);
    std::printf("cpp folded after a weight write:      %.1f ms (folding again included)\n", refold_ms);
    std::printf("cpp folded call on a 4 x 4 stem only: %.3f ms (weight check included)\n", check_ms);
    c10::List<at::Tensor> all;
    for (auto &t : ref) all.push_back(t);
    for (auto &t : fast) all.push_back(t);
    all.push_back(x);
    const std::vector<char> data = torch::pickle_save(c10::IValue(all));
    std::ofstream(out, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return 0;
}

int scoring(int crops, int channels) {
    const std::int64_t P = 1024, C = channels, S = 128;
    at::manual_seed(0);
    const at::Tensor emb = at::randn({crops, C, 32, 32});
    const at::Tensor mean = at::randn({P, C});
    const at::Tensor cov_inv = at::randn({P, C, C}).mul_(0.05);
    at::Tensor maps;
    const double ms = best_ms(5, [&] { maps = morvane::padim::score_maps(emb, mean, cov_inv, S); });
    const double bytes = double(cov_inv.numel()) * 4;
    std::printf("cpp batched scoring of %d crops (C = %lld): %.1f ms; cov_inv %.1f MB -> %.1f GB/s effective\n",
                crops, (long long)C, ms, bytes / 1e6, bytes / (ms * 1e6));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 7 && std::string(argv[1]) == "features") {
        at::set_num_threads(std::stoi(argv[4]));
        return features(argv[2], argv[3], std::stoi(argv[5]), argv[6]);
    }
    if (argc >= 5 && std::string(argv[1]) == "scoring") {
        at::set_num_threads(std::stoi(argv[2]));
        return scoring(std::stoi(argv[3]), std::stoi(argv[4]));
    }
    std::fprintf(stderr, "usage: see the head of bench_anomaly.cpp\n");
    return 2;
}
