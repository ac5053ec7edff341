/*
 * Owns one prepared SQLite statement and finalises it when the object goes out of scope. A failed
 * prepare leaves it null, so test it before binding or stepping, and keep the connection open for
 * longer than the statement.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace station {

// A statement that finalises itself.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~SqliteStatement() { sqlite3_finalize(m_stmt); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() const { return m_stmt; }
    void bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary string may
        // be bound. Parameters count from 1, result columns from 0.
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    std::string text(int column) const
    {
        const auto* bytes = sqlite3_column_text(m_stmt, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), sqlite3_column_bytes(m_stmt, column))
                     : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace station
