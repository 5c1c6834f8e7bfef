// The helper protocol on the wire: the hand-packed modal-error event, the
// UTF-8 refusal the C++ encoder lacks, and the encodings the app relies on.
#include "svc/helper/helper.h"

#include <gtest/gtest.h>

#include "text/hex.h"

namespace svc::helper {
namespace {

std::string Hex(const google::protobuf::Message& m) {
  return text::HexEncode(m.SerializeAsString(), ' ');
}

TEST(AsWatchEventTest, BareTypeURLForAModalErrorAndNoEventTypeOnTheWire) {
  ::helper::ModalErrorPayload p;
  p.set_title("SSH URL error");
  p.set_body("bad");
  auto ev = AsWatchEvent(p);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->event_type(), ::helper::WET_MODAL_ERROR);
  EXPECT_EQ(ev->payload().type_url(), "helper.ModalErrorPayload");
  ::helper::ModalErrorPayload back;
  ASSERT_TRUE(back.ParseFromString(ev->payload().value()));
  EXPECT_EQ(back.title(), "SSH URL error");
  EXPECT_EQ(back.body(), "bad");
  // Field 2 alone: the event type is 0 and not written.
  std::string wire = ev->SerializeAsString();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x12);
  ::helper::WatchEvent again;
  ASSERT_TRUE(again.ParseFromString(wire));
  EXPECT_EQ(again.payload().type_url(), "helper.ModalErrorPayload");

  // The terminal request has the standard form.
  ::helper::OpenTerminalPayload t;
  t.set_command("/bin/ssh 'a b'");
  auto term = AsWatchEvent(t);
  ASSERT_TRUE(term.has_value()) << term.error().Message();
  EXPECT_EQ(term->event_type(), ::helper::WET_OPEN_TERMINAL);
  EXPECT_EQ(term->payload().type_url(), "type.googleapis.com/helper.OpenTerminalPayload");
  ::helper::OpenTerminalPayload t_back;
  ASSERT_TRUE(term->payload().UnpackTo(&t_back));
  EXPECT_EQ(t_back.command(), "/bin/ssh 'a b'");
}

TEST(AsWatchEventTest, RefusesInvalidUTF8) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"ascii", "plain", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x94\x91", true},
      {"lone continuation", "a\x80", false},
      {"truncated", "\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"latin-1", "caf\xE9", false},
  };
  for (const auto& c : cases) {
    for (int field = 0; field < 4; ++field) {
      ::helper::ModalErrorPayload p;
      if (field == 0) p.set_title(c.text);
      if (field == 1) p.set_body(c.text);
      if (field == 2) p.set_errordetail(c.text);
      ::helper::OpenTerminalPayload t;
      t.set_command(c.text);
      auto ev = field == 3 ? AsWatchEvent(t) : AsWatchEvent(p);
      EXPECT_EQ(ev.has_value(), c.ok) << c.name << " field " << field;
      if (!ev) {
        EXPECT_TRUE(errors::Is(ev.error(), ErrInvalidUTF8())) << c.name;
      }
    }
  }
  // Nested and repeated strings are walked too.
  ::helper::UIActionResponse q;
  q.mutable_adc_req()->add_adidentities("ok");
  q.mutable_adc_req()->add_adidentities("\xFF");
  auto st = CheckUTF8(q);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("helper.ADCredentialRequest.adIdentities"),
            std::string::npos);
}

TEST(HelperWireTest, Goldens) {
  ::helper::WatchEvent tasks;
  tasks.set_event_type(::helper::WET_TASKS_UPDATE);
  EXPECT_EQ(Hex(tasks), "08 c8 01");

  // A stage of number 0 still marks the oneof member: field 3, empty.
  ::helper::AddAccountResponse gather;
  gather.mutable_update()->set_status(::helper::AA_GATHER_DEVICE_INFO);
  EXPECT_EQ(Hex(gather), "1a 00");

  ::helper::UIActionRequest start;
  start.mutable_start()->set_useragent("a");
  start.set_id(2);
  EXPECT_EQ(Hex(start), "12 03 0a 01 61 a0 06 02");

  // The reserved number stays an unknown field and changes nothing.
  ::helper::UserAccessMethodResponse uam;
  ASSERT_TRUE(uam.ParseFromString(std::string("\x08\x01\x18\x02", 4)));
  EXPECT_FALSE(uam.cancelled());
  EXPECT_EQ(uam.selectedindex(), 2);

  // An enumeration number the schema does not name survives.
  ::helper::WatchEvent odd;
  ASSERT_TRUE(odd.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(odd.event_type()), 7);
  EXPECT_EQ(Hex(odd), "08 07");

  EXPECT_EQ(::helper::Agent::service_full_name(), std::string("helper.Agent"));
}

}  // namespace
}  // namespace svc::helper
