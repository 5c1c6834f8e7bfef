// Secret and folder identifiers, and resolving them on the fake service.
#include "client/sdk/secret_identifiers.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "apiclient/codec.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"

namespace client::sdk {
namespace {

// A secret identifier is no folder identifier, and the other way round.
static_assert(std::is_convertible_v<IDBasedSecretIdentifier*, SecretResolvable*>);
static_assert(std::is_convertible_v<NameBasedSecretIdentifier*, SecretResolvable*>);
static_assert(!std::is_convertible_v<IDBasedSecretIdentifier*, SecretFolderResolvable*>);
static_assert(!std::is_convertible_v<NameBasedSecretIdentifier*, SecretFolderResolvable*>);
static_assert(!std::is_convertible_v<IDBasedSecretFolderIdentifier*, SecretResolvable*>);
static_assert(!std::is_convertible_v<NameBasedSecretFolderIdentifier*, SecretResolvable*>);
static_assert(std::is_convertible_v<NameBasedSecretFolderIdentifier*, ResolvableSecretOrFolder*>);

std::string Body(const ResolvableSecretOrFolder& id) {
  auto text = apiclient::Marshal(id.ToResolveRequest());
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

TEST(SecretIdentifiers, EachFormSendsExactlyItsKeysEmptyTextsIncluded) {
  const std::string parents =
      R"("project":{"name":"web","type":"project"},"resource_group":{"name":"ops","type":"resource_group"})";
  const std::string empty_parents =
      R"("project":{"name":"","type":"project"},"resource_group":{"name":"","type":"resource_group"})";
  struct Case {
    const char* name;
    const ResolvableSecretOrFolder& id;
    std::string body;
  } cases[] = {
      {"secret by id", IDBasedSecretIdentifier("ops", "web", "s1"),
       R"({"id":"s1",)" + parents + "}"},
      {"folder by id, same body", IDBasedSecretFolderIdentifier("ops", "web", "s1"),
       R"({"id":"s1",)" + parents + "}"},
      {"secret by name", NameBasedSecretIdentifier("ops", "web", "/team/app/", "db"),
       R"({"parent_folder_path":"/team/app/",)" + parents + R"(,"secret_name":"db"})"},
      {"folder by name", NameBasedSecretFolderIdentifier("ops", "web", "/team/", "app"),
       R"({"parent_folder_path":"/team/",)" + parents + R"(,"secret_folder_name":"app"})"},
      {"id form with empty names", IDBasedSecretIdentifier("", "", ""),
       R"({"id":"",)" + empty_parents + "}"},
      {"name form, all empty", NameBasedSecretIdentifier{},
       R"({"parent_folder_path":"",)" + empty_parents + R"(,"secret_name":""})"},
      {"folder name form, all empty", NameBasedSecretFolderIdentifier{},
       R"({"parent_folder_path":"",)" + empty_parents + R"(,"secret_folder_name":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.id), c.body) << c.name;
}

class ResolveSecretTest : public testsupport::FakeServiceTest {};

TEST_F(ResolveSecretTest, PostsTheLookupAndReturnsTheAnswer) {
  const std::string path = "/v1/teams/acme/resolve_secret";
  Answers(path, {{200, R"({"id":"f1","name":"app","type":"key_value_secret",)"
                       R"("path":[{"id":"t1","name":"team"}],)"
                       R"("resource_group":{"id":"rg1","name":"ops","type":"resource_group"},)"
                       R"("project":{"id":"p1","name":"web","type":"project"}})"}});
  // A folder reached through a secret identifier is not refused here.
  auto got = client_->ResolveSecretOrSecretFolder(
      {}, NameBasedSecretIdentifier("ops", "web", "/team/", "app"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->GetId(), "f1");
  EXPECT_EQ(got->GetResourceGroup().GetId(), "rg1");
  EXPECT_EQ(got->GetProject().GetId(), "p1");
  ASSERT_EQ(got->GetPath().size(), 1u);
  EXPECT_EQ(got->GetPath()[0].GetName(), "team");
  auto seen = Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, path);
  EXPECT_EQ(nlohmann::json::parse(seen.body),
            nlohmann::json::parse(Body(NameBasedSecretIdentifier("ops", "web", "/team/", "app"))));
}

TEST_F(ResolveSecretTest, RefusalsAreTheGeneratedClientsErrorsUnwrapped) {
  const std::string path = "/v1/teams/acme/resolve_secret";
  struct Case {
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {403, R"({"type":"forbidden","message":"not yours"})", "not yours"},
      {404, "", "non-successful status code: 404"},
  };
  for (const auto& c : cases) {
    Answers(path, {{c.status, c.body}});
    auto got =
        client_->ResolveSecretOrSecretFolder({}, IDBasedSecretFolderIdentifier("o", "p", "x"));
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace client::sdk
