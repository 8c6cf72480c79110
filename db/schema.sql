-- The gateway database "ipbilling": port mappings, sessions, access codes and usage.
--
-- Loads with `psql -f db/schema.sql` into an empty database on PostgreSQL 13 or later,
-- and again into a loaded one without error or change: every object is created only
-- when it is missing.
--
-- Widths: VLAN ids and ports are bigint, so values above 65535 can be stored (the
-- gateway's port caches cut them to their own widths); byte counts are numeric(20,0),
-- which holds every unsigned 64-bit count; session and row numbers are integer, as the
-- gateway reads and writes them as 32-bit numbers. Times the gateway compares with text
-- times are timestamp columns; times it stores as minute counts are bigint.
--
-- Columns the gateway itself does not write allow NULL or have defaults, so a row can be
-- written naming only the gateway's columns.
--
-- Loading it into a database of an earlier form of this schema upgrades it in place:
-- later additions are new tables and nullable columns, added when missing (db/migrate/).

SET client_min_messages = warning;

CREATE SEQUENCE IF NOT EXISTS psm_seq;
CREATE SEQUENCE IF NOT EXISTS auth_concentrator_seq;
CREATE SEQUENCE IF NOT EXISTS ses_seq;
CREATE SEQUENCE IF NOT EXISTS usr_seq;
CREATE SEQUENCE IF NOT EXISTS str_seq;
CREATE SEQUENCE IF NOT EXISTS dch_seq AS bigint;

-- Which switch port serves a VLAN, or a concentrator's service location, and when.
-- The gateway reads the rows whose topology number is null and whose period holds now.
CREATE TABLE IF NOT EXISTS port_switch_map (
    psm_seq_no integer PRIMARY KEY DEFAULT nextval('psm_seq'),
    psm_vlan_id bigint,
    psm_port_id bigint,
    psm_auth_concentrator_service_location_id bigint,
    psm_topology_no integer,
    psm_start_dt timestamp NOT NULL DEFAULT '-infinity',
    psm_end_dt timestamp NOT NULL DEFAULT 'infinity',
    psm_description text
);
-- The gateway (its GATEWAY_ID) the mapping belongs to where several share the database;
-- a gateway with a GATEWAY_ID reads only its own rows, one without reads every row.
ALTER TABLE port_switch_map ADD COLUMN IF NOT EXISTS psm_gateway text;
CREATE INDEX IF NOT EXISTS port_switch_map_vlan_idx ON port_switch_map (psm_vlan_id)
    WHERE psm_topology_no IS NULL;
CREATE INDEX IF NOT EXISTS port_switch_map_location_idx
    ON port_switch_map (psm_auth_concentrator_service_location_id) WHERE psm_topology_no IS NULL;

-- Authentication concentrators, known by MAC and IP text, each at a service location.
CREATE TABLE IF NOT EXISTS auth_concentrator (
    auth_concentrator_seq_no integer PRIMARY KEY DEFAULT nextval('auth_concentrator_seq'),
    auth_concentrator_mac text,
    auth_concentrator_ip text,
    auth_concentrator_service_location bigint,
    auth_concentrator_description text
);
ALTER TABLE auth_concentrator ADD COLUMN IF NOT EXISTS auth_concentrator_gateway text;
CREATE INDEX IF NOT EXISTS auth_concentrator_location_idx
    ON auth_concentrator (auth_concentrator_service_location);

-- Prepaid access codes (debit codes) and the minutes left on them.
CREATE TABLE IF NOT EXISTS access_codes (
    acc_access_code text PRIMARY KEY,
    acc_remaining_minutes bigint NOT NULL DEFAULT 0,
    acc_has_been_logged_out boolean NOT NULL DEFAULT false,
    acc_created_dt timestamp DEFAULT now()
);

-- One row per guest session, written by the front end at login.
-- ses_pay_no 8 marks an access-code session; ses_reg_type 'R4' a per-byte one;
-- ses_curr_auth_conc_seq_no above 0 a session behind an authentication concentrator.
CREATE TABLE IF NOT EXISTS session_info (
    ses_seq_no integer PRIMARY KEY DEFAULT nextval('ses_seq'),
    ses_mac text,
    ses_assigned_ip text,
    ses_access_code text,
    ses_pay_no integer,
    ses_reg_type text,
    ses_reg_expire_dt timestamp,
    ses_orig_expire_dt timestamp,
    ses_curr_auth_conc_seq_no integer,
    ses_room text,
    ses_created_dt timestamp DEFAULT now()
);
-- The gateway whose guest the session is (its GATEWAY_ID), written by the front end at
-- login where several gateways share the database: each charges only its own.
ALTER TABLE session_info ADD COLUMN IF NOT EXISTS ses_gateway text;
CREATE INDEX IF NOT EXISTS session_info_expire_idx ON session_info (ses_reg_expire_dt);
CREATE INDEX IF NOT EXISTS session_info_gateway_idx ON session_info (ses_gateway, ses_reg_expire_dt);
CREATE INDEX IF NOT EXISTS session_info_access_code_idx ON session_info (ses_access_code);

-- A session's running byte totals and its logout; one row per session.
CREATE TABLE IF NOT EXISTS user_status (
    usr_seq_no integer PRIMARY KEY DEFAULT nextval('usr_seq'),
    usr_ses_seq_no integer NOT NULL,
    usr_bytes_in numeric(20, 0) DEFAULT 0 CHECK (usr_bytes_in >= 0),
    usr_bytes_out numeric(20, 0) DEFAULT 0 CHECK (usr_bytes_out >= 0),
    usr_logout_time bigint,
    usr_status_flag integer DEFAULT 1,
    usr_created_dt timestamp DEFAULT now()
);
-- One row per session: a second would double the session's rows in the usage query.
CREATE UNIQUE INDEX IF NOT EXISTS user_status_session_idx ON user_status (usr_ses_seq_no);

-- The increase of a session's bytes over one accounting interval.
CREATE TABLE IF NOT EXISTS session_traffic (
    str_seq_no integer PRIMARY KEY DEFAULT nextval('str_seq'),
    str_ses_seq_no integer NOT NULL,
    str_start_time bigint,
    str_no_bytes_in numeric(20, 0) DEFAULT 0 CHECK (str_no_bytes_in >= 0),
    str_no_bytes_out numeric(20, 0) DEFAULT 0 CHECK (str_no_bytes_out >= 0),
    str_posted_flag integer DEFAULT 0,
    str_created_dt timestamp DEFAULT now(),
    str_vlan_id bigint
);
CREATE INDEX IF NOT EXISTS session_traffic_session_idx ON session_traffic (str_ses_seq_no);
-- A sample's identity: the gateway that took it and the time of its run (milliseconds
-- since the epoch). A run that writes a sample again, not knowing whether its first commit
-- was made, finds it here and adds nothing. Rows from before have none and never clash.
ALTER TABLE session_traffic ADD COLUMN IF NOT EXISTS str_gateway text;
ALTER TABLE session_traffic ADD COLUMN IF NOT EXISTS str_sample_time bigint;
CREATE UNIQUE INDEX IF NOT EXISTS session_traffic_sample_idx
    ON session_traffic ((coalesce(str_gateway, '')), str_ses_seq_no, str_sample_time);

