#include "local/helper/relay.h"

#include <cctype>
#include <functional>
#include <thread>

#include "conc/thread.h"
#include "logfields/logfields.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/slog.h"
#include "stream/stream.h"

namespace local::helper {

namespace vi = vdk::interaction;

namespace {

// An answer that is only its error.
template <class T>
T Failed(errors::Error err) {
  T t{};
  t.Err = std::move(err);
  return t;
}

// Turns the reply to one question into the asker's answer. The answer
// queue has room for the one answer, so nothing here ever waits.
template <class T>
class AnswerSlot final : public Relay::ReplySlot {
 public:
  using Convert = std::function<T(const ::helper::UIActionRequest&)>;
  AnswerSlot(vi::AnswerQueue<T> q, Convert convert)
      : q_(std::move(q)), convert_(std::move(convert)) {}
  ~AnswerSlot() override { reg_.Reset(); }

  // From now on the end of c answers with c's error.
  void BindTo(const ctx::Context& c) {
    reg_ = c.OnDone([this, c] { Answer(Failed<T>(c.Err())); });
  }
  void Reply(const ::helper::UIActionRequest& reply) override {
    if (!done_.exchange(true)) {
      q_->TrySend(convert_(reply));
      q_->Close();
    }
  }
  void Close() override {
    if (!done_.exchange(true)) q_->Close();
  }
  void Answer(T v) {
    if (!done_.exchange(true)) {
      q_->TrySend(std::move(v));
      q_->Close();
    }
  }

