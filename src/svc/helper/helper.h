// The helper protocol's messages and service (proto/helper.proto, namespace
// ::helper) and what is written by hand beside them: packing a modal error
// into a watch event, and the interface by which a task names its kind.
#pragma once

#include <google/protobuf/message.h>

#include "errors/errors.h"
#include "helper.grpc.pb.h"
#include "helper.pb.h"

namespace svc::helper {

// The error for a message whose text fields are not valid UTF-8; proto3
// strings must be, and the C++ encoder only logs the fault and writes the
// bytes anyway, so we refuse before encoding.
const errors::Error& ErrInvalidUTF8();

// Refuses a message (nested messages included) whose string fields hold
// invalid UTF-8; the error names the field's full name and wraps
// ErrInvalidUTF8. Every message the helper sends passes it first: the
// payloads it packs (AsWatchEvent), stream messages and answers.
errors::Status CheckUTF8(const google::protobuf::Message& m);

// A new WET_MODAL_ERROR event carrying p, packed under the bare type URL
// "helper.ModalErrorPayload" (the app matches that exact text, not the
// standard prefixed form), or the encoder's error.
errors::Result<::helper::WatchEvent> AsWatchEvent(const ::helper::ModalErrorPayload& p);

// A new WET_OPEN_TERMINAL event carrying p under the standard type URL
// ("type.googleapis.com/helper.OpenTerminalPayload"), or the encoder's
// error.
errors::Result<::helper::WatchEvent> AsWatchEvent(const ::helper::OpenTerminalPayload& p);

// What kind of work a background task of the helper does, as the task list
// shows it; a task without this interface is listed as TT_OTHER.
class TaskTyper {
 public:
  virtual ~TaskTyper() = default;
  virtual ::helper::TaskType HelperTaskType() const = 0;
};

}  // namespace svc::helper
