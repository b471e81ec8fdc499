/*
 * Pins the JSON text that messages and probe documents are exchanged in, and how tolerant the
 * decoder is. Exact strings fix which empty fields are written, and a message with its fields
 * filled in is encoded, decoded and encoded again to find losses. Further cases separate input
 * that must be accepted, such as other letter case or unknown keys, from input that must be
 * refused.
 */
#include "proto/codec.h"

#include <gtest/gtest.h>

#include "proto/catalogue.h"

namespace dorv::proto {
namespace {

TEST(Codec, EmptyFieldsAreLeftOutExceptTheAlwaysWrittenOnes) {
  Msg inventory;
  inventory.V = kProtocolVersion;
  inventory.Type = type::kInventory;
  // No devices: the receiver treats the missing key as an empty list.
  EXPECT_EQ(encode(inventory), R"({"v":1,"type":"inventory"})");

  // An Info that is present is written even when it is blank, with its three text fields; its
  // other fields are left out.
  Msg hello{.V = 1, .Type = std::string(type::kHello)};
  hello.Info = Info{};
  EXPECT_EQ(encode(hello), R"({"v":1,"type":"hello","info":{"name":"","os":"","version":""}})");

  Msg device{.V = 1, .Type = std::string(type::kInventory)};
  // A blank device shows the five keys that are written for each device, whatever their value.
  device.Devices.push_back(Device{});
  EXPECT_EQ(encode(device),
            R"({"v":1,"type":"inventory","devices":[{"busid":"","instance_id":"",)"
            R"("description":"","bound":false,"attached":false}]})");

  // Probe documents leave nothing out, and an empty address list is written as null, not as [].
  EXPECT_EQ(encode(ProbeAsk{}), R"({"peer":"","addrs":null,"port":0,"cert":"","token":""})");
  EXPECT_EQ(encode(ProbeResult{}), R"({"token":"","ok":false})");
}

// Every field set: each must come back, so a key typo or a missing field shows up here.
Msg everyField() {
  // A new field must be set here too: left empty, it would be missing from both texts and its loss
  // would go unnoticed.
  Msg m;
  m.V = 1;
  m.Type = std::string(type::kSessionState);
  m.Session = "s1";
  m.Stream = "st1";
  m.Token = "tok";
  m.BusID = "1-4.2";
  m.Gen = -9007199254740993;  // beyond a double's exact range
  m.State = std::string(state::kBytes);
  m.Error = "REFUSED: no";
  m.Port = 3;
  // Filled by position, so a member added in the middle of Device shifts the values after it.
  m.Devices = {Device{"1-4", "USB\\VID_0781&PID_5581\\4C53", "Disk", true, false, "BLOCKED", "SPECIAL",
                      true, "Cruzer", {"DiskDrive", "USB"}, "removable", 64, "", "", "", "", "",
                      "Port_#0004.Hub_#0001", true, true, "{abc}", "", false, "", "POLICY"}};
  m.Info = Info{.Name = "pc", .OS = "windows/amd64 10.0.19045", .Version = "0.6.49",
                .Components = {{"usbipd", "ok"}}, .LanAddrs = {"198.18.0.2"}, .LanPort = 3242,
                .RTT = {{"main", 12}}, .Files = true};
  m.Update = Manifest{"1.2.3", "windows", "amd64", "https://x/y", "ab", "c2ln", true};
  m.Force = true;
  m.Machine = "m";
  m.Diag = true;
  m.Name = "n";
  m.Account = "a";
  // JSON carried as a plain string: its quotes and backslashes must be escaped and come back
  // unchanged.
  m.Body = R"({"inner":"json \"text\""})";
  m.Allow = {"0781:5581"};
  m.Lan = Lan{"k", {"198.18.0.1"}, 3242, "fp", "direct", "e", "p"};
  m.Path = "lan";
  m.Setup = 1500;
  m.RTT = 250;
  m.Bytes = {1 << 20, 0};
  m.Step = std::string(step::kFilesOpen);
  m.Try = 2;
  m.Model = "0781:5581";
  m.Peer = std::string(64, 'a');
  m.Relays = {Relay{"eu", "https://r.example", ""}};
  m.Relay = Relay{"eu", "https://r.example", "t"};
  m.Apps = {"excel.exe"};
  m.Write = m.Roles = m.ShareOff = m.RecvOff = m.Lenient = m.Special = true;
  m.NoWarnOpen = m.NoAutoUpdate = true;
  m.Held = {Held{"s1", 4, "1-4", std::string(role::kImporter), "relay", 2}};
  return m;
}

TEST(Codec, RoundTripKeepsEveryField) {
  Msg in = everyField();
  std::string text = encode(in);
  auto out = decode(text);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Encoding is deterministic, so equal text means equal records.
  EXPECT_EQ(encode(*out), text);
  // Compared directly because equal texts cannot reveal a value the encoder spoils the same way
  // twice. Through a double, Gen would come back as -9007199254740992.
  EXPECT_EQ(out->Gen, in.Gen);
  EXPECT_EQ(out->Bytes, in.Bytes);
  EXPECT_EQ(out->Body, in.Body);
  // Spells out some keys, since a key misspelt in both encoder and decoder would still survive the
  // round trip.
  for (const char* key : {"\"setup_ms\":1500", "\"rtt_us\":250", "\"bytes\":[1048576,0]",
                          "\"share_off\":true", "\"no_auto_update\":true", "\"size_gb\":64",
                          "\"instance_id\":", "\"lan_port\":3242", "\"held\":[{\"session\":\"s1\""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST(Codec, DecodingAcceptsOtherLetterCaseAndUnknownKeys) {
  // Letter case is ignored in nested objects as well, and null for a list means an empty one.
  auto m = decode(R"({"V":1,"TYPE":"session.export","BusId":"1-4","Gen":7,"future":{"x":[1]},)"
                  R"("Lan":{"KEY":"k"},"devices":null})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Type, type::kSessionExport);
  EXPECT_EQ(m->BusID, "1-4");
  EXPECT_EQ(m->Gen, 7);
  ASSERT_TRUE(m->Lan.has_value());
  EXPECT_EQ(m->Lan->Key, "k");
  EXPECT_TRUE(m->Devices.empty());
  EXPECT_FALSE(m->Info.has_value());
}

TEST(Codec, BadInputIsAnError) {
  // A wrong type is not converted: the string "7" is no number, and one bad element spoils its
  // whole list.
  for (const char* text : {"", "not json", "[]", R"({"gen":"7"})", R"({"bytes":[1,"x"]})",
                           R"({"devices":{}})", R"({"info":"x"})"}) {
    EXPECT_FALSE(decode(text).ok()) << text;
  }
}

TEST(Codec, EmbeddedProbeDocuments) {
  ProbeAsk ask{"peer1", {"198.18.0.5", "fe80::1"}, 3242, "fp", "tok"};
  auto back = decodeProbeAsk(encode(ask));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Addrs, ask.Addrs);
  EXPECT_EQ(back->Port, 3242);

  // Accepts keys in other letter case, but writes them back in lower case.
  auto result = decodeProbeResult(R"({"Token":"t","OK":true})");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->OK);
  EXPECT_EQ(encode(*result), R"({"token":"t","ok":true})");
  EXPECT_FALSE(decodeProbeResult(R"({"ok":"yes"})").ok());
}

}  // namespace
}  // namespace dorv::proto
