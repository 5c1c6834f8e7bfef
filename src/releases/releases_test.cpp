/*
 * Exercises the release model through its public functions: validation, link resolution, digest
 * checks, ordering, lookup, and the JSON writer and reader. Small builders make a valid release
 * and repository, and most tests alter a fresh copy and compare the outcome with the expected
 * sentinel, text or value. Failures of the model are compared by identity with errors::Is, while
 * errors passed on from the parsers are compared by message. No state is shared between tests, so
 * their order does not matter.
 */
#include "releases/releases.h"

#include <gtest/gtest.h>

#include <functional>

#include "base64/base64.h"

namespace releases {
namespace {

// Every sentinel of the model with its exact text.
inline const std::pair<const errors::Error& (*)(), std::string_view> kAllErrors[] = {
    {ErrRepoInvalidVersion, "zelt: Expected Repository version to be 'v1'"},
    {ErrRepoInvalidHashType, "zelt: Expected Repository to support sha512 hash type"},
    {ErrRepoNoReleasesAvailable, "zelt: Repository contains no releases"},
    {ErrRepoReleaseDateNotUTC, "zelt: date on release entry must be UTC"},
    {ErrRepoReleaseDateInvalid, "zelt: date on release entry is not after epoch"},
    {ErrRepoReleaseMissingLinks, "zelt: links entry on release must contain at least 1 entry"},
    {ErrRepoReleaseMissingInstaller, "zelt: link to installer missing on release"},
    {ErrRepoReleaseInstallerZeroSize, "zelt: link to installer must have >0 length"},
    {ErrRepoReleaseLinkURLInvalid, "zelt: link href is invalid url"},
    {ErrRepoReleaseNotesHTMLZeroSize, "zelt: link to release notes must have >0 length"},
    {ErrRepoReleaseNotesHTMLTooBig, "zelt: link to release notes must be less than 512000 bytes"},
    {ErrRepoReleaseLinkInvalidHash, "zelt: unable to validate hash for link"},
    {ErrRepoDetachedSignatureMissingSignatures,
     "zelt: detached signature must contain at least 1 signature"},
    {ErrRepoSignatureInvalidEncoding, "zelt: signature had invalid encoding"},
    {ErrRepoSignatureDateNotUTC, "zelt: date on signature entry must be UTC"},
    {ErrRepoSignatureDateInvalid, "zelt: date on signature entry is not after epoch"},
    {ErrRepoManifestTooLarge, "zelt: Repository manifest must be less than 128000 bytes"},
    {ErrRepoDetachedSignatureTooLarge,
     "zelt: Repository detached signature must be less than 128000 bytes"},
    {ErrRepoReleaseLinkTooBig, "zelt: release link is over maximum size"},
    {ErrRepoNoTrustedSignature, "zelt: no trusted signature for repository was found"},
    {ErrTransportUnexpeted304,
     "zelt-https: Remote server returned unexpected HTTP 304 status code"},
    {ErrUnknownHash, "zelt: unsupported hash"},
    {ErrRepoReleaseVersionInvalid, "zelt: version entry on release is invalid"},
};

// The table holds the accessor functions, not the errors, so each sentinel is fetched anew for
// every check. Comparing two separate calls shows that both give the same identity, which callers
// of errors::Is depend on.
TEST(ErrorsTest, AreMadeOnceWithTheirTexts) {
  for (const auto& [err, text] : kAllErrors) {
    EXPECT_EQ(err().Message(), text);
    EXPECT_TRUE(errors::Is(err(), err()));
  }
  // These two texts differ by a single word, yet the sentinels must stay distinct, so that a
  // caller can tell a release's date from a signature's.
  EXPECT_FALSE(errors::Is(ErrRepoReleaseDateNotUTC(), ErrRepoSignatureDateNotUTC()));
}

// A bad literal is recorded as a failure and a default time is returned so that the test can go
// on; ASSERT_TRUE cannot be used here because the function returns a value.
timestamp::Time At(std::string_view rfc3339) {
  auto t = timestamp::Parse(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(timestamp::Time());
}

Version V(std::string_view text) {
  auto v = ParseVersion(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Version());
}

ReleaseLink Link(std::string_view rel, std::string_view href, uint64_t length) {
  return ReleaseLink{std::string(rel), std::string(href), length, {}};
}

// Tests rely on the positions: Links[0] is the installer and Links[1] the release notes. The hrefs
// and the date do not follow the version argument, so GoodRelease("1.10.0") still links to
// app-1.2.3.pkg.
Release GoodRelease(std::string_view version = "1.2.3") {
  return Release{V(version),
                 At("2024-03-01T10:00:00Z"),
                 {Link("installer", "app-1.2.3.pkg", 1000),
                  Link("release_notes_html", "notes/1.2.3.html", 2000)}};
}

// Valid as it stands, with relative hrefs that resolve against BaseURL. Raw is left empty; a test
// that needs the manifest's bytes gets them from ToJSON.
Repository GoodRepo() {
  Repository r;
  r.BaseURL = "https://updates.example.com/stable/zelt.json";
  r.ZeltVersion = "v1";
  r.HashTypes = {"sha512"};
  r.Releases = {GoodRelease()};
  return r;
}

TEST(RepositoryValidateTest, ChecksFormatVersionAndHashTypes) {
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> hashes;
    const errors::Error* want;  // null: valid
  };
  // Unknown hash names do no harm beside a supported one, but fail when they stand alone, as does
  // an empty list.
  const Case cases[] = {
      {"v1 with sha512", "v1", {"sha512"}, nullptr},
      {"v2", "v2", {"sha512"}, &ErrRepoInvalidVersion()},
      {"no version", "", {"sha512"}, &ErrRepoInvalidVersion()},
      {"no hash types", "v1", {}, &ErrRepoInvalidHashType()},
      {"unknown names only", "v1", {"md5", "sha256"}, &ErrRepoInvalidHashType()},
      {"md5 beside sha512", "v1", {"md5", "sha512"}, nullptr},
      {"sha3_512 alone", "v1", {"sha3_512"}, nullptr},
  };
  for (const auto& c : cases) {
    Repository r = GoodRepo();
    r.ZeltVersion = c.version;
    r.HashTypes = c.hashes;
    auto st = r.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists just when
      // validation failed.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    }
  }
  Repository empty = GoodRepo();
  empty.Releases.clear();
  EXPECT_TRUE(empty.Validate()) << "a repository without releases is valid";
}

// Each case changes the one release of a good repository and validates through
// Repository::Validate, so BaseURL reaches the link checks as it does in use.
TEST(ReleaseValidateTest, ChecksDateLinksAndLengthsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    const errors::Error* want;
  };
  // Limits are tried on both sides: notes of 511999 bytes pass and 512000 fail, the floor date
  // passes and a nanosecond earlier fails. An installer has no upper limit, hence UINT64_MAX. A
  // good installer does not make up for an earlier one of length 0, and a link of another role may
  // have a malformed href and no length.
  const Case cases[] = {
      {"good", [](Release&) {}, nullptr},
      {"no links", [](Release& r) { r.Links.clear(); }, &ErrRepoReleaseMissingLinks()},
      {"notes only", [](Release& r) { r.Links.erase(r.Links.begin()); },
       &ErrRepoReleaseMissingInstaller()},
      {"other roles only", [](Release& r) { r.Links = {Link("signature", "x", 0)}; },
       &ErrRepoReleaseMissingInstaller()},
      {"installer of length 0 before a good one",
       [](Release& r) { r.Links.insert(r.Links.begin(), Link("installer", "a.pkg", 0)); },
       &ErrRepoReleaseInstallerZeroSize()},
      {"installer href not a URL", [](Release& r) { r.Links[0].Href = "https://[::1"; },
       &ErrRepoReleaseLinkURLInvalid()},
      {"notes href not a URL", [](Release& r) { r.Links[1].Href = "a b"; },
       &ErrRepoReleaseLinkURLInvalid()},
      {"notes of length 0", [](Release& r) { r.Links[1].Length = 0; },
       &ErrRepoReleaseNotesHTMLZeroSize()},
      {"notes of 511999 bytes", [](Release& r) { r.Links[1].Length = 511999; }, nullptr},
      {"notes of 512000 bytes", [](Release& r) { r.Links[1].Length = 512000; },
       &ErrRepoReleaseNotesHTMLTooBig()},
      {"huge installer", [](Release& r) { r.Links[0].Length = UINT64_MAX; }, nullptr},
      {"other role unchecked", [](Release& r) { r.Links.push_back(Link("x", "a b", 0)); }, nullptr},
      {"dated at the floor", [](Release& r) { r.Date = At("2015-12-31T00:00:00Z"); }, nullptr},
      {"a nanosecond before the floor",
       [](Release& r) { r.Date = At("2015-12-30T23:59:59.999999999Z"); },
       &ErrRepoReleaseDateInvalid()},
      {"zero offset written +00:00", [](Release& r) { r.Date = At("2024-03-01T10:00:00+00:00"); },
       nullptr},
      {"non-zero offset", [](Release& r) { r.Date = At("2024-03-01T12:00:00+02:00"); },
       &ErrRepoReleaseDateNotUTC()},
      {"offset checked before the floor",
       [](Release& r) {
         // Three faults at once: a non-zero offset, a date before the floor and no links. The
         // offset must be the one reported.
         r.Date = At("2010-01-01T00:00:00+01:00");
         r.Links.clear();
       },
       &ErrRepoReleaseDateNotUTC()},
      {"floor checked before links",
       [](Release& r) {
         // Relies on a default Time having offset zero and lying before the floor; otherwise
         // another sentinel, or none of the date errors, would come back.
         r.Date = timestamp::Time();
         r.Links.clear();
       },
       &ErrRepoReleaseDateInvalid()},
  };
  for (const auto& c : cases) {
    Repository repo = GoodRepo();
    c.change(repo.Releases[0]);
    auto st = repo.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

// A relative href replaces what follows the last slash of the base path, so "app.pkg" against
// "/stable/zelt.json" gives "/stable/app.pkg". An absolute href ignores the base, and an empty
// base leaves even the dot segments of the href in place.
TEST(ReleaseLinkTest, ResolvesAgainstTheBase) {
  const struct {
    std::string base, href, want;
  } cases[] = {
      {"https://u.example.com/stable/zelt.json", "app.pkg", "https://u.example.com/stable/app.pkg"},
      {"https://u.example.com/stable/", "../beta/app.pkg", "https://u.example.com/beta/app.pkg"},
      {"https://u.example.com/stable/zelt.json", "/x/app.pkg", "https://u.example.com/x/app.pkg"},
      {"https://u.example.com/a", "https://cdn.example.net/app.pkg?v=1",
       "https://cdn.example.net/app.pkg?v=1"},
      {"https://u.example.com", "app.pkg", "https://u.example.com/app.pkg"},
      {"", "./relative/../app.pkg", "./relative/../app.pkg"},
  };
  for (const auto& c : cases) {
    auto u = Link("installer", c.href, 1).ToURL(c.base);
    ASSERT_TRUE(u) << c.href;
    EXPECT_EQ(*u, c.want);
  }
  // The bad escape makes Href fail to parse and the non-numeric port on the next line makes the
  // base fail, so both error returns of ToURL are taken.
  EXPECT_FALSE(Link("installer", "%zz", 1).ToURL("https://h/"));
  EXPECT_FALSE(Link("installer", "a", 1).ToURL("https://h:x/"));
}

TEST(ReleaseLinkTest, VerifiesEitherKnownDigestInConstantTimeCompare) {
  const std::string data = "installer bytes";
  const std::string sha512 = EncodeBytes(HashAlgorithm::SHA512().Sum(data));
  const std::string sha3 = EncodeBytes(HashAlgorithm::SHA3_512().Sum(data));
  // 64 bytes are 21 groups of three, giving 84 characters, plus one byte left over that takes two
  // more; padding would make it 88.
  ASSERT_EQ(sha512.size(), 86u);
  struct Case {
    std::string name;
    std::map<std::string, std::string> hashes;
    bool ok;
  };
  // "unknown names only" lists the right digest under names the model does not know, so it is the
  // name that fails. "wrong digest" decodes to the full 64 bytes, so it gets past the size check
  // and fails in the comparison itself.
  const Case cases[] = {
      {"sha512", {{"sha512", sha512}}, true},
      {"sha3_512", {{"sha3_512", sha3}}, true},
      {"both", {{"sha512", sha512}, {"sha3_512", sha3}}, true},
      {"md5 beside sha512", {{"md5", "x"}, {"sha512", sha512}}, true},
      {"unknown names only", {{"md5", sha512}, {"sha256", sha512}}, false},
      {"none", {}, false},
      {"wrong digest", {{"sha512", sha3}}, false},
      {"padded digest", {{"sha512", sha512 + "=="}}, false},
      {"standard alphabet",
       {{"sha512", base64::EncodeStd(HashAlgorithm::SHA512().Sum(data))}},
       false},
      {"truncated digest", {{"sha512", sha512.substr(0, 43)}}, false},
      // The first known name in order decides; a bad sha3_512 is not
      // rescued by a good sha512.
      {"bad sha3_512, good sha512", {{"sha3_512", sha512}, {"sha512", sha512}}, false},
  };
  for (const auto& c : cases) {
    ReleaseLink l = Link("installer", "a", data.size());
    l.Hashes = c.hashes;
    auto st = l.VerifyBytes(data);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrRepoReleaseLinkInvalidHash())) << c.name;
    }
  }
  ReleaseLink l = Link("installer", "a", 1);
  l.Hashes = {{"sha512", sha512}};
  // The digest text is right for data, so one extra byte, or no bytes at all, must change the
  // result. Empty input is hashed like any other and is not treated as an error of its own.
  EXPECT_FALSE(l.VerifyBytes(data + "x"));
  EXPECT_FALSE(l.VerifyBytes(""));
}

