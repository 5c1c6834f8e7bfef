// The question before a delete: each way it can end, and --force.
#include "vdk/secrets_cmd.h"

#include <gtest/gtest.h>

#include "local/uamutil/scripted_activities_test_util.h"
#include "vdk/interaction/activities.h"

namespace vdk {
namespace {

using local::uamutil::testsupport::ScopedActivities;
using local::uamutil::testsupport::ScriptedActivities;

TEST(ConfirmDeletionTest, EachOutcomeOfTheQuestion) {
  auto user = std::make_shared<ScriptedActivities>();
  ScopedActivities installed(user);
  const errors::Error other = errors::New("terminal gone");
  struct Case {
    const char* name;
    errors::Error answer_err;
    bool answer;
    std::string error;  // "" for going on
    errors::Error wrapped{};
  } cases[] = {
      {"yes", {}, true, ""},
      {"no", {}, false, "secret deletion canceled by user"},
      {"canceled, wrapped", errors::Errorf("asking: %w", ctx::Canceled()), false,
       "secret deletion canceled"},
      {"another error", other, false, "secret deletion canceled: terminal gone", other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user->warning_answer.Err = c.answer_err;
    user->warning_answer.Result = c.answer;
    auto s = detail::confirmDeletion(ctx::Background(), false, "secret", "sure?");
    if (c.error.empty()) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    if (!c.wrapped.IsNil()) {
      EXPECT_TRUE(errors::Is(s.error(), c.wrapped));
    }
  }

  // The context ends before any answer: its error, still recognisable.
  user->never_confirm = true;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto s = detail::confirmDeletion(c, false, "secret folder", "sure?");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "secret folder deletion canceled: context canceled");
  EXPECT_TRUE(errors::Is(s.error(), ctx::Canceled()));
  // --force asks nothing.
  EXPECT_TRUE(detail::confirmDeletion(c, true, "secret", "sure?"));
}

}  // namespace
}  // namespace vdk
