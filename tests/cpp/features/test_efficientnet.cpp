// The C++ EfficientNet: static padding per variant, output grids, state-dict checks, the folded
// inference path and the embedding join.
#include "morvane/features/block_table.h"
#include "morvane/features/efficientnet.h"
#include "morvane/features/embedding.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using morvane::features::EfficientNet;

namespace {

// Checks EfficientNet from its fixed tables to its computed features, mostly with random or zero
// weights, so no trained file is needed. The padding and block-table tests compare a built network
// with expected rows; the state-dict tests load altered maps and look for refusal without side
// effects. The folded pass is measured against the plain one and, after weight changes, against a
// freshly built network. The last tests join feature maps of different grids with small inputs
// whose results can be written out by hand.
struct PadCase {
    const char *arch;
    std::vector<std::array<int, 4>> stride2;  // 1-based block, kernel, pad low, pad high
};

// Static "SAME" padding from the nominal size; the symmetric rows differ from padding computed
// from a 128 input and are the ones that would change b4's and b7's features.
const PadCase kPadCases[] = {
    {"b0", {{2, 3, 0, 1}, {4, 5, 1, 2}, {6, 3, 0, 1}, {12, 5, 1, 2}}},
    {"b1", {{3, 3, 0, 1}, {6, 5, 1, 2}, {9, 3, 0, 1}, {17, 5, 2, 2}}},
    {"b4", {{3, 3, 0, 1}, {7, 5, 2, 2}, {11, 3, 0, 1}, {23, 5, 1, 2}}},
    {"b7", {{5, 3, 0, 1}, {12, 5, 1, 2}, {19, 3, 1, 1}, {39, 5, 1, 2}}},
};

}  // namespace

// For stride 2 the total padding is kernel - 2 on an even input size and kernel - 1 on an odd one,
// the spare pixel going to the high side. Kernel 5 thus gives 3 = 1 + 2 or 4 = 2 + 2, and kernel 3
// gives 0 + 1 or 1 + 1.
TEST(EfficientNet, StaticPaddingOfTheStrideTwoBlocks) {
    for (const auto &c : kPadCases) {
        auto net = EfficientNet::from_name(morvane::features::model_name_for(c.arch));
        std::vector<std::array<int, 4>> found;
        for (int i = 0; i < net->num_blocks(); ++i) {
            const auto &b = net->block(i);
            if (b.shape.stride == 2)
                found.push_back({i + 1, b.shape.kernel, b.depthwise_conv.pad_left, b.depthwise_conv.pad_right});
        }
        // Comparing whole lists also catches a stride-two block that is missing, extra or in
        // another position.
        EXPECT_EQ(found, c.stride2) << c.arch;
        EXPECT_EQ(net->global_params().batch_norm_epsilon, 1e-3);
    }
}

TEST(EfficientNet, KeptOutputsFollowTheBlockTable) {
    at::NoGradGuard no_grad;
    for (const char *arch : {"b0", "b4"}) {
        auto net = EfficientNet::from_name(morvane::features::model_name_for(arch));
        net->eval();
        const auto *row = morvane::features::find_block_selection(arch);
        ASSERT_NE(row, nullptr);
        const std::vector<std::int64_t> wanted(row->block_num.begin(), row->block_num.end());
        auto feats = net->extract_features(at::zeros({1, 3, 128, 128}), wanted);
        ASSERT_EQ(feats.size(), 3u);
        std::int64_t channels = 0;
        for (int k = 0; k < 3; ++k) {
            // The kept maps halve in turn: a 128 input gives grids of 32, 16 and 8.
            EXPECT_EQ(feats[k].size(2), 32 >> k);
            channels += feats[k].size(1);
        }
        // The table's filters value is the channel count of the three maps together, so it must
        // change along with the chosen blocks.
        EXPECT_EQ(channels, row->filters);
    }
    // The lookup is case-sensitive and answers an unknown name with a null pointer.
    EXPECT_EQ(morvane::features::find_block_selection("B0"), nullptr);
}

