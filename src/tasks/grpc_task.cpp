#include <thread>

#include "conc/thread.h"
#include "tasks/tasks.h"

namespace tasks {

GrpcTask::GrpcTask(std::string name, std::shared_ptr<utils::ugrpc::Listener> l,
                   std::shared_ptr<utils::ugrpc::Server> server)
    : listener_(std::move(l)), server_(std::move(server)) {
  status_.SName = std::move(name);
}

GrpcTask::~GrpcTask() { close_on_end_.Reset(); }

errors::Status GrpcTask::Init(const ctx::Context& c) {
  ctx_ = c;
  close_on_end_ = ctx_.OnDone([this] { Close(); });
  return {};
}

void GrpcTask::Run() {
  auto serve = [this] {
    (void)server_->Serve(ctx_, *listener_);
    Close();
  };
  auto serving = conc::StartThread(serve);
  if (!serving) {
    // Served here instead: the listener still closes when the task's
    // context ends, which ends the serve.
    serve();
    return;
  }
  ctx_.Wait();
  Close();
  serving->join();
}

void GrpcTask::Close() { listener_->Close(); }

std::shared_ptr<Task> NewGrpcTask(std::string name, std::shared_ptr<utils::ugrpc::Listener> l,
                                  std::shared_ptr<utils::ugrpc::Server> server) {
  return std::make_shared<GrpcTask>(std::move(name), std::move(l), std::move(server));
}

}  // namespace tasks
