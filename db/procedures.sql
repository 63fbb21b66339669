-- Stored procedures (and the one stored function) of a simulator database: the calls the core
-- service makes, with the argument order and result columns it reads. Each procedure that
-- answers with rows ends with exactly one SELECT; the others return no result set.

DELIMITER $$

CREATE PROCEDURE SIMULATOR_TYPE(p_all INT)
BEGIN
    -- 0: the active simulator type(s) only; otherwise every type. Active first either way.
    SELECT id, engine_kind, name, code, active FROM simulator_type
    WHERE p_all <> 0 OR active <> 0
    ORDER BY active DESC, id;
END$$

CREATE PROCEDURE api_LOG_ACTIVITY_INITIALIZE()
BEGIN
    -- A new process start closes what an earlier one left open.
    UPDATE log_activity SET stopped = NOW() WHERE stopped IS NULL;
END$$

CREATE PROCEDURE api_LOG_ACTIVITY_START(p_patient INT, p_profile INT)
BEGIN
    INSERT INTO log_activity (patient_id, profile_id) VALUES (p_patient, p_profile);
END$$

CREATE PROCEDURE api_LOG_ACTIVITY_STOP(p_patient INT)
BEGIN
    UPDATE log_activity SET stopped = NOW() WHERE patient_id = p_patient AND stopped IS NULL;
END$$

CREATE PROCEDURE api_LOG_CTG_SAVE_TRACINGS_TO_PATIENT(p_patient INT, p_profile INT, p_request INT)
BEGIN
    INSERT INTO log_ctg_saved (patient_id, profile_id, request) VALUES (p_patient, p_profile, p_request);
END$$

-- Patients ---------------------------------------------------------------------------------

CREATE PROCEDURE api_PATIENT_LOAD(p_id INT)
BEGIN
    SELECT name, drug_list_id, patient_type FROM patient WHERE id = p_id;
END$$

CREATE PROCEDURE api_PATIENT_LOAD_PHYSIOLOGY(p_id INT)
BEGIN
    SELECT patient_id, name, value, changed FROM patient_parameter
    WHERE patient_id = p_id ORDER BY seq;
END$$

CREATE PROCEDURE api_PATIENT_PCA_LOAD(p_id INT)
BEGIN
    SELECT kind, patient_id, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12
    FROM patient_reflex WHERE patient_id = p_id ORDER BY kind;
END$$

CREATE PROCEDURE api_PATIENT_PDA_LOAD(p_id INT)
BEGIN
    SELECT reserved, name, c1, c2, c3, effect,
           ke0, k1, k2, k3, a1, a2, volume, unit, threshold, ceiling, potency_cr, potency_resp,
           e_hr, e_cont, e_sart, e_part, e_vuv, e_dve, e_vtovrf, e_sthd, time_to_peak
    FROM patient_drug_state WHERE patient_id = p_id ORDER BY name;
END$$

-- Starts a save of the profile's variables: the variables written next replace the stored set.
CREATE FUNCTION api_PARAMETERS_SAVE_INITIALIZE(p_id INT) RETURNS INT
MODIFIES SQL DATA
BEGIN
    DELETE FROM patient_parameter WHERE patient_id = p_id;
    RETURN ROW_COUNT();
END$$

CREATE PROCEDURE api_PARAMETER_SAVE(p_id INT, p_name VARCHAR(64), p_value DOUBLE, p_changed INT)
BEGIN
    INSERT INTO patient_parameter (patient_id, name, value, changed)
    VALUES (p_id, p_name, p_value, p_changed)
    ON DUPLICATE KEY UPDATE value = VALUES(value), changed = VALUES(changed);
END$$