TEST(EfficientNet, StateDictChecksKeysAndShapesBeforeCopying) {
    auto net = EfficientNet::from_name("efficientnet-b0");
    std::map<std::string, at::Tensor> sd;
    for (auto &[k, v] : net->state_dict()) sd[k] = at::zeros_like(v);
    // Cloned because the tensors from state_dict share the network's storage; without the copy the
    // comparison below would hold whatever was loaded.
    const at::Tensor before = net->state_dict().front().second.clone();

    auto missing = sd;
    missing.erase("_blocks.0._bn1.running_var");
    EXPECT_THROW(net->load_state_dict(missing), morvane::features::StateDictMismatch);
    auto extra = sd;
    extra["_blocks.99.weight"] = at::zeros({1});
    EXPECT_THROW(net->load_state_dict(extra), morvane::features::StateDictMismatch);
    auto wrong = sd;
    wrong["_conv_head.weight"] = at::zeros({3});
    EXPECT_THROW(net->load_state_dict(wrong), std::runtime_error);
    // No refused load may leave part of its weights behind. The wrong shape sits at _conv_head,
    // after the stem, so a load that copied while checking would already have zeroed this first
    // entry.
    EXPECT_TRUE(net->state_dict().front().second.equal(before));

    auto no_fc = sd;
    no_fc.erase("_fc.weight");
    no_fc.erase("_fc.bias");
    // The classifier's two entries may be absent only because with_fc is false; the zeros found in
    // the stem show that the rest was copied.
    EXPECT_NO_THROW(net->load_state_dict(no_fc, /*with_fc=*/false));
    EXPECT_TRUE(net->state_dict().front().second.equal(sd["_conv_stem.weight"]));
    EXPECT_THROW(EfficientNet::from_name("efficientnet-b9"), morvane::features::UnknownModelName);
}

TEST(EfficientNet, FoldedPathStaysWithinFloatRounding) {
    at::manual_seed(0);
    auto net = EfficientNet::from_name("efficientnet-b0");
    std::map<std::string, at::Tensor> sd;
    // Batch norms that do something: scales, shifts and running statistics away from 1 and 0.
    for (auto &[k, v] : net->state_dict()) {
        // Filled on a copy, so the network changes only through load_state_dict.
        at::Tensor t = v.detach().clone();
        // Matches batch norms inside blocks ("._bn") and those at the top level, whose names start
        // with "_bn".
        const bool bn = k.find("._bn") != std::string::npos || k.rfind("_bn", 0) == 0;
        // A variance has to stay positive, as its square root is divided by.
        if (bn && k.find("running_var") != std::string::npos) t.uniform_(0.5, 2.0);
        if (bn && (k.find("running_mean") != std::string::npos || k.find(".bias") != std::string::npos))
            t.uniform_(-0.3, 0.3);
        if (bn && k.find(".weight") != std::string::npos) t.uniform_(0.5, 1.5);
        sd[k] = t;
    }
    net->load_state_dict(sd);
    net->eval();
    at::NoGradGuard no_grad;
    const at::Tensor x = at::randn({2, 3, 128, 128});
    const auto ref = net->extract_features(x, {3, 5, 11});
    const auto fast = net->extract_features_folded(x, {3, 5, 11});
    ASSERT_EQ(ref.size(), fast.size());
    for (std::size_t k = 0; k < ref.size(); ++k) {
        const double scale = ref[k].abs().max().item<double>();
        // Folding batch norms into convolutions changes the order of rounding, so equality is not
        // expected. The limit follows each map's largest value: a peak of 5 allows a difference of
        // 0.0005.
        EXPECT_LT((ref[k] - fast[k]).abs().max().item<double>(), 1e-4 * scale) << k;
    }
}

// Deep copies, so the map keeps its values when the network is written to later.
std::map<std::string, at::Tensor> weights_of(const EfficientNet &net) {
    std::map<std::string, at::Tensor> sd;
    for (auto &[k, v] : net.state_dict()) sd[k] = v.detach().clone();
    return sd;
}

