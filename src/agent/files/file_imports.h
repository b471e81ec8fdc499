#pragma once

// File imports: "files.attach" makes a file import of a session on this computer, "files.req"
// answers the web client (list a folder, the jobs' status, start a copy) and copy jobs
// download into the download folder. Connections go directly over the LAN when the session
// offers it, otherwise through the server's stream; the import reports which path it uses.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "agent/files/copy_job.h"
#include "agent/relays/relays.h"
#include "agent/sessions/lan_bytes.h"
#include "agent/sessions/lan_dialer.h"
#include "base/task_group.h"

namespace dorv::agent::files {

extern const Error kNoSession;  // "FILES_NO_SESSION"
extern const Error kBusy;       // "FILES_BUSY"

inline constexpr size_t kRunningJobs = 2;
inline constexpr size_t kKeptJobs = 50;

// The download folder: "files" beside the machine file, else "dorv-files" in the temporary
// folder.
std::string filesDir();

inline constexpr size_t kLanDialSlots = 2;

struct FileImport {
  FileImport(asio::any_io_executor executor, int64_t g, std::optional<proto::Lan> l)
      : gen(g), lan(std::move(l)), lanSem(std::move(executor), kLanDialSlots) {}

  const int64_t gen;
  const std::optional<proto::Lan> lan;
  // Independent of the control channel; cancelling it ends the connections and jobs.
  const Context ctx = Context::background().withCancel();
  // At most two LAN dials at once: a slot is a message in the channel.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> lanSem;
  // Sent and received over LAN connections since the last "bytes" report.
  const std::shared_ptr<LanBytes> lanBytes = std::make_shared<LanBytes>();

  std::mutex mu;  // guards what follows
  bool relay = false;  // the server path only: the LAN never worked and the server's did
  bool lanOK = false;  // a LAN connection worked once
  std::string path;    // "lan" or "internet", of the last connection
  std::vector<std::shared_ptr<CopyJob>> jobs;  // oldest first
};

class FileImports final : public Subsystem {
 public:
  // `lan` may be empty: then every connection goes through the server.
  FileImports(Agent& agent, Relays& relays, LanDialer lan, std::shared_ptr<plat::FileSecurity> files,
              std::string downloadDir);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> stopped() override;

  // Ends the session's file import: its connections close and its running jobs fail. The
  // import's generation, when there was one.
  std::optional<int64_t> dropFiles(const std::string& session);
  bool busy() const { return active() > 0; }
  // File imports in progress.
  size_t active() const;
  // While the agent hands over to a new version, new file imports are refused.
  void setRestarting(bool on);

 private:
  Task<void> onAttach(Context ctx, proto::Msg m);
  Task<void> onReq(Context ctx, proto::Msg m);
  Task<Result<std::string>> answer(std::string session, std::shared_ptr<FileImport> imp, std::string body);
  Task<Result<std::string>> startJob(std::string session, std::shared_ptr<FileImport> imp, std::string path);
  Task<void> download(std::string session, std::shared_ptr<FileImport> imp, std::shared_ptr<CopyJob> job);

  // One connection of the import, over the LAN or through the server.
  Task<Result<std::shared_ptr<FileConn>>> dial(std::string session, std::shared_ptr<FileImport> imp);
  Task<void> notePath(std::string session, std::shared_ptr<FileImport> imp, std::string path, std::string reason);
  // One connection, one request, then the connection is closed.
  Task<Result<FileResp>> once(std::string session, std::shared_ptr<FileImport> imp, FileReq req);
  FilesDial dialerFor(std::string session, std::shared_ptr<FileImport> imp);

  // The control channel is lost: every file import ends. Its jobs wind down on their own; the
  // reconnect does not wait for them.
  Task<void> endAll(Context connection);
  void dropAll();

  Agent& agent_;
  Relays& relays_;
  const LanDialer lan_;
  const std::shared_ptr<plat::FileSecurity> files_;
  const std::string downloadDir_;
  TaskGroup jobs_;  // the copy jobs and byte reports; joined when the agent stops

  mutable std::mutex mu;  // never held with an import's own lock
  std::map<std::string, std::shared_ptr<FileImport>> imports;  // (lock) by session id
  bool restarting = false;                                      // (lock)
};

}  // namespace dorv::agent::files
