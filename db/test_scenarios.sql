-- Test-only database PellamarTest_Scenarios: the simulator schema and procedures with scenario
-- rows that no simulator database may hold, so the tests can show what the scenario loader
-- writes for them (a lone command or event tag for a kind it does not know, nothing for an
-- accumulate without a usable value, the low byte of an out-of-table comparison code, texts
-- longer than a field). scripts/db.sh loads it after schema.sql and procedures.sql; no
-- simulator type names it, so the core service never selects it.

-- Scenario 1: one state holding every row of that kind; its blob is compared with a golden file.
INSERT INTO scenario (id, name, extra) VALUES (1, 'Loader cases', 'rows outside the form');
INSERT INTO scenario_state (id, scenario_id, seq, name) VALUES (11, 1, 1, 'Odd');

INSERT INTO state_condition (state_id, group_id, group_text, condition_id, has_command, kind,
                             name, value, value_b, i11, i12) VALUES
    (11, 1, 'Unknown command', 5, 1, 1, 'HR', 80, NULL, 0, NULL),
    (11, 1, 'Unknown command', 5, 1, 99, 'X', NULL, NULL, NULL, NULL);

INSERT INTO state_event (state_id, kind, name, value, value_b, i8, i9) VALUES
    (11, 4, 'four', '1', NULL, NULL, NULL),
    (11, 5, 'five', '1', NULL, NULL, NULL),
    (11, 7, 'seven', '1', NULL, NULL, NULL),
    (11, 9, 'nine', '1', NULL, NULL, NULL),
    (11, 10, 'ten', '1', NULL, NULL, NULL),
    (11, 12, 'twelve', '1', NULL, NULL, NULL),
    (11, 13, 'nothing', NULL, 0, NULL, NULL),
    (11, 13, 'other', '7', 2, NULL, NULL),
    (11, 14, 'assigned', '3', 1, NULL, NULL);

INSERT INTO state_transition (state_id, name, operator, value, action1, target1, action2, target2, custom) VALUES
    (11, 'SPO2', 257, 90, 0, NULL, 7, 'Odd', 0),
    (11, 'RR', 127, 0, 3, 'Odd', 0, NULL, 0);

-- Scenario 3 announces less than it holds (GOTO texts of 200 and 199 characters), so the blob
-- must grow and keep every byte.
INSERT INTO scenario (id, name, extra) VALUES (3, 'Growing', 'long texts');
INSERT INTO scenario_state (id, scenario_id, seq, name) VALUES (31, 3, 1, 'Long');
INSERT INTO state_transition (state_id, name, operator, value, action1, target1, action2, target2, custom) VALUES
    (31, 'HR', 2, 60, 7, REPEAT('x', 200), 7, REPEAT('y', 199), 0);
