/*
 * Unbinds this system's usbipd bindings in one run, without the running service. It reads usbipd's
 * state, adds the port of each plugged-in device, lets a freshly loaded store pick the bindings
 * that are ours, and unbinds those one after another. A failure doesn't stop the loop; its text is
 * added to the error returned at the end.
 */
#include "agent/sharing/unshare_ours.h"

#include <fmt/format.h>

#include "agent/devices/device_nodes.h"
#include "agent/sharing/shares.h"
#include "agent/tools/usbipd.h"
#include "base/offload.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

// A plugged-in device whose failure has a code other than UNBIND_FAILED gets the command to finish
// by hand; other failures give just the id and the error.
std::string failureText(const tools::Binding& b, const Error& err) {
  if (!b.BusID.empty() && tools::unshareCode(err) != "UNBIND_FAILED") {
    return fmt::format(
        "{} (busid {}): left shared in usbipd, files are open on it here and are not cut ({}); "
        "after closing them: "
        "usbipd unbind --busid {}",
        b.InstanceID, b.BusID, err.message(), b.BusID);
  }
  return fmt::format("{}: {}", b.InstanceID, err.message());
}

}  // namespace

Task<Error> UnshareOurs(Context ctx, const tools::HostVolumes& volumes) {
  auto entries = co_await tools::usbipdState(ctx);
  if (!entries) co_return entries.error();
  // Only a binding with a bus id is plugged in and has a port to look up. The lambda owns the
  // list, so it can fill in the ports while offloaded.
  auto withPorts = [all = tools::bindingsOf(*entries)]() mutable {
    for (tools::Binding& b : all) {
      if (!b.BusID.empty()) b.Port = devices::portOf(*plat::host().deviceTree, b.InstanceID);
    }
    return all;
  };
  std::vector<tools::Binding> bindings = co_await offload(withPorts);
  // A copy of its own: the unlink command runs without the service's store.
  auto load = [] { return Shares::load(); };
  std::unique_ptr<Shares> shares = co_await offload(load);
  std::string failures;
  for (const tools::Binding& b : shares->ours(bindings)) {
    Error err;
    if (b.BusID.empty()) {
      err = co_await tools::unbindGuid(ctx, b.GUID);
    } else {
      err = co_await tools::bind(ctx, b.BusID, false, volumes);
    }
    if (err) failures += (failures.empty() ? "" : "\n") + failureText(b, err);
  }
  if (failures.empty()) co_return Error();
  co_return Error::make(failures);
}

}  // namespace dorv::agent
