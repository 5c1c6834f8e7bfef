#include "vdk/interaction/console.h"

#include <type_traits>
#include <utility>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "text/fold.h"
#include "text/sprintf.h"
#include "text/strings.h"
#include "vdk/interaction/access_method.h"

namespace vdk::interaction {

namespace {

// Holds the console lock for a scope, waiting for it as long as it takes.
class LockGuard {
 public:
  explicit LockGuard(conc::Chan<bool>& lock) : lock_(lock) { (void)lock_.Send(true); }
  ~LockGuard() { (void)lock_.TryRecv(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  conc::Chan<bool>& lock_;
};

// The answer of a prompt whose caller's context ended before it was shown.
// Of the yes/no answers only the exit prompt watches its context, and an
// ended context acknowledges it.
template <class R>
R Ended(const errors::Error& err) {
  R r;
  r.Err = err;
  if constexpr (std::is_same_v<R, ConfirmResult>) r.Result = true;
  return r;
}

// The access-method prompt over either record form, answering R.
template <class R, class M>
std::function<R(Console::Prompt&)> AccessMethodPrompt(std::string name, std::vector<M> methods) {
  return [name = std::move(name), methods = std::move(methods)](Console::Prompt& p) -> R {
    std::vector<detail::MethodView> views;
    views.reserve(methods.size());
    for (const auto& m : methods) views.push_back(detail::ViewOf(m));
    auto chosen = detail::PromptForUserAccessMethod(p, name, views);
    if (!chosen) return {chosen.error(), std::nullopt};
    return {{}, methods[*chosen]};
  };
}

}  // namespace

std::shared_ptr<Activities> NewConsole() { return std::make_shared<Console>(); }

Console::Console() { std::tie(life_, end_life_) = ctx::WithCancel(ctx::Background()); }

Console::~Console() {
  end_life_();
  LockGuard hold(lock_);
  if (task_.joinable()) task_.join();
}

template <class R>
AnswerQueue<R> Console::ReadAsync(std::function<R(Prompt&)> prompt, Watch watch) {
  auto q = std::make_shared<conc::Chan<R>>(1);
  // A time limit counts the wait for another prompt to finish.
  if (auto held = lock_.Send(watch.lock, true); !held) {
    q->Send(Ended<R>(held.error()));
    q->Close();
    return q;
  }
  // The previous prompt's task released the lock as its last act, so this
  // join returns at once.
  if (task_.joinable()) task_.join();
  watch.read.push_back(life_);
  errors::Status started = conc::StartThreadInto(
      task_, [this, q, prompt = std::move(prompt), stop = std::move(watch.read)]() mutable {
        R answer;
        {
          // The prompt opens the terminal only if it has something to
          // show, and switches it only for a question: an answer found
          // without asking leaves it untouched.
          Terminal tty;
          Prompt p{tty, std::move(stop)};
          answer = prompt(p);
          // A terminal that could not be taken answers with why, whatever
          // the prompt made of the failure.
          if (const auto& err = tty.Failure(); !err.IsNil()) {
            answer = R{};
            answer.Err = err;
          }
          // The settings go back before the answer is given, so that a
          // caller that goes on at once (to run ssh, say) finds the
          // terminal as the user left it.
        }
        q->Send(std::move(answer));
        q->Close();
        (void)lock_.TryRecv();
      });
  if (!started) {
    R r;
    r.Err = errors::Errorf("starting the prompt: %w", started.error());
    q->Send(std::move(r));
    q->Close();
    (void)lock_.TryRecv();
  }
  return q;
}

AnswerQueue<ConfirmResult> Console::ConfirmToExit(const ctx::Context& c, std::string message) {
  return ReadAsync<ConfirmResult>(
      [c, message = std::move(message)](Prompt& p) -> ConfirmResult {
        if (auto w = p.tty.Askf("%s\n", message); !w) {
          return {errors::New(text::Sprintf("error writing to tty: %v", w.error().Message())),
                  false};
        }
        auto line = p.ReadLine(true);
        if (line) return {{}, true};
        // The caller stopped waiting: that counts as acknowledged.
        if (c.Done()) return {c.Err(), true};
        return {errors::New(text::Sprintf("error reading from tty: %v", line.error().Message())),
                false};
      },
      {c, {c}});
}

AnswerQueue<ConfirmResult> Console::ConfirmUnenrollFromTeam(const ctx::Context&,
                                                            std::string description) {
  return ReadAsync<ConfirmResult>(
      [description = std::move(description)](Prompt& p) -> ConfirmResult {
        if (auto w = p.tty.Askf(kUnenrollIntro, description); !w) {
          return {w.error(), false};
        }
        return {{}, detail::PromptForConfirmation(p, kUnenrollQuestion)};
      });
}

AnswerQueue<ConfirmResult> Console::ConfirmWithWarning(const ctx::Context&, std::string question) {
  return ReadAsync<ConfirmResult>([question = std::move(question)](Prompt& p) -> ConfirmResult {
    return {{}, detail::PromptForConfirmation(p, question)};
  });
}

AnswerQueue<ADCredentials> Console::RequestActiveDirectoryCredentials(
    const ctx::Context&, std::vector<std::string> usernames) {
  return ReadAsync<ADCredentials>([names = std::move(usernames)](Prompt& p) -> ADCredentials {
    auto name = detail::PromptForIdentityChoice(p, names);
    if (!name) return {name.error(), {}, {}};
    if (auto w = p.tty.Askf(kRDPPasswordPrompt, *name); !w) {
      return {w.error(), {}, {}};
    }
    auto password = p.ReadLine(false);
    if (!password) return {password.error(), {}, {}};
    return {{}, std::move(*name), std::move(*password)};
  });
}

AnswerQueue<UserAccessMethodResult> Console::RequestUserAccessMethod(
    const ctx::Context& c, std::string resource_name,
    std::vector<client::sdk::UserAccessMethod> methods) {
  // The line read stops when the caller's context ends, so an abandoned
  // prompt gives the terminal back at once.
  return ReadAsync<UserAccessMethodResult>(
      AccessMethodPrompt<UserAccessMethodResult>(std::move(resource_name), std::move(methods)),
      {c, {c}});
}

AnswerQueue<UserAccessMethodResultForGeneratedRecords>
Console::RequestUserAccessMethodForGeneratedRecords(
    const ctx::Context& c, std::string resource_name,
    std::vector<apiclient::UserAccessMethod> methods) {
  // Once shown, this form reads the line without watching the caller's
  // context: a selection that gives up leaves the question on the terminal
  // until it is answered, and the late answer is dropped. Only the wait for
  // the console ends with the context, so the time limit counts it.
  return ReadAsync<UserAccessMethodResultForGeneratedRecords>(
      AccessMethodPrompt<UserAccessMethodResultForGeneratedRecords>(std::move(resource_name),
                                                                    std::move(methods)),
      {c, {}});
}

AnswerQueue<AccessRequestPendingResult> Console::ShowAccessRequestPending(
    const ctx::Context&, std::string request_id, std::string /*resource_name*/) {
  return ReadAsync<AccessRequestPendingResult>(
      [id = std::move(request_id)](Prompt& p) -> AccessRequestPendingResult {
        if (auto w = p.tty.Printf(kAccessRequestSent, id); !w) return {w.error()};
        return {};
      });
}

errors::Status Console::WarningWithoutPrompt(const ctx::Context&, std::string message) {
  LockGuard hold(lock_);
  Terminal tty;
  if (auto o = tty.Open(); !o) return o;
  if (auto w = tty.Printf("%s\n", message); !w) {
    return errors::Fail(errors::Errorf("error writing to console: %w", w.error()));
  }
  return {};
}

namespace detail {

bool PromptForConfirmation(Console::Prompt& p, std::string_view question) {
  if (!p.tty.Askf(kConfirmFormat, question)) return false;
  auto line = p.ReadLine(true);
  if (!line) {
    (void)p.tty.Printf(kErrorReadingResponse, line.error().Message());
    return false;
  }
  const std::string answer = text::ToLower(text::TrimSpace(*line));
  return answer == "y" || answer == "yes";
}

errors::Result<std::string> PromptForIdentityChoice(Console::Prompt& p,
                                                    const std::vector<std::string>& names) {
  if (names.size() == 1) return names.front();
  // A name from the service stays on its own line: one that held a line
  // feed could pass for another entry of the list.
  terminal::SafeText listing(kUsernameListHeader);
  for (size_t i = 0; i < names.size(); ++i) {
    listing +=
        terminal::SafeText::Sprintf(kUsernameListLine, i, terminal::SafeText::OneLine(names[i]));
  }
  listing += kUsernamePrompt;
  if (auto w = p.tty.Ask(listing); !w) return errors::Fail(w.error());
  auto line = p.ReadLine(true);
  if (!line) return errors::Fail(line.error());
  const std::string_view choice = text::TrimSpace(*line);
  // A listed name wins over a position, also when it looks like a number.
  for (const auto& name : names) {
    if (name == choice) return name;
  }
  if (!names.empty()) {
    if (auto n = text::ParseDecimal(choice, 0, static_cast<int64_t>(names.size()) - 1)) {
      return names[static_cast<size_t>(*n)];
    }
  }
  return errors::Fail(ErrInvalidUsernameChoice(choice));
}

}  // namespace detail

}  // namespace vdk::interaction
