-- The sample property's rows, for the quick start (scripts/gateway start loads them
-- after db/schema.sql). The property of samples/property.txt has two client ranges, on
-- VLAN 10 (10.10.0.0/22, rooms) and VLAN 20 (10.20.0.0/24, the premium range); the
-- switch-resolution sample (platform/kessnmpd/sample.map) knows VLANs 100 and 200.
--
-- Loading it again changes nothing: every row has a fixed key and is only added when
-- that key is free.

SET client_min_messages = warning;

-- VLAN to switch port. Valid rows have no topology number and a period that holds now.
INSERT INTO port_switch_map (psm_seq_no, psm_vlan_id, psm_port_id, psm_topology_no, psm_start_dt, psm_end_dt,
                             psm_description) VALUES
    (1, 10, 3, NULL, '2020-01-01', 'infinity', 'rooms, first floor switch'),
    (2, 20, 4, NULL, '2020-01-01', 'infinity', 'premium range'),
    (3, 100, 12, NULL, '2020-01-01', 'infinity', 'conference wing'),
    (4, 200, 21, NULL, '2020-01-01', 'infinity', 'lobby'),
    -- A mapping that ended and one of another topology: neither is read.
    (5, 30, 9, NULL, '2020-01-01', '2021-01-01', 'old restaurant wiring, removed'),
    (6, 40, 17, 2, '2020-01-01', 'infinity', 'second topology, not this gateway')
ON CONFLICT (psm_seq_no) DO NOTHING;

-- Concentrator service locations to switch port.
INSERT INTO port_switch_map (psm_seq_no, psm_vlan_id, psm_port_id, psm_auth_concentrator_service_location_id,
                             psm_start_dt, psm_end_dt, psm_description) VALUES
    (7, NULL, 31, 1, '2020-01-01', 'infinity', 'concentrator at the pool bar'),
    (8, NULL, 32, 2, '2020-01-01', 'infinity', 'concentrator in the east wing')
ON CONFLICT (psm_seq_no) DO NOTHING;

INSERT INTO auth_concentrator (auth_concentrator_seq_no, auth_concentrator_mac, auth_concentrator_ip,
                               auth_concentrator_service_location, auth_concentrator_description) VALUES
    (1, '00:16:3e:00:10:01', '10.10.0.250', 1, 'pool bar'),
    (2, '00:16:3e:00:10:02', '10.10.0.251', 2, 'east wing')
ON CONFLICT (auth_concentrator_seq_no) DO NOTHING;

-- Prepaid access codes.
INSERT INTO access_codes (acc_access_code, acc_remaining_minutes, acc_has_been_logged_out) VALUES
    ('GUEST-7QX4-2291', 120, false),
    ('GUEST-M3RT-0815', 0, true)
ON CONFLICT (acc_access_code) DO NOTHING;

-- Sessions: an access-code guest in room 101, a per-byte guest in room 102 (R4), and a
-- guest behind the pool bar concentrator.
INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, ses_pay_no, ses_reg_type,
                          ses_reg_expire_dt, ses_orig_expire_dt, ses_curr_auth_conc_seq_no, ses_room) VALUES
    (1, '02:00:00:00:01:01', '10.10.0.10', 'GUEST-7QX4-2291', 8, 'R1',
     now()::timestamp + interval '1 day', now()::timestamp + interval '1 day', 0, '101'),
    (2, '02:00:00:00:01:02', '10.10.0.11', NULL, 1, 'R4',
     now()::timestamp + interval '1 day', now()::timestamp + interval '1 day', NULL, '102'),
    (3, '02:00:00:00:01:03', '10.10.0.12', NULL, 1, 'R1',
     now()::timestamp + interval '1 day', now()::timestamp + interval '1 day', 1, 'pool')
ON CONFLICT (ses_seq_no) DO NOTHING;

INSERT INTO user_status (usr_seq_no, usr_ses_seq_no, usr_bytes_in, usr_bytes_out, usr_status_flag) VALUES
    (1, 2, 0, 0, 1)
ON CONFLICT DO NOTHING;

-- The sequences go on after the sample's keys.
DO $$
BEGIN
    PERFORM setval('psm_seq', GREATEST((SELECT max(psm_seq_no) FROM port_switch_map), 1));
    PERFORM setval('auth_concentrator_seq', GREATEST((SELECT max(auth_concentrator_seq_no) FROM auth_concentrator), 1));
    PERFORM setval('ses_seq', GREATEST((SELECT max(ses_seq_no) FROM session_info), 1));
    PERFORM setval('usr_seq', GREATEST((SELECT max(usr_seq_no) FROM user_status), 1));
END
$$;