-- A new profile copies the reference profile's type, drug list and reflex parameters; the
-- caller then writes its variables and drug states. No row when the reference does not exist.
CREATE PROCEDURE api_CREATE_NEW_PATIENT_FROM_REF(p_ref INT, p_patient INT, p_name VARCHAR(384))
BEGIN
    DECLARE new_id INT DEFAULT NULL;
    IF EXISTS (SELECT 1 FROM patient WHERE id = p_ref) THEN
        INSERT INTO patient (name, drug_list_id, patient_type, ref_id, source_patient_id)
        SELECT p_name, drug_list_id, patient_type, p_ref, p_patient FROM patient WHERE id = p_ref;
        SET new_id = LAST_INSERT_ID();
        INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12)
        SELECT new_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12
        FROM patient_reflex WHERE patient_id = p_ref;
    END IF;
    SELECT new_id AS id FROM DUAL WHERE new_id IS NOT NULL;
END$$

CREATE PROCEDURE api_PARAMETER_DRUG_SAVE(p_id INT, p_name VARCHAR(64),
    p_c1 DOUBLE, p_c2 DOUBLE, p_c3 DOUBLE, p_effect DOUBLE,
    p_ke0 DOUBLE, p_k1 DOUBLE, p_k2 DOUBLE, p_k3 DOUBLE, p_a1 DOUBLE, p_a2 DOUBLE,
    p_volume DOUBLE, p_unit DOUBLE, p_threshold DOUBLE, p_ceiling DOUBLE,
    p_potency_cr DOUBLE, p_potency_resp DOUBLE,
    p_e_hr DOUBLE, p_e_cont DOUBLE, p_e_sart DOUBLE, p_e_part DOUBLE, p_e_vuv DOUBLE,
    p_e_dve DOUBLE, p_e_vtovrf DOUBLE, p_e_sthd DOUBLE, p_time_to_peak DOUBLE)
BEGIN
    REPLACE INTO patient_drug_state (patient_id, reserved, name, c1, c2, c3, effect,
        ke0, k1, k2, k3, a1, a2, volume, unit, threshold, ceiling, potency_cr, potency_resp,
        e_hr, e_cont, e_sart, e_part, e_vuv, e_dve, e_vtovrf, e_sthd, time_to_peak, saved_as)
    VALUES (p_id, 0, p_name, p_c1, p_c2, p_c3, p_effect,
        p_ke0, p_k1, p_k2, p_k3, p_a1, p_a2, p_volume, p_unit, p_threshold, p_ceiling,
        p_potency_cr, p_potency_resp, p_e_hr, p_e_cont, p_e_sart, p_e_part, p_e_vuv, p_e_dve,
        p_e_vtovrf, p_e_sthd, p_time_to_peak, 0);
END$$

CREATE PROCEDURE api_PARAMETER_DRUG_SAVEAS(p_id INT, p_name VARCHAR(64),
    p_c1 DOUBLE, p_c2 DOUBLE, p_c3 DOUBLE, p_effect DOUBLE,
    p_ke0 DOUBLE, p_k1 DOUBLE, p_k2 DOUBLE, p_k3 DOUBLE, p_a1 DOUBLE, p_a2 DOUBLE,
    p_volume DOUBLE, p_unit DOUBLE, p_threshold DOUBLE, p_ceiling DOUBLE,
    p_potency_cr DOUBLE, p_potency_resp DOUBLE,
    p_e_hr DOUBLE, p_e_cont DOUBLE, p_e_sart DOUBLE, p_e_part DOUBLE, p_e_vuv DOUBLE,
    p_e_dve DOUBLE, p_e_vtovrf DOUBLE, p_e_sthd DOUBLE, p_time_to_peak DOUBLE)
BEGIN
    REPLACE INTO patient_drug_state (patient_id, reserved, name, c1, c2, c3, effect,
        ke0, k1, k2, k3, a1, a2, volume, unit, threshold, ceiling, potency_cr, potency_resp,
        e_hr, e_cont, e_sart, e_part, e_vuv, e_dve, e_vtovrf, e_sthd, time_to_peak, saved_as)
    VALUES (p_id, 0, p_name, p_c1, p_c2, p_c3, p_effect,
        p_ke0, p_k1, p_k2, p_k3, p_a1, p_a2, p_volume, p_unit, p_threshold, p_ceiling,
        p_potency_cr, p_potency_resp, p_e_hr, p_e_cont, p_e_sart, p_e_part, p_e_vuv, p_e_dve,
        p_e_vtovrf, p_e_sthd, p_time_to_peak, 1);
