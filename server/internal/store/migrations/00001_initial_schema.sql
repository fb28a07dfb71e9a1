-- ostrel:forward
-- Version 1: every table, index, partition and the public status view.

-- Section 1: identity and access

CREATE TABLE users (
    id                   bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    username             text NOT NULL CHECK (char_length(username) BETWEEN 3 AND 64),
    username_ci          text GENERATED ALWAYS AS (lower(username)) STORED,
    display_name         text NOT NULL CHECK (char_length(display_name) <= 100),
    role                 text NOT NULL CHECK (role IN ('admin', 'user')),
    password_hash        text NOT NULL,
    must_change_password boolean NOT NULL DEFAULT false,
    disabled_at          timestamptz,
    deleted_at           timestamptz,
    totp_required        boolean NOT NULL DEFAULT false,
    prefs                jsonb NOT NULL DEFAULT '{}',
    created_at           timestamptz NOT NULL DEFAULT now(),
    updated_at           timestamptz NOT NULL DEFAULT now(),
    -- Soft-deleted users keep their name reserved.
    CONSTRAINT users_username_ci_key UNIQUE (username_ci)
);

CREATE TABLE user_totp (
    user_id      bigint PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    secret_ct    text NOT NULL,
    confirmed_at timestamptz,
    last_step    bigint NOT NULL DEFAULT 0
);

CREATE TABLE recovery_codes (
    id        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id   bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    code_hash bytea NOT NULL,
    used_at   timestamptz
);

CREATE TABLE sessions (
    id           bytea PRIMARY KEY,
    user_id      bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    csrf_secret  bytea NOT NULL,
    created_at   timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    expires_at   timestamptz NOT NULL,
    user_agent   text,
    ip           inet,
    auth_stage   text NOT NULL DEFAULT 'full' CHECK (auth_stage IN ('pre2fa', 'full'))
);
CREATE INDEX idx_sessions_user_id ON sessions (user_id);

CREATE TABLE auth_tokens (
    id          bytea PRIMARY KEY,
    lookup_id   text NOT NULL UNIQUE,
    kind        text NOT NULL CHECK (kind IN ('access', 'refresh')),
    family_id   uuid NOT NULL,
    user_id     bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    device_name text,
    issued_at   timestamptz NOT NULL DEFAULT now(),
    expires_at  timestamptz NOT NULL,
    used_at     timestamptz,
    revoked_at  timestamptz
);
CREATE INDEX idx_auth_tokens_family_id ON auth_tokens (family_id);
CREATE INDEX idx_auth_tokens_user_id ON auth_tokens (user_id);

CREATE TABLE api_keys (
    id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    lookup_id    text NOT NULL UNIQUE,
    secret_hash  bytea NOT NULL,
    user_id      bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name         text NOT NULL CHECK (char_length(name) <= 100),
    scopes       text[] NOT NULL,
    expires_at   timestamptz,
    last_used_at timestamptz,
    last_used_ip inet,
    revoked_at   timestamptz,
    created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE login_attempts (
    subject         text NOT NULL,
    window_start    timestamptz NOT NULL,
    failures        integer NOT NULL DEFAULT 0,
    next_allowed_at timestamptz,
    PRIMARY KEY (subject, window_start)
);

-- At most one row: the primary key can only be true.
CREATE TABLE bootstrap_token (
    id         boolean PRIMARY KEY DEFAULT true CHECK (id),
    token_hash bytea NOT NULL,
    expires_at timestamptz NOT NULL
);

-- Section 2: monitors and state

CREATE TABLE monitors (
    id                  bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name                text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 100),
    type                text NOT NULL,
    config              jsonb NOT NULL,
    secrets_ct          text,
    parent_id           bigint REFERENCES monitors (id),
    enabled             boolean NOT NULL DEFAULT true,
    interval_s          integer NOT NULL DEFAULT 60 CHECK (interval_s BETWEEN 10 AND 86400),
    timeout_s           integer NOT NULL DEFAULT 10 CHECK (timeout_s BETWEEN 1 AND 60),
    retries             integer NOT NULL DEFAULT 1 CHECK (retries BETWEEN 0 AND 3),
    fail_threshold      integer NOT NULL DEFAULT 1 CHECK (fail_threshold BETWEEN 1 AND 5),
    resend_interval_s   integer NOT NULL DEFAULT 3600 CHECK (resend_interval_s BETWEEN 300 AND 86400),
    upside_down         boolean NOT NULL DEFAULT false,
    tls_verify_disabled boolean NOT NULL DEFAULT false,
    push_token_hash     bytea,
    created_by          bigint REFERENCES users (id),
    created_at          timestamptz NOT NULL DEFAULT now(),
    updated_at          timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT monitors_timeout_within_interval CHECK (timeout_s <= interval_s)
);
CREATE INDEX idx_monitors_parent_id ON monitors (parent_id);

CREATE TABLE tags (
    id    bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name  text NOT NULL UNIQUE CHECK (char_length(name) <= 50),
    color text
);

