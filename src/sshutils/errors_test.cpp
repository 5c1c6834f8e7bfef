#include "sshutils/errors.h"

#include <gtest/gtest.h>

namespace sshutils {
namespace {

TEST(SentinelsTest, KeepTheirIdentityAndText) {
  struct Case {
    const errors::Error& (*get)();
    const char* text;
  };
  const Case cases[] = {
      {ErrNoAgentFound, "No SSH Agent Found"},
      {ErrHostIPMismatch, "Hostkey matched but Remote IP Address has changed"},
      {ErrHostNotFound, "No prior hostkey found in known-hosts"},
      {ErrHostkeyChanged, "Non-matching Hostkey of the same type found for host"},
      {ErrHostkeyChangedType, "Only Non-matching Hostkeys of different type(s) found for host"},
      {ErrHostRevoked, "hostkey found, but is revoked"},
      {ErrInvalidCertificate, "Invalid certificate/signature missmatch, cannot continue"},
      {ErrInvalidHash, "Invalid hash"},
      {ErrLocked, "agent: locked"},
      {ErrNoMorePrompts, "Maximum number of password prompts exceeded"},
      {ErrInvalidConfigNoUser, "Must specify user in config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.get().Message(), c.text);
    // Two failures of one kind hand out the same value, also when wrapped.
    EXPECT_TRUE(errors::Is(c.get(), c.get()));
    EXPECT_TRUE(errors::Is(errors::Errorf("checking: %w", c.get()), c.get())) << c.text;
    // Equal text is not identity.
    EXPECT_FALSE(errors::Is(errors::New(c.text), c.get())) << c.text;
  }
}

TEST(InvalidCertFileErrorTest, ReadsAsThePathAndCarriesIt) {
  errors::Error err = NewInvalidCertFileError("/home/u/.ssh/id_rsa-cert.pub");
  EXPECT_EQ(err.Message(), "/home/u/.ssh/id_rsa-cert.pub");
  auto payload = errors::As<InvalidCertFileError>(errors::Errorf("load: %w", err));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->f, "/home/u/.ssh/id_rsa-cert.pub");
}

}  // namespace
}  // namespace sshutils
