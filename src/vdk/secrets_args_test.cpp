// The secrets commands' flag checks, identifiers and path and key rules.
#include "vdk/secrets_args.h"

#include <gtest/gtest.h>

#include "apiclient/codec.h"

namespace vdk {
namespace {

struct Given {
  bool rg = false, project = false, path = false, name = false, id = false, parent = false;
};
SecretsFlags Flags(Given g) {
  SecretsFlags f;
  f.ResourceGroupGiven = g.rg;
  f.ProjectGiven = g.project;
  f.PathGiven = g.path;
  f.NameGiven = g.name;
  f.IDGiven = g.id;
  f.ParentFolderIDGiven = g.parent;
  return f;
}

std::string Message(const errors::Status& st) { return st ? "" : st.error().Message(); }

TEST(SecretsArgs, ChecksFailWithTheFirstMessageThatApplies) {
  const std::string list_partial =
      "must either specify --resource-group, --project, and either --path or id, or none of "
      "these options";
  const std::string secret_by = "must specify --id, or --path and --name";
  const std::string folder_by = "must either specify id, or --path and name";
  const std::string id_with = "cannot specify --path or --name with --id";
  struct Case {
    const char* name;
    std::function<errors::Status(const SecretsFlags&)> check;
    Given given;
    std::string want;
  } cases[] = {
      {"list, nothing", secretsListCheck, {}, ""},
      {"list, group and project only",
       secretsListCheck,
       {.rg = true, .project = true},
       list_partial},
      {"list, path only", secretsListCheck, {.path = true}, list_partial},
      {"list, by path", secretsListCheck, {.rg = true, .project = true, .path = true}, ""},
      {"list, by id", secretsListCheck, {.rg = true, .project = true, .id = true}, ""},
      {"list, path and id",
       secretsListCheck,
       {.rg = true, .project = true, .path = true, .id = true},
       "cannot specify both --path and --id"},
      {"secret, no group",
       secretCheck,
       {.project = true, .id = true},
       "must specify --resource-group"},
      {"secret, no project", secretCheck, {.rg = true, .id = true}, "must specify --project"},
      {"secret, id and name",
       secretCheck,
       {.rg = true, .project = true, .name = true, .id = true},
       id_with},
      {"secret, path alone", secretCheck, {.rg = true, .project = true, .path = true}, secret_by},
      {"secret, path and name",
       secretCheck,
       {.rg = true, .project = true, .path = true, .name = true},
       ""},
      {"folder, name alone", secretFolderCheck, {.rg = true, .project = true, .name = true}, ""},
      {"folder, path alone",
       secretFolderCheck,
       {.rg = true, .project = true, .path = true},
       folder_by},
      {"folder, id and path",
       secretFolderCheck,
       {.rg = true, .project = true, .path = true, .id = true},
       id_with},
      {"create, path and parent id",
       secretCreateCheck,
       {.rg = true, .project = true, .path = true, .name = true, .parent = true},
       "must specify either --path or parent-folder-id"},
      {"create, neither",
       secretCreateCheck,
       {.rg = true, .project = true, .name = true},
       "must specify either --path or parent-folder-id"},
      {"create, no name",
       secretCreateCheck,
       {.rg = true, .project = true, .parent = true},
       "must specify name"},
      {"create, by parent id",
       secretCreateCheck,
       {.rg = true, .project = true, .name = true, .parent = true},
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(c.check(Flags(c.given))), c.want) << c.name;

  SecretsFlags kv;
  EXPECT_EQ(Message(keyValueCheck(kv)), "must specify --key");
  kv.KeyGiven = true;
  EXPECT_EQ(Message(keyValueCheck(kv)), "must specify --value");
  kv.ValueGiven = true;
  EXPECT_EQ(Message(keyValueCheck(kv)), "");
}

TEST(SecretsArgs, IdentifiersAreByIdOnlyWhenTheIdIsNotEmpty) {
  auto body = [](const client::sdk::ResolvableSecretOrFolder& id) {
    return apiclient::Marshal(id.ToResolveRequest()).value();
  };
  EXPECT_NE(body(*createSecretIdentifier("g", "p", "s1", "/a/", "n")).find(R"("id":"s1")"),
            std::string::npos);
  // An empty --id counts as given for the check, but names the item by path.
  auto by_name = body(*createSecretIdentifier("g", "p", "", "", ""));
  EXPECT_NE(by_name.find(R"("secret_name":"")"), std::string::npos);
  EXPECT_EQ(by_name.find(R"("id")"), std::string::npos);
  EXPECT_NE(body(*createSecretFolderIdentifier("g", "p", "", "/t/", "app"))
                .find(R"("secret_folder_name":"app")"),
            std::string::npos);
}

TEST(SecretsArgs, PathsSplitAndJoin) {
  using Split = std::pair<std::string, std::string>;
  const std::pair<const char*, Split> splits[] = {
      {"/team/app/", {"/team/", "app"}},
      {"/team/app", {"/team/", "app"}},
      {"app", {"", "app"}},
      {"app//", {"", "app"}},
      {"/", {"", ""}},
      {"", {"", ""}},
      {"/app", {"/", "app"}},
  };
  for (const auto& [path, want] : splits) {
    EXPECT_EQ(getParentFolderPathAndNameFromPath(path), want) << path;
  }
  EXPECT_EQ(combinePathElements({"team", "app"}, "db"), "team/app/db");
  EXPECT_EQ(combinePathElements({"team", "app"}, "/"), "team/app");
  EXPECT_EQ(combinePathElements({}, ""), "");
  EXPECT_EQ(combinePathElements({}, "db"), "db");
}

TEST(SecretsArgs, KeysAreAsciiNamesOnly) {
  for (const char* ok : {"user", "db.pass-word_2", "_", "A9"}) {
    EXPECT_TRUE(validateSecretKey(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "k=v", "k/v", "cl\xc3\xa9", "\xd9\xa3"}) {
    EXPECT_FALSE(validateSecretKey(bad)) << bad;
  }
  EXPECT_TRUE(contains({"user", "pass"}, "pass"));
  EXPECT_FALSE(contains({"user"}, "User"));
}

}  // namespace
}  // namespace vdk
