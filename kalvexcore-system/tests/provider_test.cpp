// Provider records and the provider service over a real database: the
// validation rules, the stored form, reading rows back and when a key change
// recycles sessions.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-system/provider.hpp"
#include "repo_case.hpp"

namespace kalvexcore_system {
namespace {

using kalvex::json;
using kalvex::api::CreateProviderRequest;
using kalvex::api::UpdateProviderRequest;
using kalvex::db::testing::await;
using kalvex::db::testing::RepoDb;

CreateProviderRequest create_body(const std::string& text) {
  return kalvex::from_json_text<CreateProviderRequest>(text).value();
}

TEST(ProviderValidation, CreateAndUpdateRulesInTheirOrder) {
  const std::string ok_base = R"("platform":"openai","name":"N","base_url":"https://x","api_key":"k")";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> create_cases = {
      {"{" + ok_base + "}", ""},
      {R"({"id":")" + std::string(128, 'a') + R"(",)" + ok_base + "}", ""},
      {R"({"id":")" + std::string(129, 'a') + R"(",)" + ok_base + "}", "id must be at most 128 characters"},
      {R"({"id":"a b",)" + ok_base + "}", "id may only contain alphanumerics, '-', or '_'"},
      {R"({"id":"  ok-id_1 ",)" + ok_base + "}", ""},
      {R"({"id":"  ",)" + ok_base + "}", "id must not be empty"},
      {R"({"platform":" ","name":"N","base_url":"https://x","api_key":"k"})", "platform is required"},
      {R"({"platform":"openai","name":"","base_url":"https://x","api_key":"k"})", "name is required"},
      {R"({"platform":"openai","name":"N","base_url":"HTTPS://x","api_key":"k"})",
       "baseUrl must start with http:// or https://"},
      {R"({"platform":"openai","name":"N","base_url":" https://x","api_key":"k"})",
       "baseUrl must start with http:// or https://"},
      {R"({"platform":"openai","name":"N","base_url":"   ","api_key":"k"})", "baseUrl is required"},
      {R"({"platform":"openai","name":"N","base_url":"http://","api_key":"k"})", ""},
      {R"({"platform":"openai","name":"N","base_url":"http://x","api_key":" "})", "apiKey is required"},
      {R"({"platform":"bedrock","name":"N","base_url":"","api_key":"","bedrock_config":{"auth_method":"profile","region":"r"}})",
       ""},
      {R"({"platform":"bedrock","name":"N","base_url":"","api_key":""})", "bedrockConfig is required for bedrock platform"},
      {R"({"platform":"Bedrock","name":"N","base_url":"","api_key":"","bedrock_config":{"auth_method":"profile","region":"r"}})",
       "baseUrl is required"},
  };
  for (const auto& c : create_cases) {
    SCOPED_TRACE(c.body);
    auto r = provider::validate_create_request(create_body(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), SystemError::Kind::BadRequest);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  const std::vector<Case> update_cases = {
      {R"({})", ""},
      {R"({"base_url":""})", ""},
      {R"({"name":" "})", "name cannot be empty"},
      {R"({"platform":""})", "platform cannot be empty"},
      {R"({"base_url":"ftp://x"})", "baseUrl must start with http:// or https://"},
  };
  for (const auto& c : update_cases) {
    SCOPED_TRACE(c.body);
    auto r = provider::validate_update_request(kalvex::from_json_text<UpdateProviderRequest>(c.body).value());
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Unknown variants and a capital letter in a type are body errors.
  EXPECT_FALSE(kalvex::from_json_text<CreateProviderRequest>(
      R"({"platform":"p","name":"n","base_url":"http://x","api_key":"k","capabilities":[{"type":"Text"}]})"));
}

class ProviderServiceTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<kalvex::db::IProviderRepository> repo = std::make_shared<kalvex::db::SqliteProviderRepository>(t.db);
  StoredSecretKey key = [] {
    StoredSecretKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  std::vector<std::string> recycled;
  ProviderService service =
      ProviderService(repo, key).with_credential_recycler([this](const std::string& id) { recycled.push_back(id); });

  kalvex::api::ProviderResponse create(const std::string& body) {
    auto r = await(service.create(create_body(body)));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
  std::expected<kalvex::api::ProviderResponse, SystemError> update(const std::string& id, const std::string& body) {
    return await(service.update(id, kalvex::from_json_text<UpdateProviderRequest>(body).value()));
  }
};

TEST_F(ProviderServiceTest, AMinimalCreateStoresDefaultsAndASealedKey) {
  const auto p = create(R"({"id":" my-id ","platform":"openai","name":"N","base_url":"https://x","api_key":"sk-1"})");
  EXPECT_EQ(p.id, "my-id");
  EXPECT_EQ(kalvex::to_json_text(p).find("context_limit"), std::string::npos);
  const auto v = kalvex::to_json_value(p);
  EXPECT_EQ(v["models"], json::array());
  EXPECT_EQ(v["capabilities"], json::array());
  EXPECT_FALSE(v.contains("model_health") || v.contains("bedrock_config") || v.contains("model_protocols"));
  const auto row = await(repo->find_by_id("my-id")).value().value();
  EXPECT_EQ(row.models, "[]");
  EXPECT_EQ(row.capabilities, "[]");
  EXPECT_TRUE(row.enabled);
  EXPECT_FALSE(row.is_full_url);
  EXPECT_FALSE(row.model_health || row.bedrock_config);
  EXPECT_EQ(row.api_key_encrypted.find("sk-1"), std::string::npos);
  EXPECT_EQ(kalvex::crypto::decrypt_string(row.api_key_encrypted, key).value(), "sk-1");

  auto again = await(service.create(create_body(R"({"id":"my-id","platform":"o","name":"N","base_url":"https://x","api_key":"k"})")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SystemError::Kind::Conflict);
}

TEST_F(ProviderServiceTest, OnlyARealKeyChangeRecyclesAndOnlyAfterTheRowIsStored) {
  const auto id = create(R"({"platform":"openai","name":"N","base_url":"https://x","api_key":"k1",
                              "model_health":{"m":{"status":"healthy"}}})").id;
  struct Case {
    std::string body;
    std::size_t recycles;  // total so far
  };
  const Case cases[] = {
      {R"({"api_key":"k1"})", 0},       // equal
      {R"({"api_key":"  k1  "})", 0},   // padded: trimmed equal, but stored padded
      {R"({"api_key":"  k1  "})", 1},   // the stored padded key differs from the trimmed one
      {R"({"api_key":"k2"})", 2},       // new
      {R"({"api_key":""})", 2},         // empty: stored, never a change
      {R"({"name":"M","model_health":null})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = update(id, c.body);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(recycled.size(), c.recycles);
  }
  const auto now = await(service.list()).value().at(0);
  EXPECT_EQ(now.api_key, "");
  EXPECT_EQ(now.name, "M");
  EXPECT_EQ(kalvex::to_json_value(now)["model_health"], json::parse(R"({"m":{"status":"healthy"}})"));
  for (const auto& r : recycled) EXPECT_EQ(r, id);

  auto unknown = update("nope", R"({"api_key":"k9"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SystemError::Kind::NotFound);
  EXPECT_EQ(recycled.size(), 2u);
}

// Sessions are built for one address: a new base URL, platform or full-URL
// reading recycles them like a new key; a change that leaves it alone does not.
TEST_F(ProviderServiceTest, AChangedEndpointRecyclesAndTheSameOneDoesNot) {
  const auto id = create(R"({"platform":"openai","name":"N","base_url":"https://x","api_key":"k1"})").id;
  struct Case {
    std::string body;
    std::size_t recycles;  // total so far
  };
  const Case cases[] = {
      {R"({"base_url":"https://x"})", 0},                  // the same address
      {R"({"name":"M","models":["a"],"enabled":false})", 0},
      {R"({"base_url":"https://y"})", 1},
      {R"({"platform":"openai"})", 1},                     // the same platform
      {R"({"platform":"anthropic"})", 2},
      {R"({"is_full_url":false})", 2},
      {R"({"is_full_url":true})", 3},
      {R"({"base_url":"https://z","api_key":"k2"})", 4},  // both at once: one recycle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = update(id, c.body);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(recycled.size(), c.recycles);
  }
  for (const auto& r : recycled) EXPECT_EQ(r, id);
  auto unknown = update("nope", R"({"base_url":"https://w"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(recycled.size(), 4u);
}

TEST_F(ProviderServiceTest, AnUnreadableStoredRowFailsTheWholeList) {
  create(R"({"platform":"openai","name":"A","base_url":"https://x","api_key":"k"})");
  const auto id = create(R"({"platform":"openai","name":"B","base_url":"https://x","api_key":"k"})").id;
  auto raw = t.raw();
  ASSERT_TRUE(raw->execute("UPDATE providers SET models = 'not json' WHERE id = ?", id));
  auto list = await(service.list());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind("Failed to parse models JSON: ", 0), 0u) << list.error().message();
  // A key sealed under another key is a bad request.
  ASSERT_TRUE(raw->execute("UPDATE providers SET models = '[]', api_key_encrypted = ? WHERE id = ?",
                           kalvex::crypto::encrypt_string("k", StoredSecretKey{}).value(), id));
  auto wrong_key = await(service.list());
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind(), SystemError::Kind::BadRequest);
  EXPECT_EQ(wrong_key.error().message(), "Decryption failed: invalid key or corrupted data");
  auto r = update(id, R"({"api_key":"new"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Decryption failed: invalid key or corrupted data");
}

TEST_F(ProviderServiceTest, DeleteOfAnUnknownIdIsNotFoundEveryTime) {
  const auto id = create(R"({"platform":"openai","name":"A","base_url":"https://x","api_key":"k"})").id;
  EXPECT_TRUE(await(service.remove(id)));
  for (int i = 0; i < 2; ++i) {
    auto r = await(service.remove(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Provider '" + id + "' not found");
  }
}

}  // namespace
}  // namespace kalvexcore_system
