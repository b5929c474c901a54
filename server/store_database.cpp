/*
 * Holds one SQLite connection for the store server and the import process. The constructor opens
 * the file, sets WAL and full sync, and creates the tables. Every public method then takes the
 * mutex, prepares a fresh Statement, binds its parameters and steps it. Statement finalizes itself
 * on scope exit, so a thrown DatabaseError still releases it. Only putProducts opens an explicit
 * transaction, and it rolls that back on any exception.
 */
#include "store_database.h"

#include <sqlite3.h>

namespace varnok::store {

namespace {

// Ten seconds during which SQLite retries a locked database before returning busy, which step and
// execute turn into a DatabaseError.
constexpr int kBusyTimeoutMs = 10000;

// Run on every open, and IF NOT EXISTS keeps an existing file's rows. The primary key on codigo is
// what lets INSERT OR REPLACE overwrite a product. The other tables only grow, and catalogueState
// takes their AUTOINCREMENT ids as the order of arrival.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS products (
  codigo      TEXT PRIMARY KEY NOT NULL,
  nome        TEXT NOT NULL,
  preco_venda REAL NOT NULL,
  id          INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS product_checks (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at    TEXT NOT NULL,
  cnpj           TEXT NOT NULL,
  codigo         TEXT NOT NULL,
  id_produto     INTEGER NOT NULL,
  codigo_balanca TEXT NOT NULL,
  preco_venda    REAL NOT NULL,
  qtd            REAL NOT NULL,
  id_usuario     INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS catalogue_imports (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  finished_at REAL NOT NULL,
  succeeded   INTEGER NOT NULL,
  products    INTEGER NOT NULL,
  problems    INTEGER NOT NULL
);
)sql";

// Reads SQLite's latest message for this connection, so it must be called right after the failing
// call.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; parameters are bound, never spliced into the SQL text.
class Statement {
 public:
  // Length -1 reads sql up to its NUL. If prepare fails, the throw leaves the constructor and the
  // destructor never runs.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the bytes now, since a string_view's storage may be gone by
  // the time step runs. The explicit size means text needs no terminating NUL.
  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
  }
  // True while a row is available.
  bool step() {
    // SQLITE_DONE ends the rows and gives false. Any other code throws, SQLITE_BUSY after the busy
    // timeout among them.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_, "step");
    return false;
  }
  // A statement that ran to SQLITE_DONE must be reset before it can step again. Clearing the
  // bindings sets every parameter back to NULL.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // A NULL column gives an empty string. The byte count is read after the text pointer, the order
  // SQLite requires.
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

void StoreDatabase::Closer::operator()(sqlite3* db) const noexcept {
  sqlite3_close(db);
}

StoreDatabase::StoreDatabase(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);  // sqlite3 hands out a handle even when opening fails
  // db_ already owns raw, so the handle is closed as the exception leaves. With no handle, the
  // message comes from the code alone.
  if (rc != SQLITE_OK) {
    throw DatabaseError("cannot open " + file.string() + ": " +
                        (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // An import runs beside the server, and tests and tools read the file while it runs:
  // a writer waits its turn (an import commits in small batches), and in WAL mode
  // readers and the one writer never block each other. A commit is still written
  // through to the disk before a check record is acknowledged.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  execute("PRAGMA journal_mode=WAL");
  execute("PRAGMA synchronous=FULL");
  execute(kSchema);
}

StoreDatabase::~StoreDatabase() = default;

// Runs several semicolon-separated statements that return no rows, as kSchema needs. SQLite
// allocates the message, which is copied before it is freed.
void StoreDatabase::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw DatabaseError(text);
  }
}

bool StoreDatabase::hasProducts() {
  std::lock_guard lock(mutex_);
  Statement query(db_.get(), "SELECT 1 FROM products LIMIT 1");
  return query.step();
}

std::optional<Product> StoreDatabase::findProduct(std::string_view codigo) {
  std::lock_guard lock(mutex_);
  Statement query(db_.get(), "SELECT nome, preco_venda, id FROM products WHERE codigo = ?1");
  query.bind(1, codigo);
  if (!query.step()) return std::nullopt;
  return Product{std::string(codigo), query.text(0), query.real(1), query.integer(2)};
}

// BEGIN IMMEDIATE takes the write lock before any insert, waiting under the busy timeout. One
// transaction per call means one sync to disk per batch. Any exception from prepare, bind or step
// rolls the whole batch back.
void StoreDatabase::putProducts(std::span<const Product> products) {
  std::lock_guard lock(mutex_);
  execute("BEGIN IMMEDIATE");
  try {
    Statement insert(db_.get(),
                     "INSERT OR REPLACE INTO products (codigo, nome, preco_venda, id) "
                     "VALUES (?1, ?2, ?3, ?4)");
    for (const Product& product : products) {
      insert.bind(1, product.codigo).bind(2, product.nome).bind(3, product.precoVenda);
      insert.bind(4, product.id).step();
      insert.reset();
    }
    execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The row id is read while the mutex is still held, so no other insert on this connection can come
// between the step and the read.
std::int64_t StoreDatabase::addCheck(const CheckRecord& check, std::string_view receivedAt) {
  std::lock_guard lock(mutex_);
  Statement insert(db_.get(),
                   "INSERT INTO product_checks (received_at, cnpj, codigo, id_produto, "
                   "codigo_balanca, preco_venda, qtd, id_usuario) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind(1, receivedAt).bind(2, check.cnpj).bind(3, check.codigo).bind(4, check.idProduto);
  insert.bind(5, check.codigoBalanca).bind(6, check.precoVenda).bind(7, check.qtd);
  insert.bind(8, check.idUsuario).step();
  return sqlite3_last_insert_rowid(db_.get());
}

void StoreDatabase::recordImport(const CatalogueImport& import) {
  std::lock_guard lock(mutex_);
  Statement insert(db_.get(),
                   "INSERT INTO catalogue_imports (finished_at, succeeded, products, problems) "
                   "VALUES (?1, ?2, ?3, ?4)");
  insert.bind(1, import.finishedAt).bind(2, std::int64_t{import.succeeded ? 1 : 0});
  insert.bind(3, import.products).bind(4, import.problems).step();
}

CatalogueState StoreDatabase::catalogueState() {
  std::lock_guard lock(mutex_);
  // A field stays at its default when its table is empty: products 0 and both optionals unset.
  // render shows these as zeros.
  CatalogueState state;
  // Reads the whole table (a few milliseconds for 100,000 products): the metrics ask
  // at most once a second.
  Statement count(db_.get(), "SELECT COUNT(*) FROM products");
  if (count.step()) state.products = count.integer(0);
  Statement last(db_.get(),
                 "SELECT finished_at, succeeded, products, problems FROM catalogue_imports "
                 "ORDER BY id DESC LIMIT 1");
  if (last.step()) {
    state.lastImport =
        CatalogueImport{last.real(0), last.integer(1) != 0, last.integer(2), last.integer(3)};
  }
  // The last one run, whatever its stamp says.
  Statement succeeded(db_.get(),
                      "SELECT finished_at FROM catalogue_imports WHERE succeeded = 1 "
                      "ORDER BY id DESC LIMIT 1");
  if (succeeded.step()) state.lastSuccessfulImport = succeeded.real(0);
  return state;
}

}  // namespace varnok::store
