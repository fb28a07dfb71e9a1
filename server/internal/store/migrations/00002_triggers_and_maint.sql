-- ostrel:forward
-- Version 2: maintenance functions, protective triggers and the grants for
-- the application role.

CREATE SCHEMA IF NOT EXISTS maint;

-- Creates the daily partitions of heartbeats and audit_log from yesterday to
-- horizon_days ahead. Days are UTC days, as the partition names say.
CREATE OR REPLACE FUNCTION maint.ensure_partitions(horizon_days integer)
RETURNS void
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, public
AS $fn$
DECLARE
    horizon integer := CASE WHEN horizon_days IS NULL OR horizon_days < 1 THEN 14 ELSE horizon_days END;
    today   date := (now() AT TIME ZONE 'UTC')::date;
    has_app boolean := EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ostrel_app');
    day     date;
    parent  text;
    part    text;
BEGIN
    FOR day IN SELECT d::date FROM generate_series((today - 1)::timestamp, (today + horizon)::timestamp,
                                                   interval '1 day') AS d
    LOOP
        FOREACH parent IN ARRAY ARRAY['heartbeats', 'audit_log']
        LOOP
            part := parent || '_' || to_char(day, 'YYYY_MM_DD');
            CONTINUE WHEN to_regclass('public.' || quote_ident(part)) IS NOT NULL;
            BEGIN
                EXECUTE format('CREATE TABLE public.%I PARTITION OF public.%I FOR VALUES FROM (%L) TO (%L)',
                               part, parent,
                               day::timestamp AT TIME ZONE 'UTC',
                               (day + 1)::timestamp AT TIME ZONE 'UTC');
            EXCEPTION WHEN check_violation THEN
                -- Rows of this day already sit in the default partition; they
                -- stay there rather than failing every later day as well.
                RAISE NOTICE 'skipping partition %: the default partition holds rows of that day', part;
                CONTINUE;
            END;
            IF parent = 'audit_log' THEN
                -- Row triggers reach new partitions by themselves; TRUNCATE
                -- triggers do not.
                EXECUTE format('CREATE TRIGGER trg_audit_log_protect_truncate BEFORE TRUNCATE ON public.%I '
                               'FOR EACH STATEMENT EXECUTE FUNCTION public.protect_audit_log()', part);
                -- New tables pick up the owner's default privileges; the audit
                -- log must stay append-only for the application role.
                IF has_app THEN
                    EXECUTE format('REVOKE UPDATE, DELETE, TRUNCATE ON public.%I FROM ostrel_app', part);
                END IF;
            END IF;
        END LOOP;
    END LOOP;
END
$fn$;

CREATE OR REPLACE FUNCTION maint.drop_expired(raw_days integer, minute_days integer, hour_days integer,
                                              day_days integer, audit_days integer)
RETURNS void
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, public
AS $fn$
BEGIN
    IF hour_days > 0 THEN
        DELETE FROM public.rollup_hour WHERE bucket < now() - make_interval(days => hour_days);
    END IF;
    IF day_days > 0 THEN
        DELETE FROM public.rollup_day WHERE bucket < now() - make_interval(days => day_days);
    END IF;
    DELETE FROM public.event_log WHERE at < now() - interval '24 hours';
END
$fn$;

-- Functions are executable by everyone unless revoked; these run with the
-- owner's rights, so only the roles granted below may call them.
REVOKE EXECUTE ON FUNCTION maint.ensure_partitions(integer) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION maint.drop_expired(integer, integer, integer, integer, integer) FROM PUBLIC;

CREATE OR REPLACE FUNCTION public.protect_audit_log()
RETURNS trigger
LANGUAGE plpgsql
AS $fn$
BEGIN
    IF current_user = 'ostrel_app' THEN
        RAISE EXCEPTION 'audit_log is append-only for application role (SEC-DATA-003)';
    END IF;
    IF TG_LEVEL = 'ROW' THEN
        IF TG_OP = 'DELETE' THEN
            RETURN OLD;
        END IF;
        RETURN NEW;
    END IF;
    RETURN NULL;
END
$fn$;

DROP TRIGGER IF EXISTS trg_audit_log_protect ON audit_log;
CREATE TRIGGER trg_audit_log_protect
    BEFORE UPDATE OR DELETE OR TRUNCATE ON audit_log
    FOR EACH STATEMENT EXECUTE FUNCTION public.protect_audit_log();

-- Statement triggers fire only for statements naming the parent table. A row
-- trigger is cloned onto every partition, present and future, so statements
-- aimed at a partition directly are refused as well.
DROP TRIGGER IF EXISTS trg_audit_log_protect_rows ON audit_log;
CREATE TRIGGER trg_audit_log_protect_rows
    BEFORE UPDATE OR DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION public.protect_audit_log();

-- TRUNCATE has no row triggers: guard each partition with its own.
DO $truncate$
DECLARE
    part regclass;
BEGIN
    FOR part IN SELECT relid FROM pg_partition_tree('public.audit_log'::regclass) WHERE level > 0
    LOOP
        EXECUTE format('DROP TRIGGER IF EXISTS trg_audit_log_protect_truncate ON %s', part);
        EXECUTE format('CREATE TRIGGER trg_audit_log_protect_truncate BEFORE TRUNCATE ON %s '
                       'FOR EACH STATEMENT EXECUTE FUNCTION public.protect_audit_log()', part);
    END LOOP;
END
$truncate$;

CREATE OR REPLACE FUNCTION public.check_last_admin()
RETURNS trigger
LANGUAGE plpgsql
AS $fn$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM public.users
                   WHERE role = 'admin' AND disabled_at IS NULL AND deleted_at IS NULL) THEN
        RAISE EXCEPTION 'cannot remove or disable the last active administrator (SEC-AUTH-008)';
    END IF;
    RETURN NULL;
END
$fn$;

DROP TRIGGER IF EXISTS trg_check_last_admin ON users;
CREATE CONSTRAINT TRIGGER trg_check_last_admin
    AFTER UPDATE OR DELETE ON users
    DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION public.check_last_admin();

DO $grants$
DECLARE
    part regclass;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ostrel_app') THEN
        RETURN;
    END IF;
    GRANT USAGE ON SCHEMA public TO ostrel_app;
    GRANT USAGE ON SCHEMA maint TO ostrel_app;
    GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO ostrel_app;
    -- Read and append only, on the parent and on every partition.
    FOR part IN SELECT relid FROM pg_partition_tree('public.audit_log'::regclass)
    LOOP
        EXECUTE format('REVOKE UPDATE, DELETE, TRUNCATE ON %s FROM ostrel_app', part);
    END LOOP;
    GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO ostrel_app;
    GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA maint TO ostrel_app;
    -- Setting another role's default privileges needs membership in it.
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ostrel_owner')
       AND pg_has_role(current_user, 'ostrel_owner', 'MEMBER') THEN
        ALTER DEFAULT PRIVILEGES FOR ROLE ostrel_owner IN SCHEMA public
            GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO ostrel_app;
        ALTER DEFAULT PRIVILEGES FOR ROLE ostrel_owner IN SCHEMA public
            GRANT USAGE, SELECT ON SEQUENCES TO ostrel_app;
    END IF;
END
$grants$;

-- ostrel:backward
-- Forward only: nothing to undo.
