#include "vdk/interaction/access_method.h"

#include <algorithm>
#include <array>
#include <utility>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/sprintf.h"
#include "text/strings.h"
#include "text/tabwriter.h"

namespace vdk::interaction {

const errors::Error& ErrUserAccessMethodTimedOut() {
  static const errors::Error e = errors::New("request for user access method timed out");
  return e;
}

errors::Error ErrInvalidUserAccessMethodChoice(std::string_view choice) {
  return errors::MakeWithMessage(InvalidUserAccessMethodChoice{std::string(choice)},
                                 text::Sprintf("invalid access method choice: %q", choice));
}

errors::Error ErrNoUserAccessMethod(std::string_view resource_name) {
  return errors::New(text::Sprintf("you have no assigned access methods to %q", resource_name));
}

namespace {

// The conditions table of one method: the first (empty) cell makes every
// row start with four spaces; the Met? column is the unpadded last cell.
constexpr text::TabOptions kConditionsTable{.MinWidth = 4, .Padding = 3, .PadChar = ' '};

// Runs select with a context that ends after limit (or with c), and turns a
// passed deadline into ErrUserAccessMethodTimedOut after logging the failure.
template <class M, class Select>
errors::Result<M> Within(const ctx::Context& c, std::chrono::milliseconds limit,
                         std::string_view resource_name, const Select& select) {
  auto [bounded, cancel] = ctx::WithTimeout(c, limit);
  auto r = select(bounded);
  cancel();
  if (r) return r;
  slog::Default().Error(kSelectFailedLog, logfields::Error(r.error()),
                        slog::String("resourceName", std::string(resource_name)));
  if (errors::Is(r.error(), ctx::DeadlineExceeded())) {
    return errors::Fail(ErrUserAccessMethodTimedOut());
  }
  return r;
}

// The chosen method from the answer queue, or why there is none.
template <class M, class R>
errors::Result<M> Await(const ctx::Context& c, const AnswerQueue<R>& q) {
  auto answer = Receive(c, q);
  if (!answer) return errors::Fail(answer.error());
  if (!answer->Err.IsNil()) return errors::Fail(answer->Err);
  // An implementation that answers neither a method nor an error has no
  // usable answer.
  if (!answer->Result) return errors::Fail(ErrNoResult());
  return std::move(*answer->Result);
}

}  // namespace

errors::Result<client::sdk::UserAccessMethod> SelectUserAccessMethodWithTimeout(
    const ctx::Context& c, const std::vector<client::sdk::UserAccessMethod>& methods,
    std::string_view resource_name) {
  return detail::SelectWithin(c, methods, resource_name, kSelectTimeLimit);
}

errors::Result<client::sdk::UserAccessMethod> SelectUserAccessMethod(
    const ctx::Context& c, const std::vector<client::sdk::UserAccessMethod>& methods,
    std::string_view resource_name) {
  return Await<client::sdk::UserAccessMethod>(
      c, User()->RequestUserAccessMethod(c, std::string(resource_name), methods));
}

errors::Result<apiclient::UserAccessMethod> SelectUserAccessMethodWithTimeoutForGeneratedRecords(
    const ctx::Context& c, const std::vector<apiclient::UserAccessMethod>& methods,
    std::string_view resource_name) {
  return detail::SelectForGeneratedRecordsWithin(c, methods, resource_name, kSelectTimeLimit);
}

errors::Result<apiclient::UserAccessMethod> SelectUserAccessMethodForGeneratedRecords(
    const ctx::Context& c, const std::vector<apiclient::UserAccessMethod>& methods,
    std::string_view resource_name) {
  return Await<apiclient::UserAccessMethod>(c, User()->RequestUserAccessMethodForGeneratedRecords(
                                                   c, std::string(resource_name), methods));
}

namespace {

// The credential kinds of each protocol.
constexpr std::array<std::string_view, 5> kSSHCredentials = {
    "ssh-certificate", "ssh-certificate-sudo", "ssh-certificate-admin", "encrypted-ssh-password",
    "encrypted-ad-ssh-password"};
constexpr std::array<std::string_view, 8> kRDPCredentials = {
    "encrypted-rdp-password",
    "rdp-broker-certificate",
    "rdp-broker-certificate-admin",
    "encrypted-ad-rdp-password",
    "encrypted-ad-rdp-password-with-admin",
    "encrypted-ad-rdp-password-with-remote-access",
    "managed",
    "password"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& kinds, const std::string& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

bool RDPUserAccessMethods(const client::sdk::UserAccessMethod& method) {
  return OneOf(kRDPCredentials, method.AccessCredential.Value());
}

bool SSHUserAccessMethods(const client::sdk::UserAccessMethod& method) {
  return OneOf(kSSHCredentials, method.AccessCredential.Value());
}

namespace detail {

errors::Result<client::sdk::UserAccessMethod> SelectWithin(
    const ctx::Context& c, const std::vector<client::sdk::UserAccessMethod>& methods,
    std::string_view resource_name, std::chrono::milliseconds limit) {
  return Within<client::sdk::UserAccessMethod>(c, limit, resource_name, [&](const ctx::Context& b) {
    return SelectUserAccessMethod(b, methods, resource_name);
  });
}

errors::Result<apiclient::UserAccessMethod> SelectForGeneratedRecordsWithin(
    const ctx::Context& c, const std::vector<apiclient::UserAccessMethod>& methods,
    std::string_view resource_name, std::chrono::milliseconds limit) {
  return Within<apiclient::UserAccessMethod>(c, limit, resource_name, [&](const ctx::Context& b) {
    return SelectUserAccessMethodForGeneratedRecords(b, methods, resource_name);
  });
}

MethodView ViewOf(const client::sdk::UserAccessMethod& method) {
  MethodView v{method.ShortText, method.AvailabilityDetailsText, {}};
  if (method.Conditionals) {
    for (const auto& c : *method.Conditionals) {
      v.Conditions.push_back({c.Type.Value(), c.ConditionIsMet, c.Description});
    }
  }
  return v;
}

MethodView ViewOf(const apiclient::UserAccessMethod& method) {
  MethodView v{method.GetShortText(), method.GetAvailabilityDetailsText(), {}};
  for (const auto& c : method.GetConditionals()) {
    v.Conditions.push_back({c.GetType().Value(), c.GetConditionIsMet(), c.GetDescription()});
  }
  return v;
}

std::string_view ConditionMark(const ConditionView& condition) {
  if (condition.Type == "gateway" || condition.Type == "gateway_with_session_recording") {
    return kMarkNotApplicable;
  }
  return condition.Met ? kMarkMet : kMarkUnmet;
}

terminal::SafeText FormatAccessMethods(std::string_view resource_name,
                                       const std::vector<MethodView>& methods) {
  using terminal::SafeText;
  SafeText out = SafeText::Sprintf(kAccessMethodsHeader, resource_name);
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto& m = methods[i];
    // Each service text keeps to its line or cell, so none can pass for
    // another entry of the numbered list.
    out += SafeText::Sprintf(kAccessMethodLine, i + 1, SafeText::OneLine(m.ShortText));
    if (!m.AvailabilityDetailsText.empty()) {
      out += SafeText::Sprintf("%s\n", SafeText::OneLine(m.AvailabilityDetailsText));
    }
    if (m.Conditions.empty()) continue;
    out += kConditionsHeader;
    SafeText table(kConditionsTableHeader);
    for (const auto& c : m.Conditions) {
      table += SafeText::Sprintf(kConditionsTableRow, SafeText::OneLine(c.Description),
                                 ConditionMark(c));
    }
    out += terminal::AlignTabs(table, kConditionsTable);
  }
  return out;
}

errors::Result<size_t> PromptForUserAccessMethod(Console::Prompt& p, std::string_view resource_name,
                                                 const std::vector<MethodView>& methods) {
  if (methods.empty()) return errors::Fail(ErrNoUserAccessMethod(resource_name));
  if (methods.size() == 1) return 0;
  if (auto w = p.tty.Ask(FormatAccessMethods(resource_name, methods) + kAccessMethodPrompt); !w) {
    return errors::Fail(w.error());
  }
  auto line = p.ReadLine(true);
  if (!line) return errors::Fail(line.error());
  const std::string_view choice = text::TrimSpace(*line);
  auto n = text::ParseDecimal(choice, 1, static_cast<int64_t>(methods.size()));
  if (!n) return errors::Fail(ErrInvalidUserAccessMethodChoice(choice));
  return static_cast<size_t>(*n - 1);
}

}  // namespace detail

}  // namespace vdk::interaction
