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
        // The dashboard's daily roll-ups (days since the epoch) and the watermark of the
        // last report they hold, so that a page sums a few thousand rows, not a million reports.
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
)sql",
         R"sql(
CREATE TABLE rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_report_id BIGINT NOT NULL
);
INSERT INTO rollup_state (id, last_report_id) VALUES (1, 0);
CREATE TABLE daily_reports (
    day INTEGER NOT NULL,
    type TEXT NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    reports BIGINT NOT NULL,
    PRIMARY KEY (day, type, host_id, host_version)
);
CREATE TABLE daily_products (
    day INTEGER NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    product_id TEXT NOT NULL,
    downloaded BIGINT NOT NULL,
    opens BIGINT NOT NULL,
    buynow BIGINT NOT NULL,
    reports BIGINT NOT NULL,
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
    uses BIGINT NOT NULL,
    PRIMARY KEY (day, host_id, host_version, template_name)
);
CREATE TABLE daily_title_credits (
    day INTEGER NOT NULL,
    host_id TEXT NOT NULL,
    host_version TEXT NOT NULL,
    reports BIGINT NOT NULL,
    uses BIGINT NOT NULL,
    main_title_changes BIGINT NOT NULL,
    author_changes BIGINT NOT NULL,
    date_time_changes BIGINT NOT NULL,
    credits_thanks_changes BIGINT NOT NULL,
    PRIMARY KEY (day, host_id, host_version)
);
)sql"},
        // Roll-ups follow the order in which reports became visible, not their ids: PostgreSQL
        // writers take ids before they commit, so a lower id can appear after a higher one was
        // rolled up. Each report keeps the transaction that wrote it, and the roll-up takes only
        // transactions older than every one still open. SQLite hands out ids under its one write
        // lock, so there the id order is the commit order already. rolled_up_reports is what a
        // page says it has counted so far.
        {4,
         R"sql(
ALTER TABLE rollup_state ADD COLUMN last_commit_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE rollup_state ADD COLUMN rolled_up_reports INTEGER NOT NULL DEFAULT 0;
UPDATE rollup_state SET rolled_up_reports = (SELECT COALESCE(SUM(reports), 0) FROM daily_reports);
)sql",
         R"sql(
ALTER TABLE reports ADD COLUMN commit_xid xid8 NOT NULL DEFAULT '0';
ALTER TABLE reports ALTER COLUMN commit_xid SET DEFAULT pg_current_xact_id();
CREATE INDEX reports_commit_order ON reports (commit_xid, id);
ALTER TABLE rollup_state ADD COLUMN last_commit_order xid8 NOT NULL DEFAULT '0';
ALTER TABLE rollup_state ADD COLUMN rolled_up_reports BIGINT NOT NULL DEFAULT 0;
UPDATE rollup_state SET rolled_up_reports = (SELECT COALESCE(SUM(reports), 0) FROM daily_reports);
)sql"},
        // A body that is quarantined is kept once per key, however often its client sends it.
        {5,
         R"sql(
CREATE INDEX quarantine_key ON quarantine (idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql",
         R"sql(
CREATE INDEX quarantine_key ON quarantine (idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql"},
        // The zone whose local days the daily roll-ups count, kept with them: collectors sharing
        // one database then never add one zone's days to another's, and a new zone is known to
        // every collector at once. Stores made before it counted UTC days.
        {6,
         R"sql(
ALTER TABLE rollup_state ADD COLUMN time_zone TEXT NOT NULL DEFAULT 'UTC';
)sql",
         R"sql(
ALTER TABLE rollup_state ADD COLUMN time_zone TEXT NOT NULL DEFAULT 'UTC';
)sql"},
        // On SQLite a key lived twice, in its table and in that table's unique index, and every
        // report wrote a page of each. Keyed by the key itself, the table is that index.
        // PostgreSQL's table keeps its one index already.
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
)sql",
         "SELECT 1"},
        // On SQLite the key table's index by time held every key a second time (an index of a
        // WITHOUT ROWID table carries its key), as large as the table. Retention finds the keys
        // through their reports instead. Keys older than every report are what a retention run
        // stopped between reports and keys left behind; without the index nothing finds them.
        // PostgreSQL deletes its keys by time still.
        {8,
         R"sql(
DELETE FROM idempotency_keys
    WHERE received_at_ms < (SELECT COALESCE(MIN(received_at_ms), 9223372036854775807) FROM reports);
DROP INDEX idempotency_keys_received;
)sql",
         "SELECT 1"},
    };
    return steps;
}

namespace {
const std::string kNewerSchema = "the database schema is at version ";
} // namespace

std::string newerSchemaError(long long stored)
{
    const int newest = migrations().empty() ? 0 : migrations().back().version;
    return kNewerSchema + std::to_string(stored) + ", newer than this collector knows ("
           + std::to_string(newest) + ")";
}

bool isNewerSchemaError(const std::string& error)
{
    return error.rfind(kNewerSchema, 0) == 0;
}

} // namespace OrbelCollector
