#include "store/sqlite/SqliteMigrations.h"

namespace OrbelCollector {

const std::vector<MigrationScript>& sqliteMigrations()
{
    static const std::vector<MigrationScript> scripts = {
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
)sql"},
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
)sql"},
        {3,
         R"sql(
CREATE TABLE rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_report_id INTEGER NOT NULL
);
INSERT INTO rollup_state (id, last_report_id) VALUES (1, 0);
CREATE TABLE daily_reports (
    day INTEGER NOT NULL,
    type TEXT NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    reports INTEGER NOT NULL,
    PRIMARY KEY (day, type, host_id, host_version)
);
CREATE TABLE daily_products (
    day INTEGER NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    product_id TEXT NOT NULL,
    downloaded INTEGER NOT NULL,
    opens INTEGER NOT NULL,
    buynow INTEGER NOT NULL,
    reports INTEGER NOT NULL,
    PRIMARY KEY (day, host_id, host_version, product_id)
);
CREATE TABLE product_names (
    product_id TEXT PRIMARY KEY,
    name TEXT NOT NULL
);
CREATE TABLE daily_templates (
    day INTEGER NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    template_name TEXT NOT NULL,
    uses INTEGER NOT NULL,
    PRIMARY KEY (day, host_id, host_version, template_name)
);
CREATE TABLE daily_title_credits (
    day INTEGER NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    reports INTEGER NOT NULL,
    uses INTEGER NOT NULL,
    main_title_changes INTEGER NOT NULL,
    author_changes INTEGER NOT NULL,
    date_time_changes INTEGER NOT NULL,
    credits_thanks_changes INTEGER NOT NULL,
    PRIMARY KEY (day, host_id, host_version)
);
)sql"},
        // Ids are handed out under the one write lock, so the id order is the commit order already.
        {4,
         R"sql(
ALTER TABLE rollup_state ADD COLUMN last_commit_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE rollup_state ADD COLUMN rolled_up_reports INTEGER NOT NULL DEFAULT 0;
UPDATE rollup_state SET rolled_up_reports = (SELECT COALESCE(SUM(reports), 0) FROM daily_reports);
)sql"},
        {5,
         R"sql(
CREATE INDEX quarantine_key ON quarantine (idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql"},
        {6,
         R"sql(
ALTER TABLE rollup_state ADD COLUMN time_zone TEXT NOT NULL DEFAULT 'UTC';
)sql"},
        // A key lived twice, in its table and in that table's unique index, and every report wrote
        // a page of each. Keyed by the key itself, the table is that index.
        {7,
         R"sql(
CREATE TABLE idempotency_keys_by_key (
    idempotency_key TEXT PRIMARY KEY,
    report_id INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO idempotency_keys_by_key (idempotency_key, report_id, received_at_ms)
    SELECT idempotency_key, report_id, received_at_ms FROM idempotency_keys
    ORDER BY idempotency_key;
DROP TABLE idempotency_keys;
ALTER TABLE idempotency_keys_by_key RENAME TO idempotency_keys;
CREATE INDEX idempotency_keys_received ON idempotency_keys (received_at_ms);
)sql"},
        // The key table's index by time held every key a second time (an index of a WITHOUT ROWID
        // table carries its key), as large as the table. Retention finds the keys through their
        // reports instead. Keys older than every report are what a retention run stopped between
        // reports and keys left behind; without the index nothing finds them.
        {8,
         R"sql(
DELETE FROM idempotency_keys
    WHERE received_at_ms < (SELECT COALESCE(MIN(received_at_ms), 9223372036854775807) FROM reports);
DROP INDEX idempotency_keys_received;
)sql"},
    };
    return scripts;
}

} // namespace OrbelCollector
