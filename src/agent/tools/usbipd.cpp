/*
 * Runs usbipd for the exporting side. Questions go through stateDocument and changes through
 * runUsbipd, and each question runs `usbipd state` afresh, so two answers in a row may differ.
 * Turning a binding off joins the two: it reads the inventory, frees the volumes and only then
 * unbinds.
 */
#include "agent/tools/usbipd.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "agent/tools/run.h"
#include "agent/tools/tool_paths.h"
#include "base/strings.h"

namespace dorv::agent::tools {

namespace {

using std::chrono::seconds;

// An address that does not parse counts as coming from another computer.
bool isLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

// Callers name their argument lists: g++ 12 rejects a braced list inside a co_await expression.
Task<Error> runUsbipd(Context ctx, seconds timeout, std::vector<std::string> args) {
  RunResult r = co_await run(std::move(ctx), timeout, usbipdExe(), std::move(args));
  co_return r.err;
}

// A decoding error reads "usbipd state: <why>" when `named`, else it is left as it is.
Task<Result<std::vector<StateEntry>>> stateDocument(Context ctx, bool named) {
  std::vector<std::string> args = {"state"};
  RunResult r = co_await run(std::move(ctx), seconds(15), usbipdExe(), std::move(args));
  // A failed command returns here with its own text; the "usbipd state" prefix below is for
  // decoding errors alone.
  if (r.err) co_return r.err;
  auto entries = parseState(r.output);
  if (!entries && named) co_return Error::wrap("usbipd state", entries.error());
  co_return entries;
}

}  // namespace

Task<Result<std::vector<StateEntry>>> usbipdState(Context ctx) {
  co_return co_await stateDocument(std::move(ctx), true);
}

Task<Result<std::vector<proto::Device>>> inventory(Context ctx) {
  auto entries = co_await usbipdState(std::move(ctx));
  if (!entries) co_return entries.error();
  co_return devicesOf(*entries);
}

Task<Result<std::vector<std::string>>> persistedIDs(Context ctx) {
  auto entries = co_await stateDocument(std::move(ctx), false);
  if (!entries) co_return entries.error();
  co_return persistedIdsOf(*entries);
}

Task<Result<UsbipdClient>> usbipdClient(Context ctx, std::string busid) {
  auto entries = co_await usbipdState(std::move(ctx));
  if (!entries) co_return entries.error();
  for (const StateEntry& e : *entries) {
    // A bus id that is not listed and one without a client end the same way, in the default "not
    // attached" answer.
    if (e.busId == busid && e.clientIP) co_return UsbipdClient{true, isLoopback(*e.clientIP)};
  }
  co_return UsbipdClient{};
}

// Binding goes straight to usbipd, while unbinding first has to free this computer's volumes. ctx
// is copied into the inventory and volume calls and moved only into the last command, since it is
// needed until then.
Task<Error> bind(Context ctx, std::string busid, bool on, const HostVolumes& volumes) {
  if (on) {
    std::vector<std::string> args = {"bind", "--busid", busid};
    co_return co_await runUsbipd(std::move(ctx), seconds(60), std::move(args));
  }
  auto devices = co_await inventory(ctx);
  // Without an inventory nobody knows which device's volumes to free, so the unbind is given up.
  // The error carries kHostVolumeUnknown as its cause and the reason in its text.
  if (!devices)
    co_return Error::withCause(fmt::format("{}: usbipd state: {}", kHostVolumeUnknown.message(),
                                           devices.error().message()),
                               kHostVolumeUnknown);
  for (const proto::Device& d : *devices) {
    // A device that is attached to an importer, has no instance id or is not listed goes to the
    // unbind with no volumes freed.
    if (d.BusID != busid || d.Attached || d.InstanceID.empty()) continue;
    std::string instanceId = d.InstanceID;
    Error busy = co_await volumes.freeHostVolumes(ctx, std::move(instanceId));
    if (busy) co_return busy;
    // One entry per bus id is handled; the search ends once its volumes are free.
    break;
  }
  std::vector<std::string> args = {"unbind", "--busid", busid};
  co_return co_await runUsbipd(std::move(ctx), seconds(60), std::move(args));
}

Task<Error> usbipdCut(Context ctx, std::string busid) {
  std::vector<std::string> args = {"detach", "--busid", busid};
  co_return co_await runUsbipd(std::move(ctx), seconds(30), std::move(args));
}

// An unplugged device has no bus id, so its persisted GUID names it instead.
Task<Error> unbindGuid(Context ctx, std::string guid) {
  std::vector<std::string> args = {"unbind", "--guid", guid};
  co_return co_await runUsbipd(std::move(ctx), seconds(60), std::move(args));
}

// Busy is recognised by the error itself, the time-out by how its text begins. Anything else,
// HOST_VOLUME_UNKNOWN included, is recorded as UNBIND_FAILED.
std::string unshareCode(const Error& err) {
  if (err.is(kHostVolumeBusy)) return "HOST_VOLUME_BUSY";
  if (startsWith(err.message(), "HOST_VOLUME_TIMEOUT")) return "HOST_VOLUME_TIMEOUT";
  return "UNBIND_FAILED";
}

}  // namespace dorv::agent::tools
