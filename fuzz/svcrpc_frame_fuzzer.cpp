// Feeds arbitrary bytes, as the server agent could send them, to the
// framed-message reader and the service-login answers: every bad frame is
// an error value, never a crash, and a part over the limit is refused
// before its body is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "client_msg.pb.h"
#include "svcrpc.pb.h"
#include "svcrpc/svcrpc.h"

namespace {

class BytesReader : public svcrpc::ByteReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  stream::IOResult Read(std::span<char> buf) override {
    if (data_.empty()) return {0, stream::ErrEOF()};
    // Short block reads, as a socket gives them.
    const size_t n = std::min({buf.size(), data_.size(), size_t{7}});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }
  errors::Result<char> ReadByte() override {
    if (data_.empty()) return errors::Fail(stream::ErrEOF());
    const char b = data_.front();
    data_.remove_prefix(1);
    return b;
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  // Header and body in turn, as the service login reads an answer.
  for (int i = 0; i < 8; ++i) {
    svcrpc::MsgType header;
    if (!svcrpc::Read(header, r)) break;
    management::CompleteServiceLogin done;
    management::ServiceLoginError refusal;
    auto st = header.typeid_() == 2 ? svcrpc::Read(refusal, r) : svcrpc::Read(done, r);
    if (!st) (void)st.error().Message();
  }
  return 0;
}
