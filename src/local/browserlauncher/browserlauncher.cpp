#include "local/browserlauncher/browserlauncher.h"

#include "browser/browser.h"

namespace local::browserlauncher {

errors::Status DefaultBrowserLauncher::OpenURL(std::string_view url) const {
  return browser::OpenURL(url);
}

}  // namespace local::browserlauncher
