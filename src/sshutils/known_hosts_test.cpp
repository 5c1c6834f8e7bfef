/*
 * Checks how known_hosts lines are matched to hosts, which verdict a presented host key gets, how
 * recorded keys reorder the offered algorithms, and how host names are hashed. Keys and
 * certificates come from the real ssh-keygen, made once before the first fixture test and then
 * shared. A typical test is a table: Checker writes a row's text to a fresh file and loads it, the
 * test sets options on the checker, GetHostkeyStatus judges a key, and Status folds the name's and
 * the address's errors into one prompt value. The last two tests need neither files nor keys and
 * call the hashing helpers and the error table directly.
 */
#include "sshutils/known_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base64/base64.h"
#include "process/process.h"
#include "ssh/keys.h"
#include "sshutils/errors.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"

namespace sshutils {
namespace {

namespace fs = std::filesystem;

// Keys and host certificates made by ssh-keygen once for the whole suite.
class KnownHostsTest : public ::testing::Test {
 protected:
  // The order matters: Sign copies a.pub and signs with ca, so both keys must exist before the
  // first certificate is made.
  static void SetUpTestSuite() {
    dir_ = new vdktest::TempDir();
    // b shares a's type, so a line holding b makes a look changed, while ec and rsa make it look
    // like a change of type. ca signs the certificates; ca2 signs nothing and serves as an
    // authority that cannot vouch for them.
    for (auto [name, type] : {std::pair{"a", "ed25519"},
                              {"b", "ed25519"},
                              {"ec", "ecdsa"},
                              {"rsa", "rsa"},
                              {"ca", "ed25519"},
                              {"ca2", "ed25519"}}) {
      // ssh-keygen writes the private key to the given path and the public half beside it with
      // ".pub" added. Sign uses both halves, and Key reads the public ones.
      vdktest::RunTool({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", Path(name)});
    }
    // Host certificates of key a: valid now, expired, and for another name.
    Sign("valid", "srv1.example", "-1d:+1d");
    // The validity window is relative to the time of signing: it opened three days ago and closed
    // one day ago, so the certificate is expired from the start and no test has to wait.
    Sign("expired", "srv1.example", "-3d:-1d");
    Sign("other", "srv2.example", "-1d:+1d");
    // Valid and made out to the very host that the negation test looks up, so a refusal there can
    // only come from the "!evil.example" pattern.
    Sign("evil", "evil.example", "-1d:+1d");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Path(const std::string& name) { return (dir_->Path() / name).string(); }
  static void Sign(const std::string& name, const std::string& principal,
                   const std::string& validity) {
    // ssh-keygen names the certificate after the public key file it is given: "valid.pub" yields
    // "valid-cert.pub". A copy of a.pub per certificate keeps them from overwriting one another,
    // and all of them certify the same key a.
    fs::copy_file(Path("a.pub"), Path(name + ".pub"), fs::copy_options::overwrite_existing);
    // "-h" makes a host certificate rather than a user one, "-n" sets the one name it is good for,
    // and "-V" its validity window.
    vdktest::RunTool({"ssh-keygen", "-q", "-s", Path("ca"), "-h", "-I", name, "-n", principal, "-V",
                      validity, Path(name + ".pub")});
  }
  // Reads plain keys and certificates alike. A failed parse is reported with EXPECT, since ASSERT
  // cannot be used in a function that returns a value; the test then goes on with a default key.
  static ssh::PublicKey Key(const std::string& file) {
    auto k = ssh::ParseAuthorizedKey(vdktest::ReadFile(Path(file)));
    EXPECT_TRUE(k) << file;
    return k ? k->Key : ssh::PublicKey();
  }
  // "type base64" of a key file.
  static std::string Line(const std::string& file) { return Key(file).AuthorizedKey(); }

  // A checker over one file holding text.
  HostkeyChecker Checker(const std::string& text) {
    // The counter gives each checker made within one test its own file. gtest builds a new fixture
    // object for each test, so numbering starts again at kh1 in a new directory.
    auto path = files_.Path() / ("kh" + std::to_string(++n_));
    vdktest::WriteFile(path, text);
    HostkeyChecker c;
    c.UserKnownHostsFile = {path.string()};
    // The file list has to be set before Init, which loads the lines. Options such as Port,
    // HostKeyAlias and CheckHostIP are set by the tests afterwards, so they must take effect at
    // lookup and not at load.
    EXPECT_TRUE(c.Init());
    return c;
  }
  // Turns the outcome of the name lookup and of the address lookup into the single value that the
  // tables compare.
  static HostkeyPromptStatus Status(const HostkeyStatus& s) {
    return GetHostkeyPromptStatus(s.HostErr, s.AddrErr);
  }

  // Owned by the suite: set in SetUpTestSuite and deleted in TearDownTestSuite. Path, Sign and Key
  // dereference it, so they work only between those two calls.
  static inline vdktest::TempDir* dir_ = nullptr;
  vdktest::TempDir files_;
  int n_ = 0;
  // A default address, for lookups where the remote end is unknown; the port then comes from the
  // checker's Port.
  const netaddr::Addr none_;
  // An address from the range reserved for documentation. It is not loopback, so the loopback
  // exemptions do not apply to it.
  const netaddr::Addr remote_ = netaddr::Addr::TCP("192.0.2.7", 22);
};

// The host looked up is "srv1.example" in every row; only the recorded pattern, the port and the
// alias change. On port 2222 the name is tried as "[srv1.example]:2222", "srv1.example" and
// "srv1.example:2222", on port 22 only as "srv1.example" and "srv1.example:22", which is why the
// bracketed entry fails there.
TEST_F(KnownHostsTest, NamesMatchPlainGlobCaseAndHashed) {
  // Without a given salt one is drawn, so the hashed text differs from run to run. The entry still
  // matches because the lookup hashes the name again with the salt stored in the line.
  auto [hashed, err] = HashHostEntry("srv1.example", std::nullopt);
  ASSERT_TRUE(err.IsNil());
  auto [hashed_caps, err2] = HashHostEntry("Srv1.example", std::nullopt);
  auto [hashed_port, err3] = HashHostEntry("[srv1.example]:2222", std::nullopt);
  // The leading space separates the pattern from the key type, so a row's pattern can be put
  // directly in front.
  const std::string key = " " + Line("a.pub") + "\n";
  struct Case {
    std::string pattern;
    int port;
    std::optional<std::string> alias;
    HostkeyPromptStatus want;
  };
  const Case cases[] = {
      {"srv1.example", 22, {}, PromptKnown},
      {"*.example", 22, {}, PromptKnown},
      {"SRV1.Example", 22, {}, PromptKnown},
      {hashed, 22, {}, PromptKnown},
      {hashed_caps, 22, {}, PromptNewHost},            // hashes are made from the name as dialled
      {"!srv1.example", 22, {}, PromptNewHost},        // a negation alone names no host
      {"[srv1.example]:2222", 2222, {}, PromptKnown},  // as OpenSSH writes it
      {hashed_port, 2222, {}, PromptKnown},
      {"[srv1.example]:2222", 22, {}, PromptNewHost},
      {"srv1.example:2222", 2222, {}, PromptKnown},
      {"srv1.example:22", 22, {}, PromptKnown},
      {"alias1:22", 22, "alias1", PromptKnown},
      {"srv1.example", 22, "alias1", PromptNewHost},  // the dialled name plays no part
      {"srv1.example", 22, "", PromptKnown},          // an empty alias is no alias
      {"|1||aGFzaA== ", 22, {}, PromptNewHost},       // empty salt: a plain pattern
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto checker = Checker("# comment\n\n" + c.pattern + key);
    checker.Port = c.port;
    checker.HostKeyAlias = c.alias;
    // With the address lookup on, a known name whose address is not on record would give
    // PromptAddressNew and hide the result of the name match.
    checker.CheckHostIP = false;
    EXPECT_EQ(Status(checker.GetHostkeyStatus("srv1.example", none_, Key("a.pub"))), c.want);
  }
}

// A line names a host when one of its patterns matches and none of its
// negated ones does, whatever the order; ssh-keygen -F finds the same lines.
TEST_F(KnownHostsTest, NegatedPatternsExcludeTheHostAsSshKeygenFindsIt) {
  auto [hashed_evil, err] = HashHostEntry("evil.example", std::nullopt);
  ASSERT_TRUE(err.IsNil());
  struct Case {
    std::string patterns, host;
    int port;
    // Shown through the verdict: the line holds key a, which is also the key presented, so it
    // gives PromptKnown if the line names the host and PromptNewHost if not.
    bool applies;
    bool oracle;  // ssh-keygen reads the line alike
  };
  // Negation is judged over all spellings of the host together. For evil.example on port 2222, "*"
  // matches "[evil.example]:2222", yet "!evil.example" matches the bare spelling and drops the
  // line. On port 22 the bracketed spelling is not tried, so "*,![evil.example]:2222" still
  // applies.
  const Case cases[] = {
      {"*.example,!evil.example", "evil.example", 22, false, true},
      {"*.example,!evil.example", "good.example", 22, true, true},
      {"!evil.example,*.example", "evil.example", 22, false, true},
      {"*,!EVIL.example", "evil.example", 22, false, true},
      {"!*.example", "good.example", 22, false, true},
      {"*,!*", "good.example", 22, false, true},
      {"*,![evil.example]:2222", "evil.example", 2222, false, true},
      {"*,![evil.example]:2222", "evil.example", 22, true, true},
      {"[*.example]:2222,![evil.example]:2222", "evil.example", 2222, false, true},
      {"[*.example]:2222,![evil.example]:2222", "good.example", 2222, true, true},
      {"!good.example,evil.example", "evil.example", 22, true, true},
      {hashed_evil, "evil.example", 22, true, true},
      // The other spellings looked up for a port must not bring back a line
      // that excludes the host's bare name.
      {"*,!evil.example", "evil.example", 2222, false, false},
      // Hashed names may be negated too, beside other patterns.
      {"*.example,!" + hashed_evil, "evil.example", 22, false, false},
      {"*.example,!" + hashed_evil, "good.example", 22, true, false},
      {"good.example," + hashed_evil, "evil.example", 22, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns + " for " + c.host + ":" + std::to_string(c.port));
    auto checker = Checker(c.patterns + " " + Line("a.pub") + "\n");
    checker.Port = c.port;
    checker.CheckHostIP = false;
    EXPECT_EQ(Status(checker.GetHostkeyStatus(c.host, none_, Key("a.pub"))),
              c.applies ? PromptKnown : PromptNewHost);
    // ssh-keygen -F is given one name, while the checker tries several spellings, and the two also
    // differ on hashed names within a list. Rows where they part are checked against the table
    // alone.
    if (!c.oracle) continue;
    process::Command keygen;
    keygen.name = "ssh-keygen";
    keygen.args = {"-F", KnownHostsName(c.host, c.port), "-f", checker.UserKnownHostsFile[0]};
    // Both streams are captured to keep found lines out of the test's output; only the exit code
    // is used.
    keygen.stdout_sink = process::Sink::Capture();
    keygen.stderr_sink = process::Sink::Capture();
    // ssh-keygen -F exits with 0 when it finds a line for the name and with another code when it
    // finds none, so the code can be compared with applies directly.
    EXPECT_EQ(vdktest::OutcomeOf(process::Run(ctx::Background(), keygen)).code == 0, c.applies);
  }
}

// Every use of a line's patterns excludes alike: the key check, the
// authority's vouching, revocation and the order of the algorithms asked for.
TEST_F(KnownHostsTest, NegationsHoldForAuthoritiesRevocationAndOrdering) {
  const std::string a = Line("a.pub"), ca = Line("ca.pub"), rsa = Line("rsa.pub");
  struct Case {
    std::string text, host, key;
    HostkeyPromptStatus want;
  };
  // Certificates here are current and match the host's name, so the patterns alone decide. In the
  // third row the revocation skips srv1.example and the second line pins key a, giving
  // PromptKnown; the same text for srv2.example is caught by the revocation, which beats the pin.
  const Case cases[] = {
      {"@cert-authority *.example,!evil.example " + ca + "\n", "evil.example", "evil-cert.pub",
       PromptNewHost},
      {"@cert-authority *.example,!evil.example " + ca + "\n", "srv1.example", "valid-cert.pub",
       PromptKnown},
      {"@revoked *,!srv1.example " + a + "\n*.example " + a + "\n", "srv1.example", "a.pub",
       PromptKnown},
      {"@revoked *,!srv1.example " + a + "\n*.example " + a + "\n", "srv2.example", "a.pub",
       PromptRevoked},
      {"@revoked *,!srv1.example " + ca + "\n@cert-authority * " + ca + "\n", "srv1.example",
       "valid-cert.pub", PromptKnown},
      {"*.example,!srv1.example " + a + "\n", "srv1.example", "a.pub", PromptNewHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + c.host);
    auto checker = Checker(c.text);
    checker.CheckHostIP = false;
    EXPECT_EQ(Status(checker.GetHostkeyStatus(c.host, none_, Key(c.key))), c.want);
  }
  const std::string ed = ssh::kKeyEd25519, r512 = ssh::kSigRSASHA512,
                    ed_cert = ed + "-cert-v01@openssh.com";
  auto order = Checker("@cert-authority *,!srv1.example " + ca + "\n*,!srv1.example " + rsa +
                       "\nsrv1.example " + a + "\n");
  // Both "*" lines exclude srv1.example, leaving only its own ed25519 line. So ed moves from last
  // to first, and the other two keep their offered order.
  EXPECT_EQ(order.OrderHostKeyAlgorithms("srv1.example", none_, {r512, ed_cert, ed}),
            (std::vector<std::string>{ed, r512, ed_cert}));
  // srv2.example gets the authority and the RSA line but not the ed25519 one, so r512 and ed_cert
  // move ahead of ed.
  EXPECT_EQ(order.OrderHostKeyAlgorithms("srv2.example", none_, {ed, r512, ed_cert}),
            (std::vector<std::string>{r512, ed_cert, ed}));
}

// Several lines may pin one name (the servers behind it): any unmarked line
// of the key's type holding the key makes it known, and a changed key names
// the first line of its type. An authority's or a revoked line pins nothing.
TEST_F(KnownHostsTest, AnyLineHoldingTheKeyMakesItKnownAndRevocationWins) {
  const std::string a = Line("a.pub"), b = Line("b.pub"), ec = Line("ec.pub"), ca = Line("ca.pub");
  struct Case {
    std::string text;
    HostkeyPromptStatus want;
    int line;  // of the deciding host entry, 0 for none
  };
  const Case cases[] = {
      {"srv1 " + b + "\nsrv1 " + a + "\n", PromptKnown, 2},
      {"srv1 " + a + "\nsrv1 " + b + "\n", PromptKnown, 1},
      {"srv1 " + ec + "\nsrv1 " + b + "\nsrv1 " + ca + "\n", PromptChanged, 2},
      {"srv1 " + ec + "\n", PromptChangedType, 0},
      {"srv1 " + ec + "\nsrv1 " + a + "\n", PromptKnown, 2},
      {"srv1 " + a + "\n@revoked srv1 " + a + "\n", PromptRevoked, 2},
      {"@revoked * " + a + "\n", PromptRevoked, 1},
      {"srv1 " + b + "\nsrv1 " + a + "\n@revoked * " + a + "\n", PromptRevoked, 3},
      {"@revoked srv1 " + b + "\nsrv1 " + a + "\n", PromptKnown, 2},
      {"@revoked srv1 " + b + "\n", PromptNewHost, 0},
      {"@cert-authority srv1 " + ca + "\nsrv1 " + a + "\n", PromptKnown, 2},
      {"@cert-authority srv1 " + a + "\n", PromptNewHost, 0},
      {"@cert-authority * " + a + "\n", PromptNewHost, 0},
      {"@cert-authority srv1 " + a + "\nsrv1 " + b + "\n", PromptChanged, 2},
      {"@cert-authority srv1 " + a + "\nsrv1 " + ec + "\n", PromptChangedType, 0},
      {"other " + a + "\n", PromptNewHost, 0},
      {"garbage line\nsrv1 ssh-ed25519 AAAA\n\nsrv1 " + a + "\n", PromptKnown, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checker = Checker(c.text);
    checker.CheckHostIP = false;
    auto s = checker.GetHostkeyStatus("srv1", none_, Key("a.pub"));
    EXPECT_EQ(Status(s), c.want);
    // Line numbers start at 1, so 0 can stand for a missing entry. A new host and a changed type
    // name no line.
    EXPECT_EQ(s.HostEntry ? s.HostEntry->Line() : 0, c.line);
  }
}

// CheckHostIP is left at its default here, which looks up the address as well as the name.
TEST_F(KnownHostsTest, AddressLookupAndItsExemptions) {
  const std::string a = Line("a.pub"), b = Line("b.pub");
  struct Case {
    std::string name, text;
    netaddr::Addr remote;
    bool proxy_command;
    HostkeyPromptStatus want;
  };
  const netaddr::Addr r = remote_;
  // When the name has a changed key, the address's lines refine the verdict. If the address holds
  // the presented key it is PromptMismatchAddressSame, if it has no line PromptMismatchAddressNew.
  // If it holds the same old key as the name, both simply changed and the result is PromptChanged;
  // only a third key, as with ca, gives PromptMismatchAddressDiffers.
  const Case cases[] = {
      {"srv1", "srv1 " + a + "\n", r, false, PromptAddressNew},
      {"srv1", "srv1 " + a + "\n192.0.2.7 " + a + "\n", r, false, PromptKnown},
      {"srv1", "srv1 " + a + "\n192.0.2.7:22 " + b + "\n", r, false, PromptAddressChanged},
      {"srv1", "srv1 " + a + "\n192.0.2.7 " + b + "\n192.0.2.7 " + a + "\n", r, false, PromptKnown},
      {"srv1", "srv1 " + b + "\n", r, false, PromptMismatchAddressNew},
      {"srv1", "srv1 " + b + "\n192.0.2.7 " + a + "\n", r, false, PromptMismatchAddressSame},
      {"srv1", "srv1 " + b + "\n192.0.2.7:22 " + b + "\n", r, false, PromptChanged},
      // The bracketed form is never a candidate.
      {"srv1", "srv1 " + a + "\n[192.0.2.7]:22 " + a + "\n", r, false, PromptAddressNew},
      {"srv1", "srv1 " + b + "\n192.0.2.7 " + Line("ca.pub") + "\n", r, false,
       PromptMismatchAddressDiffers},
      {"srv1", "srv1 " + a + "\n@revoked 192.0.2.7 " + a + "\n", r, false, PromptRevoked},
      // Dialled by its address, through a ProxyCommand, or on loopback: no
      // address lookup.
      {"192.0.2.7", "192.0.2.7 " + a + "\n", r, false, PromptKnown},
      {"srv1", "srv1 " + a + "\n", r, true, PromptKnown},
      {"srv1", "srv1 " + a + "\n", netaddr::Addr::TCP("127.0.0.1", 22), false, PromptKnown},
      {"srv1", "srv1 " + a + "\n", netaddr::Addr::IP("192.0.2.7"), false, PromptAddressNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checker = Checker(c.text);
    checker.ProxyCommand = c.proxy_command;
    EXPECT_EQ(Status(checker.GetHostkeyStatus(c.name, c.remote, Key("a.pub"))), c.want);
  }
  // The same text with the lookup on gives PromptMismatchAddressNew in the table above. With it
  // off, the missing address line plays no part.
  auto off = Checker("srv1 " + b + "\n");
  off.CheckHostIP = false;
  EXPECT_EQ(Status(off.GetHostkeyStatus("srv1", r, Key("a.pub"))), PromptChanged);
}

TEST_F(KnownHostsTest, CandidatesOfEachAddressKind) {
  HostkeyChecker c;
  c.Port = 2222;
  // The port of a TCP address wins over the checker's 2222, and port 22 gets no bracketed name.
  // The zone "eth0" is absent from the bare address but kept in the form with a port.
  auto tcp = detail::getHostfileHostnameIPAddr(c, "db1", netaddr::Addr::TCP("fe80::1", 22, "eth0"));
  EXPECT_EQ(tcp.Names, (std::vector<std::string>{"db1", "db1:22"}));
  EXPECT_EQ(tcp.Addrs, (std::vector<std::string>{"fe80::1", "[fe80::1%eth0]:22"}));
  auto ip = detail::getHostfileHostnameIPAddr(c, "::1", netaddr::Addr::IP("192.0.2.7"));
  EXPECT_EQ(ip.Names, (std::vector<std::string>{"[::1]:2222", "::1"}));
  EXPECT_EQ(ip.Addrs,
            (std::vector<std::string>{"[192.0.2.7]:2222", "192.0.2.7", "192.0.2.7:2222"}));
  c.ProxyCommand = true;
  // A stream carried by another hop knows the dialled port, and an IP only
  // when the host was dialled by one.
  auto hop = detail::getHostfileHostnameIPAddr(c, "db1", netaddr::Addr::TCP("", 2200));
  EXPECT_EQ(hop.Names, (std::vector<std::string>{"[db1]:2200", "db1", "db1:2200"}));
  EXPECT_EQ(hop.Addrs, (std::vector<std::string>{kNoHostIPForProxyCommand}));
  // With neither a port in the address nor one in the checker, the name is spelt bare and with
  // ":0", not in brackets.
  c.Port = 0;
  auto other = detail::getHostfileHostnameIPAddr(c, "db1", netaddr::Addr::Other("unix", "/s"));
  EXPECT_EQ(other.Names, (std::vector<std::string>{"db1", "db1:0"}));
  EXPECT_EQ(other.Addrs, (std::vector<std::string>{kNoHostIPForProxyCommand}));
  // An empty address gives no candidates at all, not even the placeholder, although ProxyCommand
  // is still set.
  EXPECT_TRUE(detail::getHostfileHostnameIPAddr(c, "db1", netaddr::Addr()).Addrs.empty());
}

// Entries as OpenSSH writes them: "[host]:port" off port 22, where the bare
// name is another server's (the same host's port 22).
TEST_F(KnownHostsTest, BracketedPortEntriesNameOneServer) {
  const std::string a = Line("a.pub"), b = Line("b.pub");
  // Key b belongs to db1 on port 22 and key a to db1 on port 2222, so each row shows which of the
  // two servers the lookup chose.
  const std::string text = "db1 " + b + "\n[db1]:2222 " + a + "\n[192.0.2.7]:2222 " + a + "\n";
  struct Case {
    const char* name;
    netaddr::Addr remote;
    bool proxy_command;
    std::optional<std::string> alias;
    std::string key;
    HostkeyPromptStatus want;
  } cases[] = {
      {"direct, non-22 port",
       netaddr::Addr::TCP("192.0.2.7", 2222),
       false,
       {},
       "a.pub",
       PromptKnown},
      {"port 22 is the bare name's",
       netaddr::Addr::TCP("192.0.2.7", 22),
       false,
       {},
       "a.pub",
       PromptChanged},
      {"behind a hop, by name", netaddr::Addr::TCP("", 2222), true, {}, "a.pub", PromptKnown},
      {"behind a hop, the other key",
       netaddr::Addr::TCP("", 2222),
       true,
       {},
       "b.pub",
       PromptChanged},
      {"an alias takes no port", netaddr::Addr::TCP("192.0.2.7", 2222), false, "db1", "b.pub",
       PromptKnown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Checker(text);
    c.CheckHostIP = false;
    c.ProxyCommand = tc.proxy_command;
    // An alias is looked up as written, without the port. "db1" on port 2222 therefore finds the
    // bare line and its key b, where the dialled name would find the bracketed line and key a.
    c.HostKeyAlias = tc.alias;
    EXPECT_EQ(Status(c.GetHostkeyStatus("db1", tc.remote, Key(tc.key))), tc.want);
  }
}

// Once the port's own spelling has an unmarked line, it alone decides a
// plain key: the bare name holds the same host's port 22, whose key must
// not pass for the server pinned on this port. Without one, the other
// spellings still count, as the system ssh tries the bare name then.
TEST_F(KnownHostsTest, ThePortsOwnSpellingDecidesOnceItHasALine) {
  const std::string a = Line("a.pub"), b = Line("b.pub"), rsa = Line("rsa.pub");
  // In the first row the bare line does hold key a, but the RSA line for "[db1]:2222" decides,
  // giving PromptChangedType. Marked lines do not count as the port's own, so the authority and
  // revoked rows fall back to the bare name. The unbracketed "db1:2222" has no such precedence
  // either: in the last row it and the bare line are weighed together.
  struct Case {
    std::string text;
    HostkeyPromptStatus want;
  } cases[] = {
      {"[db1]:2222 " + rsa + "\ndb1 " + a + "\n", PromptChangedType},
      {"db1 " + a + "\n[db1]:2222 " + b + "\n", PromptChanged},
      {"@cert-authority [db1]:2222 " + Line("ca.pub") + "\ndb1 " + a + "\n", PromptKnown},
      {"@revoked [db1]:2222 " + b + "\ndb1 " + a + "\n", PromptKnown},
      {"[db1]:2222 " + rsa + "\n[db1]:2222 " + a + "\ndb1 " + b + "\n", PromptKnown},
      {"db1 " + a + "\n", PromptKnown},
      {"db1:2222 " + a + "\n", PromptKnown},
      {"db1 " + rsa + "\ndb1:2222 " + a + "\n", PromptKnown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto c = Checker(tc.text);
    c.CheckHostIP = false;
    // The port comes from the address, whose host part is empty; the checker's own Port is not set
    // here.
    EXPECT_EQ(Status(c.GetHostkeyStatus("db1", netaddr::Addr::TCP("", 2222), Key("a.pub"))),
              tc.want);
  }
}

// The algorithms offered put first those of the key types recorded for the
// host, so that a server with an ed25519 key beside the RSA key on record
// shows the RSA one; an authority for the host puts certificates first.
TEST_F(KnownHostsTest, HostKeyAlgorithmsOfRecordedKeyTypesComeFirst) {
  const std::string rsa = Line("rsa.pub"), ec = Line("ec.pub"), a = Line("a.pub");
  auto [hashed, err] = HashHostEntry("srv1.example", std::nullopt);
  ASSERT_TRUE(err.IsNil());
  // One RSA key can sign with either SHA-2 algorithm, so a recorded RSA line moves both r512 and
  // r256 forward.
  const std::string ed = ssh::kKeyEd25519, p256 = ssh::kKeyECDSA256, r512 = ssh::kSigRSASHA512,
                    r256 = ssh::kSigRSASHA256, ed_cert = ed + "-cert-v01@openssh.com",
                    r512_cert = r512 + "-cert-v01@openssh.com";
  // Algorithms are moved in groups and keep this order within each group: with RSA recorded before
  // ed25519, ed still comes first. An authority moves all certificate algorithms, r512_cert too,
  // since its own key type says nothing about the type it certified. In the row beside the bare
  // name, that name's authority still counts, but its ECDSA key does not, so p256 comes last.
  const std::vector<std::string> offered = {ed, p256, r512, r256, ed_cert, r512_cert};
  struct Case {
    const char* name;
    std::string text;
    int port;
    std::vector<std::string> want;
  } cases[] = {
      // A plain key on record asks for that key, not for a certificate of
      // its type: no authority could vouch for one.
      {"rsa recorded", "srv1.example " + rsa + "\n", 0, {r512, r256, ed, p256, ed_cert, r512_cert}},
      {"ecdsa recorded",
       "srv1.example " + ec + "\n",
       0,
       {p256, ed, r512, r256, ed_cert, r512_cert}},
      {"both recorded, order kept",
       "srv1.example " + rsa + "\nsrv1.example " + a + "\n",
       0,
       {ed, r512, r256, p256, ed_cert, r512_cert}},
      {"authority",
       "@cert-authority *.example " + a + "\n",
       0,
       {ed_cert, r512_cert, ed, p256, r512, r256}},
      {"authority and a plain key",
       "@cert-authority *.example " + a + "\nsrv1.example " + rsa + "\n",
       0,
       {r512, r256, ed_cert, r512_cert, ed, p256}},
      {"hashed name", hashed + " " + rsa + "\n", 0, {r512, r256, ed, p256, ed_cert, r512_cert}},
      {"port spelling",
       "[srv1.example]:2222 " + rsa + "\n",
       2222,
       {r512, r256, ed, p256, ed_cert, r512_cert}},
      // The port's own lines decide its key, so only their types come first.
      {"port spelling beside the bare name",
       "srv1.example " + ec + "\n@cert-authority srv1.example " + a + "\n[srv1.example]:2222 " +
           rsa + "\n",
       2222,
       {r512, r256, ed_cert, r512_cert, ed, p256}},
      {"the bare name when the port has no line",
       "srv1.example " + ec + "\n",
       2222,
       {p256, ed, r512, r256, ed_cert, r512_cert}},
      {"another port's entry", "[srv1.example]:2222 " + rsa + "\n", 0, offered},
      {"revoked only", "@revoked srv1.example " + rsa + "\n", 0, offered},
      {"another host", "srv2.example " + rsa + "\n", 0, offered},
      {"nothing recorded", "", 0, offered},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Checker(tc.text);
    // The lookup passes no address, so this is the only source of the port; with 0 the bracketed
    // entry for 2222 is not found.
    c.Port = tc.port;
    EXPECT_EQ(c.OrderHostKeyAlgorithms("srv1.example", none_, offered), tc.want);
  }
}

// The name comes first and the address second, and the address is left out when the host was
// dialled by it. An alias replaces the name and is written without a port, while the address
// beside it keeps its own.
TEST_F(KnownHostsTest, RecordNamesAreSpeltAsOpenSSHWritesThem) {
  struct Case {
    std::string host;
    netaddr::Addr remote;
    std::optional<std::string> alias;
    std::vector<std::string> want;
  } cases[] = {
      {"db1", netaddr::Addr::TCP("192.0.2.7", 2222), {}, {"[db1]:2222", "[192.0.2.7]:2222"}},
      {"db1", netaddr::Addr::TCP("192.0.2.7", 22), {}, {"db1", "192.0.2.7"}},
      {"192.0.2.7", netaddr::Addr::TCP("192.0.2.7", 2222), {}, {"[192.0.2.7]:2222"}},
      {"::1", netaddr::Addr::TCP("::1", 2222), {}, {"[::1]:2222"}},
      {"db1", netaddr::Addr::TCP("192.0.2.7", 2222), "pin", {"pin", "[192.0.2.7]:2222"}},
      {"db1", netaddr::Addr::TCP("", 2222), {}, {"[db1]:2222"}},
      {"db1", netaddr::Addr(), {}, {"[db1]:2200"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host + " " + tc.remote.String());
    HostkeyChecker c;
    // Differs from the 2222 in the addresses to show which port is used: 2200 appears only in the
    // last row, where the address is empty.
    c.Port = 2200;
    c.HostKeyAlias = tc.alias;
    EXPECT_EQ(c.RecordNames(tc.host, tc.remote), tc.want);
  }
}

TEST_F(KnownHostsTest, LoopbackExemptionNeedsNoFilesAndNoAlias) {
  HostkeyChecker c;
  c.NoHostAuthenticationForLocalhost = true;
  // The missing file loads as no lines at all, so PromptKnown below can only come from the
  // exemption.
  c.UserKnownHostsFile = {(files_.Path() / "missing").string()};
  ASSERT_TRUE(c.Init());
  const auto lo = netaddr::Addr::TCP("::1", 22);
  EXPECT_EQ(Status(c.GetHostkeyStatus("anything", lo, Key("a.pub"))), PromptKnown);
  // Having an alias set at all ends the exemption, and with no lines loaded the host is then new.
  c.HostKeyAlias = "";
  EXPECT_EQ(Status(c.GetHostkeyStatus("anything", lo, Key("a.pub"))), PromptNewHost);
  // Through a proxy or a hop, loopback is that machine's, not ours.
  c.HostKeyAlias.reset();
  // The alias had to be cleared first, as it alone would already end the exemption and this case
  // would prove nothing.
  c.ProxyCommand = true;
  EXPECT_EQ(Status(c.GetHostkeyStatus("anything", lo, Key("a.pub"))), PromptNewHost);
}

TEST_F(KnownHostsTest, HostCertificatesThroughTheirAuthority) {
  const std::string ca = "@cert-authority *.example " + Line("ca.pub") + "\n";
  struct Case {
    std::string text, cert;
    bool check_ip;
    HostkeyPromptStatus want;
  };
  // A certificate goes through two checks: a plain line holding the certified key is enough by
  // itself, otherwise an authority on record must find the certificate valid for the name. With ca
  // and a line for key b, the expired certificate fails both and is reported as invalid rather
  // than as a changed key. Revoking either the authority or the certified key overrides the rest.
  const Case cases[] = {
      {ca, "valid-cert.pub", false, PromptKnown},
      {ca, "valid-cert.pub", true, PromptAddressNew},  // never found under an address
      {ca, "expired-cert.pub", false, PromptInvalidCertificate},
      {ca, "expired-cert.pub", true, PromptInvalidCertificate},
      {ca, "other-cert.pub", false, PromptInvalidCertificate},  // not for this name
      // Another authority: the certified key is then judged as a plain key,
      // which no unmarked line holds.
      {"@cert-authority *.example " + Line("ca2.pub") + "\n", "valid-cert.pub", false,
       PromptNewHost},
      {"@cert-authority *.example " + Line("ca2.pub") + "\nsrv1.example " + Line("a.pub") + "\n",
       "valid-cert.pub", false, PromptKnown},
      // The certified key listed plainly is known as that key, whatever the
      // certificate says, with or without its authority on record.
      {"srv1.example " + Line("a.pub") + "\n", "valid-cert.pub", false, PromptKnown},
      {"srv1.example " + Line("a.pub") + "\n", "expired-cert.pub", false, PromptKnown},
      {"srv1.example " + Line("a.pub") + "\n", "expired-cert.pub", true, PromptAddressNew},
      {ca + "srv1.example " + Line("a.pub") + "\n", "expired-cert.pub", false, PromptKnown},
      {ca + "srv1.example " + Line("a.pub") + "\n", "other-cert.pub", false, PromptKnown},
      {ca + "srv1.example " + Line("b.pub") + "\n", "expired-cert.pub", false,
       PromptInvalidCertificate},
      {ca + "@revoked * " + Line("ca.pub") + "\n", "valid-cert.pub", false, PromptRevoked},
      {ca + "@revoked * " + Line("a.pub") + "\n", "valid-cert.pub", false, PromptRevoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + c.cert);
    auto checker = Checker(c.text);
    checker.CheckHostIP = c.check_ip;
    // remote_ has no line in any row, so where check_ip is on, an accepted key ends as
    // PromptAddressNew and a rejected certificate stays invalid.
    EXPECT_EQ(Status(checker.GetHostkeyStatus("srv1.example", remote_, Key(c.cert))), c.want);
  }
}

TEST_F(KnownHostsTest, LoadingSkipsMissingFilesCountsLinesAndFailsOnUnreadable) {
  auto second = files_.Path() / "second";
  vdktest::WriteFile(second, "\n# c\r\nsrv1 " + Line("a.pub") + "\r\n");
  HostkeyChecker c;
  c.UserKnownHostsFile = {(files_.Path() / "missing").string(), second.string()};
  ASSERT_TRUE(c.Init());
  // Must stop the test on failure, because the next two checks read the first element.
  ASSERT_EQ(c.KnownHosts().size(), 1u);
  EXPECT_EQ(c.KnownHosts()[0].Line(), 3);
  EXPECT_EQ(c.KnownHosts()[0].File(), second.string());
  // Without an address the address lookup finds nothing.
  EXPECT_EQ(Status(c.GetHostkeyStatus("srv1", none_, Key("a.pub"))), PromptAddressNew);

  // A directory cannot be read as a file: the checker is not made.
  conf::Host h;
  // The unreadable path comes first and a good file second: one failure is enough to refuse the
  // checker, unlike a missing file, which is skipped.
  h.UserKnownHostsFile = std::vector<std::string>{files_.Path().string(), second.string()};
  EXPECT_FALSE(NewHostkeyChecker(h));
  h.UserKnownHostsFile = std::vector<std::string>{second.string()};
  h.Port = 2222;
  h.ProxyCommand = "none";
  auto made = NewHostkeyChecker(h);
  // Stops the test here on failure, as the result is dereferenced below.
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Port, 2222);
  EXPECT_TRUE((*made)->ProxyCommand);
  EXPECT_FALSE((*made)->NoHostAuthenticationForLocalhost);
}

TEST_F(KnownHostsTest, LinesHashedBySshKeygenMatch) {
  auto path = files_.Path() / "hashed";
  vdktest::WriteFile(path, "srv1.example,192.0.2.7 " + Line("a.pub") + "\n");
  vdktest::RunTool({"ssh-keygen", "-q", "-H", "-f", path.string()});
  // Shows that ssh-keygen really replaced the names; if the file were still in plain text, the
  // lookup below would succeed without testing any hash.
  ASSERT_TRUE(vdktest::ReadFile(path).starts_with("|1|"));
  HostkeyChecker c;
  c.UserKnownHostsFile = {path.string()};
  ASSERT_TRUE(c.Init());
  EXPECT_EQ(Status(c.GetHostkeyStatus("srv1.example", remote_, Key("a.pub"))), PromptKnown);
}

TEST(HashHostEntryTest, SaltsAndReadableHashes) {
  auto [fixed1, e1] = HashHostEntry("srv1", std::string_view("salt"));
  auto [fixed2, e2] = HashHostEntry("srv1", std::string_view("salt"));
  EXPECT_EQ(fixed1, fixed2);
  // The salt is stored in base64 between the second and third bars, where a reader finds it to
  // hash a name again.
  EXPECT_TRUE(fixed1.starts_with("|1|c2FsdA==|"));
  auto [drawn, e3] = HashHostEntry("srv1", std::nullopt);
  ASSERT_TRUE(e3.IsNil());
  auto salt = detail::extractSalt(drawn);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), kHashSaltBytes);
  // A name to be compared with a hashed entry is hashed with that entry's salt, so the matching
  // name gives back the entry's exact text, and true says it was hashed. Against a plain entry the
  // name comes back unchanged with false.
  EXPECT_EQ(detail::convertToComparable("srv1", drawn), std::make_pair(drawn, true));
  EXPECT_EQ(detail::convertToComparable("srv1", "srv1"),
            std::make_pair(std::string("srv1"), false));

  // Base64 turns each 3 bytes into 4 characters, so 768 bytes give 768 / 3 * 4 = 1024 characters
  // without padding. That length is accepted, while the same text with 4 more characters is among
  // the rejected values below.
  const std::string long_salt = base64::EncodeStd(std::string(768, 'x'));  // 1024 characters
  EXPECT_TRUE(detail::extractSalt("|1|" + long_salt + "|h"));
  for (std::string bad : std::vector<std::string>{"|1|", "|1||h", "|2|c2FsdA==|h", "|1|c2FsdA==",
                                                  "x|1|c2FsdA==|h", "|1|" + long_salt + "QQ==|h"}) {
    auto s = detail::extractSalt(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(errors::Is(s.error(), ErrInvalidHash())) << bad;
  }
  EXPECT_FALSE(detail::extractSalt("|1|!!!!|h"));  // base64's own error
}

TEST(PromptStatusTest, EveryRowOfTheTable) {
  // A default Error is nil and stands for a lookup that found the key.
  const errors::Error none;
  struct Case {
    errors::Error host, addr;
    HostkeyPromptStatus want;
  };
  // The address error matters only when the name's lookup succeeded or gave ErrHostIPMismatch;
  // otherwise the name's error decides, so a changed name with a revoked address is PromptChanged.
  // Combinations without a value of their own, such as an unrelated error, end as PromptChanged
  // and never as known.
  const Case cases[] = {
      {none, none, PromptKnown},
      {none, ErrHostNotFound(), PromptAddressNew},
      {none, ErrHostkeyChanged(), PromptAddressChanged},
      {ErrHostkeyChanged(), ErrHostRevoked(), PromptChanged},
      {ErrHostkeyChangedType(), none, PromptChangedType},
      {ErrHostRevoked(), none, PromptRevoked},
      {none, ErrHostRevoked(), PromptRevoked},
      {ErrHostIPMismatch(), none, PromptMismatchAddressSame},
      {ErrHostIPMismatch(), ErrHostNotFound(), PromptMismatchAddressNew},
      {ErrHostIPMismatch(), ErrHostkeyChanged(), PromptMismatchAddressDiffers},
      {ErrHostIPMismatch(), ErrHostkeyChangedType(), PromptMismatchAddressDiffers},
      {ErrInvalidCertificate(), ErrInvalidCertificate(), PromptInvalidCertificate},
      {ErrHostNotFound(), ErrHostkeyChanged(), PromptNewHost},
      {ErrHostIPMismatch(), ErrInvalidCertificate(), PromptChanged},
      {none, ErrHostkeyChangedType(), PromptChanged},
      {errors::New("other"), none, PromptChanged},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The row's index is printed on failure, since these rows carry no name to trace.
    EXPECT_EQ(GetHostkeyPromptStatus(cases[i].host, cases[i].addr), cases[i].want) << i;
  }
}

}  // namespace
}  // namespace sshutils
