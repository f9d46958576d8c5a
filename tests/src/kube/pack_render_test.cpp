// The render cache of pack pages and tabs: claims, their spacing and what the cache holds.
#include "src/kube/pack_render.h"

#include <gtest/gtest.h>

#include "lib/base/clock.h"

namespace torvane::kube {
namespace {

TEST(RenderCache, ClaimsAreSpacedAndKeysOfCallersDoNotPileUp) {
  base::ManualClock clock(base::FromUnixSeconds(10000));
  RenderCache cache(clock);
  ASSERT_TRUE(cache.Claim("page|a/b"));
  EXPECT_FALSE(cache.Claim("page|a/b"));  // running
  cache.Release("page|a/b");
  EXPECT_FALSE(cache.Claim("page|a/b"));  // within 15 s of its end
  clock.Advance(std::chrono::seconds(15));
  EXPECT_TRUE(cache.Claim("page|a/b"));
  cache.Release("page|a/b");

  // Every reference a caller sends leaves an end behind; once it no longer holds a claim back it
  // goes, and renders go 300 s after they were stored.
  PageRender titled;
  titled.Title = "t";
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "tab|x/" + std::to_string(i);
    ASSERT_TRUE(cache.Claim(key));
    cache.Put(key, titled);
    cache.Release(key);
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_LE(cache.Held(), 16u + 301u);
  EXPECT_FALSE(cache.Claim("tab|x/999"));
  EXPECT_EQ(cache.Get("tab|x/999").Title, "t");
  clock.Advance(std::chrono::seconds(301));
  cache.Put("tab|y", PageRender{});
  cache.Release("tab|y");
  EXPECT_EQ(cache.Held(), 2u);
}

}  // namespace
}  // namespace torvane::kube
