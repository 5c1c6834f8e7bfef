/*
 * Checks the settings store through real files in temporary directories and real environment
 * variables. The tests follow a setting from decoding through the layers to encoding and back,
 * then cover the lookup order, the error texts and malformed input. Most loads go through
 * CreateGatewayConfig with options from In, while the format tests drive Settings or the encoder
 * and decoder directly.
 */
#include "gateway/gwd/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace gateway::gwd {
namespace {

using json = nlohmann::json;

// Options reading from dir, with the switches given.
GatewayConfigOptions In(const std::filesystem::path& dir, bool defaults = false, bool go_on = false,
                        const CommandLine* cli = nullptr) {
  // Path stays unset, so the load goes through the file lookup, in dir instead of the system
  // directory.
  GatewayConfigOptions o;
  o.SearchDir = dir.string();
  o.ApplyDefaults = defaults;
  o.ContinueOnError = go_on;
  o.Cli = cli;
  return o;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it.
void WriteText(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

// The same settings in every format: a plain key, a nested one, a number, a
// flag and a secret.
struct FormatCase {
  std::string ext;
  std::string text;
};

// Holds one sample for each entry of kConfigExtensions; a new format is not tested until it gets
// one here. The nested key is a section or block where the format has them and a dotted name in
// the flat formats.
std::vector<FormatCase> Samples() {
  return {
      {"json", R"({"ListenPort": 2222, "LDAP": {"StartTLS": false}, "SetupToken": "s3"})"},
      {"yaml", "ListenPort: 2222\nLDAP:\n  StartTLS: false\nSetupToken: s3\n"},
      {"yml", "ListenPort: 2222\nLDAP: {StartTLS: false}\nSetupToken: 's3'\n"},
      {"toml", "ListenPort = 2222\nSetupToken = \"s3\"\n[LDAP]\nStartTLS = false\n"},
      {"hcl", "ListenPort = 2222\nSetupToken = \"s3\"\nLDAP {\n  StartTLS = false\n}\n"},
      {"tfvars", "ListenPort = 2222\nSetupToken = \"s3\"\nLDAP = {\n  StartTLS = false\n}\n"},
      {"ini", "ListenPort = 2222\nSetupToken = s3\n[LDAP]\nStartTLS = false\n"},
      {"properties", "# comment\nListenPort = 2222\nLDAP.StartTLS: false\nSetupToken s3\n"},
      {"props", "ListenPort=2222\nLDAP.StartTLS=false\nSetupToken=s3\n"},
      {"prop", "ListenPort=2222\nLDAP.StartTLS=false\nSetupToken=s3\n"},
      {"dotenv", "# comment\nListenPort=2222\nLDAP.StartTLS=false\nexport SetupToken=\"s3\"\n"},
      {"env", "ListenPort=2222\nLDAP.StartTLS=false\nSetupToken='s3'\n"},
  };
}

// Formats without types read every value as text.
std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Each sample is read, written under the same extension and read again by a fresh store, so
// nothing can carry over except through the file.
TEST(GatewayConfig, EveryFormatReadsWritesAndReadsBackTheSameSettings) {
  vdktest::TempDir dir;
  for (const FormatCase& c : Samples()) {
    SCOPED_TRACE(c.ext);
    const auto path = dir.Path() / ("vdk-vidazidi." + c.ext);
    WriteText(path, c.text);
    Settings s;
    s.SetConfigFile(path.string());
    ASSERT_TRUE(s.ReadInConfig()) << c.ext;
    // Text evens out the types: JSON yields the number 2222 and an untyped format the string
    // "2222", and both compare as "2222". The mixed-case keys show that Get ignores case.
    EXPECT_EQ(Text(s.Get("listenport")), "2222");
    EXPECT_EQ(Text(s.Get("ldap.starttls")), "false");
    EXPECT_EQ(Text(s.Get("SETUPTOKEN")), "s3");

    const auto out = dir.Path() / ("out." + c.ext);
    auto w = s.WriteConfigAs(out.string());
    ASSERT_TRUE(w) << w.error().Message();
    Settings back;
    back.SetConfigFile(out.string());
    auto r = back.ReadInConfig();
    ASSERT_TRUE(r) << r.error().Message();
    // Compared without Text, since both sides come from the same format and must agree in type as
    // well.
    EXPECT_EQ(back.AllSettings(), s.AllSettings());
  }
}

// Pins the exact output. INI puts the plain keys first and the nested one in a section; dotenv
// keeps "ldap.hosts" flat, in sorted place, and quotes the lists. Members of an object print by
// name, so logdir precedes type although it was given second.
TEST(GatewayConfig, TheTextFormatsWriteListsInTheirTextFormNotAsJSON) {
  Settings s;
  s.Set("LogDestinations", nlohmann::json::array({{{"type", "file"}, {"logdir", "/var/log/x"}}}));
  s.Set("Names", nlohmann::json::array({"a", "b"}));
  s.Set("Ports", nlohmann::json::array({1, 2.5}));
  s.Set("LDAP.Hosts", nlohmann::json::array({"h1", "h2"}));
  auto ini = EncodeConfig("ini", s.AllSettings());
  ASSERT_TRUE(ini);
  EXPECT_EQ(*ini,
            "logdestinations = [map[logdir:/var/log/x type:file]]\nnames = [a b]\n"
            "ports = [1 2.5]\n\n[ldap]\nhosts = [h1 h2]\n");
  auto env = EncodeConfig("dotenv", s.AllSettings());
  ASSERT_TRUE(env);
  EXPECT_EQ(*env,
            "ldap.hosts=\"[h1 h2]\"\nlogdestinations=\"[map[logdir:/var/log/x type:file]]\"\n"
            "names=\"[a b]\"\nports=\"[1 2.5]\"\n");
  // What is written reads back as the same text.
  auto back = DecodeConfig("dotenv", *env);
  ASSERT_TRUE(back);
  // The list comes back as one string: these formats do not restore lists.
  EXPECT_EQ((*back)["names"], "[a b]");
}

// The defaults supply what the small samples lack: a list holding an object, next to nested keys
// and several value types. No prefix is set on either store, so the environment layer plays no
// part.
TEST(GatewayConfig, ListsAndNestedDefaultsSurviveTheTypedFormats) {
  vdktest::TempDir dir;
  Settings s;
  setConfigDefaults(s);
  for (std::string_view ext : {"json", "yaml", "toml", "hcl"}) {
    SCOPED_TRACE(ext);
    const auto out = dir.Path() / ("all." + std::string(ext));
    auto w = s.WriteConfigAs(out.string());
    ASSERT_TRUE(w) << w.error().Message();
    // Gets no defaults, so a setting lost in writing would show up as a difference below.
    Settings back;
    back.SetConfigFile(out.string());
    auto r = back.ReadInConfig();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(back.AllSettings(), s.AllSettings());
  }
}

// The files are created in another order than the lookup's, and each holds its own number. With no
// JSON file, toml comes next in kConfigExtensions, ahead of yaml and ini, so 3 is expected.
TEST(GatewayConfig, LooksUpTheFirstExtensionInOrder) {
  vdktest::TempDir dir;
  WriteText(dir.Path() / "vdk-vidazidi.ini", "ListenPort = 1\n");
  WriteText(dir.Path() / "vdk-vidazidi.yaml", "ListenPort: 2\n");
  WriteText(dir.Path() / "vdk-vidazidi.toml", "ListenPort = 3\n");
  auto s = CreateGatewayConfig(In(dir.Path()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ConfigFileUsed(), (dir.Path() / "vdk-vidazidi.toml").string());
  EXPECT_EQ(s->Get("ListenPort"), 3);
}

// One file and two variables serve both loads; only the second gets the command line, so the
// differences between the two come from the explicit layer.
TEST(GatewayConfig, LayersExplicitOverEnvironmentOverFileOverDefaults) {
  vdktest::TempDir dir;
  WriteText(dir.Path() / "vdk-vidazidi.json", R"({"ListenPort": 1, "LogLevel": "DEBUG"})");
  vdktest::ScopedEnv env("VDK_VIDAZIDI_LOGLEVEL", "WARN");
  vdktest::ScopedEnv nested("VDK_VIDAZIDI_RDP.ENABLED", "true");
  CommandLine cli{.LogLevel = "ERROR", .Syslog = true};
  auto s = CreateGatewayConfig(In(dir.Path(), true));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Get("listenport"), 1);        // the file over the default 7234
  EXPECT_EQ(s->Get("loglevel"), "WARN");     // the environment over the file
  // Text, although the default it overrides is the boolean false, because environment values are
  // not converted.
  EXPECT_EQ(s->Get("rdp.enabled"), "true");  // a nested key keeps its dot
  EXPECT_EQ(s->Get("accessport"), 7234);     // a default alone
  // No layer has this key yet, which Get reports as null; the load below sets it from the command
  // line.
  EXPECT_EQ(s->Get("syslog"), nullptr);

  auto with_cli = CreateGatewayConfig(In(dir.Path(), true, false, &cli));
  ASSERT_TRUE(with_cli);
  EXPECT_EQ(with_cli->Get("LogLevel"), "ERROR");  // explicit over the environment
  EXPECT_EQ(with_cli->Get("Syslog"), true);
  // The file does not mention the list, so the default appears, under its lower-case key.
  EXPECT_EQ(with_cli->AllSettings()["logdestinations"],
            json::parse(R"([{"type":"file","logdir":"/var/log/vdk/sessions"}])"));
}

// Goes through three loads of one directory: no file, a broken file, and the same broken file with
// ContinueOnError.
TEST(GatewayConfig, ReadFailuresNameTheFileInUse) {
  vdktest::TempDir dir;
  // No file was found, so ConfigFileUsed is still empty and the message quotes an empty name
  // first.
  auto missing = CreateGatewayConfig(In(dir.Path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "could not read config file \"\": Config File \"vdk-vidazidi\" Not Found in \"[" +
                dir.Path().string() + "]\"");

  WriteText(dir.Path() / "vdk-vidazidi.json", "{not json");
  auto bad = CreateGatewayConfig(In(dir.Path()));
  ASSERT_FALSE(bad);
  // The path must be named although decoding failed, which works because ReadInConfig records it
  // before reading. Only the start of the message is compared; the rest is the parser's own
  // wording.
  EXPECT_EQ(bad.error().Message().rfind("could not read config file \"" +
                                            (dir.Path() / "vdk-vidazidi.json").string() + "\": ",
                                        0),
            0u)
      << bad.error().Message();

  auto go_on = CreateGatewayConfig(In(dir.Path(), true, true));
  ASSERT_TRUE(go_on);
  // The broken file contributes nothing, so the port is the default.
  EXPECT_EQ(go_on->Get("ListenPort"), 7234);
}

// The ".conf" ending names no format, so LoadGatewayConfig falls back to yaml, and the number 9
// shows that the text was parsed with its type.
TEST(GatewayConfig, AnExplicitPathWithoutAKnownExtensionIsReadAsYAML) {
  vdktest::TempDir dir;
  WriteText(dir.Path() / "gateway.conf", "ListenPort: 9\n");
  GatewayConfigOptions o;
  o.Path = (dir.Path() / "gateway.conf").string();
  auto s = CreateGatewayConfig(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Get("listenport"), 9);
  // Writing has no such fallback: the yaml type set while loading is not consulted, and the
  // extension alone decides.
  auto w = s->WriteConfigAs((dir.Path() / "copy.conf").string());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "Unsupported Config Type \"conf\"");
}

TEST(GatewayConfig, MalformedFilesFailInEveryFormat) {
  // Tries six of the extensions with one bad input each. "[1]" is valid JSON, but its top level is
  // a list and not an object, so it must fail as well.
  for (const auto& [ext, text] :
       std::vector<std::pair<std::string, std::string>>{{"json", "[1]"},
                                                        {"yaml", "a: [1"},
                                                        {"toml", "a = = 1"},
                                                        {"hcl", "a = {"},
                                                        {"ini", "[open\n"},
                                                        {"env", "no equals sign\n"}}) {
    EXPECT_FALSE(DecodeConfig(ext, text)) << ext;
  }
}

}  // namespace
}  // namespace gateway::gwd
