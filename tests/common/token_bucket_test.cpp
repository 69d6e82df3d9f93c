#include "common/token_bucket.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

TEST(TokenBucket, ABurstPassesThenTheRate) {
  const BucketLimit limit{10.0, 30.0};
  TokenBucket bucket;
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += bucket.try_take(limit, 100.0) ? 1 : 0;
  EXPECT_EQ(taken, 30);
  EXPECT_DOUBLE_EQ(bucket.wait_s(limit, 100.0), 0.1);
  EXPECT_FALSE(bucket.try_take(limit, 100.05));
  EXPECT_TRUE(bucket.try_take(limit, 100.15));  // 1.5 tokens: one taken, half of one left
  EXPECT_FALSE(bucket.try_take(limit, 100.15));
  // One second later, ten more; the bucket never holds more than the burst.
  taken = 0;
  for (int i = 0; i < 100; ++i) taken += bucket.try_take(limit, 101.15) ? 1 : 0;
  EXPECT_EQ(taken, 10);
  EXPECT_FALSE(bucket.full(limit, 103.0));
  EXPECT_TRUE(bucket.full(limit, 104.2));
  taken = 0;
  for (int i = 0; i < 100; ++i) taken += bucket.try_take(limit, 1000.0) ? 1 : 0;
  EXPECT_EQ(taken, 30);
}

TEST(TokenBucket, ARefundGivesTheTokenBackAndNoLimitAlwaysPasses) {
  const BucketLimit limit{1.0, 2.0};
  TokenBucket bucket;
  EXPECT_TRUE(bucket.try_take(limit, 5.0));
  EXPECT_TRUE(bucket.try_take(limit, 5.0));
  EXPECT_FALSE(bucket.try_take(limit, 5.0));
  bucket.refund(limit);
  EXPECT_TRUE(bucket.try_take(limit, 5.0));

  TokenBucket open;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(open.try_take(BucketLimit{}, 0.0));
  EXPECT_TRUE(BucketLimit::per_period(0, 60).unlimited());
  const auto per_minute = BucketLimit::per_period(30, 60);
  EXPECT_DOUBLE_EQ(per_minute.rate_per_s, 0.5);
  EXPECT_DOUBLE_EQ(per_minute.burst, 30.0);
}

TEST(KeyedBuckets, KeysAreLimitedApartAndTheMapStaysBounded) {
  KeyedBuckets buckets(BucketLimit::per_period(2, 60), 4);
  EXPECT_FALSE(buckets.take("a", 0.0).has_value());
  EXPECT_FALSE(buckets.take("a", 0.0).has_value());
  const auto wait = buckets.take("a", 0.0);
  ASSERT_TRUE(wait.has_value());
  EXPECT_DOUBLE_EQ(*wait, 30.0);
  EXPECT_FALSE(buckets.available("a", 10.0));
  EXPECT_TRUE(buckets.available("b", 10.0));
  EXPECT_FALSE(buckets.take("b", 10.0).has_value());
  EXPECT_EQ(buckets.refused(), 1u);  // only the take that was refused; available() takes nothing
  buckets.refund("a");
  EXPECT_FALSE(buckets.take("a", 10.0).has_value());
  EXPECT_TRUE(buckets.take("a", 10.0).has_value());
  EXPECT_EQ(buckets.refused(), 2u);

  // Many callers: full buckets go first, then the longest idle; a busy key keeps its state.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(buckets.take("k" + std::to_string(i), 20.0 + i).has_value());
    EXPECT_LE(buckets.size(), 4u);
  }
  EXPECT_FALSE(buckets.take("k19", 39.0).has_value());
  EXPECT_TRUE(buckets.take("k19", 39.0).has_value()) << "k19 spent its two tokens";
}

}  // namespace
}  // namespace korvane
