// The rdp command's own parts: the thumbprint text, the certificate print
// against a scripted service, the exit code of a failed session and the
// command record. The whole command runs in the end-to-end tests.
#include "vdk/rdp_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base64/base64.h"
#include "cli/cli.h"
#include "client/sdk/errors.h"
#include "client/sdk/fake_service_test_util.h"
#include "keyutil/keyutil.h"
#include "process/process.h"

namespace vdk {
namespace {

using apiclient::RDPSigningThumbprint;

TEST(FormatRDPSigningThumbprints, TakesTheExactNamesAndTheLaterEntry) {
  struct Case {
    const char* name;
    std::vector<RDPSigningThumbprint> in;
    const char* want;  // the text, or the error's message
    // Decides which half of the result is checked: the value when true, the error's message when
    // false.
    bool ok;
  };
  // The failing rows also pin the format of the quoted list: entries in input order, names in
  // their own case, and an empty value still behind its label.
  const std::vector<Case> cases = {
      {"both", {{"SHA1", "AA"}, {"SHA256", "BB"}}, "sha256:BB,AA", true},
      {"later SHA1 wins", {{"SHA1", "AA"}, {"SHA256", "BB"}, {"SHA1", "CC"}}, "sha256:BB,CC", true},
      {"other names ignored",
       {{"MD5", "00"}, {"SHA256", "BB"}, {"SHA1", "AA"}},
       "sha256:BB,AA",
       true},
      {"lower-case sha256 is missing",
       {{"SHA1", "AA"}, {"sha256", "BB"}},
       "expected SHA256 and SHA1 thumbprints, got [{Algorithm:SHA1 Thumbprint:AA} "
       "{Algorithm:sha256 Thumbprint:BB}]",
       false},
      {"empty value is missing",
       {{"SHA1", ""}, {"SHA256", "BB"}},
       "expected SHA256 and SHA1 thumbprints, got [{Algorithm:SHA1 Thumbprint:} "
       "{Algorithm:SHA256 Thumbprint:BB}]",
       false},
      {"none", {}, "expected SHA256 and SHA1 thumbprints, got []", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = formatRDPSigningThumbprints(c.in);
    if (c.ok) {
      // ASSERT leaves the test at once, because *got may not be read from a failed result; the
      // EXPECT below lets the remaining rows run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

class PrintCertificateTest : public client::sdk::testsupport::FakeServiceTest {
 protected:
  const std::string path_ = "/v1/teams/acme/rdp-signing-certificate";
};

TEST_F(PrintCertificateTest, PrintsTheNoticeThumbprintsAndOnePEMBlockOnlyWhenAllIsGood) {
  // 100 bytes: the PEM body wraps after 64 characters.
  const std::string der(100, '\x5a');
  // SHA1 stands first here while the expected text starts with SHA256, which shows that the
  // printed order does not follow the record. In base64 the 100 bytes become 34 groups of 4, 136
  // characters, so the PEM body has lines of 64, 64 and 8.
  const std::string record = R"({"certificate":")" + base64::EncodeStd(der) +
                             R"(","thumbprints":[{"algorithm":"SHA1","thumbprint":"AA"},)"
                             R"({"algorithm":"SHA256","thumbprint":"BB"}]})";
  Answers(path_, {Answer(200, "[" + record + "]")});
  std::ostringstream out;
  auto st = printRDPSigningCertificate({}, *client_, out);
  ASSERT_TRUE(st) << st.error().Message();
  // The expected block is built with GenPEM as well, so this checks the sequence of the parts and
  // the bytes passed on, not the PEM format itself.
  EXPECT_EQ(out.str(),
            "\nThis command only prints the thumbprint and certificate. It does not install or "
            "modify anything\non this machine.\n\nRDP signing certificate thumbprint: "
            "\nsha256:BB,AA\n\nRDP signing certificate (PEM):\n" +
                keyutil::GenPEM(der, "CERTIFICATE"));

  struct Bad {
    const char* name;
    std::string body;
    // Compared as a prefix, which leaves room for the decoder's own text after the colon.
    std::string want;
  };
  // These bodies come with status 200, so the content alone makes them fail. The row with bad
  // base64 needs both thumbprints, because those are checked first and their error would hide the
  // decoding one.
  const std::vector<Bad> bad = {
      {"two records", "[" + record + "," + record + "]",
       "failed to fetch RDP signing certificate: expected exactly one rdp signing certificate, "
       "got 2"},
      {"not base64",
       R"([{"certificate":"@@@","thumbprints":[{"algorithm":"SHA1","thumbprint":"AA"},)"
       R"({"algorithm":"SHA256","thumbprint":"BB"}]}])",
       "failed to decode rdp signing certificate: "},
      {"thumbprint missing", R"([{"certificate":"AAAA","thumbprints":[]}])",
       "expected SHA256 and SHA1 thumbprints, got []"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Answers(path_, {Answer(200, b.body)});
    // A new stream for each row, so the check for empty output sees this call's writes alone.
    std::ostringstream none;
    st = printRDPSigningCertificate({}, *client_, none);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(b.want));
    EXPECT_EQ(none.str(), "");
  }
}

TEST(RDPExitError, TheViewersStatusOnlyWhenTheErrorIsItsOwnExitError) {
  process::ExitError exit3;
  exit3.status.code = 3;
  const errors::Error viewer = errors::Make(exit3);
  // The condition is wrapped on purpose: it has to be found inside another error, whereas the
  // viewer's status must not be.
  const errors::Error conditional = errors::Errorf(
      "access conditions not met: %w", errors::Make(client::sdk::ConditionalError{"pending", {}}));
  struct Case {
    const char* name;
    errors::Error in;
    int code;
    std::string message;
  };
  // The wrapped and the joined row both hold status 3 inside, yet they expect code 1 with the full
  // text kept as the message.
  const std::vector<Case> cases = {
      {"viewer status", viewer, 3, "exit status 3"},
      {"wrapped viewer status", errors::Errorf("run: %w", viewer), 1, "run: exit status 3"},
      {"joined with another", errors::Join({viewer, errors::New("proxy")}), 1,
       "exit status 3; proxy"},
      {"pending condition", conditional, 1, ""},
      {"plain", errors::New("broken"), 1, "broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives null if the result is not a cli::ExitError, and the ASSERT then stops before
    // exit is read.
    auto exit = errors::Cast<cli::ExitError>(rdpExitError(c.in));
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Code, c.code);
    EXPECT_EQ(exit->Message, c.message);
  }
}

TEST(NewCommandRDP, HasItsFlagsInOrderAndOneShareFlag) {
  // Built twice because share is appended at run time: if the record were kept between calls, the
  // second one could show the flag twice.
  for (int i = 0; i < 2; ++i) {
    cli::Command rdp = NewCommandRDP();
    EXPECT_EQ(rdp.Name, "rdp");
    EXPECT_EQ(rdp.Usage, "Connect to RDP");
    std::vector<std::string> names;
    // Takes the first name of each flag, so aliases are not covered by the comparison.
    for (const auto& f : rdp.Flags) names.push_back(f.Names().front());
    EXPECT_EQ(names, (std::vector<std::string>{"via", "no-client-launch", "certificate", "team",
                                               "instance", "config-file", "account",
                                               "workload-role", "user-access-method", "share"}));
  }
}

}  // namespace
}  // namespace vdk