// A network changed after its first folded pass must give what a network built with the changed
// weights gives on its first.
TEST(EfficientNet, FoldedPathFollowsWeightsWrittenAfterItsFirstUse) {
    const std::vector<std::int64_t> blocks = {3, 5, 11};
    at::NoGradGuard no_grad;
    const at::Tensor x = at::randn({1, 3, 64, 64});
    at::manual_seed(1);
    const auto other = weights_of(*EfficientNet::from_name("efficientnet-b0"));
    // Three ways weights can change: a full load, and direct writes to one batch-norm bias and to
    // one convolution kernel. The direct writes go through tensors that share storage, with no
    // call that tells the network about them.
    const std::vector<std::function<void(EfficientNet &)>> changes = {
        [&](EfficientNet &n) { n.load_state_dict(other); },
        [](EfficientNet &n) {
            for (auto &[k, v] : n.state_dict())
                if (k == "_bn0.bias") v.fill_(0.5);
        },
        [](EfficientNet &n) {
            for (auto &[k, v] : n.state_dict())
                if (k == "_blocks.1._depthwise_conv.weight") v.mul_(-1);
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        at::manual_seed(0);
        auto net = EfficientNet::from_name("efficientnet-b0");
        net->eval();
        auto fresh = EfficientNet::from_name("efficientnet-b0");
        // The second network draws other random weights when built, so it is given the first one's
        // to make the change the only thing that counts.
        fresh->load_state_dict(weights_of(*net));
        fresh->eval();
        // This pass comes before the change on purpose: anything the network keeps from it would
        // be out of date afterwards. The fresh network makes its first folded pass only once
        // changed.
        const auto before = net->extract_features_folded(x, blocks);
        changes[i](*net);
        changes[i](*fresh);
        const auto after = net->extract_features_folded(x, blocks);
        const auto expected = fresh->extract_features_folded(x, blocks);
        // Exact equality is fair here, as both run the same folded computation. The last kept
        // output comes after all the changed layers that lead to it, so it shows their effect.
        EXPECT_TRUE(after.back().equal(expected.back())) << i;
        // Guards the check above: a change that altered nothing would pass it even with old
        // weights in use.
        EXPECT_FALSE(after.back().equal(before.back())) << i;
    }
}

TEST(EfficientNet, InputsThatAreNoBatchFailAtTheFirstBatchNorm) {
    at::manual_seed(0);
    auto net = EfficientNet::from_name("efficientnet-b0");
    net->eval();
    at::NoGradGuard no_grad;
    const at::Tensor unbatched = at::zeros({3, 32, 32});
    // Both passes must fail with the same message, so the folded one needs the dimension check
    // although its batch norms are merged.
    for (auto pass : {&EfficientNet::extract_features, &EfficientNet::extract_features_folded}) {
        try {
            ((*net).*pass)(unbatched, {3});
            ADD_FAILURE() << "no error";
        } catch (const c10::ValueError &e) {
            // The plain text is compared because what() may add a backtrace.
            EXPECT_STREQ(e.what_without_backtrace(), "expected 4D input (got 3D input)");
        }
    }
}

TEST(EmbeddingConcat, CoarseCellsRepeatOverTheFineGrid) {
    const at::Tensor x = at::arange(16, at::kFloat).view({1, 1, 4, 4});
    const at::Tensor y = at::arange(100, 104, at::kFloat).view({1, 1, 2, 2});
    const at::Tensor out = morvane::features::embedding_concat(x, y);
    ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{1, 2, 4, 4}));
    EXPECT_TRUE(out[0][0].equal(x[0][0]));
    // Each coarse cell fills a 2 by 2 square: 100 covers rows 0 and 1 of columns 0 and 1, and 103
    // the opposite corner.
    const at::Tensor expected = at::tensor({100, 100, 101, 101, 100, 100, 101, 101, 102, 102, 103, 103, 102, 102,
                                            103, 103}, at::kFloat).view({4, 4});
    EXPECT_TRUE(out[0][1].equal(expected));
}

// 33 / 16 gives whole cells of 2, which cover 16 * 2 = 32 positions. Row and column 32 are left
// zero in all channels, those of the finer map included, though its input was ones throughout.
TEST(EmbeddingConcat, PositionsOutsideWholeCellsAreZero) {
    const at::Tensor out = morvane::features::join_embedding(
        {at::ones({1, 2, 33, 33}), at::ones({1, 1, 16, 16})});
    EXPECT_EQ(out.size(2), 33);
    EXPECT_EQ(out.select(2, 32).abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(out.select(3, 32).abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(out.slice(2, 0, 32).slice(3, 0, 32).min().item<float>(), 1.0f);
    // A second map finer than the first leaves no whole cell (2 / 4 = 0) and must be refused.
    EXPECT_THROW(morvane::features::embedding_concat(at::ones({1, 1, 2, 2}), at::ones({1, 1, 4, 4})), c10::Error);
}
