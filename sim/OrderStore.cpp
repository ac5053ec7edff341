/*
 * Keeps orders, named counters and user digests in one SQLite file. open() must succeed first;
 * until then reads come back empty and writes do nothing or report an error. The public methods
 * take m_mutex, so calls from several threads run one after another. orderFieldNames() is the one
 * list behind the table, the SELECT columns, the bound values and the JSON keys, which are matched
 * by position. Beside each carNumber a normalised copy is kept in plainPlate for loose plate
 * searches, so insert() and update() must write both.
 */
#include "OrderStore.h"

#include "util/TextUtils.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace station::sim {

namespace {

// Owns one prepared statement; binds text and integers by position.
class Statement {
public:
    // A failed prepare leaves the statement null, which ok() reports and sqlite3_finalize accepts
    // as a no-op.
    Statement(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // Parameters count from 1, while the columns read by text() and integer() count from 0.
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
    // plainPlate() may be bound.
    void bind(int index, const std::string& text)
    {
        sqlite3_bind_text(m_stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, long long value) { sqlite3_bind_int64(m_stmt, index, value); }
    int step() { return sqlite3_step(m_stmt); }
    std::string text(int column) const
    {
        const auto* p = sqlite3_column_text(m_stmt, column);
        // A NULL column reads as empty text. The byte count is asked for after the text, as it
        // describes the converted value.
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(m_stmt, column)) : std::string();
    }
    long long integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

std::string columnList()
{
    std::string out;
    for (const auto& name : orderFieldNames()) {
        if (!out.empty()) out += ", ";
        out += '"' + name + '"';
    }
    return out;
}

// Fits only a SELECT that starts with columnList(), since column n is stored under the nth field
// name.
OrderJson rowToOrder(Statement& st)
{
    OrderJson order = OrderJson::object();
    int column = 0;
    for (const auto& name : orderFieldNames()) order[name] = st.text(column++);
    return order;
}

// Columns hold text, so other JSON values are written out: 12 becomes "12", true becomes "true",
// null becomes empty, and an object or array becomes its JSON text.
std::string fieldText(const nlohmann::json& value)
{
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return value.dump();
}

} // namespace

// The order must be the same for writing and reading, which holds because both walk this list. A
// new name becomes a column only in a newly created table, as open() leaves an existing one
// unchanged.
const std::vector<std::string>& orderFieldNames()
{
    static const std::vector<std::string> names = {
        "id",           "carNumber",        "driver",          "driverMobile",    "materialTId",
        "materialTCode", "materialName",    "materialGG",      "arriveNo",        "arriveTime",
        "arriveWeighNumber", "arriveWeighAmount", "arriveWeighTime", "leaveWeighNumber", "leaveWeighAmount",
        "leaveWeighTime", "realQuantity",   "leaveTime",       "leaveNo",         "orderNumber",
        "orderType",    "payTime",          "orderId",         "orderUser",       "orderUserCode",
        "orderUserName", "orderUserMobile", "tAddress",        "tName",           "tMobile",
        "typeProject",  "codeProject",      "nameProject",     "orderQuantity",   "isBag",
        "bagNumber",    "note",             "finished",        "statusCode",      "flag",
        "mark",         "checkflag"};
    return names;
}

// Stored and searched plates both pass through here, so a plain equality test on the results is
// enough.
std::string plainPlate(std::string_view plate)
{
    std::string out = filterChars(plate);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // the bytes of non-ASCII characters can be.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

OrderStore::~OrderStore()
{
    close();
}

Result<void> OrderStore::open(const std::filesystem::path& file)
{
    std::lock_guard lock(m_mutex);
    if (m_db) return Error{-1, "store already open"};
    std::error_code ec;
    // A failure here is not reported on its own; if the directory is missing, sqlite3_open fails
    // next and gives the error.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the message, so
        // it is read first, and it still has to be closed.
        std::string message = m_db ? sqlite3_errmsg(m_db) : "cannot open";
        sqlite3_close(m_db);
        m_db = nullptr;
        return Error{-1, "order store " + file.string() + ": " + message};
    }
    // A statement that meets another connection's lock retries for up to two seconds before it
    // fails.
    sqlite3_busy_timeout(m_db, 2000);
    // Each field adds its own trailing comma, as in "id" TEXT NOT NULL DEFAULT '' PRIMARY KEY, and
    // the plainPlate column after the loop closes the list.
    std::string orders = "CREATE TABLE IF NOT EXISTS orders (";
    for (const auto& name : orderFieldNames())
        orders += '"' + name + "\" TEXT NOT NULL DEFAULT ''" + (name == "id" ? " PRIMARY KEY" : "") + ", ";
    orders += "plainPlate TEXT NOT NULL DEFAULT '')";
    if (auto r = exec(orders.c_str()); !r) return r;
    if (auto r = exec("CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)"); !r)
        return r;
    return exec("CREATE TABLE IF NOT EXISTS users (user TEXT PRIMARY KEY, digest TEXT NOT NULL)");
}

void OrderStore::close()
{
    std::lock_guard lock(m_mutex);
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
}

// Takes no lock, as open() calls it with m_mutex already held. The message is allocated by SQLite
// and must go back through sqlite3_free.
Result<void> OrderStore::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error error{-1, message ? message : "sqlite error"};
        sqlite3_free(message);
        return error;
    }
    return {};
}

