/*
 * Fixes the strings that both ends of the control channel compare. A message type goes into
 * Msg::Type, and a "session.state" message puts one of the state names into Msg::State. Only the
 * state "step" is refined further, by a name in Msg::Step. The strings are the protocol itself:
 * changing one breaks peers that still use the old spelling, while the constant names can change
 * freely.
 */
#pragma once

// The names that travel on the control channel: message types, session states, the sub-states
// of "step" and the roles of held sessions.

#include <string_view>

namespace dorv::proto {

inline constexpr int kProtocolVersion = 1;

namespace type {
// server → agent
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kSessionExport = "session.export";
inline constexpr std::string_view kStreamOpen = "stream.open";
inline constexpr std::string_view kSessionAttach = "session.attach";
inline constexpr std::string_view kSessionDetach = "session.detach";
inline constexpr std::string_view kSessionRestored = "session.restored";
inline constexpr std::string_view kServerRestart = "server.restart";
inline constexpr std::string_view kFilesExport = "files.export";
inline constexpr std::string_view kFilesAttach = "files.attach";
inline constexpr std::string_view kFilesReq = "files.req";
// Msg::Body holds a ProbeAsk as JSON text, so the receiver decodes twice: the envelope with
// decode(), then the body with decodeProbeAsk().
inline constexpr std::string_view kProbeAsk = "probe.ask";
inline constexpr std::string_view kProbeExpect = "probe.expect";
inline constexpr std::string_view kAgentUpdate = "agent.update";
// The agent's own "agent.restarting" is a prefix of this name, so types must be compared whole,
// not by their beginning.
inline constexpr std::string_view kAgentRestartingOK = "agent.restarting.ok";
inline constexpr std::string_view kComponentsRepair = "components.repair";
// Begins with "diag.log", which is a separate type going the other way.
inline constexpr std::string_view kDiagLogReq = "diag.logreq";
inline constexpr std::string_view kDeviceShare = "device.share";
inline constexpr std::string_view kDeviceUnshare = "device.unshare";
inline constexpr std::string_view kPortShare = "port.share";
inline constexpr std::string_view kPortUnshare = "port.unshare";
inline constexpr std::string_view kDeviceRequest = "device.request";
// agent → server
inline constexpr std::string_view kHello = "hello";
// Reports the computer's USB devices as Device records.
inline constexpr std::string_view kInventory = "inventory";
inline constexpr std::string_view kAppsRunning = "apps.running";
inline constexpr std::string_view kSessionState = "session.state";
inline constexpr std::string_view kStreamWant = "stream.want";
inline constexpr std::string_view kFilesResp = "files.resp";
// Msg::Body holds a ProbeResult as JSON text, read with decodeProbeResult().
inline constexpr std::string_view kProbeResult = "probe.result";
inline constexpr std::string_view kDiagMetrics = "diag.metrics";
inline constexpr std::string_view kDiagLog = "diag.log";
inline constexpr std::string_view kAgentRestarting = "agent.restarting";
}  // namespace type

// Values of `state` in "session.state".
namespace state {
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kExporterReady = "exporter_ready";
inline constexpr std::string_view kImportInProgress = "import_in_progress";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDetached = "detached";
// Says little alone; the receiver must also look at Msg::Step.
inline constexpr std::string_view kStep = "step";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kBytes = "bytes";
}  // namespace state

// Values of `step` when the state is "step".
namespace step {
inline constexpr std::string_view kSetup = "setup";
inline constexpr std::string_view kDisk = "disk";
inline constexpr std::string_view kFilesOpen = "files_open";
inline constexpr std::string_view kBusy = "busy";
}  // namespace step

// Values of `Held::Role`.
namespace role {
inline constexpr std::string_view kImporter = "importer";
inline constexpr std::string_view kExporter = "exporter";
}  // namespace role

}  // namespace dorv::proto
