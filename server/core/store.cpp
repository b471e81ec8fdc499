/*
 * Keeps accounts, computers, tokens, pairings, settings and diagnostics in one SQLite database.
 * Each method prepares a Statement, binds its values in the order of the placeholders and steps
 * it; an Error that tests true is a failure, and kNotFound marks a missing row apart from a
 * failing database. API and machine tokens are stored only as hashes and looked up by hashing
 * again. A pairing runs from startPairing through confirmPairing or refusePairing to pollPairing,
 * which turns a confirmed one into a registered computer with its token.
 */
#include "server/core/store.h"

#include <sqlite3.h>

#include <initializer_list>

#include "base/bytes.h"
#include "base/crypto.h"

namespace dorv::server {

const Error kNotFound = Error::make("not found");

namespace {

// Runs at each open, hence IF NOT EXISTS. A column added here therefore does not reach a table
// that already exists; it needs an ALTER TABLE of its own, as in kAddRefused.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS machines (
  id TEXT PRIMARY KEY, account TEXT NOT NULL, name TEXT NOT NULL, os TEXT NOT NULL,
  hw TEXT NOT NULL, e2e TEXT NOT NULL DEFAULT '', token_hash TEXT NOT NULL UNIQUE,
  removed INTEGER NOT NULL DEFAULT 0, hello TEXT NOT NULL DEFAULT '',
  inventory TEXT NOT NULL DEFAULT '', last_hello INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS api_tokens (
  token_hash TEXT PRIMARY KEY, account TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pairings (
  poll TEXT PRIMARY KEY, code TEXT NOT NULL UNIQUE, name TEXT NOT NULL, hw TEXT NOT NULL,
  os TEXT NOT NULL, account TEXT NOT NULL DEFAULT '', expires INTEGER NOT NULL,
  refused INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS account_settings (
  account TEXT PRIMARY KEY, settings TEXT NOT NULL, revision INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS diagnostics (
  machine TEXT PRIMARY KEY, diag INTEGER NOT NULL DEFAULT 0,
  metrics TEXT NOT NULL DEFAULT '', metrics_at INTEGER NOT NULL DEFAULT 0,
  log TEXT NOT NULL DEFAULT '', log_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS update_settings (
  machine TEXT PRIMARY KEY, no_auto_update INTEGER NOT NULL DEFAULT 0,
  forced INTEGER NOT NULL DEFAULT 0);
)sql";

// Stores made before a code could be refused lack the column; adding it twice only fails.
constexpr const char* kAddRefused = "ALTER TABLE pairings ADD COLUMN refused INTEGER NOT NULL DEFAULT 0";

// Pairing codes are typed by people: eight characters of an alphabet without look-alikes.
std::string newPairCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  Bytes raw = randomBytes(8);
  std::string code;
  // 256 is a multiple of the 32 characters, so each is equally likely: byte 70 gives 70 % 32 = 6,
  // a G.
  for (uint8_t b : raw) code.push_back(kAlphabet[b % 32]);
  return code;
}

}  // namespace

// The hash has no salt, so the same token gives the same key and can be found through the
// token_hash columns. A different hash here would orphan the tokens already issued.
std::string hashToken(const std::string& token) { return sha256Hex(asBytes(token)); }

// A prepared statement with bound text and integer parameters; always finalised.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves stmt_ null: bind then does nothing, step returns SQLITE_ERROR, and
    // the caller gets the failure from firstRow or run.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const std::string& text) {
    // SQLite numbers parameters from 1, hence the increment first. SQLITE_TRANSIENT makes SQLite
    // copy the text, so a temporary such as hashToken(token) may go away before step.
    if (stmt_) sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, ++index_, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Steps to the first row: kNotFound when there is none, and a failing database stays a
  // failure rather than passing for an unknown key.
  Error firstRow() {
    int rc = step();
    if (rc == SQLITE_ROW) return Error();
    return rc == SQLITE_DONE ? kNotFound : failure();
  }
  Error run() {
    int rc = step();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return Error();
    return failure();
  }
  std::string text(int column) const {
    // The text is fetched before its length, so that sqlite3_column_bytes measures the text as
    // converted. A NULL column reads as an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  Error failure() const { return errorf("store: {}", sqlite3_errmsg(db_)); }
  // Counts the rows of the last finished write on the connection, so it has to be read right after
  // run.
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

struct Store::Db {
  sqlite3* handle = nullptr;
  // Closes the handle after a failed open as well, since SQLite usually hands one out then too;
  // closing null does nothing.
  ~Db() { sqlite3_close(handle); }
};

namespace {
constexpr const char* kMachineColumns =
    "id, account, name, os, hw, e2e, removed, hello, inventory, last_hello";

// The column numbers follow kMachineColumns; a change of order there needs the same change here.
Machine readMachine(const Statement& s) {
  Machine m;
  m.id = s.text(0);
  m.account = s.text(1);
  m.name = s.text(2);
  m.os = s.text(3);
  m.hw = s.text(4);
  m.e2e = s.text(5);
  m.removed = s.integer(6) != 0;
  m.hello = s.text(7);
  m.inventory = s.text(8);
  m.lastHello = s.integer(9);
  return m;
}
}  // namespace

Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  auto db = std::make_unique<Db>();
  if (sqlite3_open_v2(path.c_str(), &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    return errorf("store {}: {}", path, db->handle ? sqlite3_errmsg(db->handle) : "out of memory");
  }
  // Waits up to 5 s for a lock held by another connection. Set before the schema runs, which may
  // need the lock itself.
  sqlite3_busy_timeout(db->handle, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db->handle, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // Built before the free, because message is SQLite's own memory.
    Error err = errorf("store {}: {}", path, message ? message : "schema failed");
    sqlite3_free(message);
    return err;
  }
  // On a new store kSchema has already made the column, so this fails with "duplicate column", the
  // one error let through.
  if (sqlite3_exec(db->handle, kAddRefused, nullptr, nullptr, nullptr) != SQLITE_OK &&
      std::string_view(sqlite3_errmsg(db->handle)).find("duplicate column") == std::string_view::npos) {
    return errorf("store {}: {}", path, sqlite3_errmsg(db->handle));
  }
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

Result<Account> Store::createAccount(const std::string& name) {
  Account a{randomHex(8), name};
  Statement s(db_->handle, "INSERT INTO accounts (id, name) VALUES (?, ?)");
  // A name already in use breaks the UNIQUE rule and comes back as a store failure with SQLite's
  // text.
  if (Error err = s.bind(a.id).bind(name).run()) return err;
  return a;
}

Result<Account> Store::accountByName(const std::string& name) {
  Statement s(db_->handle, "SELECT id, name FROM accounts WHERE name = ?");
  s.bind(name);
  if (Error err = s.firstRow()) return err;
  return Account{s.text(0), s.text(1)};
}

Result<Account> Store::account(const std::string& id) {
  Statement s(db_->handle, "SELECT id, name FROM accounts WHERE id = ?");
  s.bind(id);
  if (Error err = s.firstRow()) return err;
  return Account{s.text(0), s.text(1)};
}

// The return value is the only place the token itself appears: the table keeps its hash, so a lost
// token cannot be read back.
Result<std::string> Store::createApiToken(const std::string& accountId) {
  std::string token = "dpt_" + randomHex(24);
  Statement s(db_->handle, "INSERT INTO api_tokens (token_hash, account) VALUES (?, ?)");
  if (Error err = s.bind(hashToken(token)).bind(accountId).run()) return err;
  return token;
}

Result<Account> Store::accountForApiToken(const std::string& token) {
  // The join makes a token whose account has no row answer kNotFound.
  Statement s(db_->handle,
              "SELECT a.id, a.name FROM api_tokens t JOIN accounts a ON a.id = t.account "
              "WHERE t.token_hash = ?");
  s.bind(hashToken(token));
  if (Error err = s.firstRow()) return err;
  return Account{s.text(0), s.text(1)};
}

Result<Issued> Store::registerMachine(const std::string& account, const std::string& name,
                                      const std::string& hw, const std::string& os) {
  Issued issued;
  issued.token = "dmt_" + randomHex(24);
  // Mind the order: os comes before hw here and in the INSERT, but after it in the parameters.
  // Both are strings, so a swap would still compile.
  issued.machine = Machine{randomHex(8), account, name, os, hw};
  Statement s(db_->handle,
              "INSERT INTO machines (id, account, name, os, hw, token_hash) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(issued.machine.id).bind(account).bind(name).bind(os).bind(hw).bind(hashToken(issued.token));
  if (Error err = s.run()) return err;
  return issued;
}

// Removed computers are found too; the removed field of the result is what tells them apart.
Result<Machine> Store::machineByToken(const std::string& token) {
  std::string sql = std::string("SELECT ") + kMachineColumns + " FROM machines WHERE token_hash = ?";
  Statement s(db_->handle, sql.c_str());
  s.bind(hashToken(token));
  if (Error err = s.firstRow()) return err;
  return readMachine(s);
}

Result<Machine> Store::machine(const std::string& id) {
  std::string sql = std::string("SELECT ") + kMachineColumns + " FROM machines WHERE id = ?";
  Statement s(db_->handle, sql.c_str());
  s.bind(id);
  if (Error err = s.firstRow()) return err;
  return readMachine(s);
}

Result<std::vector<Machine>> Store::machines(const std::string& accountId) {
  std::string sql = std::string("SELECT ") + kMachineColumns +
                    " FROM machines WHERE removed = 0 AND (? = '' OR account = ?) ORDER BY name, id";
  Statement s(db_->handle, sql.c_str());
  // Bound twice for the two placeholders: an empty id passes the first test and lists the
  // computers of all accounts.
  s.bind(accountId).bind(accountId);
  std::vector<Machine> out;
  for (int rc; (rc = s.step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return s.failure();
    out.push_back(readMachine(s));
  }
  return out;
}

Error Store::saveHello(const std::string& id, const std::string& name, const std::string& hw,
                       const std::string& e2e, const std::string& infoJson, int64_t when) {
  Statement s(db_->handle,
              "UPDATE machines SET name = CASE WHEN ? = '' THEN name ELSE ? END, hw = ?, e2e = ?, "
              "hello = ?, last_hello = ? WHERE id = ?");
  // An empty name keeps the stored one, and that test is why name is bound twice. An unknown id
  // changes no row and still counts as success.
  return s.bind(name).bind(name).bind(hw).bind(e2e).bind(infoJson).bind(when).bind(id).run();
}

Error Store::saveInventory(const std::string& id, const std::string& inventoryJson) {
  Statement s(db_->handle, "UPDATE machines SET inventory = ? WHERE id = ?");
  return s.bind(inventoryJson).bind(id).run();
}

// The row stays with its token hash, so the computer's token still leads to it, now with removed
// set, while machines leaves it out.
Error Store::removeMachine(const std::string& id) {
  Statement s(db_->handle, "UPDATE machines SET removed = 1 WHERE id = ?");
  return s.bind(id).run();
}

Result<std::string> Store::accountSettings(const std::string& accountId) {
  Statement s(db_->handle, "SELECT settings FROM account_settings WHERE account = ?");
  s.bind(accountId);
  if (Error err = s.firstRow()) return err;
  return s.text(0);
}

Error Store::saveAccountSettings(const std::string& accountId, const std::string& settingsJson) {
  // The first save stores revision 1 and each later one adds 1, even when the text is the same: on
  // the right-hand side, revision is the stored row's value.
  Statement s(db_->handle,
              "INSERT INTO account_settings (account, settings, revision) VALUES (?, ?, 1) "
              "ON CONFLICT (account) DO UPDATE SET settings = excluded.settings, revision = revision + 1");
  return s.bind(accountId).bind(settingsJson).run();
}

// Accounts that never saved settings have no entry in the map.
Result<std::map<std::string, int64_t>> Store::settingsRevisions() {
  Statement s(db_->handle, "SELECT account, revision FROM account_settings");
  std::map<std::string, int64_t> revisions;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) return revisions;
    if (rc != SQLITE_ROW) return s.failure();
    revisions[s.text(0)] = s.integer(1);
  }
}

Error Store::setAutoUpdate(const std::string& machine, bool on) {
  // Stored inverted: on writes 0, the column's default, so a computer without a row counts as not
  // switched off. The conflict clause touches this column alone and leaves forced as it was.
  Statement s(db_->handle,
              "INSERT INTO update_settings (machine, no_auto_update) VALUES (?, ?) "
              "ON CONFLICT(machine) DO UPDATE SET no_auto_update = excluded.no_auto_update");
  return s.bind(machine).bind(int64_t{on ? 0 : 1}).run();
}

bool Store::autoUpdateOff(const std::string& machine) {
  Statement s(db_->handle, "SELECT no_auto_update FROM update_settings WHERE machine = ?");
  s.bind(machine);
  // firstRow has to run before integer can read the row. A missing row gives false, and so does a
  // failing database.
  return !s.firstRow() && s.integer(0) != 0;
}

Error Store::setUpdateForced(const std::string& machine, bool forced) {
  // Clearing the flag writes 0 rather than deleting the row, which also holds no_auto_update.
  Statement s(db_->handle,
              "INSERT INTO update_settings (machine, forced) VALUES (?, ?) "
              "ON CONFLICT(machine) DO UPDATE SET forced = excluded.forced");
  return s.bind(machine).bind(int64_t{forced ? 1 : 0}).run();
}

Result<std::vector<std::string>> Store::forcedUpdates() {
  Statement s(db_->handle, "SELECT machine FROM update_settings WHERE forced = 1 ORDER BY machine");
  std::vector<std::string> out;
  for (int rc = s.step(); rc != SQLITE_DONE; rc = s.step()) {
    if (rc != SQLITE_ROW) return s.failure();
    out.push_back(s.text(0));
  }
  return out;
}

Result<Pairing> Store::startPairing(const std::string& name, const std::string& hw,
                                    const std::string& os, int64_t expires) {
  Pairing p{newPairCode(), randomHex(16)};
  Statement s(db_->handle,
              "INSERT INTO pairings (poll, code, name, hw, os, expires) VALUES (?, ?, ?, ?, ?, ?)");
  // code is UNIQUE, so a new code that is already in the table fails the insert instead of
  // standing for two pairings.
  if (Error err = s.bind(p.poll).bind(p.code).bind(name).bind(hw).bind(os).bind(expires).run()) {
    return err;
  }
  return p;
}

Result<PairingInfo> Store::pairingByCode(const std::string& code) {
  // Expiry is not judged here: a code past its time is still found, with expires returned for the
  // caller to compare. The comparison on account yields 1 once the pairing is confirmed.
  Statement s(db_->handle, "SELECT name, os, expires, account != '', refused FROM pairings WHERE code = ?");
  s.bind(code);
  if (Error err = s.firstRow()) return err;
  return PairingInfo{code, s.text(0), s.text(1), s.integer(2), s.integer(3) != 0, s.integer(4) != 0};
}

Error Store::confirmPairing(const std::string& code, const std::string& accountId, int64_t now) {
  // The conditions sit in the UPDATE itself, so of two decisions on a code only the first changes
  // a row; the other gets kNotFound, as does an unknown or expired code. With expires 1000, a now
  // of 999 passes and 1000 does not, matching the Expired test in pollPairing.
  Statement s(db_->handle,
              "UPDATE pairings SET account = ? WHERE code = ? AND account = '' AND refused = 0 AND expires > ?");
  if (Error err = s.bind(accountId).bind(code).bind(now).run()) return err;
  if (s.changes() == 0) return kNotFound;
  return Error();
}

Error Store::refusePairing(const std::string& code, int64_t now) {
  // Same conditions as in confirmPairing, so a confirmed code can no longer be refused, nor a
  // refused one confirmed.
  Statement s(db_->handle,
              "UPDATE pairings SET refused = 1 WHERE code = ? AND account = '' AND refused = 0 AND expires > ?");
  if (Error err = s.bind(code).bind(now).run()) return err;
  if (s.changes() == 0) return kNotFound;
  return Error();
}

// Looks at refusal first, then at confirmation, and at the time only while the pairing is
// undecided, so a code confirmed in time can still be collected after expires. Refused and expired
// rows are kept, and polling again gives the same answer.
Result<PairState> Store::pollPairing(const std::string& poll, int64_t now) {
  Statement s(db_->handle, "SELECT name, hw, os, account, expires, refused FROM pairings WHERE poll = ?");
  s.bind(poll);
  if (Error err = s.firstRow()) return err;
  std::string name = s.text(0), hw = s.text(1), os = s.text(2), accountId = s.text(3);
  int64_t expires = s.integer(4);
  PairState state;
  if (s.integer(5) != 0) {
    state.kind = PairState::Refused;
    return state;
  }
  if (accountId.empty()) {
    state.kind = expires <= now ? PairState::Expired : PairState::Pending;
    return state;
  }
  // The delete is the claim: of two polls that both read the confirmed row, only the one that
  // removes it goes on to register a computer and receive a token.
  Statement spend(db_->handle, "DELETE FROM pairings WHERE poll = ?");
  if (Error err = spend.bind(poll).run()) return err;
  if (spend.changes() == 0) return kNotFound;  // another poll spent it first
  auto issued = registerMachine(accountId, name, hw, os);
  if (!issued) return issued.error();
  auto owner = account(accountId);
  state.kind = PairState::Paired;
  state.issued = std::move(*issued);
  // The computer is registered by now, so a failed lookup of the owner gives an empty name rather
  // than losing the token.
  state.account = owner ? owner->name : std::string();
  return state;
}

Error Store::setDiag(const std::string& id, bool on) {
  // setDiag, saveMetrics and saveLog share one row per computer and each updates just its own
  // columns, so none wipes what the others stored.
  Statement s(db_->handle,
              "INSERT INTO diagnostics (machine, diag) VALUES (?, ?) "
              "ON CONFLICT(machine) DO UPDATE SET diag = excluded.diag");
  return s.bind(id).bind(int64_t{on}).run();
}

Error Store::saveMetrics(const std::string& id, const std::string& metricsJson, int64_t when) {
  Statement s(db_->handle,
              "INSERT INTO diagnostics (machine, metrics, metrics_at) VALUES (?, ?, ?) "
              "ON CONFLICT(machine) DO UPDATE SET metrics = excluded.metrics, metrics_at = excluded.metrics_at");
  return s.bind(id).bind(metricsJson).bind(when).run();
}

Error Store::saveLog(const std::string& id, const std::string& log, int64_t when) {
  Statement s(db_->handle,
              "INSERT INTO diagnostics (machine, log, log_at) VALUES (?, ?, ?) "
              "ON CONFLICT(machine) DO UPDATE SET log = excluded.log, log_at = excluded.log_at");
  return s.bind(id).bind(log).bind(when).run();
}

Result<MachineDiag> Store::diagnostics(const std::string& id) {
  Statement s(db_->handle, "SELECT diag, metrics, metrics_at, log, log_at FROM diagnostics WHERE machine = ?");
  s.bind(id);
  Error err = s.firstRow();
  // A computer without a row is a normal case and gets the default values; other errors are passed
  // on.
  if (err.is(kNotFound)) return MachineDiag{};
  if (err) return err;
  return MachineDiag{s.integer(0) != 0, s.text(1), s.integer(2), s.text(3), s.integer(4)};
}

}  // namespace dorv::server
