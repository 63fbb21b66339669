-- Development data of one simulator database. Every database gets the same rows, except drug
-- 99, which carries the database's own name so a test can see which database a load reached.

INSERT INTO simulator_type (id, engine_kind, name, code, active) VALUES
    (1, 1, 'Quorvane Adult Manikin', 'QAM', 1),
    (2, 2, 'Valdo Trainer', 'VLD', 0),
    (3, 3, 'Ped''s Trainer', 'PED', 0),
    (4, 5, 'Birthing Trainer', 'GNX', 0),
    (5, 6, 'Infant Trainer', 'INF', 0);

-- Profiles. 1: complete adult whose reflex rows and drug states are the loader's test numbers
-- (a distinct number in every column, so a misplaced column shows), not a resting patient, as
-- its name says. 2: a resting mother at term (maternal-fetal, quote in its name). 3: target of
-- the save tests, reflex rows of test numbers, as its name says. 4: incomplete reflex
-- parameters, unknown type, no drug list. 5: a reflex kind twice. A profile that opens as a
-- patient rests, or its name says it does not.
INSERT INTO patient (id, name, drug_list_id, patient_type) VALUES
    (1, 'Standard Man (test numbers, not a resting patient)', 0, 1),
    (2, 'O''Brien, Mother', 10, 4),
    (3, 'Save Target (test numbers, not a resting patient)', 5, 3),
    (4, 'Incomplete', -3, 7),
    (5, 'Doubled Reflex', 0, 2);

INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES
    (1, 'FCSYSART', 1.0, 0),
    (1, 'FRBL', 0.5, 1),
    (1, 'HR_BASE', 72.0, 1),
    (1, 'PATIENT_WEIGHT', 70.0, 0),
    (2, 'PATIENT_WEIGHT', 65.5, 1),
    (3, 'FCSYSART', 1.0, 0),
    (4, 'FRBL', 0.25, 0);

-- Profile 6: a resting adult for sessions run by hand and the end-to-end session test. Its
-- reflex rows hold the physiology's own cardiovascular control values (profile 1's reflex rows
-- are test numbers, which leave that patient bradycardic and hypotensive). Columns: kinds 2, 3
-- and 4 (minimums, base values, maximums) p5, p6, p7, p9, p8, p10, p11, p12 in the order of the
-- heart rate, contractility, arterial resistance, unstressed volume, pulmonary resistance and
-- the three remaining effectors; kinds 5, 6 and 7 (MAP, PaO2, PaCO2) the eight gains in the same
-- order, then p3 the set point, p2 its minimum and p4 its maximum.
INSERT INTO patient (id, name, drug_list_id, patient_type) VALUES (6, 'Resting Adult', 0, 1);
INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (6, 'PATIENT_WEIGHT', 70.0, 0);
INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) VALUES
    (6, 2, 0, 0, 0, 20, 0, 1, 0.4, 500, 0, 0, 0),
    (6, 3, 0, 0, 0, 72, 13.8, 12.3, 1.47, 2190, 5500, 45.45, 0),
    (6, 4, 0, 0, 0, 180, 20, 40, 5, 5000, 80000, 1000, 100),
    (6, 5, 72.15, 92.15, 112.15, -1.9, -0.038, -0.15, 0, 28, 0, 0, 0),
    (6, 6, 20, 100, 100, -0.5, 0, 0, 0, 0, -840, 0, 0),
    (6, 7, 20, 40, 70, 0, 0, 0, 0, 0, 1680, 0, 0);