TEST(RepositoryTest, FindsTheNewestAndReleasesByVersion) {
  Repository r = GoodRepo();
  // The list is deliberately out of order. 1.10.0 beats 1.2.3 because numbers are compared as
  // numbers, where a text comparison would put "1.2" first, and the release candidate ranks below
  // its final release.
  r.Releases = {GoodRelease("1.2.0"), GoodRelease("1.10.0"), GoodRelease("1.10.0-rc.1"),
                GoodRelease("1.2.3+build.7")};
  auto latest = r.LatestRelease();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version.String(), "1.10.0");
  auto sorted = SortedReleases(r.Releases);
  std::vector<std::string> order;
  for (const auto& rel : sorted) order.push_back(rel.Version.String());
  EXPECT_EQ(order, (std::vector<std::string>{"1.10.0", "1.10.0-rc.1", "1.2.3+build.7", "1.2.0"}));
  EXPECT_EQ(r.Releases[0].Version.String(), "1.2.0") << "the input keeps its order";

  auto found = r.ReleaseByVersion("1.2.3");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  // Build identifiers take no part in equality, so asking for "1.2.3" finds the release marked
  // "+build.7".
  EXPECT_EQ((*found)->Version.String(), "1.2.3+build.7");
  // Two layers: the outer result succeeds because the text parsed, and the inner optional is empty
  // because nothing matched. A caller must check both before using the release.
  auto missing = r.ReleaseByVersion("9.9.9");
  ASSERT_TRUE(missing) << "no release is not an error";
  EXPECT_FALSE(missing->has_value());
  // A leading "v" is refused, and the version parser's own message comes through unchanged.
  auto bad = r.ReleaseByVersion("v1.2.3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid semantic version \"v1.2.3\": invalid character in major number");

  // Copies: changing what came back leaves the repository as it was.
  (*found)->Links.clear();
  latest->Links[0].Href = "changed";
  // Index 3 is the release that ReleaseByVersion found and index 1 the one that LatestRelease
  // gave, so these look at the very originals of the two changed copies.
  EXPECT_EQ(r.Releases[3].Links.size(), 2u);
  EXPECT_EQ(r.Releases[1].Links[0].Href, "app-1.2.3.pkg");

  r.Releases.clear();
  auto none = r.LatestRelease();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrRepoNoReleasesAvailable()));
  // The free function reports an empty list as no value, where the member above turns it into an
  // error.
  EXPECT_FALSE(LatestRelease(std::span<const Release>()));
}

