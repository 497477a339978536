#include "store/Migrations.h"

namespace OrbelCollector {

// Keys live in a table of their own: the reports table can then be partitioned (by month, say)
// while one unique index still guards every key. A report without a key has no row there.
const std::vector<Migration>& migrations()
{
    static const std::vector<Migration> steps = {
        {1,
         R"sql(
CREATE TABLE reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    idempotency_key TEXT,
    received_at_ms INTEGER NOT NULL,
    type TEXT NOT NULL,
    product_id TEXT NOT NULL,
    product_version TEXT NOT NULL,
    body BLOB NOT NULL,
    fields_json TEXT NOT NULL
);
CREATE INDEX reports_received ON reports (received_at_ms);
CREATE INDEX reports_type_received ON reports (type, received_at_ms);
CREATE TABLE idempotency_keys (
    idempotency_key TEXT PRIMARY KEY,
    report_id INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL
);
CREATE INDEX idempotency_keys_received ON idempotency_keys (received_at_ms);
CREATE TABLE quarantine (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    idempotency_key TEXT,
    received_at_ms INTEGER NOT NULL,
    reason TEXT NOT NULL,
    body BLOB NOT NULL
);
)sql",
         R"sql(
CREATE TABLE reports (
    id BIGSERIAL PRIMARY KEY,
    idempotency_key TEXT,
    received_at_ms BIGINT NOT NULL,
    type TEXT NOT NULL,
    product_id TEXT NOT NULL,
    product_version TEXT NOT NULL,
    body BYTEA NOT NULL,
    fields_json TEXT NOT NULL
);
CREATE INDEX reports_received ON reports (received_at_ms);
CREATE INDEX reports_type_received ON reports (type, received_at_ms);
CREATE TABLE idempotency_keys (
    idempotency_key TEXT PRIMARY KEY,
    report_id BIGINT NOT NULL,
    received_at_ms BIGINT NOT NULL
);
CREATE INDEX idempotency_keys_received ON idempotency_keys (received_at_ms);
CREATE TABLE quarantine (
    id BIGSERIAL PRIMARY KEY,
    idempotency_key TEXT,
    received_at_ms BIGINT NOT NULL,
    reason TEXT NOT NULL,
    body BYTEA NOT NULL
);
)sql"},
        // Counts per minute that the reports table cannot give: repeats and 503s leave no row.
        {2,
         R"sql(
CREATE TABLE minute_counts (
    minute_start_ms INTEGER PRIMARY KEY,
    stored INTEGER NOT NULL,
    repeats INTEGER NOT NULL,
    unkeyed INTEGER NOT NULL,
    quarantined INTEGER NOT NULL,
    unavailable INTEGER NOT NULL
);
)sql",
         R"sql(
CREATE TABLE minute_counts (
    minute_start_ms BIGINT PRIMARY KEY,
    stored BIGINT NOT NULL,
    repeats BIGINT NOT NULL,
    unkeyed BIGINT NOT NULL,
    quarantined BIGINT NOT NULL,
    unavailable BIGINT NOT NULL
);
)sql"},
    };
    return steps;
}

} // namespace OrbelCollector
