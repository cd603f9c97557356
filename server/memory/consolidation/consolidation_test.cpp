#include "server/memory/consolidation/consolidation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ostrel::memory::consolidation {
namespace {

// A unit vector in the first plane at `degrees` from the first axis.
Embedding At(double degrees) {
  const double r = degrees * M_PI / 180;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f};
}

Memory M(std::string id, Embedding e) {
  Memory m;
  m.id = std::move(id);
  m.embedding = std::move(e);
  return m;
}

std::vector<std::vector<std::string>> Ids(const std::vector<Cluster>& clusters) {
  std::vector<std::vector<std::string>> out;
  for (const Cluster& c : clusters) {
    std::vector<std::string> ids;
    for (const Memory& m : c.members) ids.push_back(m.id);
    out.push_back(ids);
  }
  return out;
}

TEST(CosineSimilarityTest, DegenerateInputsGiveZero) {
  EXPECT_EQ(CosineSimilarity({1, 0}, {1, 0, 0}), 0);
  EXPECT_EQ(CosineSimilarity({}, {}), 0);
  EXPECT_EQ(CosineSimilarity({0, 0}, {1, 0}), 0);
  EXPECT_NEAR(CosineSimilarity({0.3f, -2, 5}, {0.3f, -2, 5}), 1, 1e-12);
  EXPECT_NEAR(CosineSimilarity(At(0), At(60)), 0.5, 1e-6);
}

TEST(GreedyClusterTest, LaterMemoriesCompareWithTheRunningCentroid) {
  // B is 30 degrees from A and joins; C is 30 degrees from B but 45 from the
  // mean of A and B, so it stays alone and forms no cluster.
  const std::vector<Memory> ms = {M("A", At(0)), M("B", At(30)), M("C", At(60))};
  const std::vector<Cluster> got = GreedyCluster(ms, 0.85);
  EXPECT_EQ(Ids(got), (std::vector<std::vector<std::string>>{{"A", "B"}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].centroid[0], (At(0)[0] + At(30)[0]) / 2, 1e-6);
  EXPECT_NEAR(got[0].centroid[1], (At(0)[1] + At(30)[1]) / 2, 1e-6);
  EXPECT_EQ(got[0].avg_score, 0);
}

TEST(GreedyClusterTest, SimilarityEqualToTheThresholdJoins) {
  const std::vector<Memory> ms = {M("A", At(0)), M("B", At(31.8))};
  const double exact = CosineSimilarity(At(0), At(31.8));
  EXPECT_EQ(Ids(GreedyCluster(ms, exact)), (std::vector<std::vector<std::string>>{{"A", "B"}}));
  EXPECT_TRUE(GreedyCluster(ms, std::nextafter(exact, 2.0)).empty());
}

TEST(GreedyClusterTest, MemoriesWithoutEmbeddingAreSkippedAndSeedsStayAssigned) {
  // X and X2 have no embedding; D is near nothing and forms no cluster;
  // clusters come in the order of their seeds.
  const std::vector<Memory> ms = {M("X", {}), M("D", At(90)), M("A", At(0)), M("X2", {}), M("B", At(10)),
                                  M("E", At(180)), M("F", At(185))};
  EXPECT_EQ(Ids(GreedyCluster(ms, 0.85)), (std::vector<std::vector<std::string>>{{"A", "B"}, {"E", "F"}}));
}

}  // namespace
}  // namespace ostrel::memory::consolidation
