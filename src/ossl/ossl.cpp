#include "ossl/ossl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace ossl {

std::string DrainErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

errors::Error Error(std::string_view what) {
  std::string queue = DrainErrors();
  if (queue.empty()) return errors::New(std::string(what));
  return errors::New(std::string(what) + ": " + queue);
}

void ClearErrors() { ERR_clear_error(); }

BioPtr MemReader(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string MemContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

std::string BignumBytes(const BIGNUM* n, int width) {
  int len = BN_num_bytes(n);
  if (width < len) width = len;
  std::string out(static_cast<size_t>(width), '\0');
  if (width > 0) {
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
  }
  return out;
}

BignumPtr BignumFromBytes(std::string_view bytes) {
  return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), nullptr));
}

errors::Status RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return errors::Fail(Error("random source"));
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

errors::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = RandomBytes(out.data(), n); !st) return errors::Fail(st.error());
  return out;
}

}  // namespace ossl
