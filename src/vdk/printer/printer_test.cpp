#include "vdk/printer/printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "apiclient/gen/checkout.h"
#include "apiclient/gen/policy_server_selectors.h"
#include "build_paths.h"
#include "client/sdk/project.h"
#include "client/sdk/server.h"
#include "testing/scoped_env.h"
#include "testing/scoped_time_zone.h"

namespace vdk::printer {
namespace {

using ::testing::HasSubstr;

// Compares with testdata/<name>; VDK_UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VDK_PRINTER_TESTDATA) + "/" + name;
  if (std::getenv("VDK_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

class PrinterTest : public ::testing::Test {
 protected:
  // A printer for these flag values, writing into out_ and err_.
  Printer Make(std::vector<std::string> defaults, std::string output = "", std::string columns = "",
               bool raw = false) {
    cmd_.Flags = flag::OutputFlags();
    ctx_ = std::make_unique<cli::Context>(&app_, &cmd_, nullptr);
    if (!output.empty()) {
      EXPECT_TRUE(ctx_->Set("output", output));
    }
    if (!columns.empty()) {
      EXPECT_TRUE(ctx_->Set("columns", columns));
    }
    if (raw) {
      EXPECT_TRUE(ctx_->Set("raw", "true"));
    }
    out_.clear();
    err_.clear();
    return Printer::New(ctx_.get(), std::move(defaults))
        .WithWriters([this](std::string_view s) { out_ += s; },
                     [this](std::string_view s) { err_ += s; });
  }

  vdktest::ScopedTimeZone tz_{"CET-1"};
  cli::App app_;
  cli::Command cmd_{.Name = "list"};
  std::unique_ptr<cli::Context> ctx_;
  std::string out_, err_;
};

std::vector<std::shared_ptr<client::sdk::Server>> Servers() {
  std::vector<std::shared_ptr<client::sdk::Server>> out;
  const char* docs[] = {
      R"({"team_name":"acme","id":"7f1c","project_name":"web","hostname":"web-1.example",
          "alt_names":["web-1","10.0.0.5"],"access_address":"10.0.0.5","os":"Ubuntu 22.04",
          "os_type":"linux","services":["ssh"],"vdkd_version":"1.2.3",
          "registered_at":"2024-03-05T14:07:09.5Z","last_seen":"2024-03-06T08:00:00+01:00",
          "cloud_provider":"aws","instance_details":{"instance_id":"i-1","availability_zone":"eu-1a"},
          "state":"ACTIVE","managed":true,"labels":{"env":"prod","tier":"web"},"instance_id":"i-1"})",
      R"({"team_name":"acme","id":"9a2e","project_name":"db","hostname":"",
          "os":"Debian \u001b[31m12","os_type":"linux","state":"INACTIVE",
          "instance_details":{},"registered_at":"2024-01-01T00:00:00Z",
          "last_seen":"2024-01-02T00:00:00Z"})",
  };
  for (const char* d : docs) {
    auto s = std::make_shared<client::sdk::Server>();
    EXPECT_TRUE(s->UnmarshalJSON(d));
    out.push_back(s);
  }
  return out;
}

std::vector<std::shared_ptr<client::sdk::Project>> Projects() {
  std::vector<std::shared_ptr<client::sdk::Project>> out;
  for (
      const char* d : {
          R"({"name":"web","team":"acme","create_server_users":true,"next_unix_uid":2000,
               "next_unix_gid":3000,"shared_admin_user_name":"admin"})",
          R"({"name":"db","team":"acme","force_shared_ssh_users":true,"user_on_demand_period":3600})",
      }) {
    auto p = std::make_shared<client::sdk::Project>();
    EXPECT_TRUE(apiclient::Unmarshal(d, *p));
    out.push_back(p);
  }
  return out;
}

std::vector<apiclient::CheckedOutResourceByUserDetails> Checkouts() {
  std::vector<apiclient::CheckedOutResourceByUserDetails> out(2);
  EXPECT_TRUE(apiclient::Unmarshal(
      R"({"resource_id":"r-1","resource_type":"server_account_password_login",
          "checkout_at":"2024-03-05T14:07:09Z","checkout_expiry_at":"2024-03-05T15:07:09Z",
          "checkin_start_at":"2024-03-05T14:37:09Z","resource_name":"root@web-1",
          "resource_details":{"_type":"server_account_password_login","server_id":"7f1c",
                              "account_name":"root"}})",
      out[0]));
  EXPECT_TRUE(apiclient::Unmarshal(
      R"({"resource_id":"r-2","resource_type":"managed_saas_app_account_password_login",
          "checkout_at":"2024-03-05T14:07:09Z","checkout_expiry_at":"2024-03-05T15:07:09Z"})",
      out[1]));
  return out;
}