CREATE TABLE monitor_tags (
    monitor_id bigint REFERENCES monitors (id) ON DELETE CASCADE,
    tag_id     bigint REFERENCES tags (id) ON DELETE CASCADE,
    value      text,
    PRIMARY KEY (monitor_id, tag_id)
);

CREATE TABLE monitor_state (
    monitor_id           bigint PRIMARY KEY REFERENCES monitors (id) ON DELETE CASCADE,
    health               text NOT NULL DEFAULT 'unknown' CHECK (health IN ('unknown', 'up', 'pending', 'down')),
    last_confirmed       text CHECK (last_confirmed IN ('up', 'down')),
    consecutive_failures integer NOT NULL DEFAULT 0,
    first_failure_at     timestamptz,
    since                timestamptz NOT NULL DEFAULT now(),
    last_check_at        timestamptz,
    next_check_at        timestamptz,
    open_incident_id     bigint
);

-- Heartbeats outlive their monitor: no reference.
CREATE TABLE heartbeats (
    monitor_id  bigint NOT NULL,
    ts          timestamptz NOT NULL,
    ok          boolean NOT NULL,
    raw_ok      boolean NOT NULL,
    duration_ms integer,
    maintenance boolean NOT NULL DEFAULT false,
    diag        text CHECK (char_length(diag) <= 512),
    PRIMARY KEY (monitor_id, ts)
) PARTITION BY RANGE (ts);
CREATE TABLE heartbeats_default PARTITION OF heartbeats DEFAULT;

CREATE TABLE rollup_minute (
    monitor_id bigint NOT NULL,
    bucket     timestamptz NOT NULL,
    up_s       integer NOT NULL,
    down_s     integer NOT NULL,
    excluded_s integer NOT NULL,
    samples    integer NOT NULL,
    lat_min    integer,
    lat_max    integer,
    lat_sum    bigint NOT NULL,
    lat_hist   integer[] NOT NULL,
    PRIMARY KEY (monitor_id, bucket)
) PARTITION BY RANGE (bucket);
CREATE TABLE rollup_minute_default PARTITION OF rollup_minute DEFAULT;

CREATE TABLE rollup_hour (
    monitor_id bigint NOT NULL,
    bucket     timestamptz NOT NULL,
    up_s       integer NOT NULL,
    down_s     integer NOT NULL,
    excluded_s integer NOT NULL,
    samples    integer NOT NULL,
    lat_min    integer,
    lat_max    integer,
    lat_sum    bigint NOT NULL,
    lat_hist   integer[] NOT NULL,
    PRIMARY KEY (monitor_id, bucket)
);

CREATE TABLE rollup_day (
    monitor_id bigint NOT NULL,
    bucket     timestamptz NOT NULL,
    up_s       integer NOT NULL,
    down_s     integer NOT NULL,
    excluded_s integer NOT NULL,
    samples    integer NOT NULL,
    lat_min    integer,
    lat_max    integer,
    lat_sum    bigint NOT NULL,
    lat_hist   integer[] NOT NULL,
    PRIMARY KEY (monitor_id, bucket)
);

-- Section 3: incidents and acknowledgements

CREATE TABLE incidents (
    id               bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    monitor_id       bigint NOT NULL REFERENCES monitors (id) ON DELETE CASCADE,
    opened_at        timestamptz NOT NULL,
    first_failure_at timestamptz NOT NULL,
    resolved_at      timestamptz,
    last_notified_at timestamptz
);
CREATE UNIQUE INDEX one_open_incident ON incidents (monitor_id) WHERE resolved_at IS NULL;

CREATE TABLE incident_events (
    id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    incident_id   bigint NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
    at            timestamptz NOT NULL DEFAULT now(),
    kind          text NOT NULL,
    actor_user_id bigint REFERENCES users (id),
    detail        text CHECK (char_length(detail) <= 512)
);

CREATE TABLE acknowledgements (
    id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    incident_id bigint NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
    user_id     bigint NOT NULL REFERENCES users (id),
    at          timestamptz NOT NULL DEFAULT now(),
    note        text CHECK (char_length(note) <= 500),
    via         text NOT NULL CHECK (via IN ('web', 'client', 'ack-link')),
    UNIQUE (incident_id, user_id)
);

CREATE TABLE ack_link_tokens (
    id          bytea PRIMARY KEY,
    user_id     bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    incident_id bigint NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
    expires_at  timestamptz NOT NULL,
    used_at     timestamptz
);

-- Section 4: notifications and operations

CREATE TABLE notification_providers (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name       text NOT NULL,
    kind       text NOT NULL,
    config     jsonb NOT NULL,
    secrets_ct text,
    template   text CHECK (char_length(template) <= 4096),
    default_on boolean NOT NULL DEFAULT false,
    enabled    boolean NOT NULL DEFAULT true
);

CREATE TABLE monitor_notifications (
    monitor_id  bigint REFERENCES monitors (id) ON DELETE CASCADE,
    provider_id bigint REFERENCES notification_providers (id) ON DELETE CASCADE,
    PRIMARY KEY (monitor_id, provider_id)
);

