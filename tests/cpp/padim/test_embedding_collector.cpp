// The in-place gather of block outputs equals the embedding join, batch by batch.
#include "morvane/padim/embedding_collector.h"

#include "morvane/features/embedding.h"

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds seven random images in batches to an EmbeddingCollector and requires the finished tensor
// to equal, element for element, what join_embedding gives for the whole stack. A parameter table
// varies the three block grids; two plain tests cover refusals, one for grids that cannot be
// joined and one for too many images. The image count is fixed at construction, batches go in by
// image order, and finish comes last.
struct Grids {
    std::int64_t h1, w1, h2, w2, h3, w3;
};

class CollectorGrids : public ::testing::TestWithParam<Grids> {};

// Nesting grids, equal grids, and a fine grid that whole cells do not cover (zero edges).
INSTANTIATE_TEST_SUITE_P(Table, CollectorGrids,
                         ::testing::Values(Grids{8, 8, 4, 4, 2, 2}, Grids{4, 4, 4, 4, 4, 4},
                                           Grids{9, 9, 4, 4, 2, 2}, Grids{8, 6, 4, 3, 2, 1},
                                           Grids{33, 33, 16, 16, 8, 8}));

TEST_P(CollectorGrids, EqualsTheJoinOfAllBatches) {
    const Grids g = GetParam();
    at::manual_seed(11);
    const std::int64_t images = 7;
    const std::vector<at::Tensor> layers = {at::randn({images, 3, g.h1, g.w1}),
                                            at::randn({images, 2, g.h2, g.w2}),
                                            at::randn({images, 4, g.h3, g.w3}, at::kDouble)};
    morvane::padim::EmbeddingCollector collector(images);
    // Seven images in steps of three give batches of 3, 3 and 1, so a short last batch is covered
    // too.
    for (std::int64_t start = 0; start < images; start += 3) {
        const std::int64_t b = std::min<std::int64_t>(3, images - start);
        std::vector<at::Tensor> batch;
        for (const at::Tensor &layer : layers) batch.push_back(layer.narrow(0, start, b));
        collector.add_batch(batch);
    }
    EXPECT_EQ(collector.images(), images);
    const at::Tensor got = collector.finish();
    const at::Tensor expected = morvane::features::join_embedding(layers);
    ASSERT_EQ(got.sizes(), expected.sizes());
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    // No tolerance is allowed. The cast gives both sides one type, although the third layer went
    // in as float64.
    EXPECT_TRUE(at::equal(got, expected.to(at::kFloat)));
}

TEST(EmbeddingCollector, ShapesTheJoinRefusesFailWithItsError) {
    morvane::padim::EmbeddingCollector collector(2);
    // The second block is finer than the first, 4 x 4 after 2 x 2.
    EXPECT_THROW(collector.add_batch({at::rand({2, 3, 2, 2}), at::rand({2, 3, 4, 4})}), c10::Error);
}

TEST(EmbeddingCollector, MoreImagesThanAnnouncedAreRefused) {
    morvane::padim::EmbeddingCollector collector(2);
    // This batch uses up both announced images, so a single further one must throw.
    collector.add_batch({at::rand({2, 1, 4, 4}), at::rand({2, 1, 2, 2})});
    EXPECT_THROW(collector.add_batch({at::rand({1, 1, 4, 4}), at::rand({1, 1, 2, 2})}), c10::Error);
}

}  // namespace
