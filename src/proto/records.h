/*
 * Defines the JSON shape of what agent and server exchange. Msg is the envelope: its Type tells
 * which of the other fields matter, and the remaining records sit inside it as lists or optionals,
 * except the two probe records, which travel as text in Body. One fields() template per record
 * names the keys, and the visitor passed in decides whether they are read or written. A new member
 * therefore needs a line in fields(), or it silently stays out of the JSON.
 */
#pragma once

// Records of the control channel. Each lists its JSON keys once in fields(); "omit" fields are
// left out of the encoding when empty. Decoding matches keys without letter case and ignores
// unknown keys (base/json.h).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace dorv::proto {

// One USB device of the computer, as reported in "inventory".
struct Device {
  std::string BusID;
  std::string InstanceID;
  std::string Description;
  bool Bound = false;
  bool Attached = false;
  std::string Policy;
  // Text here, whereas Msg has a boolean under the same key "lenient".
  std::string Lenient;
  bool Special = false;
  std::string Product;
  std::vector<std::string> Classes;
  std::string Media;
  int64_t SizeGB = 0;
  std::string Icon;
  std::string Name;
  std::string Model;
  std::string Compat;
  std::string CompatWhy;
  std::string Port;
  bool PortShared = false;
  // Only a flag; the serial number itself is not held in this field.
  bool Serial = false;
  std::string Container;
  std::string Key;
  bool Ambiguous = false;
  std::string Reconnect;
  std::string Unsharing;

  template <class V>
  void fields(V& v) {
    // These first five keys are written even when empty or false, so the receiver sees an explicit
    // "bound": false. The keys below disappear when empty, which makes "false" and "not sent" look
    // the same.
    v("busid", BusID);
    v("instance_id", InstanceID);
    v("description", Description);
    v("bound", Bound);
    v("attached", Attached);
    v("policy", Policy, json::omit);
    v("lenient", Lenient, json::omit);
    v("special", Special, json::omit);
    v("product", Product, json::omit);
    v("classes", Classes, json::omit);
    v("media", Media, json::omit);
    v("size_gb", SizeGB, json::omit);
    v("icon", Icon, json::omit);
    v("name", Name, json::omit);
    v("model", Model, json::omit);
    v("compat", Compat, json::omit);
    v("compat_why", CompatWhy, json::omit);
    v("port", Port, json::omit);
    v("port_shared", PortShared, json::omit);
    v("serial", Serial, json::omit);
    v("container", Container, json::omit);
    v("key", Key, json::omit);
    v("ambiguous", Ambiguous, json::omit);
    v("reconnect", Reconnect, json::omit);
    v("unsharing", Unsharing, json::omit);
  }
};

// What the agent tells about itself in "hello".
struct Info {
  std::string Name;
  std::string OS;
  std::string Version;
  std::string Exporter;
  std::string Importer;
  std::map<std::string, std::string> Components;
  std::vector<std::string> Ports;
  // A plain string here, although Msg uses the key "lan" for a whole Lan record.
  std::string Lan;
  std::vector<std::string> LanAddrs;
  int LanPort = 0;
  std::string LanCert;
  std::string LanPeer;
  std::string HW;
  std::string Claim;
  std::string UpdatePending;
  std::string Client;
  std::string E2E;
  // Several named values under "rtt"; the single number in Msg has its own key, "rtt_us".
  std::map<std::string, int64_t> RTT;
  bool Files = false;
  bool FilesNoServe = false;

  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("os", OS);
    v("version", Version);
    v("exporter", Exporter, json::omit);
    v("importer", Importer, json::omit);
    v("components", Components, json::omit);
    v("ports", Ports, json::omit);
    v("lan", Lan, json::omit);
    v("lan_addrs", LanAddrs, json::omit);
    v("lan_port", LanPort, json::omit);
    v("lan_cert", LanCert, json::omit);
    v("lan_peer", LanPeer, json::omit);
    v("hw", HW, json::omit);
    v("claim", Claim, json::omit);
    v("update_pending", UpdatePending, json::omit);
    v("client", Client, json::omit);
    v("e2e", E2E, json::omit);
    v("rtt", RTT, json::omit);
    v("files", Files, json::omit);
    v("files_no_serve", FilesNoServe, json::omit);
  }
};

// LAN direct-path data of one session.
struct Lan {
  std::string Key;
  std::vector<std::string> Addrs;
  int Port = 0;
  std::string Cert;
  std::string Mode;
  std::string Err;
  std::string Peer;

  template <class V>
  void fields(V& v) {
    // Every key can be left out, so an empty Lan becomes an object without keys. Msg wraps it in
    // an optional to tell that apart from no Lan at all.
    v("key", Key, json::omit);
    v("addrs", Addrs, json::omit);
    v("port", Port, json::omit);
    v("cert", Cert, json::omit);
    v("mode", Mode, json::omit);
    v("err", Err, json::omit);
    v("peer", Peer, json::omit);
  }
};

// One relay entry. Msg can carry a list of them under "relays" and a single one under "relay".
// Name and URL are always written, the ticket only when there is one.
struct Relay {
  std::string Name;
  std::string URL;
  std::string Ticket;

  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("url", URL);
    v("ticket", Ticket, json::omit);
  }
};

// A session the agent keeps across a lost control channel.
struct Held {
  std::string Session;
  // Written even when zero, whereas Msg leaves out a zero "gen".
  int64_t Gen = 0;
  std::string BusID;
  // One of the names in the role namespace, "importer" or "exporter".
  std::string Role;
  std::string Path;
  int Port = 0;

