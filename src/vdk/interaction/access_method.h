// Choosing one of several user access methods (identity, credential kind
// and conditions) for a server or secret: the selection operations the
// access paths call, with their time limit, the console prompt that lists
// the methods with their conditions and reads the choice, and the filters
// that keep the methods suited to an SSH or an RDP connection. Every
// operation exists for the client's records and, as a twin, for the
// generated server-API records. Safe from any thread; the console shows one
// prompt at a time and a second selection waits for it, its time limit
// running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/gen/access_methods.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "terminal/writer.h"
#include "vdk/interaction/console.h"

namespace vdk::interaction {

// How long a person has to choose, counted from the call (the wait for the
// console included).
inline constexpr std::chrono::seconds kSelectTimeLimit{90};

inline constexpr std::string_view kAccessMethodsHeader =
    "The following access methods are available to access %q:\n";
inline constexpr std::string_view kAccessMethodLine = "%d: %s\n";
inline constexpr std::string_view kConditionsHeader = "Conditions:\n";
inline constexpr std::string_view kConditionsTableHeader = "\tCondition\tMet?\n";
inline constexpr std::string_view kConditionsTableRow = "\t%s\t%s\n";
inline constexpr std::string_view kAccessMethodPrompt =
    "Select an access method from the above list: ";
inline constexpr std::string_view kMarkNotApplicable = "N/A";
inline constexpr std::string_view kMarkMet = "\u2713";
inline constexpr std::string_view kMarkUnmet = "-";
inline constexpr std::string_view kSelectFailedLog = "Failed to select user access method";

// The line said under a refusal to choose one of several access methods
// where nobody can be asked: the ways to name the method instead.
inline constexpr std::string_view kChooseWithoutTerminalHint =
    "without a terminal to choose at, name the access method: --sudo <sudo display name>, or "
    "--uam with what `vdk select-uam --base64 <target>` prints at a terminal";

// "request for user access method timed out": the time limit or the
// caller's deadline passed. It does not wrap the deadline's error.
const errors::Error& ErrUserAccessMethodTimedOut();

// The kind of a rejected choice; find it with errors::As.
struct InvalidUserAccessMethodChoice {
  std::string Choice;
};
// "invalid access method choice: %q" with the trimmed input.
errors::Error ErrInvalidUserAccessMethodChoice(std::string_view choice);
// "you have no assigned access methods to %q" with the resource name.
errors::Error ErrNoUserAccessMethod(std::string_view resource_name);

// The method the person chose through the installed Activities, within
// kSelectTimeLimit. Fails with ErrUserAccessMethodTimedOut when the limit or
// the caller's deadline passes, with the context's error when it is
// cancelled, with ErrChannelClosed when the answer queue closes unanswered,
// or with the prompt's own error; every failure is logged.
errors::Result<client::sdk::UserAccessMethod> SelectUserAccessMethodWithTimeout(
    const ctx::Context& c, const std::vector<client::sdk::UserAccessMethod>& methods,
    std::string_view resource_name);
// The same without a time limit of its own and without the log record.
errors::Result<client::sdk::UserAccessMethod> SelectUserAccessMethod(
    const ctx::Context& c, const std::vector<client::sdk::UserAccessMethod>& methods,
    std::string_view resource_name);

// The twins for the generated records. Their console prompt does not watch
// the context: when the selection gives up, the question stays on the
// terminal, holding the console, until a line is entered.
errors::Result<apiclient::UserAccessMethod> SelectUserAccessMethodWithTimeoutForGeneratedRecords(
    const ctx::Context& c, const std::vector<apiclient::UserAccessMethod>& methods,
    std::string_view resource_name);
errors::Result<apiclient::UserAccessMethod> SelectUserAccessMethodForGeneratedRecords(
    const ctx::Context& c, const std::vector<apiclient::UserAccessMethod>& methods,
    std::string_view resource_name);

// Keeps (true) the methods suited to a protocol; callers filter before they
// ask.
using UserAccessMethodFilter = std::function<bool(const client::sdk::UserAccessMethod&)>;
// The RDP kinds of credential ("managed" and "password" among them); any
// other text, the empty one too, fails.
bool RDPUserAccessMethods(const client::sdk::UserAccessMethod& method);
// The SSH kinds of credential; any other text, the empty one too, fails.
bool SSHUserAccessMethods(const client::sdk::UserAccessMethod& method);

namespace detail {

// The selections with the limit given (tests shorten it).
errors::Result<client::sdk::UserAccessMethod> SelectWithin(
    const ctx::Context& c, const std::vector<client::sdk::UserAccessMethod>& methods,
    std::string_view resource_name, std::chrono::milliseconds limit);
errors::Result<apiclient::UserAccessMethod> SelectForGeneratedRecordsWithin(
    const ctx::Context& c, const std::vector<apiclient::UserAccessMethod>& methods,
    std::string_view resource_name, std::chrono::milliseconds limit);

// What the prompt shows of a method, whichever record it came from.
struct ConditionView {
  std::string Type;
  bool Met = false;
  std::string Description;
};
struct MethodView {
  std::string ShortText;
  std::string AvailabilityDetailsText;
  std::vector<ConditionView> Conditions;
};
MethodView ViewOf(const client::sdk::UserAccessMethod& method);
MethodView ViewOf(const apiclient::UserAccessMethod& method);

// The mark of a condition in the table: "N/A" for the gateway types, else
// "✓" when met and "-" when not.
std::string_view ConditionMark(const ConditionView& condition);

// The listing of methods with their conditions, as written before the
// question.
// Service texts are escaped, and a short text, details text or condition
// that holds a tab or line feed shows it as \t or \n.
terminal::SafeText FormatAccessMethods(std::string_view resource_name,
                                       const std::vector<MethodView>& methods);

// Lists the methods and reads the choice; returns its position in the list.
// One method is chosen at once without output. Fails with
// ErrNoUserAccessMethod, ErrInvalidUserAccessMethodChoice, the context's
// error when one of the prompt's stop contexts ends, or the write or read
// error.
errors::Result<size_t> PromptForUserAccessMethod(Console::Prompt& p, std::string_view resource_name,
                                                 const std::vector<MethodView>& methods);

}  // namespace detail

}  // namespace vdk::interaction