bool OrderStore::hasOrders()
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return false;
    Statement st(m_db, "SELECT COUNT(*) FROM orders");
    return st.ok() && st.step() == SQLITE_ROW && st.integer(0) > 0;
}

// Fields missing from the order are stored as empty text, and keys outside the field list are
// dropped. An id that already exists breaks the primary key, so the insert fails and the stored
// order stays as it was.
Result<void> OrderStore::insert(const nlohmann::json& order)
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return Error{-1, "store not open"};
    if (!order.is_object()) return Error{-1, "order is not an object"};
    std::string placeholders;
    // One more than the fields, for plainPlate: 42 names give 43 placeholders.
    for (std::size_t i = 0; i < orderFieldNames().size() + 1; ++i) placeholders += i ? ", ?" : "?";
    Statement st(m_db, "INSERT INTO orders (" + columnList() + ", plainPlate) VALUES (" + placeholders + ")");
    if (!st.ok()) return Error{-1, sqlite3_errmsg(m_db)};
    int index = 1;
    std::string plate;
    for (const auto& name : orderFieldNames()) {
        const std::string value = order.contains(name) ? fieldText(order[name]) : std::string();
        if (name == "carNumber") plate = value;
        st.bind(index++, value);
    }
    // The loop has left index just past the last field, which is the place of plainPlate.
    st.bind(index, plainPlate(plate));
    if (st.step() != SQLITE_DONE) return Error{-1, sqlite3_errmsg(m_db)};
    return {};
}

std::optional<OrderJson> OrderStore::get(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return std::nullopt;
    Statement st(m_db, "SELECT " + columnList() + " FROM orders WHERE id = ?");
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return rowToOrder(st);
}

// Builds one condition with placeholders and uses it twice, first for the total and then for the
// page. Filters that are not set add nothing, and the others are joined with AND.
OrderPage OrderStore::query(const OrderFilter& filter)
{
    std::lock_guard lock(m_mutex);
    OrderPage page;
    if (!m_db) return page;

    std::string where = " WHERE 1=1";
    std::vector<std::string> texts;
    // The clause and its text are added together, which keeps texts in the order of the question
    // marks. Any new filter must do the same.
    auto equals = [&](const char* clause, const std::optional<std::string>& value) {
        if (!value) return;
        where += clause;
        texts.push_back(*value);
    };
    equals(" AND id = ?", filter.id);
    equals(" AND orderType = ?", filter.orderType);
    equals(" AND statusCode = ?", filter.statusCode);
    // NOCASE ignores case for ASCII letters only.
    equals(" AND carNumber = ? COLLATE NOCASE", filter.carNumber);
    if (filter.carNumber2) {
        where += " AND plainPlate = ?";
        texts.push_back(plainPlate(*filter.carNumber2));
    }
    if (filter.finished) {
        where += " AND finished = ?";
        texts.push_back(*filter.finished ? "1" : "0");
    }
    // The codes are compared as text, so 3 is bound as "3". An empty list becomes IN (NULL), which
    // matches no row, while a list that is not set does not filter at all.
    if (filter.statusCodeList) {
        where += " AND statusCode IN (";
        for (std::size_t i = 0; i < filter.statusCodeList->size(); ++i) {
            where += i ? ", ?" : "?";
            texts.push_back(std::to_string((*filter.statusCodeList)[i]));
        }
        where += filter.statusCodeList->empty() ? "NULL)" : ")";
    }

    // The sort codes the station sends: newest payment, arrival weighing, arrival, leaving first.
    std::string order = " ORDER BY rowid ASC";
    // Times are compared as text. The rowid settles ties, so orders with equal times keep a fixed
    // place and do not jump between pages.
    if (filter.orderby == "1") order = " ORDER BY payTime DESC, rowid DESC";
    else if (filter.orderby == "3") order = " ORDER BY arriveWeighTime DESC, rowid DESC";
    else if (filter.orderby == "4") order = " ORDER BY arriveTime DESC, rowid DESC";
    else if (filter.orderby == "6") order = " ORDER BY leaveTime DESC, rowid DESC";

    {
        Statement count(m_db, "SELECT COUNT(*) FROM orders" + where);
        for (std::size_t i = 0; i < texts.size(); ++i) count.bind(static_cast<int>(i + 1), texts[i]);
        // Counted without LIMIT, so total covers all matches and not just this page.
        if (count.step() == SQLITE_ROW) page.total = static_cast<int>(count.integer(0));
    }
    // Out-of-range paging is pulled into range instead of refused: size 0 becomes 1, 50000 becomes
    // 10000, and page 0 becomes 1. Page 3 of size 20 skips (3 - 1) * 20 = 40 rows. The 64-bit type
    // keeps that product from overflowing an int.
    const long long size = std::clamp(filter.pageSize, 1, 10000);
    const long long number = std::max(filter.pageNumber, 1);
    Statement st(m_db, "SELECT " + columnList() + " FROM orders" + where + order + " LIMIT ? OFFSET ?");
    int index = 1;
    for (const auto& text : texts) st.bind(index++, text);
    // LIMIT and OFFSET come after the filter texts, so index carries on from them.
    st.bind(index++, size);
    st.bind(index, (number - 1) * size);
    while (st.step() == SQLITE_ROW) page.list.push_back(rowToOrder(st));
    return page;
}

