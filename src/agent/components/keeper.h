#pragma once

// The component keeper: keeps the catalogue's components installed and working for the life of
// the agent process, and writes what it decides to components.json. One object owns the
// records, the roles switched off and the file, under its own lock, which is never held while
// a component's step runs nor while the file is written. Only a keeper that keeps the
// components (the service's) writes the file; any other reads it and keeps changes in memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/components/component.h"
#include "agent/control/subsystem.h"
#include "base/clock.h"
#include "compstate/components_file.h"

namespace dorv::agent {

class Keeper final : public Subsystem {
 public:
  // Told after a record changed; `failed` when a component was given up on (the agent then
  // sends its hello again, and its diagnostics when failed).
  using Notify = std::function<Task<void>(bool failed)>;
  // True while the agent has device sessions in progress.
  using Busy = std::function<bool()>;
  // The server base that currently works; empty when none does yet.
  using ServerBase = std::function<std::string()>;

  // `file` is components.json in the data folder; empty switches the keeper off.
  Keeper(asio::any_io_executor executor, Catalogue catalogue, std::shared_ptr<HostSignals> host,
         std::string file);

  // The agent installs these when it is put together; until then the keeper is never busy,
  // tells nobody and downloads from the server it started with.
  void attach(Busy busy, Notify notify, ServerBase server = nullptr);

  // Reads the file once, before anything else asks the keeper, so that what it holds is what
  // the keeper starts from. Blocking.
  void load();

  // Loads the file, applies the restart rule, then checks the components once a minute (every
  // 10 s while the Windows installer is busy, at once when woken) until `ctx` ends.
  Task<void> KeepComponents(Context ctx, std::string server);

  // "components.repair": every component that is not working, waiting for a restart or off
  // gets three new tries.
  Task<void> Retry();
  // The account's role switches: name → turned off.
  Task<void> SetOff(std::map<std::string, bool> off);
  bool isOff(const std::string& name) const;
  // For the hello: name → state, with its error where it has one.
  std::map<std::string, std::string> States() const;
  compstate::File snapshot() const;

  std::vector<std::pair<std::string, Handler>> handlers() override;
  Task<void> addToHello(proto::Msg& hello) override;
  Task<void> welcome(const proto::Msg& message, const AccountSettings& settings) override;

 private:
  enum class Tell { nobody, changed, failed };

  Task<bool> pass(Context ctx);
  Task<void> careAndMark(Context ctx, const Component& c, std::atomic<bool>& busy);
  Task<bool> care(Context ctx, const Component& c);
  Task<Error> install(Context ctx, const Component& c, bool force, compstate::CompState& attempt,
                      compstate::CompState before);
  Task<Error> runInstaller(Context stop, const Component& c, std::string package, bool force,
                           compstate::CompState before);
  Task<void> undoTryAtStop(Context settled, Context stop, std::string name, compstate::CompState before);
  Task<void> record(const std::string& name, compstate::CompState rec, Tell tell = Tell::changed);
  // Makes `edit` under the lock; when it changed something, writes the file after the lock is
  // released (when the file is this keeper's to write), numbered so that a slower writer of an
  // older state loses. Blocking. False when nothing changed.
  bool change(const std::function<bool(compstate::File&)>& edit);
  void start(const std::string& server);
  void newStampLocked(const std::string& stamp);
  std::string downloadBase() const;
  bool busy() const;
  void wake();
  int64_t unixNow() const;

  asio::any_io_executor executor_;
  const Catalogue catalogue_;
  const std::shared_ptr<HostSignals> host_;
  const std::string path_;
  // Unix time is kept as an offset from the agent's clock, so tests move both together.
  const int64_t unixAtStart_;
  const timing::TimePoint clockAtStart_;

  mutable std::mutex mu;     // the keeper lock
  compstate::File file_;     // (lock) the records, off, stamp, checked, boot
  bool loaded_ = false;      // (lock)
  bool keeping_ = false;     // (lock) KeepComponents runs: the file is ours to write
  uint64_t generation_ = 0;  // (lock) changes made
  std::string server_;       // (lock) without a trailing "/"
  Busy busy_;                // (lock)
  Notify notify_;            // (lock)
  ServerBase currentServer_;  // (lock)

  std::mutex writing_;          // taken by writers only, never on an I/O thread
  uint64_t written_ = 0;        // (writing_) the generation in the file
  asio::experimental::channel<void(boost::system::error_code)> wakeCh_;  // room for one
};

}  // namespace dorv::agent