CREATE TABLE notification_outbox (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    provider_id     bigint NOT NULL REFERENCES notification_providers (id) ON DELETE CASCADE,
    incident_id     bigint REFERENCES incidents (id) ON DELETE SET NULL,
    event           text NOT NULL,
    payload         jsonb NOT NULL,
    attempts        integer NOT NULL DEFAULT 0,
    next_attempt_at timestamptz NOT NULL DEFAULT now(),
    state           text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'failed')),
    last_error      text CHECK (char_length(last_error) <= 512),
    created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_notification_outbox_state ON notification_outbox (state, next_attempt_at);

CREATE TABLE ntfy_topics (
    user_id    bigint PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    topic      text NOT NULL UNIQUE,
    status     text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active')),
    token_ct   text,
    rotated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE maintenance_windows (
    id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name        text NOT NULL,
    kind        text NOT NULL CHECK (kind IN ('manual', 'once', 'recurring')),
    tz          text NOT NULL,
    starts_at   timestamptz,
    ends_at     timestamptz,
    recurrence  jsonb,
    active      boolean NOT NULL DEFAULT true,
    description text CHECK (char_length(description) <= 500)
);

CREATE TABLE maintenance_scopes (
    window_id  bigint REFERENCES maintenance_windows (id) ON DELETE CASCADE,
    monitor_id bigint REFERENCES monitors (id) ON DELETE CASCADE,
    PRIMARY KEY (window_id, monitor_id)
);

CREATE TABLE status_pages (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    slug            text NOT NULL UNIQUE CHECK (slug ~ '^[a-z0-9-]{1,64}$'),
    title           text NOT NULL,
    description     text,
    theme           text,
    footer          text,
    custom_css      text CHECK (char_length(custom_css) <= 16384),
    announcement_md text CHECK (char_length(announcement_md) <= 4000)
);

CREATE TABLE status_page_groups (
    id       bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    page_id  bigint REFERENCES status_pages (id) ON DELETE CASCADE,
    name     text NOT NULL,
    position integer NOT NULL
);

CREATE TABLE status_page_items (
    group_id   bigint REFERENCES status_page_groups (id) ON DELETE CASCADE,
    monitor_id bigint REFERENCES monitors (id) ON DELETE CASCADE,
    position   integer NOT NULL,
    PRIMARY KEY (group_id, monitor_id)
);

CREATE TABLE public_exposure (
    monitor_id   bigint PRIMARY KEY REFERENCES monitors (id) ON DELETE CASCADE,
    public_id    text NOT NULL UNIQUE,
    public_label text NOT NULL CHECK (char_length(btrim(public_label)) BETWEEN 1 AND 64),
    position     integer NOT NULL DEFAULT 0,
    created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE VIEW public_status AS
SELECT pe.public_id,
       pe.public_label,
       CASE ms.health
           WHEN 'up' THEN 'up'
           WHEN 'down' THEN 'down'
           WHEN 'pending' THEN COALESCE(ms.last_confirmed, 'down')
           ELSE 'down'
       END AS status
FROM public_exposure pe
JOIN monitors m ON m.id = pe.monitor_id AND m.enabled
JOIN monitor_state ms ON ms.monitor_id = pe.monitor_id
ORDER BY pe.position, pe.public_label;

CREATE TABLE proxies (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name       text NOT NULL,
    scheme     text NOT NULL CHECK (scheme IN ('http', 'https', 'socks5')),
    host       text NOT NULL,
    port       integer NOT NULL,
    secrets_ct text
);

CREATE TABLE settings (
    key        text PRIMARY KEY,
    value      jsonb NOT NULL,
    secret_ct  text,
    updated_by bigint REFERENCES users (id),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE secret_keys (
    key_id     text PRIMARY KEY,
    state      text NOT NULL CHECK (state IN ('primary', 'active', 'retired')),
    created_at timestamptz NOT NULL DEFAULT now()
);

-- Section 5: audit log

CREATE TABLE audit_log (
    id            bigint GENERATED ALWAYS AS IDENTITY,
    at            timestamptz NOT NULL DEFAULT now(),
    actor_user_id bigint,
    actor_label   text NOT NULL,
    action        text NOT NULL,
    object_type   text,
    object_id     text,
    outcome       text NOT NULL CHECK (outcome IN ('success', 'denied', 'error')),
    ip            inet,
    detail        jsonb NOT NULL DEFAULT '{}',
    prev_hash     bytea,
    row_hash      bytea,
    PRIMARY KEY (id, at)
) PARTITION BY RANGE (at);
CREATE TABLE audit_log_default PARTITION OF audit_log DEFAULT;

-- Section 6: event log, the journal of the live stream

CREATE TABLE event_log (
    seq     bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at      timestamptz NOT NULL DEFAULT now(),
    type    text NOT NULL,
    payload jsonb NOT NULL
);
CREATE INDEX idx_event_log_at ON event_log (at);

-- ostrel:backward
-- Forward only: there is no way back to an empty schema.