END$$

-- p_id is the running patient's id: its settings are those of the profile it was opened from
-- (its open log_activity row); an id without such a row names a settings set itself.
CREATE PROCEDURE api_GET_CHILD_BIRTH_SETTINGS(p_id INT)
BEGIN
    SELECT name, value FROM child_birth_setting
        WHERE set_id = COALESCE((SELECT profile_id FROM log_activity
                                 WHERE patient_id = p_id AND stopped IS NULL ORDER BY id DESC LIMIT 1), p_id)
        ORDER BY seq;
END$$

-- Drugs ------------------------------------------------------------------------------------

CREATE PROCEDURE api_DRUG_MST_LOAD(p_unused INT)
BEGIN
    SELECT id, 0, name, ke0, k1, k2, k3, a1, a2, volume, unit, threshold, ceiling,
           potency_cr, potency_resp, e_hr, e_cont, e_sart, e_part, e_vuv, e_dve, e_vtovrf,
           e_sthd, time_to_peak
    FROM drug ORDER BY id;
END$$

CREATE PROCEDURE api_DRUG_SYSTEM_LOAD(p_system INT)
BEGIN
    SELECT d.id, s.system_id, d.name, d.ke0, d.k1, d.k2, d.k3, d.a1, d.a2, d.volume, d.unit,
           d.threshold, d.ceiling, d.potency_cr, d.potency_resp, d.e_hr, d.e_cont, d.e_sart,
           d.e_part, d.e_vuv, d.e_dve, d.e_vtovrf, d.e_sthd, d.time_to_peak
    FROM drug d JOIN drug_system s ON s.drug_id = d.id
    WHERE s.system_id = p_system ORDER BY d.id;
END$$

CREATE PROCEDURE api_LOAD_DRUG_RECOGNITION()
BEGIN
    SELECT name, value, recognition_key, code, unit FROM drug_recognition
    WHERE system_id IS NULL ORDER BY recognition_key;
END$$

CREATE PROCEDURE api_LOAD_DRUG_RECOGNITIONSYSTEM(p_system INT)
BEGIN
    SELECT name, value, recognition_key, code, unit FROM drug_recognition
    WHERE system_id = p_system ORDER BY recognition_key;
END$$

-- Training cases ---------------------------------------------------------------------------

CREATE PROCEDURE api_GET_CUSTOM_DRUG_KEY(p_id INT)
BEGIN
    SELECT custom_drug_key FROM training_case WHERE id = p_id;
END$$

CREATE PROCEDURE api_START_TRAINING_CASE(p_patient INT, p_tc INT, p_request INT)
BEGIN
    INSERT INTO training_case_run (patient_id, tc_id, request_id) VALUES (p_patient, p_tc, p_request);
    SELECT LAST_INSERT_ID() AS id;
END$$

CREATE PROCEDURE api_GET_BASELINE(p_tc INT)
BEGIN
    SELECT refname, value, onset, override_on, operation FROM training_case_baseline
    WHERE tc_id = p_tc ORDER BY seq;
END$$

CREATE PROCEDURE api_SCE_LIST(p_tc INT)
BEGIN
    SELECT id, name, description, patient_id FROM training_case WHERE id = p_tc;
END$$

CREATE PROCEDURE api_GET_TRAINING_CASE_SCENARIOS(p_tc INT)
BEGIN
    SELECT t.scenario_id, s.name FROM training_case_scenario t
    LEFT JOIN scenario s ON s.id = t.scenario_id
    WHERE t.tc_id = p_tc ORDER BY t.seq;
END$$

-- Scenarios --------------------------------------------------------------------------------