TEST(ReleaseTest, LinkGettersGiveTheFirstOfTheirRole) {
  Release r = GoodRelease();
  // A second installer goes to the end, so a getter that took the last match would return
  // "second.pkg".
  r.Links.push_back(Link("installer", "second.pkg", 5));
  EXPECT_EQ(r.LinkInstaller()->Href, "app-1.2.3.pkg");
  EXPECT_EQ(r.LinkReleaseNotesHTML()->Href, "notes/1.2.3.html");
  r.Links = {Link("installer", "a", 1)};
  EXPECT_FALSE(r.LinkReleaseNotesHTML());
}

TEST(RepositoryJSONTest, WritesDeclarationOrderSortedMapsAndNulls) {
  Repository r = GoodRepo();
  // The unsupported "md5" is written as given; validation inside ToJSON passes thanks to "sha512".
  r.HashTypes = {"sha512", "md5"};
  // Trailing zeros of the fraction are dropped in the output: .120000000 becomes .12.
  r.Releases[0].Date = At("2024-03-01T10:00:00.120000000Z");
  r.Releases[0].Links[0].Href = "a<b>&c.pkg";
  // Listed with "sha512" first, but the map sorts by bytes and '3' comes before '5', so "sha3_512"
  // is written first.
  r.Releases[0].Links[0].Hashes = {{"sha512", "B"}, {"sha3_512", "A"}};
  Release second = GoodRelease("2.0.0-rc.1+b.5");
  // A zero offset given as +00:00 is written as Z.
  second.Date = At("2024-04-01T00:00:00+00:00");
  r.Releases.push_back(second);
  auto json = r.ToJSON();
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(
      *json,
      R"({"zelt_version":"v1","hash_types":["sha512","md5"],"releases":[)"
      R"({"version":"1.2.3","date":"2024-03-01T10:00:00.12Z","links":[)"
      R"({"rel":"installer","href":"a\u003cb\u003e\u0026c.pkg","length":1000,)"
      R"("hashes":{"sha3_512":"A","sha512":"B"}},)"
      R"({"rel":"release_notes_html","href":"notes/1.2.3.html","length":2000,"hashes":null}]},)"
      R"({"version":"2.0.0-rc.1+b.5","date":"2024-04-01T00:00:00Z","links":[)"
      R"({"rel":"installer","href":"app-1.2.3.pkg","length":1000,"hashes":null},)"
      R"({"rel":"release_notes_html","href":"notes/1.2.3.html","length":2000,"hashes":null}]}]})");
  EXPECT_EQ(r.Raw, *json);

  // Read back, the same records and the exact bytes.
  auto back = ReadRepository(*json, r.BaseURL);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Raw, *json);
  EXPECT_EQ(back->BaseURL, r.BaseURL);
  // ToJSON is not const and replaces Raw, so it runs on a copy. Equal text after reading and
  // writing again shows that nothing was lost or reordered on the way.
  Repository again = *back;
  auto rewritten = again.ToJSON();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, *json);

  Repository empty = GoodRepo();
  empty.Releases.clear();
  // An empty list is written as null, not as [], just as a link without digests gets "hashes":null
  // above.
  EXPECT_EQ(*empty.ToJSON(), R"({"zelt_version":"v1","hash_types":["sha512"],"releases":null})");

  Repository bad = GoodRepo();
  // The marker would be overwritten if ToJSON set Raw before validation had passed.
  bad.Raw = "kept";
  bad.ZeltVersion = "v2";
  auto refused = bad.ToJSON();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrRepoInvalidVersion()));
  EXPECT_EQ(bad.Raw, "kept");
}

