// awskit: a test harness of the AWS caller-identity code (built with the
// tests, never installed).
//
//   awskit sign [--profile P] [--at YYYYMMDDTHHMMSSZ]
//     signs a caller-identity request from the AWS configuration of the
//     environment and prints one JSON object: "method", "host",
//     "signing_region", "headers" (name -> list of values), "body".
//   awskit check
//     reads {"method", "headers", "body"} on standard input, checks it and
//     prints "ok <region>", "METHOD URL" and one "Name: value" line per
//     header of the request that would go to STS.
//
// Failures go to standard error with exit status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "internal/awssts/from_profile.h"
#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/signed_request.h"

namespace awssts = internal::awssts;

namespace {

// A harness run never waits longer than this on the endpoints it reaches.
constexpr auto kRunTimeout = std::chrono::seconds(60);

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int Sign(const std::vector<std::string>& args) {
  std::string profile;
  std::optional<std::chrono::sys_seconds> at;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 < args.size() && args[i] == "--profile") {
      profile = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--at") {
      auto t = awssts::ParseAmzDate(args[++i]);
      if (!t) return Fail(t.error().Message());
      at = *t;
    } else {
      return Fail("usage: awskit sign [--profile P] [--at YYYYMMDDTHHMMSSZ]");
    }
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kRunTimeout);
  auto req = at ? awssts::detail::NewSignedRequestFromProfileAt(c, profile, *at)
                : awssts::NewSignedRequestFromProfile(c, profile);
  cancel();
  if (!req) return Fail(req.error().Message());
  nlohmann::ordered_json out;
  out["method"] = "POST";
  out["host"] = (*req)->Host();
  out["signing_region"] = (*req)->GetAuthRegion();
  out["headers"] = nlohmann::ordered_json::object();
  for (const auto& [name, values] : (*req)->Headers()) out["headers"][name] = values;
  out["body"] = (*req)->Body();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int Check() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  awssts::HeaderSet headers;
  std::string method, body;
  try {
    const auto j = nlohmann::json::parse(input);
    method = j.at("method").get<std::string>();
    body = j.at("body").get<std::string>();
    for (const auto& [name, values] : j.at("headers").items()) {
      headers[name] = values.is_array() ? values.get<std::vector<std::string>>()
                                        : std::vector<std::string>{values.get<std::string>()};
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("awskit check: bad input: ") + e.what());
  }
  auto req = awssts::NewSignedRequest(method, headers, body);
  if (!req) return Fail(req.error().Message());
  auto http = (*req)->HTTPRequest(ctx::Background());
  if (!http) return Fail(http.error().Message());
  std::printf("ok %s\n%s %s\n", (*req)->GetAuthRegion().c_str(), http->Method.c_str(),
              http->URL.c_str());
  for (const auto& [name, value] : http->Headers.Entries()) {
    std::printf("%s: %s\n", name.c_str(), value.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "sign") return Sign(args);
  if (command == "check" && args.empty()) return Check();
  return Fail("usage: awskit sign [--profile P] [--at YYYYMMDDTHHMMSSZ] | awskit check");
}