-- 0 lists every scenario.
CREATE PROCEDURE api_SCENARIO_LIST(p_id INT)
BEGIN
    SELECT id, name, extra FROM scenario WHERE p_id = 0 OR id = p_id ORDER BY id;
END$$

-- One row per state, in state order: the scenario, its number of states (the count the loaded
-- form opens with), then the state and the sizes of its parts: condition groups, transitions,
-- events and condition commands. The loader announces groups + events as the state's event
-- count and the transitions as its transition count, so these must count exactly what the
-- three state procedures below return.
CREATE PROCEDURE api_SCENARIO_LOAD(p_id INT)
BEGIN
    SELECT s.id, s.name,
           (SELECT COUNT(*) FROM scenario_state n WHERE n.scenario_id = s.id),
           st.id, st.name,
           (SELECT COUNT(DISTINCT c.group_id) FROM state_condition c WHERE c.state_id = st.id),
           (SELECT COUNT(*) FROM state_transition t WHERE t.state_id = st.id),
           (SELECT COUNT(*) FROM state_event e WHERE e.state_id = st.id),
           (SELECT COUNT(*) FROM state_condition c WHERE c.state_id = st.id AND c.has_command <> 0)
    FROM scenario s JOIN scenario_state st ON st.scenario_id = s.id
    WHERE s.id = p_id ORDER BY st.seq;
END$$

-- The rows of a group come together (the loader opens a group element at each change of group);
-- column 4 is the group's number of commands, the child count the loader writes, and each row
-- with a non-zero column 4 is one command. A group without commands gives its one row with 0.
CREATE PROCEDURE api_STATE_CONDITION_COMMAND_LOAD(p_state INT)
BEGIN
    SELECT c.group_id, c.group_text, c.condition_id, c.state_id,
           (SELECT COUNT(*) FROM state_condition g
            WHERE g.state_id = c.state_id AND g.group_id = c.group_id AND g.has_command <> 0),
           c.kind, c.seq, c.name, c.seq, c.value, c.value_b, c.i11, c.i12
    FROM state_condition c
    WHERE c.state_id = p_state
      AND (c.has_command <> 0 OR NOT EXISTS (SELECT 1 FROM state_condition g
           WHERE g.state_id = c.state_id AND g.group_id = c.group_id AND g.has_command <> 0))
    ORDER BY c.group_id, c.seq;
END$$

CREATE PROCEDURE api_STATE_EVENT_LOAD(p_state INT)
BEGIN
    SELECT seq, state_id, kind, seq, name, kind, value, value_b, i8, i9
    FROM state_event WHERE state_id = p_state ORDER BY seq;
END$$

CREATE PROCEDURE api_STATE_TRANSITION_LOAD(p_state INT)
BEGIN
    SELECT seq, state_id, seq, operator, custom, name, operator, state_id, value,
           action1, 0, target1, action2, 0, target2, custom
    FROM state_transition WHERE state_id = p_state ORDER BY seq;
END$$

-- Session log ------------------------------------------------------------------------------

-- Every column arrives as the text the core service formatted. A value column holds the printed
-- form of any finite float (up to 47 characters) or NULL for one that is not finite.
CREATE PROCEDURE api_LOG_MESSAGE_WRITE(p_source VARCHAR(32), p_code VARCHAR(32), p_ref VARCHAR(32),
    p_c4 TEXT, p_c5 TEXT, p_c6 TEXT, p_c7 TEXT, p_c8 TEXT,
    p_time VARCHAR(32), p_value_b VARCHAR(64), p_value_a VARCHAR(64))
BEGIN
    INSERT INTO log_message (source_id, code, ref, c4, c5, c6, c7, c8, log_time, value_b, value_a)
    VALUES (p_source, p_code, p_ref, p_c4, p_c5, p_c6, p_c7, p_c8, p_time, p_value_b, p_value_a);
END$$

