// The browser opener as a value that code can be handed: the resolution,
// access-condition and remote-desktop code and the helper service take a
// BrowserLauncher, so that tests can give them one that records the pages
// instead of opening them. Safe from any thread.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace local::browserlauncher {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Opens url in the default browser or refuses; see browser::OpenURL.
  virtual errors::Status OpenURL(std::string_view url) const = 0;
};

// The real one: stateless, forwards to browser::OpenURL.
class DefaultBrowserLauncher final : public BrowserLauncher {
 public:
  errors::Status OpenURL(std::string_view url) const override;
};

}  // namespace local::browserlauncher
