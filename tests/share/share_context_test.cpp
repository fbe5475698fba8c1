/*
 * Checks the parts a share is built on: path keys and restriction matching, the restrictions read
 * from a profile document, session expiry, and the hashing and verification of access codes. Most
 * tests walk a table of inputs and expected results. The hash tests build their inputs with the
 * argon2 library itself, so the verifier is measured against an independent encoder, and they pass
 * a permit into each verification to see that it comes back.
 */
#include "share/share_context.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <thread>

namespace tx::share {
namespace share_context_test {

// Keys fold letter case beyond ASCII, drop repeated and trailing slashes and resolve dot segments,
// where ".." at the root stays at the root.
TEST(ShareContext, PathKeysAndRestrictions) {
  EXPECT_EQ(share_path_key("/Data/./x/../Y/"), "/data/y");
  EXPECT_EQ(share_path_key("//DATA"), "/data");
  EXPECT_EQ(share_path_key("/.."), "/");
  EXPECT_EQ(share_path_key("/ÄB/Straße"), "/äb/straße");
  // The empty entry must match nothing, or "/other" would be restricted too. An entry covers
  // itself and what lies below it, at whole segments: "/srv/Private2" and the parent "/srv" stay
  // free. Entries need not exist on disk.
  const std::vector<std::string> restricted = {"/srv/Private", "", "/gone/never/existed"};
  const struct {
    std::string_view path;
    bool restricted;
  } cases[] = {
      {"/srv/private/a.txt", true}, {"/SRV/PRIVATE", true}, {"/srv/Private2", false}, {"/srv", false},
      {"/srv/x/../Private/b", true}, {"/gone/never/existed/x", true}, {"/other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_restricted_path(c.path, restricted), c.restricted) << c.path;
  // The root already ends in a slash, so appending another before a prefix comparison would miss
  // "/anything".
  const std::vector<std::string> root = {"/"};
  EXPECT_TRUE(is_restricted_path("/anything", root));
}

// The settings may sit under "state" or at the top level. Entries of the wrong type and empty
// paths are skipped, and hidden paths come before protected ones. An active profile that is
// missing from the list is refused, not treated as unrestricted.
TEST(ShareContext, ProfileRestrictionsFromTheStore) {
  const struct {
    std::string document;
    std::string profile;
    std::variant<std::vector<std::string>, std::string> expected;
  } cases[] = {
      {R"({"state":{}})", "personal", std::vector<std::string>{}},
      {R"({})", "work", "Profile settings are unavailable."},
      {"not json", "personal", "Profile settings are unavailable."},
      {R"({"state":{"activeProfileId":"b","profiles":[{"id":"a"}]}})", "a",
       "The active profile changed. Start sharing again."},
      {R"({"activeProfileId":"c","profiles":[{"id":"a"}]})", "c", "Profile settings are unavailable."},
      {R"({"activeProfileId":"a","profiles":[7,{"id":"a","hiddenPaths":["/nonexistent/h","",3],"protectedPaths":["/nonexistent/p"]}]})",
       "a", std::vector<std::string>{"/nonexistent/h", "/nonexistent/p"}},
  };
  for (const auto& c : cases) {
    // The type held in `expected` picks the check: a list means success, a string is the text of
    // the refusal.
    const auto got = profile_restrictions_from_document(c.document, c.profile);
    if (const auto* paths = std::get_if<std::vector<std::string>>(&c.expected)) {
      ASSERT_TRUE(got) << c.document << ": " << got.error().text();
      EXPECT_EQ(*got, *paths);
    } else {
      ASSERT_FALSE(got) << c.document;
      EXPECT_EQ(got.error().text(), std::get<std::string>(c.expected));
    }
  }
  // Existing paths are added again in canonical form.
  const auto with_canonical = profile_restrictions_from_document(
      R"({"activeProfileId":"a","profiles":[{"id":"a","hiddenPaths":["/tmp/../tmp"]}]})", "a");
  ASSERT_TRUE(with_canonical);
  // The path as written stays first and its resolved form follows. This expects /tmp to be a real
  // folder, not a link.
  EXPECT_EQ(*with_canonical, (std::vector<std::string>{"/tmp/../tmp", "/tmp"}));
}

// The current time is passed in, so the boundary is exact: a session whose expiry equals `now` is
// already gone.
TEST(ShareContext, SessionsExpireAtTheirInstant) {
  SessionTable sessions;
  const Clock::time_point now = Clock::now();
  sessions["past"] = {"10.0.0.1", now - std::chrono::seconds(1)};
  sessions["now"] = {"10.0.0.1", now};
  sessions["later"] = {"10.0.0.1", now + std::chrono::seconds(1)};
  purge_expired_sessions(sessions, now);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.contains("later"));
}

TEST(ShareContext, AccessCodesAndTheirVerification) {
  EXPECT_EQ(create_web_auth("abc").error().text(), "Use a PIN or password of 4 to 128 characters.");
  EXPECT_EQ(create_web_auth(std::string(129, 'x')).error().text(), "Use a PIN or password of 4 to 128 characters.");
  EXPECT_FALSE(create_web_auth("").has_value());
  // Exactly 128 is still accepted; 129 above is not.
  ASSERT_TRUE(create_web_auth(std::string(128, 'x')));
  // Characters, not bytes: four two-byte letters are four characters.
  auto auth = create_web_auth("äöüß");
  ASSERT_TRUE(auth);
  auto other = create_web_auth("äöüß");
  ASSERT_TRUE(other);
  EXPECT_NE((*auth)->password_hash, (*other)->password_hash);  // a fresh salt each time
  // The prefix fixes the variant, version and cost: 19456 KiB of memory, two passes, one lane.
  EXPECT_TRUE((*auth)->password_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

  const std::shared_ptr<VerificationPermits> permits = (*auth)->permits;
  auto first = permits->try_acquire();
  auto second = permits->try_acquire();
  ASSERT_TRUE(first && second);
  // Both permits are held, so a third request is turned away and does not wait.
  EXPECT_FALSE(permits->try_acquire());
  // The permit moves into the call and is free again once it returns, after a match as well as
  // after the mismatch below: the count goes from 0 to 1 to 2.
  EXPECT_TRUE(verify_sign_in_code((*auth)->password_hash, "äöüß", std::move(*first)));
  EXPECT_EQ(permits->available(), 1);
  EXPECT_FALSE(verify_sign_in_code((*auth)->password_hash, "äöüx", std::move(*second)));
  EXPECT_EQ(permits->available(), 2);
}

// A PHC string of "password" made by the hashing library itself.
std::string reference_hash(argon2_type type) {
  const std::string salt = "somesalt";
  // The encoded length has room for the terminating zero, which the return statement cuts off.
  std::string encoded(argon2_encodedlen(2, 256, 1, salt.size(), 32, type), '\0');
  EXPECT_EQ(argon2_hash(2, 256, 1, "password", 8, salt.data(), salt.size(), nullptr, 32, encoded.data(),
                        encoded.size(), type, ARGON2_VERSION_13),
            ARGON2_OK);
  return encoded.substr(0, encoded.find('\0'));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // If `from` is absent, the failed expectation does not stop the function, and replace then
  // throws std::out_of_range.
  return text.replace(at, from.size(), to);
}

// Each altered string differs from a valid one in a single place, so a wrong result points at one
// parsing rule. An unknown parameter is refused while keyid is tolerated, and cutting at the last
// "$" leaves a string with no digest.
TEST(ShareContext, StoredHashVariants) {
  const std::string argon2i = reference_hash(Argon2_i);
  const std::string argon2d = reference_hash(Argon2_d);
  const std::string argon2id = reference_hash(Argon2_id);
  const struct {
    std::string hash;
    bool matches;
  } cases[] = {
      {argon2i, true},
      {argon2d, true},
      {argon2id, true},
      {replaced(argon2d, "$argon2d$", "$argon2i$"), false},  // verified with the variant it names
      {replaced(argon2i, "$v=19", ""), true},                // no version: 19
      {replaced(argon2i, "$v=19", "$v=16"), false},
      {replaced(argon2i, "$v=19", "$v=18"), false},
      {replaced(argon2i, "p=1", "p=1,x=1"), false},
      {replaced(argon2i, "p=1", "p=1,keyid=AAAA"), true},
      {replaced(argon2i, "t=2", "t=0"), false},
      {replaced(argon2i, "$argon2i$", "$argon2x$"), false},
      {argon2i.substr(0, argon2i.rfind('$')), false},
      {"", false},
  };
  // With just one permit, a case that failed to give it back, even for an unreadable hash, would
  // fail the count check and stop the next round.
  const auto permits = std::make_shared<VerificationPermits>(1);
  for (const auto& c : cases) {
    auto permit = permits->try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(verify_share_password(c.hash, "password", std::move(*permit)), c.matches) << c.hash;
    EXPECT_EQ(permits->available(), 1);
  }
  auto permit = permits->try_acquire();
  EXPECT_FALSE(verify_share_password(argon2id, "passwore", std::move(*permit)));
}

}  // namespace share_context_test
}  // namespace tx::share