CREATE PROCEDURE api_LOG_CTG_WRITE(p_ref INT, p_w0 INT, p_w1 BIGINT, p_w2 BIGINT, p_b BIGINT)
BEGIN
    INSERT INTO log_ctg (ref, w0, w1, w2, b) VALUES (p_ref, p_w0, p_w1, p_w2, p_b);
END$$

CREATE PROCEDURE api_LOG_CTG_VITAL_SIGNS_WRITE(p_ref INT, p_clk INT, p_sys INT, p_dia INT,
    p_mean INT, p_spo2 INT, p_pulse INT, p_probe INT)
BEGIN
    INSERT INTO log_ctg_vital (ref, clk, sys_p, dia_p, mean_p, spo2, pulse, probe)
    VALUES (p_ref, p_clk, p_sys, p_dia, p_mean, p_spo2, p_pulse, p_probe);
END$$

CREATE PROCEDURE api_LOG_NECK_TRACTION_WRITE(p_ref INT, p_w0 INT, p_bytes VARCHAR(20))
BEGIN
    INSERT INTO log_neck_traction (ref, w0, bytes) VALUES (p_ref, p_w0, p_bytes);
END$$

-- A value that is not finite arrives as NULL and keeps its place as an empty field.
CREATE PROCEDURE api_LOG_CPR_WRITE(
    p0 VARCHAR(64), p1 VARCHAR(64), p2 VARCHAR(64), p3 VARCHAR(64), p4 VARCHAR(64), p5 VARCHAR(64),
    p6 VARCHAR(64), p7 VARCHAR(64), p8 VARCHAR(64), p9 VARCHAR(64), p10 VARCHAR(64), p11 VARCHAR(64),
    p12 VARCHAR(64), p13 VARCHAR(64), p14 VARCHAR(64), p15 VARCHAR(64), p16 VARCHAR(64), p17 VARCHAR(64),
    p18 VARCHAR(64), p19 VARCHAR(64), p20 VARCHAR(64), p21 VARCHAR(64), p22 VARCHAR(64), p23 VARCHAR(64),
    p24 VARCHAR(64), p25 VARCHAR(64), p26 VARCHAR(64), p27 VARCHAR(64), p28 VARCHAR(64), p29 VARCHAR(64),
    p30 VARCHAR(64), p31 VARCHAR(64), p32 VARCHAR(64))
BEGIN
    INSERT INTO log_cpr (ref, vals) VALUES (p0, CONCAT_WS(',', IFNULL(p1, ''), IFNULL(p2, ''), IFNULL(p3, ''), IFNULL(p4, ''), IFNULL(p5, ''), IFNULL(p6, ''), IFNULL(p7, ''), IFNULL(p8, ''), IFNULL(p9, ''), IFNULL(p10, ''), IFNULL(p11, ''), IFNULL(p12, ''), IFNULL(p13, ''), IFNULL(p14, ''), IFNULL(p15, ''), IFNULL(p16, ''), IFNULL(p17, ''), IFNULL(p18, ''), IFNULL(p19, ''), IFNULL(p20, ''), IFNULL(p21, ''), IFNULL(p22, ''), IFNULL(p23, ''), IFNULL(p24, ''), IFNULL(p25, ''), IFNULL(p26, ''), IFNULL(p27, ''), IFNULL(p28, ''), IFNULL(p29, ''), IFNULL(p30, ''), IFNULL(p31, ''), IFNULL(p32, '')));
END$$

