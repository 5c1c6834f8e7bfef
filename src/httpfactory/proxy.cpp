/*
 * Turns the forward proxy option into a callable that holds its own ClientOptions and asks
 * curlhttp::ChooseProxy about each request it is given.
 */
#include "curlhttp/proxy.h"

#include "httpfactory/httpfactory.h"

namespace httpfactory {

curlhttp::ClientOptions ProxyOptions(const Options& options) {
  curlhttp::ClientOptions co;
  co.ForwardProxy = options.ForwardProxy;
  co.ForwardProxySetting = std::string(kForwardProxySetting);
  return co;
}

ProxyFunc ProxyFromOptionsAndEnv(const Options& options) {
  return [co = ProxyOptions(options)](const curlhttp::Request& req) {
    return curlhttp::ChooseProxy(co, req);
  };
}

}  // namespace httpfactory
