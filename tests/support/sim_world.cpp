/*
 * Builds a temporary world folder, points this process's environment into it and installs a host
 * made from it, all undone on destruction. State files go through world_, and setState is an
 * editState whose edit discards the old document. Errors in setup, in state access or in binding a
 * blocked pipe end the process through fail, so callers have no error to check.
 */
#include "support/sim_world.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/sim/sim_host.h"
#include "platform/sim/sim_pipes.h"

namespace dorv::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "SimWorld: %s\n", what.c_str());
  std::abort();
}

std::string makeTempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dorv-world-XXXXXX").string();
  // mkdtemp writes the folder's real name over the X's, so pattern must be writable and holds the
  // final path afterwards.
  if (!::mkdtemp(pattern.data())) fail("cannot make a temporary folder");
  return pattern;
}

}  // namespace

std::string SimWorld::simtoolPath() {
  if (const char* p = std::getenv("DORV_SIMTOOL")) return p;
  return DORV_SIMTOOL;
}

SimWorld::SimWorld(simworld::WorldOptions options) : world_(makeTempRoot()) {
  if (options.simtool.empty()) options.simtool = simtoolPath();
  if (Error e = simworld::createWorld(world_.root(), options)) fail(e.message());
  for (const auto& [name, value] : simworld::worldEnv(world_.root())) {
    const char* old = std::getenv(name.c_str());
    // Copied before setenv, which may invalidate getenv's pointer. nullopt marks a variable that
    // was unset, so the destructor removes it rather than leaving it empty.
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  host_ = plat::sim::makeSimHost(world_);
  scoped_.emplace(host_);
}

SimWorld::~SimWorld() {
  scoped_.reset();
  for (const auto& [name, value] : savedEnv_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // With an error_code, a failed delete does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(world_.root(), ec);
}

nlohmann::json SimWorld::state(const std::string& file) const {
  auto doc = world_.read(file, nlohmann::json());
  if (!doc) fail(doc.error().message());
  return *doc;
}

void SimWorld::setState(const std::string& file, const nlohmann::json& doc) {
  editState(file, [&](nlohmann::json& d) { d = doc; });
}

void SimWorld::editState(const std::string& file, const std::function<void(nlohmann::json&)>& edit) {
  Error e = world_.update(file, nlohmann::json(), [&](nlohmann::json& d) -> Error {
    edit(d);
    return {};
  });
  if (e) fail(e.message());
}

void SimWorld::blockPipe(const std::string& name) {
  const std::string path = plat::sim::SimPipes(world_).socketPath(name);
  // bind fails when the path already exists, even as a stale socket file.
  std::filesystem::remove(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Without listen, connections to this socket are refused; the file stays after the descriptor is
  // closed.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!bound) fail("blocking pipe " + name);
}

}  // namespace dorv::testing
