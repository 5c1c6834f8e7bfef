#include "local/diag/glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace local::diag {
namespace {

namespace fs = std::filesystem;

TEST(Match, FollowsShellRulesElementByElement) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"*.*", "a.log", true},
           {"*.*", ".hidden", true},  // a leading dot is not special
           {"*.*", "noext", false},
           {"*", "a/b", false},  // never across a separator
           {"a?c", "abc", true},
           {"a?c", "a/c", false},
           {"[a-c]x", "bx", true},
           {"[^a-c]x", "bx", false},
           {"[^a-c]x", "dx", true},
           {"a\\*", "a*", true},
           {"a\\*", "ab", false},
           {"*_config", "sshd_config", true},
           {"auth.log*", "auth.log.1", true},
           {"*-release", "os-release", true},
           {"x*y*z", "xaaybbz", true},
           {"x*y*z", "xaaybb", false},
       }) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.name;
  }
  for (std::string_view bad : {"[", "a[", "[a-", "\\", "[]a", "*[x"}) {
    auto got = Match(bad, "zzz");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), ErrBadPattern());
  }
}

TEST(Glob, ListsMatchesSortedHiddenIncludedAndIgnoresWhatCannotBeRead) {
  vdktest::TempDir dir;
  const fs::path d = dir.Path();
  fs::create_directories(d / "ssh" / "ssh_config.d");
  fs::create_directories(d / "locked");
  for (const char* f : {"ssh/sshd_config", "ssh/ssh_config", "ssh/key.pub", "ssh/.x.pub",
                        "ssh/ssh_config.d/10.conf", "locked/a.log"}) {
    std::ofstream(d / f) << "x";
  }
  const std::string root = d.string();
  auto pubs = Glob(root + "/ssh/*.pub");
  ASSERT_TRUE(pubs);
  EXPECT_EQ(*pubs, (std::vector<std::string>{root + "/ssh/.x.pub", root + "/ssh/key.pub"}));
  auto configs = Glob(root + "/ssh/*_config");
  ASSERT_TRUE(configs);
  EXPECT_EQ(*configs,
            (std::vector<std::string>{root + "/ssh/ssh_config", root + "/ssh/sshd_config"}));
  auto nested = Glob(root + "/*/ssh_config.d/*");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (std::vector<std::string>{root + "/ssh/ssh_config.d/10.conf"}));

  // Without wildcards: the path itself when it exists.
  EXPECT_EQ(*Glob(root + "/ssh/key.pub"), (std::vector<std::string>{root + "/ssh/key.pub"}));
  EXPECT_TRUE(Glob(root + "/ssh/absent")->empty());
  EXPECT_TRUE(Glob(root + "/nodir/*.log")->empty());

  if (::geteuid() != 0) {  // root reads any directory
    fs::permissions(d / "locked", fs::perms::none);
    EXPECT_TRUE(Glob(root + "/locked/*")->empty());
    fs::permissions(d / "locked", fs::perms::owner_all);
  }
  auto bad = Glob(root + "/ssh/[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrBadPattern());
}

}  // namespace
}  // namespace local::diag
