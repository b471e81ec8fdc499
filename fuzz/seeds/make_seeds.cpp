// Writes the seed corpora of the parser fuzzers (fuzz/corpus/<target>/) from the project's own
// encoders, and, for what other programs print, from the texts the unit tests use:
//   build/fuzz/fuzz_seeds fuzz/corpus

#include <filesystem>
#include <fstream>
#include <iostream>

#include "agent/files/file_records.h"
#include "agent/lan/hello_line.h"
#include "agent/mdns/mdns_wire.h"
#include "agent/sharing/shares_file.h"
#include "app/console/machine_info.h"
#include "base/files.h"
#include "compstate/components_file.h"
#include "e2e/record.h"
#include "fuzz_input.h"
#include "json/everything.h"
#include "net/server/ws_frame.h"
#include "proto/build_settings.h"
#include "proto/codec.h"

using namespace dorv;
namespace fs = std::filesystem;

namespace {

// Set by main from the command line; put() reads it, so no seed function may run before that.
fs::path root;

// Makes the target's folder on first use and replaces a file of the same name, so names must
// differ within one target. Binary mode keeps line feeds, CR LF pairs and zero bytes exactly as
// given on Windows too.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A one-byte choice of the fuzzer's reader before the bytes.
std::string chosen(int choice, std::string_view bytes) { return std::string(1, char(choice)) + std::string(bytes); }

// The reverse of fuzz::parts(): {"a", "", ""} becomes "a" and two separators, which cut back into
// three parts. A separator is written only once there is text before it, so the first part must
// not be empty if the later ones are to keep their places.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += fuzz::kPartSeparator;
    out += p;
  }
  return out;
}

void urlSeeds() {
  put("url", "server", joined({proto::kDefaultServer, "", "", ""}));
  put("url", "legacy_server", joined({"https://dorv.kestram.com/", "", "", ""}));
  put("url", "relay_through_proxy", joined({"https://eu1.relay.example:8443/stream?id=1#x", "localhost,.corp.example,[::1]:443",
                                            "proxy.corp.example:3128", "eu1"}));
  // An address with everything optional filled in: user info, a bracketed IPv6 host whose zone
  // sign is escaped as %25, a port, and an escaped space in the query.
  put("url", "ws_ipv6_userinfo", joined({"wss://user:pw@[fe80::1%25eth0]:9443/ws/agent?token=a%20b", "*", "http://p:1", "main"}));
}

// Fills the members with values at the edges of the encoding rules, chiefly "omit" fields that
// look empty but are not, then stores the record in several styles.
void jsonSeeds() {
  fuzz::Everything full;
  full.S = "text \"quoted\" \xd0\xb9";
  // The last two bytes are one Cyrillic letter in UTF-8, next to quotes that JSON has to escape.
  full.SO = "x";
  full.B = full.BO = true;
  full.I = -7;
  // This is 2^53 + 1, the first positive integer a double cannot hold; a reader going through
  // double would return 9007199254740992.
  full.IO = 9007199254740993;
  full.N = 3;
  full.NO = -1;
  full.D = 0.5;
  full.DO = 1e300;
  full.VS = {"a", ""};
  full.VSO = {"b"};
  full.VI = {1, -2};
  // One zero is still an element, so the vector is not empty and its "omit" key is written.
  full.VIO = {0};
  full.P = {1, 2};
  // The fuzzer counts the pair as empty only when both numbers are 0, so {0, 3} has to be written.
  full.PO = {0, 3};
  // Map keys are data, not field names: "k" and "K" must stay two entries although field names
  // match without letter case.
  full.MS = {{"k", "v"}, {"K", "w"}};
  // A single entry with an empty key and an empty value still makes the map non-empty.
  full.MSO = {{"", ""}};
  full.MI = {{"rtt", 12}};
  full.MIO = {{"x", 0}};
  full.R = {"inner", 1};
  // The optional holds a value whose own fields are all left out, which must stay distinct from an
  // optional holding nothing.
  full.OR = fuzz::Inner{};
  full.ORO = fuzz::Inner{"o", 0};
  full.VR = {{}, {"v", 2}};
  full.VRO = {{"w", 3}};
  put("json", "full", json::encode(full));
  put("json", "full_pretty_sorted", json::encode(full, {2, true}));
  put("json", "empty", json::encode(fuzz::Everything{}));
  // Written by hand, since the encoder would use its own key spelling: upper-case keys, a null for
  // a vector and an unknown key. The fuzzer takes the byte order mark off before it decodes.
  put("json", "bom_and_case", "\xEF\xBB\xBF" R"({"S":"a","VS":null,"Unknown":[{"s":1}],"or":{"I":4}})");
}