-- Profile 7: a resting mother at term with a healthy fetus (patient type 4, the maternal-fetal
-- patient), drug list 10. Its reflex rows, in profile 6's columns, hold the term pregnancy's own
-- control values: a heart rate of 88, a systemic resistance about 30 % lower, a pressure set
-- point of 85 mmHg, a breathing drive of 10.2 l/min and an arterial PCO2 set point of 30 mmHg.
INSERT INTO patient (id, name, drug_list_id, patient_type) VALUES (7, 'Resting Mother at Term', 10, 4);
INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (7, 'PATIENT_WEIGHT', 70.0, 0);
INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) VALUES
    (7, 2, 0, 0, 0, 20, 0, 1, 0.4, 500, 0, 0, 0),
    (7, 3, 0, 0, 0, 88, 13.8, 9.0, 1.47, 2190, 10200, 45.33, 0),
    (7, 4, 0, 0, 0, 180, 20, 40, 5, 5000, 80000, 1000, 100),
    (7, 5, 65, 85, 105, -1.9, -0.038, -0.15, 0, 28, 0, 0, 0),
    (7, 6, 20, 100, 100, -0.5, 0, 0, 0, 0, -840, 0, 0),
    (7, 7, 20, 30, 70, 0, 0, 0, 0, 0, 1680, 0, 0);

INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) VALUES
    (1, 2, 0, 0, 0, 2.05, 2.06, 2.07, 2.08, 2.09, 2.10, 2.11, 2.12),
    (1, 3, 0, 0, 0, 3.05, 3.06, 3.07, 3.08, 3.09, 3.10, 3.11, 3.12),
    (1, 4, 0, 0, 0, 4.05, 4.06, 4.07, 4.08, 4.09, 4.10, 4.11, 4.12),
    (1, 5, 5.02, 5.03, 5.04, 5.05, 5.06, 5.07, 5.08, 5.09, 5.10, 5.11, 5.12),
    (1, 6, 6.02, 6.03, 6.04, 6.05, 6.06, 6.07, 6.08, 6.09, 6.10, 6.11, 6.12),
    (1, 7, 7.02, 7.03, 7.04, 7.05, 7.06, 7.07, 7.08, 7.09, 7.10, 7.11, 7.12),
    (1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9),
    (2, 2, 0, 0, 0, 20, 0, 1, 0.4, 500, 0, 0, 0),
    (2, 3, 0, 0, 0, 88, 13.8, 9.0, 1.47, 2190, 10200, 45.33, 0),
    (2, 4, 0, 0, 0, 180, 20, 40, 5, 5000, 80000, 1000, 100),
    (2, 5, 65, 85, 105, -1.9, -0.038, -0.15, 0, 28, 0, 0, 0),
    (2, 6, 20, 100, 100, -0.5, 0, 0, 0, 0, -840, 0, 0),
    (2, 7, 20, 30, 70, 0, 0, 0, 0, 0, 1680, 0, 0),
    (3, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (3, 4, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (3, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (3, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (3, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (4, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (4, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (4, 4, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (4, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (4, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 4, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    (5, 7, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2);

INSERT INTO drug (id, name, ke0, k1, k2, k3, a1, a2, volume, unit, threshold, ceiling,
                  potency_cr, potency_resp, e_hr, e_cont, e_sart, e_part, e_vuv, e_dve,
                  e_vtovrf, e_sthd, time_to_peak) VALUES
    (1, 'Adrenaline', 0.9, 0.5, 0.05, 0.005, 0.6, 0.3, 12.5, 1000, 0.01, 2.0,
        0.0, 0.0, 0.4, 0.3, 0.2, 0.15, -0.1, 0.05, 0.02, 0.01, 1.5),
    (2, 'Propofol', 0.45, 0.3, 0.03, 0.003, 0.5, 0.25, 20, 1, 0.5, 8.0,
        0.8, 0.9, -0.1, -0.2, -0.3, -0.25, 0.1, 0, 0, 0, 2.5),
    (3, 'Dr. O''Neil''s mix', 0.1, 0.2, 0.02, 0.002, 0.4, 0.2, 5, 0, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3),
    (4, 'Oxytocin', 0.2, 0.1, 0.01, 0.001, 0.7, 0.1, 8, 1000, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4),
    (99, DATABASE(), 0, 0, 0, 0, 0, 0, 1, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

INSERT INTO drug_system (system_id, drug_id) VALUES (5, 1), (5, 3), (10, 4);

INSERT INTO patient_drug_state (patient_id, reserved, name, c1, c2, c3, effect,
    ke0, k1, k2, k3, a1, a2, volume, unit, threshold, ceiling, potency_cr, potency_resp,
    e_hr, e_cont, e_sart, e_part, e_vuv, e_dve, e_vtovrf, e_sthd, time_to_peak) VALUES
    (1, 7, 'Adrenaline', 0.11, 0.12, 0.13, 0.14, 0.9, 0.5, 0.05, 0.005, 0.6, 0.3, 12.5, 1000,
        0.01, 2.0, 0.0, 0.0, 0.4, 0.3, 0.2, 0.15, -0.1, 0.05, 0.02, 0.01, 1.5),
    (1, 0, 'Propofol', 1.1, 1.2, 1.3, 1.4, 0.45, 0.3, 0.03, 0.003, 0.5, 0.25, 20, 1,
        0.5, 8.0, 0.8, 0.9, -0.1, -0.2, -0.3, -0.25, 0.1, 0, 0, 0, 2.5);

INSERT INTO drug_recognition (recognition_key, name, value, code, unit, system_id) VALUES
    (101, 'Adrenaline', 1.0, '0123456789012', 1000, NULL),
    (102, 'Propofol', 200, 'PRP-200', 1, NULL),
    (103, 'Dr. O''Neil''s mix', 5, 'ONM''5', 0, NULL),
    (201, 'Oxytocin', 10, 'OXY-10', 1000, 5);

INSERT INTO child_birth_setting (set_id, name, value) VALUES
    (1, 'LABOR_SPEED', 1.5),
    (1, 'FETAL_POSITION', 2);

-- Child-birth settings of a delivery from the maternal-fetal profile 2 (api_GET_CHILD_BIRTH_SETTINGS
-- finds them through the running patient's open log_activity row): a normal delivery of a vertex
-- presentation turning by rotation scheme 0 from clinical station 0, so the birth mechanics run
-- as soon as such a patient starts on a GNX mannequin; the profile's descent rate (mechanism
-- stations per minute) moves the baby down without an instructor's setting.
INSERT INTO child_birth_setting (set_id, name, value) VALUES
    (2, 'DELIVERY_TYPE', 0),
    (2, 'CERVIX_TYPE', 0),
    (2, 'FETAL_PRESENTATION', 1),
    (2, 'LB_ROTATION_TYPE', 0),
    (2, 'LB_BREECH_POSITION', 0),
    (2, 'LB_INITIAL_STATION', 0);
INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (2, 'LB_DESCENT_RATE', 6.0, 1);
-- The resting mother of profile 7 gets the same delivery, without a descent rate of her own: she
-- rests until an instructor sets LB_DESCENT_RATE (stations per minute) and so takes her into
-- labour; on a GNX mannequin the birth mechanics then run to the delivery.
INSERT INTO child_birth_setting (set_id, name, value) VALUES
    (7, 'DELIVERY_TYPE', 0),
    (7, 'CERVIX_TYPE', 0),
    (7, 'FETAL_PRESENTATION', 1),
    (7, 'LB_ROTATION_TYPE', 0),
    (7, 'LB_BREECH_POSITION', 0),
    (7, 'LB_INITIAL_STATION', 0);

INSERT INTO training_case (id, name, description, patient_id, custom_drug_key) VALUES
    (1, 'Anaphylaxis', 'Adult anaphylaxis', 1, 12.9),
    (2, 'No patient', NULL, NULL, NULL);

INSERT INTO training_case_baseline (tc_id, refname, value, onset, override_on, operation) VALUES
    (1, 'HR', 120, 30, 0, 1),
    (1, 'SBP', 80.5, 60, 1, 0);

INSERT INTO training_case_scenario (tc_id, scenario_id) VALUES (1, 1), (1, NULL), (1, -1), (1, 2);

-- Scenario 1 covers every command, event and transition shape the loader writes, and loads into
-- a form the scenario engine reads: its blob is compared with a golden file by the tests. Group 1
-- of state 'Start' has a command after group 2's rows and a row without a command: the group is
-- still loaded as one group of four commands. Every CALL and GOTO names one of its states (the
-- last two are the targets of CALLs and do nothing). Scenario 2 is a one-state scenario for the
-- benchmark. Rows the loader must cope with but no scenario may hold (unknown kinds, comparison
-- codes past the table, texts longer than a field) are in db/test_scenarios.sql.
INSERT INTO scenario (id, name, extra) VALUES
    (1, 'Full coverage', 'every shape'),
    (2, 'O''Hara''s small one', '');

INSERT INTO scenario_state (id, scenario_id, seq, name) VALUES
    (11, 1, 1, 'Start'),
    (12, 1, 2, 'Empty'),
    (13, 1, 3, 'Recovery''s end'),
    (14, 1, 4, 'Call the doctor'),
    (15, 1, 5, 'A scenario text that is longer than thirty-two bytes'),
    (21, 2, 1, 'Only');

INSERT INTO state_condition (state_id, group_id, group_text, condition_id, has_command, kind,
                             name, value, value_b, i11, i12) VALUES
    (11, 1, 'HR > 100', 2, 1, 1, 'HR', 80, NULL, 1, NULL),
    (11, 1, 'HR > 100', 2, 1, 2, 'Adrenaline', 0.1, NULL, NULL, 1),
    (11, 1, 'HR > 100', 2, 1, 3, 'Propofol', 2.5, NULL, NULL, 0),
    (11, 2, 'Apnoea', 1, 1, 8, 'Call the doctor', NULL, NULL, NULL, NULL),
    (11, 2, 'Apnoea', 1, 1, 11, 'SBP', 90, 30, 3, NULL),
    (11, 2, 'Apnoea', 1, 0, 0, NULL, NULL, NULL, NULL, NULL),
    (11, 2, 'Apnoea', 1, 1, 12, 'RR', NULL, NULL, NULL, NULL),
    (11, 3, 'O''Brien check', 0, 0, 0, NULL, NULL, NULL, NULL, NULL),
    (11, 1, 'HR > 100', 2, 1, 12, 'SAO2', NULL, NULL, NULL, NULL),
    (13, 4, 'Done', 0, 1, 1, 'A_VARIABLE_NAME_OF_FORTY_CHARACTERS_LONG', 1, NULL, 2, NULL);

INSERT INTO state_event (state_id, kind, name, value, value_b, i8, i9) VALUES
    (11, 1, 'HR', '75', NULL, 0, NULL),
    (11, 2, 'Adrenaline', '0.05', NULL, NULL, 0),
    (11, 3, 'Propofol', '1.5', NULL, NULL, 1),
    (11, 6, 'counter', NULL, NULL, NULL, NULL),
    (11, 8, 'Empty', NULL, NULL, NULL, NULL),
    (11, 11, 'SBP', '100', 20, 1, NULL),
    (11, 13, 'score', '2.5', 1, NULL, NULL),
    (11, 13, 'note', 'it''s fine', 0, NULL, NULL),
    (11, 14, 'score2', '3', 1, NULL, NULL),
    (11, 14, 'label', 'abcde', 0, NULL, NULL),
    (11, 15, 'total', '4.25', NULL, NULL, NULL),
    (13, 8, 'A scenario text that is longer than thirty-two bytes', NULL, NULL, NULL, NULL);

INSERT INTO state_transition (state_id, name, operator, value, action1, target1, action2, target2, custom) VALUES
    (11, 'HR', 3, 120, 0, NULL, 0, NULL, 0),
    (11, 'score', 5, 10, 7, 'Empty', 0, NULL, 1),
    (11, 'SPO2', 6, 90, 0, NULL, 7, 'Recovery''s end', 0),
    (13, 'RR', 1, 0, 7, 'Start', 7, 'Recovery''s end', 0),
    (21, 'HR', 2, 60, 7, 'Only', 0, NULL, 0);

-- Scenario 3 announces less than it holds: a 127-character state name (the longest the loader
-- keeps) that both targets of its transition repeat, so the blob must grow.
INSERT INTO scenario (id, name, extra) VALUES (3, 'Growing', 'long texts');
INSERT INTO scenario_state (id, scenario_id, seq, name) VALUES (31, 3, 1, REPEAT('x', 127));
INSERT INTO state_transition (state_id, name, operator, value, action1, target1, action2, target2, custom) VALUES
    (31, 'HR', 2, 60, 7, REPEAT('x', 127), 7, REPEAT('x', 127), 0);

-- ---------------------------------------------------------------------------------------------
-- Scenario engine fixtures: scenario 90, a two-state scenario whose loaded form the scenario
-- engine's tests read field by field. 'Start' gives its bolus once on entry and then waits for
-- HR above 100 (no ELSE: it does not re-enter itself); 'Recov' goes back to 'Start' until its
-- counter reaches 3. It lives only in Quorvane_Valdo (simulator type 2), so
-- the scenario lists of the other databases stay as their tests know them.
INSERT INTO scenario (id, name, extra)
    SELECT 90, 'Parsed by the engine', 'two states' FROM DUAL WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO scenario_state (id, scenario_id, seq, name)
    SELECT * FROM (SELECT 901 AS id, 90 AS scenario_id, 1 AS seq, 'Start' AS name
                   UNION ALL SELECT 902, 90, 2, 'Recov') AS v
    WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO state_condition (state_id, group_id, group_text, condition_id, has_command, kind,
                             name, value, value_b, i11, i12)
    SELECT * FROM (SELECT 901 AS state_id, 1 AS group_id, 'Apnoea' AS group_text, 42 AS condition_id,
                          1 AS has_command, 1 AS kind, 'HR' AS name, 80 AS value, NULL AS value_b,
                          0 AS i11, NULL AS i12
                   UNION ALL SELECT 901, 1, 'Apnoea', 42, 1, 3, 'Adrenaline', 0.5, NULL, NULL, 1) AS v
    WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO state_event (state_id, kind, name, value, value_b, i8, i9)
    SELECT * FROM (SELECT 901 AS state_id, 1 AS kind, 'BP_SYS' AS name, '100' AS value, NULL AS value_b,
                          0 AS i8, NULL AS i9
                   UNION ALL SELECT 902, 6, 'score', NULL, NULL, NULL, NULL) AS v
    WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO state_transition (state_id, name, operator, value, action1, target1, action2, target2, custom)
    SELECT * FROM (SELECT 901 AS state_id, 'HR' AS name, 3 AS operator, 100 AS value, 7 AS action1,
                          'Recov' AS target1, 0 AS action2, NULL AS target2, 0 AS custom
                   UNION ALL SELECT 902, 'score', 4, 3, 0, NULL, 7, 'Start', 1) AS v
    WHERE DATABASE() = 'Quorvane_Valdo';

-- Scenario 91: one state that gives a bolus of Adrenaline 0.5 (not by weight) once, outside any
-- medical condition, and then rests: a scenario's drug as the log records it.
INSERT INTO scenario (id, name, extra)
    SELECT 91, 'One bolus', 'one state' FROM DUAL WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO scenario_state (id, scenario_id, seq, name)
    SELECT 911, 91, 1, 'Give' FROM DUAL WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO state_event (state_id, kind, name, value, value_b, i8, i9)
    SELECT 911, 3, 'Adrenaline', '0.5', NULL, NULL, 0 FROM DUAL WHERE DATABASE() = 'Quorvane_Valdo';

-- Training cases of the running program's tests (Quorvane_Valdo only, like scenario 90): case 3
-- opens the resting adult, applies its baseline and opens and starts scenario 90; case 4 names a
-- scenario that does not exist, so its run fails at the scenario's open.
INSERT INTO training_case (id, name, description, patient_id, custom_drug_key)
    SELECT * FROM (SELECT 3 AS id, 'Resting with scenario' AS name, 'scenario 90' AS description,
                          6 AS patient_id, NULL AS custom_drug_key
                   UNION ALL SELECT 4, 'Missing scenario', 'scenario 9999', 6, NULL) AS v
    WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO training_case_baseline (tc_id, refname, value, onset, override_on, operation)
    SELECT 3, 'HR_FACTOR', 1.25, 0, 0, 0 FROM DUAL WHERE DATABASE() = 'Quorvane_Valdo';
INSERT INTO training_case_scenario (tc_id, scenario_id)
    SELECT * FROM (SELECT 3 AS tc_id, 90 AS scenario_id UNION ALL SELECT 4, 9999) AS v
    WHERE DATABASE() = 'Quorvane_Valdo';