-- One value per row of the log engine's identifier table from row 2 on (49), then the time and the
-- values of rows 0 and 1. A value that is not finite arrives as NULL: it keeps its place in vals as
-- an empty field.
CREATE PROCEDURE api_LOG_PARAMETER_WRITE(
    p_code VARCHAR(32), p_ref VARCHAR(32),
    v2 VARCHAR(64), v3 VARCHAR(64), v4 VARCHAR(64), v5 VARCHAR(64), v6 VARCHAR(64), v7 VARCHAR(64),
    v8 VARCHAR(64), v9 VARCHAR(64), v10 VARCHAR(64), v11 VARCHAR(64), v12 VARCHAR(64), v13 VARCHAR(64),
    v14 VARCHAR(64), v15 VARCHAR(64), v16 VARCHAR(64), v17 VARCHAR(64), v18 VARCHAR(64), v19 VARCHAR(64),
    v20 VARCHAR(64), v21 VARCHAR(64), v22 VARCHAR(64), v23 VARCHAR(64), v24 VARCHAR(64), v25 VARCHAR(64),
    v26 VARCHAR(64), v27 VARCHAR(64), v28 VARCHAR(64), v29 VARCHAR(64), v30 VARCHAR(64), v31 VARCHAR(64),
    v32 VARCHAR(64), v33 VARCHAR(64), v34 VARCHAR(64), v35 VARCHAR(64), v36 VARCHAR(64), v37 VARCHAR(64),
    v38 VARCHAR(64), v39 VARCHAR(64), v40 VARCHAR(64), v41 VARCHAR(64), v42 VARCHAR(64), v43 VARCHAR(64),
    v44 VARCHAR(64), v45 VARCHAR(64), v46 VARCHAR(64), v47 VARCHAR(64), v48 VARCHAR(64), v49 VARCHAR(64),
    v50 VARCHAR(64),
    p_time VARCHAR(32), p_v0 VARCHAR(64), p_v1 VARCHAR(64))
BEGIN
    INSERT INTO log_parameter (code, ref, vals, log_time, v0, v1)
    VALUES (p_code, p_ref, CONCAT_WS(',', IFNULL(v2, ''), IFNULL(v3, ''), IFNULL(v4, ''), IFNULL(v5, ''), IFNULL(v6, ''), IFNULL(v7, ''), IFNULL(v8, ''), IFNULL(v9, ''), IFNULL(v10, ''), IFNULL(v11, ''), IFNULL(v12, ''), IFNULL(v13, ''), IFNULL(v14, ''), IFNULL(v15, ''), IFNULL(v16, ''), IFNULL(v17, ''), IFNULL(v18, ''), IFNULL(v19, ''), IFNULL(v20, ''), IFNULL(v21, ''), IFNULL(v22, ''), IFNULL(v23, ''), IFNULL(v24, ''), IFNULL(v25, ''), IFNULL(v26, ''), IFNULL(v27, ''), IFNULL(v28, ''), IFNULL(v29, ''), IFNULL(v30, ''), IFNULL(v31, ''), IFNULL(v32, ''), IFNULL(v33, ''), IFNULL(v34, ''), IFNULL(v35, ''), IFNULL(v36, ''), IFNULL(v37, ''), IFNULL(v38, ''), IFNULL(v39, ''), IFNULL(v40, ''), IFNULL(v41, ''), IFNULL(v42, ''), IFNULL(v43, ''), IFNULL(v44, ''), IFNULL(v45, ''), IFNULL(v46, ''), IFNULL(v47, ''), IFNULL(v48, ''), IFNULL(v49, ''), IFNULL(v50, '')), p_time, p_v0, p_v1);
END$$

-- Usage counters ---------------------------------------------------------------------------

CREATE PROCEDURE api_USAGE_LOG_WRITE(p_key VARCHAR(255), p_value DOUBLE, p_count INT)
BEGIN
    INSERT INTO usage_log (usage_key, value, count) VALUES (p_key, p_value, p_count)
    ON DUPLICATE KEY UPDATE value = value + VALUES(value), count = count + VALUES(count);
END$$

CREATE PROCEDURE api_USAGE_LOG_MAX(p_key VARCHAR(255), p_value DOUBLE, p_count INT)
BEGIN
    INSERT INTO usage_log (usage_key, value, count) VALUES (p_key, p_value, p_count)
    ON DUPLICATE KEY UPDATE value = GREATEST(value, VALUES(value)), count = GREATEST(count, VALUES(count));
END$$

DELIMITER ;