 private:
  vi::AnswerQueue<T> q_;
  Convert convert_;
  std::atomic<bool> done_{false};
  ctx::Registration reg_;
};

// A question that awaits no reply: a reply is taken and dropped.
class NoReply final : public Relay::ReplySlot {
 public:
  void Reply(const ::helper::UIActionRequest&) override {}
  void Close() override {}
};

template <class T>
vi::AnswerQueue<T> NewQueue() {
  return std::make_shared<conc::Chan<T>>(1);
}

// Asks question and answers through convert; a failed hand-over is the
// answer.
template <class T>
vi::AnswerQueue<T> Ask(const ctx::Context& c,
                       const std::function<errors::Status(::helper::UIActionResponse,
                                                          std::shared_ptr<Relay::ReplySlot>)>& send,
                       ::helper::UIActionResponse question,
                       typename AnswerSlot<T>::Convert convert) {
  auto q = NewQueue<T>();
  auto slot = std::make_shared<AnswerSlot<T>>(q, std::move(convert));
  if (auto st = send(std::move(question), slot); !st) {
    slot->Answer(Failed<T>(st.error()));
    return q;
  }
  slot->BindTo(c);
  return q;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool IsGateway(std::string_view type) {
  return type == "gateway" || type == "gateway_with_session_recording";
}

// The index the app chose among n methods, or the error it amounts to.
template <class Result, class M>
Result Chosen(const ::helper::UIActionRequest& reply, const std::vector<M>& methods) {
  const auto& r = reply.uam_resp();
  if (r.cancelled()) return Result{vi::ErrUserCancelled(), std::nullopt};
  const int32_t i = r.selectedindex();
  if (i < 0 || static_cast<size_t>(i) >= methods.size())
    return Result{vi::ErrNoResult(), std::nullopt};
  return Result{{}, methods[static_cast<size_t>(i)]};
}

}  // namespace

std::string ShortTextWithGateway(
    const std::string& short_text,
    const std::vector<std::pair<std::string, std::string>>& type_and_description) {
  std::string gateway;
  for (const auto& [type, description] : type_and_description) {
    if (IsGateway(type)) gateway = description;
  }
  return gateway.empty() ? short_text : short_text + " " + gateway;
}

Relay::Relay() = default;

Relay::~Relay() = default;

errors::Status Relay::send(const ctx::Context& c, ::helper::UIActionResponse question,
                           std::shared_ptr<ReplySlot> slot) {
  const int64_t id = ++next_id_;
  question.set_id(id);
  {
    std::lock_guard lk(in_flight_mtx_);
    in_flight_requests_[id] = std::move(slot);
  }
  if (auto st = ui_requests_.Send(c, std::move(question)); !st) {
    std::lock_guard lk(in_flight_mtx_);
    in_flight_requests_.erase(id);
    return st;
  }
  return {};
}

void Relay::cleanUp() {
  std::lock_guard lk(in_flight_mtx_);
  for (auto& [id, slot] : in_flight_requests_) slot->Close();
}

errors::Status Relay::RunUIActions(Agent_UIActionsServer& stream) {
  const slog::Logger log = slog::Default();
  if (ui_actions_called_.exchange(true)) {
    // The one stream carries every question; a second would split them.
    log.Error(kSecondUIActions);
    return errors::Fail(rpcstatus::New(rpcstatus::Code::kInternal, std::string(kInternalError)));
  }
  auto [work, cancel] = ctx::WithCancel(stream.Context());
  auto sender = conc::StartThread([&, work = work, cancel = cancel] {
    for (;;) {
      auto q = ui_requests_.Recv(work);
      if (!q) break;
      if (auto st = stream.Send(*q); !st) {
        log.Error("sending request to gui failed", logfields::Error(st.error()));
        break;
      }
    }
    cancel();
  });
  if (!sender) {
    cancel();
    cleanUp();
    return errors::Fail(errors::Errorf("helper: starting the question sender: %w", sender.error()));
  }
  for (;;) {
    auto reply = stream.Recv();
    if (!reply) {
      if (!errors::Is(reply.error(), stream::ErrEOF())) {
        log.Error("connection to gui failed", logfields::Error(reply.error()));
      }
      break;
    }
    if (reply->has_start()) {
      log.Info("client connected", slog::String("client", reply->start().useragent()),
               slog::Int64("apiVersion", reply->start().apiversion()));
      continue;
    }
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lk(in_flight_mtx_);
      if (auto it = in_flight_requests_.find(reply->id()); it != in_flight_requests_.end()) {
        slot = std::move(it->second);
        in_flight_requests_.erase(it);
      }
    }
    if (!slot) {
      log.Warn("Received reply to unknown message from gui, ignoring",
               slog::Int64("requestId", reply->id()));
      continue;
    }
    slot->Reply(*reply);
  }
  cancel();
  sender->join();
  cleanUp();
  return {};
}

vi::AnswerQueue<vi::ConfirmResult> Relay::ConfirmToExit(const ctx::Context&, std::string) {
  // Nothing in the helper asks this; an asker that does gets a closed queue
  // (ErrChannelClosed) rather than a wait without end.
  auto q = NewQueue<vi::ConfirmResult>();
  q->Close();
  return q;
}

vi::AnswerQueue<vi::ConfirmResult> Relay::ConfirmUnenrollFromTeam(const ctx::Context&,
                                                                  std::string description) {
  return vi::Answered(vi::ConfirmResult{
      errors::Errorf("cannot interact with user to confirm unenrollment from team %q - not "
                     "implemented",
                     description),
      false});
}

vi::AnswerQueue<vi::ConfirmResult> Relay::ConfirmWithWarning(const ctx::Context& c,
                                                             std::string question) {
  ::helper::UIActionResponse m;
  m.mutable_confirmwithwarning_req()->set_message(question + "?");
  return Ask<vi::ConfirmResult>(
      c, [&](auto q, auto slot) { return send(c, std::move(q), std::move(slot)); }, std::move(m),
      [](const ::helper::UIActionRequest& r) {
        const std::string text = Lower(r.confirmwithwarning_resp().actiontext());
        if (text == "yes") return vi::ConfirmResult{{}, true};
        if (text == "no") return vi::ConfirmResult{{}, false};
        return vi::ConfirmResult{vi::ErrNoResult(), false};
      });
}

vi::AnswerQueue<vi::ADCredentials> Relay::RequestActiveDirectoryCredentials(
    const ctx::Context& c, std::vector<std::string> usernames) {
  ::helper::UIActionResponse m;
  auto* req = m.mutable_adc_req();
  for (auto& u : usernames) req->add_adidentities(std::move(u));
  return Ask<vi::ADCredentials>(
      c, [&](auto q, auto slot) { return send(c, std::move(q), std::move(slot)); }, std::move(m),
      [](const ::helper::UIActionRequest& r) {
        // The password goes to the asker only; it is never logged.
        return vi::ADCredentials{{}, r.adc_resp().adidentity(), r.adc_resp().password()};
      });
}

vi::AnswerQueue<vi::UserAccessMethodResult> Relay::RequestUserAccessMethod(
    const ctx::Context& c, std::string resource_name,
    std::vector<client::sdk::UserAccessMethod> methods) {
  ::helper::UIActionResponse m;
  auto* req = m.mutable_uam_req();
  for (const auto& method : methods) {
    auto* out = req->add_useraccessmethods();
    std::vector<std::pair<std::string, std::string>> conds;
    for (const auto& cond :
         method.Conditionals.value_or(std::vector<client::sdk::UserAccessConditional>{})) {
      auto* oc = out->add_conditions();
      oc->set_conditiontype(cond.Type.Value());
      oc->set_conditiondescription(cond.Description);
      oc->set_conditionismet(cond.ConditionIsMet);
      conds.emplace_back(cond.Type.Value(), cond.Description);
    }
    out->set_shorttext(ShortTextWithGateway(method.ShortText, conds));
  }
  req->set_servername(resource_name);
  return Ask<vi::UserAccessMethodResult>(
      c, [&](auto q, auto slot) { return send(c, std::move(q), std::move(slot)); }, std::move(m),
      [methods = std::move(methods)](const ::helper::UIActionRequest& r) {
        return Chosen<vi::UserAccessMethodResult>(r, methods);
      });
}

vi::AnswerQueue<vi::UserAccessMethodResultForGeneratedRecords>
Relay::RequestUserAccessMethodForGeneratedRecords(
    const ctx::Context& c, std::string resource_name,
    std::vector<apiclient::UserAccessMethod> methods) {
  ::helper::UIActionResponse m;
  auto* req = m.mutable_uam_req();
  for (const auto& method : methods) {
    auto* out = req->add_useraccessmethods();
    std::vector<std::pair<std::string, std::string>> conds;
    for (const auto& cond : method.GetConditionals()) {
      auto* oc = out->add_conditions();
      oc->set_conditiontype(cond.GetType().Value());
      oc->set_conditiondescription(cond.GetDescription());
      oc->set_conditionismet(cond.GetConditionIsMet());
      conds.emplace_back(cond.GetType().Value(), cond.GetDescription());
    }
    out->set_shorttext(ShortTextWithGateway(method.GetShortText(), conds));
  }
  req->set_servername(resource_name);
  return Ask<vi::UserAccessMethodResultForGeneratedRecords>(
      c, [&](auto q, auto slot) { return send(c, std::move(q), std::move(slot)); }, std::move(m),
      [methods = std::move(methods)](const ::helper::UIActionRequest& r) {
        return Chosen<vi::UserAccessMethodResultForGeneratedRecords>(r, methods);
      });
}

vi::AnswerQueue<vi::AccessRequestPendingResult> Relay::ShowAccessRequestPending(
    const ctx::Context& c, std::string request_id, std::string resource_name) {
  ::helper::UIActionResponse m;
  m.mutable_showarpending_req()->set_accessrequestid(std::move(request_id));
  m.mutable_showarpending_req()->set_servername(std::move(resource_name));
  // A notice: answered once it is handed over, no reply awaited.
  auto st = send(c, std::move(m), std::make_shared<NoReply>());
  return vi::Answered(vi::AccessRequestPendingResult{st ? errors::Error() : st.error()});
}

errors::Status Relay::WarningWithoutPrompt(const ctx::Context&, std::string) { return {}; }

}  // namespace local::helper
