#pragma once

// The server's durable state in one SQLite file: accounts, machines, personal API tokens and
// pairing codes. Tokens are random, handed out once and stored only as SHA-256 hashes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace dorv::server {

extern const Error kNotFound;  // "not found"

struct Account {
  std::string id;
  std::string name;
};

struct Machine {
  std::string id;
  std::string account;  // account id; empty for an anonymous registration
  std::string name;
  std::string os;
  std::string hw;
  std::string e2e;
  bool removed = false;
  std::string hello;      // the last hello's info, JSON
  std::string inventory;  // the last inventory, JSON {"devices": [...]}
  int64_t lastHello = 0;  // unix seconds
};

// What a computer told for the maker's support, and whether it is asked to.
struct MachineDiag {
  bool diag = false;        // diagnostic mode
  std::string metrics;      // the last metrics record, JSON; empty before one came
  int64_t metricsAt = 0;    // unix seconds
  std::string log;          // the last log tail sent
  int64_t logAt = 0;
};

struct Issued {
  Machine machine;
  std::string token;  // shown once
};

struct Pairing {
  std::string code;
  std::string poll;
};

// A pairing code as the page shows it to the person who confirms it.
struct PairingInfo {
  std::string code, name, os;
  int64_t expires = 0;  // unix seconds
  bool confirmed = false;
  bool refused = false;
};

struct PairState {
  enum Kind { Pending, Paired, Expired, Refused } kind = Pending;
  Issued issued;  // Paired: the new machine and its token
  std::string account;  // Paired: the account's display name
};

class Store {
 public:
  ~Store();
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  Result<Account> createAccount(const std::string& name);
  Result<Account> accountByName(const std::string& name);
  Result<Account> account(const std::string& id);

  Result<std::string> createApiToken(const std::string& accountId);
  Result<Account> accountForApiToken(const std::string& token);

  Result<Issued> registerMachine(const std::string& account, const std::string& name,
                                 const std::string& hw, const std::string& os);
  Result<Machine> machineByToken(const std::string& token);
  Result<Machine> machine(const std::string& id);
  Result<std::vector<Machine>> machines(const std::string& accountId);
  Error saveHello(const std::string& id, const std::string& name, const std::string& hw,
                  const std::string& e2e, const std::string& infoJson, int64_t when);
  Error saveInventory(const std::string& id, const std::string& inventoryJson);
  Error removeMachine(const std::string& id);

  // The account's settings as JSON text; kNotFound when it never saved any.
  Result<std::string> accountSettings(const std::string& accountId);
  Error saveAccountSettings(const std::string& accountId, const std::string& settingsJson);
  // Account id -> a number that grows with every save, also by another process (admin
  // commands): the running server sees what changed.
  Result<std::map<std::string, int64_t>> settingsRevisions();
  Error setDiag(const std::string& id, bool on);
  Error saveMetrics(const std::string& id, const std::string& metricsJson, int64_t when);
  Error saveLog(const std::string& id, const std::string& log, int64_t when);
  // A computer never heard of gives the defaults.
  Result<MachineDiag> diagnostics(const std::string& id);
  // The account's automatic-update switch of one computer (on unless switched off).
  Error setAutoUpdate(const std::string& machine, bool on);
  bool autoUpdateOff(const std::string& machine);
  // An administrator's "install now" for a computer, until the server has offered it.
  Error setUpdateForced(const std::string& machine, bool forced);
  Result<std::vector<std::string>> forcedUpdates();

  Result<Pairing> startPairing(const std::string& name, const std::string& hw,
                               const std::string& os, int64_t expires);
  Result<PairingInfo> pairingByCode(const std::string& code);
  // A code is confirmed or refused once, before it expires; otherwise kNotFound.
  Error confirmPairing(const std::string& code, const std::string& accountId, int64_t now);
  Error refusePairing(const std::string& code, int64_t now);
  // A confirmed code makes its machine on the first poll and is spent by it.
  Result<PairState> pollPairing(const std::string& poll, int64_t now);

 private:
  struct Db;
  explicit Store(std::unique_ptr<Db> db);
  std::unique_ptr<Db> db_;
};

std::string hashToken(const std::string& token);

}  // namespace dorv::server
