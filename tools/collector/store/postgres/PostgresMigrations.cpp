#include "store/postgres/PostgresMigrations.h"

namespace OrbelCollector {

const std::vector<MigrationScript>& postgresMigrations()
{
    static const std::vector<MigrationScript> scripts = {
        {1,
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
        {2,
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
        {3,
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
        // Writers take their ids before they commit, so a lower id can appear after a higher one
        // was rolled up. Each report keeps the transaction that wrote it, and the roll-up takes
        // only transactions older than every one still open.
        {4,
         R"sql(
ALTER TABLE reports ADD COLUMN commit_xid xid8 NOT NULL DEFAULT '0';
ALTER TABLE reports ALTER COLUMN commit_xid SET DEFAULT pg_current_xact_id();
CREATE INDEX reports_commit_order ON reports (commit_xid, id);
ALTER TABLE rollup_state ADD COLUMN last_commit_order xid8 NOT NULL DEFAULT '0';
ALTER TABLE rollup_state ADD COLUMN rolled_up_reports BIGINT NOT NULL DEFAULT 0;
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
        // The key table keeps its one index already; the step is recorded and changes nothing.
        {7, "SELECT 1"},
        // Keys are deleted by time, through this index; the step is recorded and changes nothing.
        {8, "SELECT 1"},
    };
    return scripts;
}

} // namespace OrbelCollector