// Fuzzy compares the normalised plates on both sides; otherwise the plate must match as written,
// apart from ASCII case. Either way the oldest order comes first.
std::vector<OrderJson> OrderStore::byPlate(const std::string& plate, bool fuzzy)
{
    std::lock_guard lock(m_mutex);
    std::vector<OrderJson> out;
    if (!m_db) return out;
    Statement st(m_db, "SELECT " + columnList() + " FROM orders WHERE " +
                           (fuzzy ? "plainPlate = ?" : "carNumber = ? COLLATE NOCASE") + " ORDER BY rowid ASC");
    st.bind(1, fuzzy ? plainPlate(plate) : plate);
    while (st.step() == SQLITE_ROW) out.push_back(rowToOrder(st));
    return out;
}

// Changes only the given fields. Unknown names and id are skipped without an error, and if nothing
// is left the call succeeds without touching the database.
Result<void> OrderStore::update(const std::string& id, const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return Error{-1, "store not open"};
    static const std::set<std::string> known(orderFieldNames().begin(), orderFieldNames().end());
    std::string sets;
    std::vector<std::string> values;
    for (const auto& [name, value] : fields) {
        // Column names come only from the fixed field list, never from a request.
        if (name == "id" || !known.count(name)) continue;
        sets += std::string(sets.empty() ? "" : ", ") + '"' + name + "\" = ?";
        values.push_back(value);
        // Keeps the search copy in step with the plate. Changing carNumber and note gives three
        // assignments, with plainPlate second, so three values are bound and the id takes position
        // 4.
        if (name == "carNumber") {
            sets += ", plainPlate = ?";
            values.push_back(plainPlate(value));
        }
    }
    if (sets.empty()) return {};
    Statement st(m_db, "UPDATE orders SET " + sets + " WHERE id = ?");
    int index = 1;
    for (const auto& value : values) st.bind(index++, value);
    st.bind(index, id);
    if (st.step() != SQLITE_DONE) return Error{-1, sqlite3_errmsg(m_db)};
    // An UPDATE that matches no row still ends with SQLITE_DONE, so only the change count reveals
    // an unknown id.
    if (sqlite3_changes(m_db) == 0) return Error{-1, "no order " + id};
    return {};
}

// No method here deletes orders, so rowid order is the order in which they were inserted.
std::vector<OrderJson> OrderStore::all()
{
    std::lock_guard lock(m_mutex);
    std::vector<OrderJson> out;
    if (!m_db) return out;
    Statement st(m_db, "SELECT " + columnList() + " FROM orders ORDER BY rowid ASC");
    while (st.step() == SQLITE_ROW) out.push_back(rowToOrder(st));
    return out;
}

// The first call for a name stores and returns 1, the next 2, and each name counts on its own. 0
// means failure. The lock spans both statements, so two threads using this store cannot read the
// same number.
int OrderStore::nextNumber(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return 0;
    {
        Statement up(m_db, "INSERT INTO counters (name, value) VALUES (?, 1) "
                           "ON CONFLICT(name) DO UPDATE SET value = value + 1");
        up.bind(1, name);
        if (up.step() != SQLITE_DONE) return 0;
    }
    Statement st(m_db, "SELECT value FROM counters WHERE name = ?");
    st.bind(1, name);
    return st.step() == SQLITE_ROW ? static_cast<int>(st.integer(0)) : 0;
}

void OrderStore::putUser(const std::string& user, const std::string& passwordDigest)
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return;
    // For an existing user the insert turns into an update, where excluded.digest is the value
    // that was to be inserted.
    Statement st(m_db, "INSERT INTO users (user, digest) VALUES (?, ?) "
                       "ON CONFLICT(user) DO UPDATE SET digest = excluded.digest");
    st.bind(1, user);
    st.bind(2, passwordDigest);
    st.step();
}

// A closed store and an unknown user both give nullopt, so the caller cannot tell them apart.
std::optional<std::string> OrderStore::userDigest(const std::string& user)
{
    std::lock_guard lock(m_mutex);
    if (!m_db) return std::nullopt;
    Statement st(m_db, "SELECT digest FROM users WHERE user = ?");
    st.bind(1, user);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return st.text(0);
}

} // namespace station::sim