// The leading byte follows the fuzzer's switch: 0 for a message, 1 for a probe ask, 2 for a probe
// result.
void protoSeeds() {
  proto::Msg hello;
  hello.V = 1;
  hello.Type = "hello";
  // Info needs a value before the arrows below may reach into it; Update and Lan further down
  // follow the same rule.
  hello.Info = proto::Info{};
  hello.Info->Name = "PC-A";
  hello.Info->OS = "10.0.19045";
  hello.Info->Version = std::string(proto::kVersion);
  hello.Info->Components = {{"usbipd", "4.4.0"}};
  hello.Info->RTT = {{"main", 20}, {"eu1", 35}};
  hello.Info->LanAddrs = {"198.18.0.2"};
  put("proto", "hello", chosen(0, proto::encode(hello)));

  proto::Msg inventory;
  inventory.V = 1;
  inventory.Type = "inventory";
  proto::Device d;
  d.BusID = "1-4";
  d.InstanceID = "USB\\VID_0781&PID_5567\\4C53";
  d.Description = "Cruzer Blade";
  d.Bound = true;
  d.Classes = {"08"};
  d.SizeGB = 16;
  // The second device has nothing but defaults, so the list holds a full and a bare record side by
  // side.
  inventory.Devices = {d, proto::Device{}};
  put("proto", "inventory", chosen(0, proto::encode(inventory)));

  proto::Msg welcome;
  welcome.V = 1;
  welcome.Type = "welcome";
  welcome.Machine = "m-1";
  welcome.Relays = {{"eu1", "https://eu1.relay.example", "t"}};
  welcome.Update = proto::Manifest{};
  welcome.Update->Version = "0.7.0";
  welcome.Update->SHA256 = std::string(64, 'a');
  welcome.Bytes = {10, 20};
  put("proto", "welcome", chosen(0, proto::encode(welcome)));

  proto::Msg exportMsg;
  exportMsg.V = 1;
  exportMsg.Type = "session.export";
  exportMsg.Session = "s1";
  exportMsg.BusID = "1-4";
  exportMsg.Gen = 7;
  exportMsg.Lan = proto::Lan{};
  exportMsg.Lan->Key = std::string(64, 'b');
  exportMsg.Lan->Addrs = {"198.18.0.3"};
  exportMsg.Lan->Port = 45000;
  exportMsg.Held = {{"s0", 3, "1-2", "export", "", 0}};
  put("proto", "session_export", chosen(0, proto::encode(exportMsg)));
  // Mixes key spellings at the top level and inside Lan, adds an unknown object and gives a list
  // as null, none of which proto::encode could be relied on to produce.
  put("proto", "folded_unknown", chosen(0, R"({"V":1,"TYPE":"session.export","BusId":"1-4","Gen":7,"future":{"x":[1]},"Lan":{"KEY":"k"},"devices":null})"));

  proto::ProbeAsk ask{"m-2", {"198.18.0.4", "198.18.0.5"}, 45001, "cert", "token"};
  put("proto", "probe_ask", chosen(1, proto::encode(ask)));
  put("proto", "probe_result", chosen(2, proto::encode(proto::ProbeResult{"m-2", "token", true})));
}