-- What each debit run did to a session's access code, one row per gateway, session and
-- run (its time, seconds since the epoch; runs are a minute apart), written in the transaction of the change itself: +1 for a minute charged, minus
-- the credit (or 0) for a logout. A run that repeats a change, not knowing whether its
-- first commit was made, finds the row and changes nothing. Only the runs of the last
-- hour are ever looked for: older rows may be deleted.
CREATE TABLE IF NOT EXISTS debit_charge (
    dch_seq_no bigint PRIMARY KEY DEFAULT nextval('dch_seq'),
    dch_gateway text,
    dch_ses_seq_no integer NOT NULL,
    dch_run_time bigint NOT NULL,
    dch_minutes integer NOT NULL,
    dch_created_dt timestamp DEFAULT now()
);
CREATE UNIQUE INDEX IF NOT EXISTS debit_charge_run_idx
    ON debit_charge ((coalesce(dch_gateway, '')), dch_ses_seq_no, dch_run_time);

ALTER SEQUENCE psm_seq OWNED BY port_switch_map.psm_seq_no;
ALTER SEQUENCE auth_concentrator_seq OWNED BY auth_concentrator.auth_concentrator_seq_no;
ALTER SEQUENCE ses_seq OWNED BY session_info.ses_seq_no;
ALTER SEQUENCE usr_seq OWNED BY user_status.usr_seq_no;
ALTER SEQUENCE str_seq OWNED BY session_traffic.str_seq_no;
ALTER SEQUENCE dch_seq OWNED BY debit_charge.dch_seq_no;
