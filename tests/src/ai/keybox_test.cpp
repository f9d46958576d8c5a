#include "src/ai/keybox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/src/ai/ai_test_util.h"

namespace torvane::ai {
namespace {

namespace fs = std::filesystem;

TEST(KeyboxTest, SealsUnderAPrivateKeyFileAndOpensAgain) {
  TempDir tmp;
  fs::path dir = tmp.path() / "daemon";
  auto sealed = SealSecret(dir, "sk-ant-secret-value");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->find("sk-ant-secret-value"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat((dir / kKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto opened = OpenSecret(dir, *sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "sk-ant-secret-value");
  // A second seal uses the same key file but a fresh nonce.
  auto again = SealSecret(dir, "sk-ant-secret-value");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(*OpenSecret(dir, *again), "sk-ant-secret-value");
}

TEST(KeyboxTest, RefusesAlteredTextsAndOtherKeys) {
  TempDir tmp;
  auto sealed = SealSecret(tmp.path() / "a", "secret-one");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(SealSecret(tmp.path() / "b", "other"));
  auto elsewhere = OpenSecret(tmp.path() / "b", *sealed);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message().find("secret-one"), std::string::npos);

  std::string altered = *sealed;
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(OpenSecret(tmp.path() / "a", altered));
  EXPECT_FALSE(OpenSecret(tmp.path() / "a", "v1:not base64!"));
  EXPECT_FALSE(OpenSecret(tmp.path() / "missing", *sealed));
}

TEST(KeyboxTest, ConcurrentFirstUsesAgreeOnOneKey) {
  TempDir tmp;
  fs::path dir = tmp.path() / "d";
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto s = SealSecret(dir, "k" + std::to_string(i));
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    auto o = OpenSecret(dir, sealed[i]);
    ASSERT_TRUE(o) << i;
    EXPECT_EQ(*o, "k" + std::to_string(i));
  }
}

}  // namespace
}  // namespace torvane::ai
