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

SET client_min_messages = warning;

CREATE SEQUENCE IF NOT EXISTS psm_seq;
CREATE SEQUENCE IF NOT EXISTS auth_concentrator_seq;
CREATE SEQUENCE IF NOT EXISTS ses_seq;
CREATE SEQUENCE IF NOT EXISTS usr_seq;
CREATE SEQUENCE IF NOT EXISTS str_seq;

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
CREATE INDEX IF NOT EXISTS session_info_expire_idx ON session_info (ses_reg_expire_dt);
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

ALTER SEQUENCE psm_seq OWNED BY port_switch_map.psm_seq_no;
ALTER SEQUENCE auth_concentrator_seq OWNED BY auth_concentrator.auth_concentrator_seq_no;
ALTER SEQUENCE ses_seq OWNED BY session_info.ses_seq_no;
ALTER SEQUENCE usr_seq OWNED BY user_status.usr_seq_no;
ALTER SEQUENCE str_seq OWNED BY session_traffic.str_seq_no;