TEST(ReadRepositoryTest, RefusesBadInputWithAClearError) {
  const std::string good_release =
      R"({"version":"1.2.3","date":"2024-03-01T10:00:00Z","links":[{"rel":"installer","href":"a","length":1}]})";
  // Wraps one release in an otherwise valid manifest, so a refusal can be put down to the release
  // text.
  auto manifest = [&](std::string_view release) {
    return R"({"zelt_version":"v1","hash_types":["sha512"],"releases":[)" + std::string(release) +
           "]}";
  };
  // Proves the wrapper and the sample release good before the broken variants are tried. It also
  // shows that "hashes" may be left out and that an empty base URL is accepted.
  ASSERT_TRUE(ReadRepository(manifest(good_release), ""));
  // Each second string is the start of the expected message, since some errors go on with details.
  // The cases with a bad length or digest also lack a date, yet the type error is reported,
  // because decoding comes before validation. The last two cases decode well and fail in
  // validation.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid manifest: "},
      {"[]", "invalid manifest: $: expected an object"},
      {R"({"zelt_version":1})", "invalid manifest: $.zelt_version: expected a string"},
      {R"({"zelt_version":"v1","hash_types":"sha512"})",
       "invalid manifest: $.hash_types: expected an array"},
      {manifest(R"({"version":"v1.2.3"})"), "invalid semantic version \"v1.2.3\""},
      {manifest(R"({"date":"2024-03-01T10:00:00Z"})"),
       "invalid manifest: $.releases[0].version: expected a version string"},
      {manifest(R"({"version":"1.2.3","date":"yesterday"})"), "parsing time"},
      {manifest(R"({"version":"1.2.3","links":[{"length":-1}]})"),
       "invalid manifest: $.releases[0].links[0].length: expected an unsigned 64-bit integer"},
      {manifest(R"({"version":"1.2.3","links":[{"length":1.5}]})"),
       "invalid manifest: $.releases[0].links[0].length: expected an unsigned 64-bit integer"},
      {manifest(R"({"version":"1.2.3","links":[{"hashes":{"sha512":7}}]})"),
       "invalid manifest: $.releases[0].links[0].hashes.sha512: expected a string"},
      {manifest(R"({"version":"1.2.3","date":"2024-03-01T10:00:00+01:00"})"),
       "zelt: date on release entry must be UTC"},
      {R"({"zelt_version":"v2"})", "zelt: Expected Repository version to be 'v1'"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ReadRepository(text, "");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message().substr(0, want.size()), want) << r.error().Message();
  }
  // Every truncation of a good manifest is refused, none crashes.
  const std::string whole = manifest(good_release);
  // The loop stops one short of the full text, which is valid. Each shorter prefix lacks at least
  // the closing brace, and n = 0 covers empty input.
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(ReadRepository(whole.substr(0, n), ""));
}

TEST(ReadRepositoryTest, RefusesAManifestOf128000BytesBeforeParsing) {
  // Valid JSON padded with blanks: only the size can refuse it.
  std::string body = R"({"zelt_version":"v1","hash_types":["sha512"],"releases":null})";
  // Blanks after the closing brace fill the text up to exactly the limit, which is itself already
  // too large.
  std::string at_limit = body + std::string(kMaxManifestBytes - body.size(), ' ');
  ASSERT_EQ(at_limit.size(), 128000u);
  auto r = ReadRepository(at_limit, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrRepoManifestTooLarge()));
  // One blank fewer, 127999 bytes, is read without error, so the refusal above came from the size
  // and not from the padding or the null releases.
  EXPECT_TRUE(ReadRepository(at_limit.substr(0, 127999), ""));
  // Garbage of that size fails on its size too, not on its content.
  auto g = ReadRepository(std::string(128000, '{'), "");
  ASSERT_FALSE(g);
  EXPECT_TRUE(errors::Is(g.error(), ErrRepoManifestTooLarge()));
}

}  // namespace
}  // namespace releases
