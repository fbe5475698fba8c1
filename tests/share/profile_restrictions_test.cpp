// A share's profile restrictions follow the store file: read once while it
// stays the same file, read again as soon as it is replaced, created or was
// changed too recently to be told apart by its times.
#include "share/profile_restrictions.h"

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::share {
namespace profile_restrictions_test {

std::string profile_with(std::string_view hidden) {
  return R"({"activeProfileId":"a","profiles":[{"id":"a","hiddenPaths":[")" + std::string(hidden) + R"("]}]})";
}

class ProfileRestrictionsTest : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir_.path() / "profiles.json"; }
  // Saved as the store saves: a new file put in place whole.
  void save(const std::string& text) {
    test::write_file(dir_.path() / "profiles.json.tmp", text);
    std::filesystem::rename(dir_.path() / "profiles.json.tmp", store());
  }
  Result<std::vector<std::string>> current(ProfileRestrictions& restrictions) {
    return restrictions.current(store(), "a", [this]() -> Result<std::string> {
      ++reads_;
      if (fail_reads_) return fail_text(ErrorKind::Io, "unreadable");
      if (!std::filesystem::exists(store())) return std::string(R"({"activeProfileId":"a","profiles":[{"id":"a"}]})");
      return test::read_file(store());
    });
  }

  test::TempDir dir_;
  int reads_ = 0;
  bool fail_reads_ = false;
};

TEST_F(ProfileRestrictionsTest, ReadAgainOnlyWhenTheStoreChanged) {
  ProfileRestrictions restrictions(std::chrono::nanoseconds(0));
  save(profile_with("/nonexistent/one"));
  EXPECT_EQ(current(restrictions).value(), std::vector<std::string>{"/nonexistent/one"});
  EXPECT_EQ(current(restrictions).value(), std::vector<std::string>{"/nonexistent/one"});
  EXPECT_EQ(reads_, 1);
  // The same size and, on a coarse clock, the same times: the new file is
  // still another file.
  save(profile_with("/nonexistent/two"));
  EXPECT_EQ(current(restrictions).value(), std::vector<std::string>{"/nonexistent/two"});
  EXPECT_EQ(reads_, 2);
  // A profile that is no longer active refuses at once, and a refusal is
  // never remembered.
  save(R"({"activeProfileId":"b","profiles":[{"id":"a"}]})");
  EXPECT_EQ(current(restrictions).error().text(), "The active profile changed. Start sharing again.");
  EXPECT_FALSE(current(restrictions));
  EXPECT_EQ(reads_, 4);
  // Gone with no backup: remembered as such until a store appears.
  std::filesystem::remove(store());
  EXPECT_EQ(current(restrictions).value(), std::vector<std::string>{});
  EXPECT_EQ(current(restrictions).value(), std::vector<std::string>{});
  EXPECT_EQ(reads_, 5);
  save(profile_with("/nonexistent/three"));
  EXPECT_EQ(current(restrictions).value(), std::vector<std::string>{"/nonexistent/three"});
}

TEST_F(ProfileRestrictionsTest, ABackupOrAFreshStoreIsReadEveryTime) {
  ProfileRestrictions restrictions;  // a store saved just now has not settled
  save(profile_with("/nonexistent/one"));
  current(restrictions);
  current(restrictions);
  EXPECT_EQ(reads_, 2);

  ProfileRestrictions settled(std::chrono::nanoseconds(0));
  std::filesystem::remove(store());
  test::write_file(dir_.path() / ("profiles.json" + std::string(config::kBackupSuffix)), profile_with("/x"));
  current(settled);
  current(settled);
  EXPECT_EQ(reads_, 4);
  // A failed read leaves nothing behind either.
  std::filesystem::remove(dir_.path() / ("profiles.json" + std::string(config::kBackupSuffix)));
  fail_reads_ = true;
  EXPECT_EQ(current(settled).error().text(), "unreadable");
  fail_reads_ = false;
  current(settled);
  current(settled);
  EXPECT_EQ(reads_, 6);
}

}  // namespace profile_restrictions_test
}  // namespace tx::share
