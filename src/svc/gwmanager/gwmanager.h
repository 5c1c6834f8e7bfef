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
// generated pool and returns its file, building its descriptors.
const google::protobuf::FileDescriptor* Register();

// Keeps the schema in the program, present in the generated pool even
// though no code uses it; the program calls it at start-up. Unlike
// Register it builds nothing: the pool builds the descriptors from the
// encoded schema when something first looks one up, and building them took
// a fifth of the start-up of a command answered from a cache.
bool Linked();

}  // namespace svc::gwmanager
