// The gateway manager's messages: the gateways' side of the system hands
// out TLS listening configurations and listening sockets on a stream and
// decrypts a client's initial content. This program holds the messages and
// registers their schema with the Protocol Buffers runtime; it has no
// client or server of the service.
#pragma once

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace svc::gwmanager {

// Registers the schema (six messages, one service, no enums) with the
// generated pool and returns its file; the program calls it at start-up so
// the schema is linked in and present even though no code uses it.
const google::protobuf::FileDescriptor* Register();

}  // namespace svc::gwmanager
