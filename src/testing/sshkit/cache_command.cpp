#include <chrono>
#include <cstdio>

#include "apiclient/codec.h"
#include "appdir/appdir.h"
#include "localstore/resolver_cache.h"
#include "testing/sshkit/commands.h"

namespace sshkit {

int ResolveCache(const Args& args) {
  const char* usage =
      "usage: resolve-cache DATA ACCOUNT set-server|set-methods NAME FILE | "
      "get-server|get-methods NAME";
  if (args.size() < 4) return Fail(usage);
  const std::string& op = args[2];
  const std::string& name = args[3];
  appdir::Appdir dirs;
  dirs.Data = args[0];
  const ctx::Context c = appdir::WithContext(ctx::Background(), dirs);
  auto cache = localstore::NewResolverStore(c, args[1], std::chrono::minutes(5));
  if (!cache) return Fail(cache.error().Message());

  std::string json, err;
  if (op.starts_with("set-")) {
    if (args.size() != 5 || !ReadWhole(args[4], &json, &err))
      return Fail(err.empty() ? usage : err);
  } else if (args.size() != 4) {
    return Fail(usage);
  }
  errors::Status st;
  if (op == "set-server") {
    client::sdk::Server s;
    st = s.UnmarshalJSON(json);
    if (st) st = (*cache)->SetServer(c, name, s);
  } else if (op == "set-methods") {
    std::optional<std::vector<client::sdk::UserAccessMethod>> methods;
    st = apiclient::Unmarshal(json, methods);
    if (st) st = (*cache)->SetUserAccessMethods(c, name, methods);
  } else if (op == "get-server") {
    auto s = (*cache)->GetServer(c, name);
    if (!s) return Fail(s.error().Message());
    auto text = s->MarshalJSON();
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
  } else if (op == "get-methods") {
    auto m = (*cache)->GetUserAccessMethods(c, name);
    if (!m) return Fail(m.error().Message());
    auto text = apiclient::Marshal(*m);
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
  } else {
    return Fail(usage);
  }
  if (!st) return Fail(st.error().Message());
  return 0;
}

}  // namespace sshkit