void sddlSeeds() {
  put("sddl", "private", kPrivateSddl);
  // Gives the last entry's rights as a hexadecimal mask, where the others use letter codes.
  put("sddl", "data_folder", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  // A deny entry stands ahead of the allow entries, and its trustee is a numeric SID instead of a
  // two-letter alias.
  put("sddl", "claim", "D:P(D;;FA;;;S-1-5-14)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)");
  // Has all four sections: owner, group, an access list with inherited entries, and an audit list
  // after it.
  put("sddl", "owner_group", "O:SYG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;GR;;;S-1-5-32-545)S:(AU;SA;FA;;;WD)");
}

void fileSeeds() {
  using namespace agent::files;
  // lineOf() ends its text with a line feed, but the fuzzer takes the rest of its input as the
  // line, so the last byte is dropped before the choice goes in front. Use it only on text from
  // lineOf(); on a handwritten line it would eat the closing brace.
  auto chosenLine = [](int choice, std::string line) { return chosen(choice, line.substr(0, line.size() - 1)); };
  put("file_lines", "list", chosenLine(0, lineOf(FileReq{"list", "E/docs", 0, 0, 0, ""})));
  put("file_lines", "get", chosenLine(0, lineOf(FileReq{"get", "E/docs/a.txt", 4096, 65536, 0, ""})));
  put("file_lines", "put", chosenLine(0, lineOf(FileReq{"put", "E/new/b.bin", 0, 0, 3, std::string(64, 'c')})));
  // The two ".." steps climb above volume E, the kind of path checkPath() lets through only if the
  // split names still stay inside the root.
  put("file_lines", "bad_path", chosen(0, R"({"op":"get","path":"E/../../outside/secret.txt"})"));
  FileResp listing;
  listing.Entries = {{"docs", true, 0, 1700000000}, {"a.txt", false, 12, 1700000001}};
  listing.More = true;
  put("file_lines", "listing", chosenLine(1, lineOf(listing)));
  FileResp stat;
  stat.Entry = FileEntry{"a.txt", false, 12, 1700000001};
  put("file_lines", "stat", chosenLine(1, lineOf(stat)));
  FileResp trailer;
  trailer.N = 12;
  trailer.Sha = std::string(64, 'd');
  put("file_lines", "get_trailer", chosenLine(1, lineOf(trailer)));
  put("file_lines", "error", chosenLine(1, lineOf(FileResp{"BAD_PATH", {}, false, {}, 0, ""})));
}

void helloSeeds() {
  // The fuzzer accepts a session only with hexadecimal id and key, so both are filled with
  // hexadecimal digits. The line feed the dialer writes is cut off below, as parseHello() is given
  // the line without it.
  std::string session = agent::lan::sessionHelloLine(std::string(32, 'a'), std::string(64, '0'));
  put("lan_hello", "session", session.substr(0, session.size() - 1));
  put("lan_hello", "probe", "DORV-PROBE1 " + std::string(43, 'Z'));
}

void mdnsSeeds() {
  namespace mdns = agent::mdns;
  // Returns a view, not a copy. A temporary vector passed to it lives until the end of the whole
  // put() call, so the bytes are still there when they are written.
  auto bytes = [](const std::vector<uint8_t>& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  // The id is 16 bytes long, the length the fuzzer requires of each record it gets back.
  put("mdns", "announce", bytes(mdns::mdnsAnnounce("0123456789abcdef", 3242, 120)));
  // In mDNS a time to live of 0 announces that the record is going away.
  put("mdns", "goodbye", bytes(mdns::mdnsAnnounce("0123456789abcdef", 3242, 0)));
  put("mdns", "query", bytes(mdns::mdnsQuery()));
  // A response whose one record is named by a pointer to itself.
  std::vector<uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12};
  // The header takes 12 bytes, so the pointer sits at offset 12 and its target is 12 as well. A
  // reader that follows it without a bound never ends.
  put("mdns", "pointer_loop", bytes(loop));
  std::vector<uint8_t> chain = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The size is read after 0xc0 has gone in: the first pointer, at offset 12, sees 13 and stores
  // 14, where the next pair begins. The 18th, at offset 46, points to 48, the zero byte added
  // after the loop that ends the name.
  for (int i = 0; i < 18; ++i) {
    chain.push_back(0xc0);
    chain.push_back(static_cast<uint8_t>(chain.size() + 1));
  }
  chain.push_back(0);
  put("mdns", "pointer_chain", bytes(chain));
  std::vector<uint8_t> longName = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::string labels;
  // The fuzzer allows 33 * 64 = 2112 bytes of name text. These 34 labels with their dots come to
  // 34 * 64 = 2176 before the service name is added, so the whole name lies past that limit.
  for (int i = 0; i < 34; ++i) labels += std::string(63, 'a') + ".";
  mdns::mdnsName(longName, labels + "_dorv._tcp.local");
  put("mdns", "long_name", bytes(longName));
}

void toolSeeds() {
  // Three devices cover the variants: keys in mixed and in lower case, null against filled-in
  // values, a key left out, and a device whose BusId is null.
  put("tool_output", "state", chosen(0, R"({"devices": [
  {"BusId": "1-3", "ClientIPAddress": "127.0.0.1", "Description": "Flash", "InstanceId": "USB\\A\\1",
   "IsForced": false, "PersistedGuid": "{g1}", "StubInstanceId": null},
  {"busid": "1-4", "clientipaddress": null, "DESCRIPTION": "Keyboard", "instanceid": "USB\\B\\2",
   "persistedguid": null},
  {"BusId": null, "ClientIPAddress": null, "Description": "Gone", "InstanceId": "USB\\C\\3",
   "PersistedGuid": "{g3}"}
]})"));
  put("tool_output", "attach", chosen(1, "usbip: warning: slow\nusbip: info: device succesfully attached to port 4\n"));
  put("tool_output", "port", chosen(1, "Imported USB devices\n====================\n"
                                       "Port 03: <Port in Use> at High Speed(480Mbps)\n"
                                       "       SanDisk : Cruzer Blade (0781:5567)\n"
                                       "       1-1 -> usbip://127.0.0.1:50123/1-3\n"));
  // The blanks and the line feed around the version text are deliberate input; they make the
  // reader find the version inside them.
  put("tool_output", "version", chosen(1, "  usbip (0.9.7.6+dirty)  \n"));
  // "Устройство не найдено" in code page 866.
  put("tool_output", "oem_866", chosen(2, "\x93\xe1\xe2\xe0\xae\xa9\xe1\xe2\xa2\xae \xad\xa5 \xad\xa0\xa9\xa4\xa5\xad\xae\r\n"));
}