const std::vector<std::string> kServerColumns = {
    "hostname",         "id",        "project_name", "os",
    "alt_names",        "last_seen", "labels",       "instance_details",
    "broker_host_certs"};
const std::vector<std::string> kProjectColumns = {"name", "team", "shared_admin_user_name",
                                                  "next_unix_uid", "create_server_users"};
const std::vector<std::string> kCheckoutColumns = {"resource_name", "resource_type", "checkout_at",
                                                   "checkin_start_at", "resource_details"};

TEST_F(PrinterTest, GoldenOutputInEachFormat) {
  auto servers = Servers();
  auto projects = Projects();
  auto checkouts = Checkouts();
  struct Case {
    std::string name;
    Data data;
    std::vector<std::string> columns;
  };
  const Case cases[] = {{"servers", servers, kServerColumns},
                        {"projects", projects, kProjectColumns},
                        {"checkouts", checkouts, kCheckoutColumns}};
  for (const Case& c : cases) {
    for (std::string format : {"default", "describe", "json"}) {
      Printer p = Make(c.columns, format);
      ASSERT_TRUE(p.Print(c.data)) << c.name << " " << format;
      ExpectGolden(c.name + "." + format + ".golden", out_);
      EXPECT_EQ(err_, "");
    }
  }
}

TEST_F(PrinterTest, OnlyEmptyListsMapsAndArraysArePruned) {
  auto servers = Servers();
  servers[0]->Hostname = "";
  ASSERT_TRUE(Make({"hostname", "id", "broker_host_certs"}).Print(servers));
  EXPECT_EQ(out_,
            "HOSTNAME    ID      \n"
            "            7f1c    \n"
            "            9a2e    \n");

  ASSERT_TRUE(Make({}, "", "id,id,project_name").Print(servers));
  EXPECT_THAT(out_, ::testing::StartsWith("ID      PROJECT_NAME    \n"));

  // " name" with its blank matches no field.
  ASSERT_TRUE(Make({}, "", "id, project_name").Print(servers));
  EXPECT_THAT(out_, ::testing::StartsWith("ID      \n"));

  ASSERT_TRUE(Make({"broker_host_certs", "nope"}).Print(servers));
  EXPECT_EQ(out_, "no columns with data found\n");
}

TEST_F(PrinterTest, EmptyListsInEachForm) {
  const std::vector<std::shared_ptr<client::sdk::Server>> none;
  auto fails = Make({"id"}).Print(none);
  ASSERT_FALSE(fails);
  EXPECT_TRUE(errors::Is(fails.error(), ErrNoOutput()));
  EXPECT_EQ(fails.error().Message(), "no output to print");

  ASSERT_TRUE(Make({"id"}).WithNoOutputErrorMessage("no servers found").Print(none));
  EXPECT_EQ(out_, "no servers found\n");
  ASSERT_TRUE(Make({"id"}, "describe").Print(none));
  EXPECT_EQ(out_, "");
  ASSERT_TRUE(Make({"id"}, "json").Print(none));
  EXPECT_EQ(out_, "[]\n");

  // A list that is absent, not empty: null in JSON, empty everywhere else.
  const std::optional<std::vector<apiclient::CheckedOutResourceByUserDetails>> absent;
  ASSERT_TRUE(Make({"resource_id"}, "json").Print(absent));
  EXPECT_EQ(out_, "null\n");
  ASSERT_TRUE(Make({"resource_id"}).WithNoOutputErrorMessage("nothing").Print(absent));
  EXPECT_EQ(out_, "nothing\n");
  ASSERT_TRUE(Make({"resource_id"}, "json").Print(std::optional(Checkouts())));
  EXPECT_EQ(nlohmann::json::parse(out_).size(), 2u);
}

