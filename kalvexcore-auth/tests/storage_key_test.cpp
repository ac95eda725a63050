// The stored-secret key is fixed per data directory, whatever the signing
// secret becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db_test_support.hpp"
#include "kalvexcore-auth/storage_key.hpp"
#include "kalvexcore-common/crypto.hpp"

namespace kalvex::auth {
namespace {

StorageKey key_of(std::uint8_t fill) {
  StorageKey k{};
  k.fill(fill);
  return k;
}

TEST(StorageKey, FirstStartFixesTheKeyAndLaterStartsKeepItWhateverTheSecret) {
  db::testing::TempDir dir;
  auto first = load_or_create_storage_key(dir.path(), key_of(1));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, key_of(1)) << "what was stored under the first key stays readable";
  struct stat st{};
  ASSERT_EQ(::stat((dir / "secret-storage.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto sealed = crypto::encrypt_string("sk-live-123", *first);
  ASSERT_TRUE(sealed);
  // A password change rotated the signing secret, so a new start derives
  // another key from it: the fixed key wins.
  auto later = load_or_create_storage_key(dir.path(), key_of(2));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, key_of(1));
  EXPECT_EQ(crypto::decrypt_string(*sealed, *later), "sk-live-123");
}

TEST(StorageKey, ADamagedKeyFileIsAnErrorAndIsLeftAlone) {
  db::testing::TempDir dir;
  db::testing::write_file(dir / "secret-storage.key", "not base64 at all\n");
  auto r = load_or_create_storage_key(dir.path(), key_of(3));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not hold a 32-byte key"), std::string::npos) << r.error();
  EXPECT_EQ(db::testing::read_file(dir / "secret-storage.key"), "not base64 at all\n");
}

}  // namespace
}  // namespace kalvex::auth
