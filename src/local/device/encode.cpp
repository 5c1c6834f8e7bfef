// The document's encoding: the record's members in their order, the
// objects' members by ascending key.
#include "local/device/device.h"

namespace local::device {
namespace {

void WriteObject(jsonw::Writer& w, const Object& o) {
  w.BeginObject();
  for (const auto& [k, v] : o) {
    w.Key(k);
    jsonw::Write(w, v, jsonw::KeyOrder::kDeclared);
  }
  w.EndObject();
}

}  // namespace

errors::Result<std::string> BaseDevice::JSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("hostname").String(Hostname);
  w.Key("bastion").String(Bastion);
  w.Key("canonical_name").String(CanonicalName);
  if (!AltNames.empty()) {
    w.Key("alt_names").BeginArray();
    for (const auto& n : AltNames) w.String(n);
    w.EndArray();
  }
  if (!AccessAddress.empty()) w.Key("access_address").String(AccessAddress);
  w.Key("quorvan_version").String(QuorvanVersion);
  w.Key("uptime").Uint(Uptime);
  w.Key("os");
  WriteObject(w, OS);
  w.Key("machine");
  WriteObject(w, Machine);
  w.Key("configuration");
  WriteObject(w, Configuration);
  if (Cloud) {
    w.Key("cloud");
    jsonw::Write(w, Cloud->ToJSON(), jsonw::KeyOrder::kDeclared);
  }
  w.Key("services");
  if (Services.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : Services) {
      w.BeginObject().Key("type").String(s.Type);
      if (s.Port != 0) w.Key("port").Int(s.Port);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!Labels.empty()) {
    w.Key("labels").BeginObject();
    for (const auto& [k, v] : Labels) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

errors::Result<std::string> BaseDevice::JSONStable() {
  Uptime = 0;
  return JSON();
}

}  // namespace local::device