  template <class V>
  void fields(V& v) {
    v("session", Session);
    v("gen", Gen);
    v("busid", BusID);
    v("role", Role);
    v("path", Path, json::omit);
    v("port", Port, json::omit);
  }
};

// An offered agent release.
struct Manifest {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string URL;
  std::string SHA256;
  // Signature over the bytes that Signed() returns, not over the JSON text.
  std::string Sig;
  bool Force = false;

  // The bytes the release signature covers.
  Bytes Signed() const;

  template <class V>
  void fields(V& v) {
    // The key order here has no bearing on the signature; Signed() sets its own order, starting
    // with OS.
    v("version", Version);
    v("os", OS);
    v("arch", Arch);
    v("url", URL);
    v("sha256", SHA256);
    v("sig", Sig);
    v("force", Force, json::omit);
  }
};

// Carried as JSON text in the body of "probe.ask".
struct ProbeAsk {
  std::string Peer;
  std::vector<std::string> Addrs;
  int Port = 0;
  std::string Cert;
  std::string Token;

  template <class V>
  void fields(V& v) {
    // Nothing is omitted in this record, so all five keys are present even when a value is empty.
    v("peer", Peer);
    v("addrs", Addrs);
    v("port", Port);
    v("cert", Cert);
    v("token", Token);
  }
};

// Carried as JSON text in the body of "probe.result".
struct ProbeResult {
  std::string Peer;
  std::string Token;
  bool OK = false;

  template <class V>
  void fields(V& v) {
    v("peer", Peer, json::omit);
    v("token", Token);
    // Written even when false, so a failed probe says so explicitly.
    v("ok", OK);
  }
};

// The envelope of every control message, in both directions.
struct Msg {
  // Together with Type the only field that is always written; the others are left out when empty.
  int V = 0;
  std::string Type;
  std::string Session;
  std::string Stream;
  std::string Token;
  std::string BusID;
  int64_t Gen = 0;
  std::string State;
  std::string Error;
  int Port = 0;
  std::vector<Device> Devices;
  // The proto:: prefix is needed because the member has the same name as the type and hides it
  // inside this struct. The same goes for Lan, Relay and Held below. The optional separates a
  // missing record from an empty one.
  std::optional<proto::Info> Info;
  std::optional<Manifest> Update;
  // Separate from Manifest::Force, which is nested inside "update".
  bool Force = false;
  std::string Machine;
  bool Diag = false;
  std::string Name;
  std::string Account;
  // Free text. For the probe messages it is a JSON document inside a JSON string and needs a
  // second decode.
  std::string Body;
  std::vector<std::string> Allow;
  std::optional<proto::Lan> Lan;
  std::string Path;
  // Milliseconds, as the key "setup_ms" says; RTT below is in microseconds under "rtt_us".
  int64_t Setup = 0;
  int64_t RTT = 0;
  // The braces zero both numbers; without them a fresh Msg would hold indeterminate values.
  std::array<int64_t, 2> Bytes{};
  // Has meaning when State is "step"; the values are in the step namespace.
  std::string Step;
  int Try = 0;
  std::string Model;
  std::string Peer;
  std::vector<proto::Relay> Relays;
  std::optional<proto::Relay> Relay;
  std::vector<std::string> Apps;
  bool Write = false;
  bool Roles = false;
  bool ShareOff = false;
  bool RecvOff = false;
  bool Lenient = false;
  bool Special = false;
  bool NoWarnOpen = false;
  bool NoAutoUpdate = false;
  std::vector<proto::Held> Held;

  // The parameter is called V_ because a parameter named V would hide the member V, which the
  // first call below passes.
  template <class V_>
  void fields(V_& v) {
    v("v", V);
    v("type", Type);
    v("session", Session, json::omit);
    v("stream", Stream, json::omit);
    v("token", Token, json::omit);
    v("busid", BusID, json::omit);
    v("gen", Gen, json::omit);
    v("state", State, json::omit);
    v("error", Error, json::omit);
    v("port", Port, json::omit);
    v("devices", Devices, json::omit);
    v("info", Info, json::omit);
    v("update", Update, json::omit);
    v("force", Force, json::omit);
    v("machine", Machine, json::omit);
    v("diag", Diag, json::omit);
    v("name", Name, json::omit);
    v("account", Account, json::omit);
    v("body", Body, json::omit);
    v("allow", Allow, json::omit);
    v("lan", Lan, json::omit);
    v("path", Path, json::omit);
    v("setup_ms", Setup, json::omit);
    v("rtt_us", RTT, json::omit);
    v("bytes", Bytes, json::omit);
    v("step", Step, json::omit);
    v("try", Try, json::omit);
    v("model", Model, json::omit);
    v("peer", Peer, json::omit);
    v("relays", Relays, json::omit);
    v("relay", Relay, json::omit);
    v("apps", Apps, json::omit);
    v("write", Write, json::omit);
    v("roles", Roles, json::omit);
    v("share_off", ShareOff, json::omit);
    v("recv_off", RecvOff, json::omit);
    v("lenient", Lenient, json::omit);
    v("special", Special, json::omit);
    v("no_warn_open", NoWarnOpen, json::omit);
    v("no_auto_update", NoAutoUpdate, json::omit);
    v("held", Held, json::omit);
  }
};

}  // namespace dorv::proto