TEST_F(PrinterTest, EscapesTableTextUnlessRawAndNeverJSON) {
  std::vector<client::sdk::Project> p(1);
  p[0].Name = "a\x1b[31mb";
  p[0].TeamName = "\xff\x41";
  ASSERT_TRUE(Make({"name", "team"}).Print(p));
  EXPECT_THAT(out_, HasSubstr("a\\x1b[31mb"));
  EXPECT_THAT(out_, HasSubstr("\\xffA"));
  ASSERT_TRUE(Make({"name"}, "", "", /*raw=*/true).Print(p));
  EXPECT_THAT(out_, HasSubstr("a\x1b[31mb"));
  ASSERT_TRUE(Make({"name"}, "json").Print(p));
  EXPECT_THAT(out_, HasSubstr(R"("name": "a\u001b[31mb")"));
  ASSERT_TRUE(Make({"name"}, "describe").Print(p));
  EXPECT_THAT(out_, ::testing::StartsWith("name: a\\x1b[31mb\n"));
}

// A value from outside holding a line feed or a tab must not make up rows
// or cells: the table keeps one row per record; the other forms, which are
// not laid out in cells, print such a value as it is.
TEST_F(PrinterTest, LineFeedsAndTabsInATableCellStayInsideTheCell) {
  std::vector<client::sdk::Project> p(2);
  p[0].Name = "evil\nfake\tadmin";
  p[0].TeamName = "t\r";
  p[1].Name = "ok";
  p[1].TeamName = "t";
  ASSERT_TRUE(Make({"name", "team"}).Print(p));
  EXPECT_EQ(out_,
            "NAME                 TEAM    \n"
            "evil\\nfake\\tadmin    t\\r      \n"
            "ok                   t       \n");

  // --raw asks for the values as they are.
  ASSERT_TRUE(Make({"name"}, "", "", /*raw=*/true).Print(p));
  EXPECT_THAT(out_, HasSubstr("evil\nfake"));
  ASSERT_TRUE(Make({"name"}, "json").Print(p));
  EXPECT_THAT(out_, HasSubstr(R"("name": "evil\nfake\tadmin")"));
  ASSERT_TRUE(Make({"name"}, "describe").Print(p));
  EXPECT_THAT(out_, ::testing::StartsWith("name: evil\nfake\tadmin\n"));
}

TEST_F(PrinterTest, TextsPrintOnOneEscapedLineOrFailAsNoList) {
  Printer p = Make({}).WithPrintColNames(false);
  ASSERT_TRUE(p.Print(Data("tab\tline\nret\r")));
  EXPECT_EQ(out_, "tab\tline\nret\\r\n");
  auto bad = Make({"id"}).Print(Data("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(Must be slice, got: string from "x")");
  EXPECT_FALSE(Make({}, "describe").Print(Data("x")));
  auto unknown = Make({"id"}, "yaml").Print(Data("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown output format: yaml");
  EXPECT_EQ(Make({}, "yaml").GetFormat(), Format::kInvalid);
  EXPECT_EQ(Make({}, "JSON").GetFormat(), Format::kJSON);
}

TEST_F(PrinterTest, NamedObjectsShowTheirNameOrIdAndNestedFieldsHaveDottedNames) {
  std::vector<apiclient::SelectorIndividualServerAccount> rows(2);
  ASSERT_TRUE(apiclient::Unmarshal(
      R"({"_type":"individual_server_account","server":{"id":"s1","name":"web"},"username":"u"})",
      rows[0]));
  ASSERT_TRUE(apiclient::Unmarshal(R"({"_type":"individual_server_account","server":{"id":"s2"}})",
                                   rows[1]));
  ASSERT_TRUE(Make({"server", "server.id", "username"}).Print(rows));
  EXPECT_EQ(out_,
            "SERVER    SERVER.ID    USERNAME    \n"
            "web       s1           u           \n"
            "s2        s2                       \n");
  ASSERT_TRUE(Make({}, "describe").Print(rows));
  // An absent optional flag (server.missing) shows nothing.
  EXPECT_EQ(out_,
            "  _type: individual_server_account\n  server: web\n  server.id: s1\n"
            "  server.name: web\n  username: u\n\n\n"
            "  _type: individual_server_account\n  server: s2\n  server.id: s2\n\n\n");
}

TEST_F(PrinterTest, ColumnWarnsOfNamesTheRecordsLack) {
  auto projects = Projects();
  std::string err;
  auto table = Column(projects, {"name", "colour"}, true, [&](std::string_view s) { err += s; });
  ASSERT_TRUE(table);
  EXPECT_EQ(err, "warning: invalid col: colour\nwarning: invalid col: colour\n");
  EXPECT_EQ(*table, "NAME    COLOUR    \nweb               \ndb                \n");
}

}  // namespace
}  // namespace vdk::printer