// The leading byte matches the fuzzer's switch: 0 for components.json, 1 for shares.json, 2 for
// machine.json, 3 for the texts from which the fuzzer builds a components file itself.
void stateSeeds() {
  compstate::File file;
  file.stamp = "2027-01-04T01:00:00Z";
  file.checked = "2027-01-04T01:05:00Z";
  file.boot = 1767000000;
  file.components["usbipd"] = {};
  file.components["usbip"] = {"installing", "", "download", 1767000100, 1, 0, false, "", false, false};
  file.components["vhci"] = {"off", "", "", 1767000200, 0, 0, false, "broken", false, true};
  file.off["vhci"] = true;
  put("state_files", "components", chosen(0, compstate::encode(file)));
  // Only the first 90 bytes are kept, as if writing had stopped midway; decoding may refuse it but
  // must not crash.
  put("state_files", "components_torn", chosen(0, compstate::encode(file).substr(0, 90)));
  agent::SharesFile shares{{"USB\\VID_0781&PID_5567\\4C53"}, {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
                           {{"USB\\A\\1", "BUSY"}}, {"USB\\VID_046D&PID_C52B\\5&1"}};
  put("state_files", "shares", chosen(1, json::encode(shares)));
  put("state_files", "shares_empty", chosen(1, json::encode(agent::SharesFile{})));
  app::MachineInfo machine{"m-1", std::string(proto::kDefaultServer), "PC-A", "", "", ""};
  // The parts are, in the order checkComponentsWritten() reads them, the stamp, the component's
  // name, its error and its previous state. The escaped bytes are Cyrillic in valid UTF-8, so the
  // fuzzer goes on to demand that the file reads back equal.
  put("state_files", "components_written",
      chosen(3, joined({"2027-01-04T01:00:00Z", "usbip", "INSTALL_FAILED: exit 1603: \xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0", "installing"})));
  put("state_files", "machine", chosen(2, json::encode(machine, {-1, true})));
}

// A client frame: masked, as every client's must be.
std::string clientFrame(net::server::frame::Opcode op, std::string payload, bool fin = true) {
  uint8_t header[net::server::frame::kMaxServerHeaderBytes];
  size_t n = net::server::frame::writeHeader(header, op, payload.size());
  // The top bit of the first byte is FIN; clearing it says that more fragments follow, and the
  // opcode below it stays.
  if (!fin) header[0] &= 0x7F;
  // Sets the mask bit and leaves the seven length bits alone: a 200-byte payload has length code
  // 126, so 0x7E becomes 0xFE.
  header[1] |= 0x80;
  const std::array<uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  // Masking is an XOR with the four key bytes, so the unmasking routine masks as well. It changes
  // the payload in place, which is why the parameter is taken by value.
  net::server::frame::unmask(payload.data(), payload.size(), mask);
  // The key has to stand between the length and the payload, where the protocol puts it.
  return std::string(reinterpret_cast<char*>(header), n) + std::string(mask.begin(), mask.end()) + payload;
}

void frameSeeds() {
  using net::server::frame::Opcode;
  put("ws_frame", "text_then_close",
      clientFrame(Opcode::kText, R"({"v":1,"type":"inventory"})") +
          clientFrame(Opcode::kClose, net::server::frame::closePayload(1000, "bye")));
  // A ping may come between the fragments of a message, and the continuation with FIN set ends it.
  // The sizes reach the longer length forms: 200 needs the 16-bit one, and 70000, being over
  // 65535, the 64-bit one.
  put("ws_frame", "fragments_and_ping",
      clientFrame(Opcode::kBinary, std::string(200, 'x'), false) + clientFrame(Opcode::kPing, "p") +
          clientFrame(Opcode::kContinuation, std::string(70000, 'y')));
}

// A server frame, as the server writes it.
std::string serverFrame(net::server::frame::Opcode op, std::string_view payload) {
  uint8_t header[net::server::frame::kMaxServerHeaderBytes];
  size_t n = net::server::frame::writeHeader(header, op, payload.size());
  // No mask bit and no key here, as a server's frames travel unmasked.
  return std::string(reinterpret_cast<char*>(header), n) + std::string(payload);
}

void clientSeeds() {
  using net::server::frame::Opcode;
  const std::string upgraded =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: @ACCEPT@\r\n\r\n";
  put("ws_client", "welcome_ping_close",
      chosen(0xFF, upgraded + serverFrame(Opcode::kText, R"({"v":1,"type":"welcome","machine":"m-1"})") +
                       serverFrame(Opcode::kPing, "") + serverFrame(Opcode::kBinary, std::string(300, '\x01')) +
                       serverFrame(Opcode::kClose, net::server::frame::closePayload(1001, "server shutting down"))));
  // The payload is 21 bytes long, against a leading byte of 8.
  put("ws_client", "over_limit", chosen(8, upgraded + serverFrame(Opcode::kText, "more than eight bytes")));
  put("ws_client", "declined", chosen(0xFF, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"));
}

// Builds the same key on each run: byte i is i * step + 1, cut to 8 bits, so step 3 gives 1, 4, 7
// and so on up to 94. The result of gcm() is dereferenced at once, which relies on it accepting a
// 32-byte key.
e2e::Aead keyed(uint8_t step) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * step + 1);
  return std::move(*e2e::gcm(key));
}

void recordSeeds() {
  put("e2e_record", "two_records", chosen(0, joined({joined({"USBIP", "second record"}), "", ""})));
  // The length is passed because the first byte is zero; without it the string would end there and
  // come out empty.
  put("e2e_record", "flipped_tag", chosen(0, joined({"hello", std::string("\x00\x14\x01", 3), ""})));
  put("e2e_record", "cut", chosen(0, joined({joined({"a", "bc", ""}), "", std::string("\x00\x19", 2)})));
  // Records sealed under another key, as a stranger on the path could send them.
  e2e::Aead other = keyed(3);
  std::string stream;
  for (std::string_view plain : {"first", "second"}) {
    // sealRecord() gets only a raw pointer, so the buffer must already have room for header, text
    // and tag.
    std::string record(e2e::kRecordHeaderSize + plain.size() + e2e::Aead::kTagSize, '\0');
    (void)e2e::sealRecord(other, stream.empty() ? 0 : 1, asBytes(plain), reinterpret_cast<uint8_t*>(record.data()));
    // Appending after sealing matters: an empty stream is what gives the first record number 0 and
    // the second number 1. The test tells just these two apart, so a longer list would need a real
    // counter.
    stream += record;
  }
  put("e2e_record", "other_key", chosen(1, stream));
}

// Answers as the account API and a proxy in front of it send them.
void answerSeeds() {
  // Byte 0 is the body limit, where 0xFF selects the account client's own and other values count
  // modulo 64. Byte 1 gives pieces of 1 + value % 128 bytes, so 127 means 128 and 5 means 6.
  auto answer = [](int limit, int piece, std::string_view bytes) {
    return std::string{char(limit), char(piece)} + std::string(bytes);
  };
  put("http_answer", "json_sized", answer(0xFF, 127, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                      "Content-Length: 27\r\n\r\n{\"machines\":[],\"ok\":true}\n"));
  // The chunks of 4 and 3 bytes join to {"a":1}; the chunk extension and the trailer are not part
  // of the body. Pieces of 6 bytes split the size lines and the data at odd places.
  put("http_answer", "chunked_trailer", answer(0xFF, 5, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                        "4;x=y\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nX-Trailer: t\r\n\r\n"));
  // With a limit of 10 the body is cut right after {"error":" and arrives in pieces of 4 bytes.
  put("http_answer", "error_cut", answer(10, 3, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 24\r\n"
                                                "Connection: close\r\n\r\n{\"error\":\"TOKEN_REVOKED\"}"));
  // Neither a length nor chunking is given, so the body runs until the stream ends.
  put("http_answer", "until_close", answer(0xFF, 64, "HTTP/1.0 502 Bad Gateway\r\nServer: proxy\r\n\r\nupstream gone"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds <corpus folder>\n";
    return 2;
  }
  // Must precede the calls below. Their own order does not matter, as no two of them write to the
  // same target folder.
  root = argv[1];
  urlSeeds();
  jsonSeeds();
  protoSeeds();
  sddlSeeds();
  fileSeeds();
  helloSeeds();
  mdnsSeeds();
  toolSeeds();
  stateSeeds();
  frameSeeds();
  recordSeeds();
  answerSeeds();
  clientSeeds();
  return 0;
}
