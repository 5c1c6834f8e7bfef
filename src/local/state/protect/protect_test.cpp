#include "local/state/protect/protect.h"

#include <gtest/gtest.h>

namespace local::state::protect {
namespace {

TEST(ProtectTest, SentinelsHaveTheirTextsAndTheMissingKeyFileWrapsErrKeyMissing) {
  const std::pair<const errors::Error*, std::string_view> cases[] = {
      {&ErrKeyUnavailable(), "state encryption key temporarily unavailable"},
      {&ErrKeyMissing(), "state encryption key missing"},
      {&ErrKeyMismatch(), "state encryption key does not match this state"},
      {&ErrDBCorrupt(), "state is corrupt"},
      {&ErrModeMismatch(), "state mode mismatch"},
      {&ErrUnencryptedNotConfirmed(), "unencrypted state requires confirmation"},
      {&ErrUnencryptedUnsupported(), "unencrypted state not supported"},
      {&ErrBackendUnsuitable(), "keyring unsuitable for state encryption"},
      {&detail::ErrNoKeyFile(), "state encryption key missing: state.key not found"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err->Message(), text);
  EXPECT_TRUE(errors::Is(detail::ErrNoKeyFile(), ErrKeyMissing()));
  EXPECT_FALSE(errors::Is(ErrKeyMismatch(), ErrKeyMissing()));
}

}  // namespace
}  // namespace local::state::protect
