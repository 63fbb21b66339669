-- Test-only database PellamarTest_Shapes: the reading procedures of a simulator database, each
-- able to answer with the wrong shape, so the tests can show that every db_ operation refuses a
-- result it cannot read. scripts/db.sh loads it beside the simulator databases; the core service
-- never selects it (its name is in no simulator type), only the tests do.
--
-- shape_mode holds a mode per procedure (no row: 0):
--   0 the shape the operation reads      1 narrow: fewer columns
--   2 wide: one column more              3 NULL in a column that must hold a number
--   4 the text 'nan' in that column
-- Generated once; keep the procedures' good shapes in step with db/procedures.sql.

CREATE TABLE shape_mode (
    proc VARCHAR(64) PRIMARY KEY,
    mode INT NOT NULL
);

DELIMITER $$

CREATE FUNCTION shape_of(p_proc VARCHAR(64)) RETURNS INT
READS SQL DATA
BEGIN
    RETURN IFNULL((SELECT mode FROM shape_mode WHERE proc = p_proc), 0);
END$$

-- The checked column's value in mode m: NULL in mode 3, 'nan' in mode 4, else the good value.
CREATE FUNCTION shape_value(m INT, p_good VARCHAR(64)) RETURNS VARCHAR(64)
DETERMINISTIC
BEGIN
    RETURN CASE m WHEN 3 THEN NULL WHEN 4 THEN 'nan' ELSE p_good END;
END$$

-- id, engine kind, name, code, active
CREATE PROCEDURE SIMULATOR_TYPE(p_all INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('SIMULATOR_TYPE');
    IF m = 1 THEN
        SELECT 1, 1, 'Shape Trainer';
    ELSEIF m = 2 THEN
        SELECT 1, 1, 'Shape Trainer', 'SHP', 1, 'extra';
    ELSE
        SELECT 1, shape_value(m, '1'), 'Shape Trainer', 'SHP', 1;
    END IF;
END$$

-- name, drug list, patient type
CREATE PROCEDURE api_PATIENT_LOAD(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_PATIENT_LOAD');
    IF m = 1 THEN
        SELECT 'Shape Patient';
    ELSEIF m = 2 THEN
        SELECT 'Shape Patient', 0, 1, 'extra';
    ELSE
        SELECT 'Shape Patient', shape_value(m, '0'), 1;
    END IF;
END$$

-- patient, name, value, changed
CREATE PROCEDURE api_PATIENT_LOAD_PHYSIOLOGY(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_PATIENT_LOAD_PHYSIOLOGY');
    IF m = 1 THEN
        SELECT p_id, 'HR_BASE';
    ELSEIF m = 2 THEN
        SELECT p_id, 'HR_BASE', 72, 0, 'extra';
    ELSE
        SELECT p_id, 'HR_BASE', shape_value(m, '72'), 0;
    END IF;
END$$

-- kind, patient, p2..p12 (one row of each kind 2..7)
CREATE PROCEDURE api_PATIENT_PCA_LOAD(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_PATIENT_PCA_LOAD');
    IF m = 1 THEN
        SELECT 2, p_id, 22, 23, 24
        UNION ALL SELECT 3, p_id, 32, 33, 34
        UNION ALL SELECT 4, p_id, 42, 43, 44
        UNION ALL SELECT 5, p_id, 52, 53, 54
        UNION ALL SELECT 6, p_id, 62, 63, 64
        UNION ALL SELECT 7, p_id, 72, 73, 74;
    ELSEIF m = 2 THEN
        SELECT 2, p_id, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 'extra'
        UNION ALL SELECT 3, p_id, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 'extra'
        UNION ALL SELECT 4, p_id, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 'extra'
        UNION ALL SELECT 5, p_id, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 'extra'
        UNION ALL SELECT 6, p_id, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 'extra'
        UNION ALL SELECT 7, p_id, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 'extra';
    ELSE
        SELECT 2, p_id, 22, 23, 24, shape_value(m, '25'), 26, 27, 28, 29, 30, 31, 32
        UNION ALL SELECT 3, p_id, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42
        UNION ALL SELECT 4, p_id, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52
        UNION ALL SELECT 5, p_id, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62
        UNION ALL SELECT 6, p_id, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72
        UNION ALL SELECT 7, p_id, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82;
    END IF;
END$$

-- reserved, name, c1..c3, effect, the drug parameters
CREATE PROCEDURE api_PATIENT_PDA_LOAD(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_PATIENT_PDA_LOAD');
    IF m = 1 THEN
        SELECT 7, 'Adrenaline', 2;
    ELSEIF m = 2 THEN
        SELECT 7, 'Adrenaline', 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 'extra';
    ELSE
        SELECT 7, 'Adrenaline', 2, 3, 4, 5, 6, shape_value(m, '7'), 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26;
    END IF;
END$$

-- the new id (a narrower row cannot exist: the narrow shape is the good one)
CREATE PROCEDURE api_CREATE_NEW_PATIENT_FROM_REF(p_ref INT, p_patient INT, p_name VARCHAR(384))
BEGIN
    DECLARE m INT DEFAULT shape_of('api_CREATE_NEW_PATIENT_FROM_REF');
    IF m = 1 THEN
        SELECT 42;
    ELSEIF m = 2 THEN
        SELECT 42, 'extra';
    ELSE
        SELECT shape_value(m, '42');
    END IF;
END$$

-- name, value
CREATE PROCEDURE api_GET_CHILD_BIRTH_SETTINGS(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_GET_CHILD_BIRTH_SETTINGS');
    IF m = 1 THEN
        SELECT 'FETAL_POSITION';
    ELSEIF m = 2 THEN
        SELECT 'FETAL_POSITION', 1.5, 'extra';
    ELSE
        SELECT 'FETAL_POSITION', shape_value(m, '1.5');
    END IF;
END$$

-- refname, value, onset, override, operation
CREATE PROCEDURE api_GET_BASELINE(p_tc INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_GET_BASELINE');
    IF m = 1 THEN
        SELECT 'HR', 80;
    ELSEIF m = 2 THEN
        SELECT 'HR', 80, 60, 1, 1, 'extra';
    ELSE
        SELECT 'HR', 80, shape_value(m, '60'), 1, 1;
    END IF;
END$$

-- id, system, name, the drug parameters
CREATE PROCEDURE api_DRUG_MST_LOAD(p_unused INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_DRUG_MST_LOAD');
    IF m = 1 THEN
        SELECT 1, 0, 'Shape Drug', 3, 4, 5, 6, 7, 8, 9;
    ELSEIF m = 2 THEN
        SELECT 1, 0, 'Shape Drug', 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 'extra';
    ELSE
        SELECT 1, 0, 'Shape Drug', 3, 4, 5, 6, 7, 8, 9, 10, 11, shape_value(m, '12'), 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23;
    END IF;
END$$

-- id, system, name, the drug parameters
CREATE PROCEDURE api_DRUG_SYSTEM_LOAD(p_system INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_DRUG_SYSTEM_LOAD');
    IF m = 1 THEN
        SELECT 1, 0, 'Shape Drug', 3, 4, 5, 6, 7, 8, 9;
    ELSEIF m = 2 THEN
        SELECT 1, 0, 'Shape Drug', 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 'extra';
    ELSE
        SELECT 1, 0, 'Shape Drug', 3, 4, 5, 6, 7, 8, 9, 10, 11, shape_value(m, '12'), 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23;
    END IF;
END$$

-- name, value, key, code, unit
CREATE PROCEDURE api_LOAD_DRUG_RECOGNITION()
BEGIN
    DECLARE m INT DEFAULT shape_of('api_LOAD_DRUG_RECOGNITION');
    IF m = 1 THEN
        SELECT 'Shape Drug', 1;
    ELSEIF m = 2 THEN
        SELECT 'Shape Drug', 1, 101, 'SHP-1', 1, 'extra';
    ELSE
        SELECT 'Shape Drug', 1, shape_value(m, '101'), 'SHP-1', 1;
    END IF;
END$$

-- name, value, key, code, unit
CREATE PROCEDURE api_LOAD_DRUG_RECOGNITIONSYSTEM(p_system INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_LOAD_DRUG_RECOGNITIONSYSTEM');
    IF m = 1 THEN
        SELECT 'Shape Drug', 1;
    ELSEIF m = 2 THEN
        SELECT 'Shape Drug', 1, 101, 'SHP-1', 1, 'extra';
    ELSE
        SELECT 'Shape Drug', 1, shape_value(m, '101'), 'SHP-1', 1;
    END IF;
END$$

-- the key (a narrower row cannot exist: the narrow shape is the good one)
CREATE PROCEDURE api_GET_CUSTOM_DRUG_KEY(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_GET_CUSTOM_DRUG_KEY');
    IF m = 1 THEN
        SELECT 12.9;
    ELSEIF m = 2 THEN
        SELECT 12.9, 'extra';
    ELSE
        SELECT shape_value(m, '12.9');
    END IF;
END$$

-- id, name, extra
CREATE PROCEDURE api_SCENARIO_LIST(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_SCENARIO_LIST');
    IF m = 1 THEN
        SELECT 1, 'Shape Scenario';
    ELSEIF m = 2 THEN
        SELECT 1, 'Shape Scenario', 'extra', 'extra';
    ELSE
        SELECT shape_value(m, '1'), 'Shape Scenario', 'extra';
    END IF;
END$$

-- scenario, name, state count, state, state name, counts
CREATE PROCEDURE api_SCENARIO_LOAD(p_id INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_SCENARIO_LOAD');
    IF m = 1 THEN
        SELECT 1, 'Shape Scenario', 1, 10, 'State';
    ELSEIF m = 2 THEN
        SELECT 1, 'Shape Scenario', 1, 10, 'State', 1, 1, 1, 1, 'extra';
    ELSE
        SELECT 1, 'Shape Scenario', 1, 10, 'State', shape_value(m, '1'), 1, 1, 1;
    END IF;
END$$

-- group, text, condition id, state, command count, kind, seq, name, seq, value, value b, i11, i12
CREATE PROCEDURE api_STATE_CONDITION_COMMAND_LOAD(p_state INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_STATE_CONDITION_COMMAND_LOAD');
    IF m = 1 THEN
        SELECT 1, 'Group', 0, p_state, 1;
    ELSEIF m = 2 THEN
        SELECT 1, 'Group', 0, p_state, 1, 1, 1, 'HR', 1, 80, 0, 0, 0, 'extra';
    ELSE
        SELECT 1, 'Group', shape_value(m, '0'), p_state, 1, 1, 1, 'HR', 1, 80, 0, 0, 0;
    END IF;
END$$

-- seq, state, kind, seq, name, kind, value, value b, i8, i9
CREATE PROCEDURE api_STATE_EVENT_LOAD(p_state INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_STATE_EVENT_LOAD');
    IF m = 1 THEN
        SELECT 1, p_state, 1;
    ELSEIF m = 2 THEN
        SELECT 1, p_state, 1, 1, 'HR', 1, '70', 0, 0, 0, 'extra';
    ELSE
        SELECT 1, p_state, shape_value(m, '1'), 1, 'HR', 1, '70', 0, 0, 0;
    END IF;
END$$

-- seq, state, seq, operator, custom, name, operator, state, value, action, 0, target, action, 0, target, custom
CREATE PROCEDURE api_STATE_TRANSITION_LOAD(p_state INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_STATE_TRANSITION_LOAD');
    IF m = 1 THEN
        SELECT 1, p_state, 1, 3, 0, 'HR', 3, p_state;
    ELSEIF m = 2 THEN
        SELECT 1, p_state, 1, 3, 0, 'HR', 3, p_state, 70, 7, 0, 'State', 0, 0, NULL, 0, 'extra';
    ELSE
        SELECT 1, p_state, 1, 3, 0, 'HR', shape_value(m, '3'), p_state, 70, 7, 0, 'State', 0, 0, NULL, 0;
    END IF;
END$$

-- id, name, description, stored patient
CREATE PROCEDURE api_SCE_LIST(p_tc INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_SCE_LIST');
    IF m = 1 THEN
        SELECT p_tc, 'Shape Case';
    ELSEIF m = 2 THEN
        SELECT p_tc, 'Shape Case', 'description', 5, 'extra';
    ELSE
        SELECT p_tc, 'Shape Case', 'description', shape_value(m, '5');
    END IF;
END$$

-- scenario id, name
CREATE PROCEDURE api_GET_TRAINING_CASE_SCENARIOS(p_tc INT)
BEGIN
    DECLARE m INT DEFAULT shape_of('api_GET_TRAINING_CASE_SCENARIOS');
    IF m = 1 THEN
        SELECT 2;
    ELSEIF m = 2 THEN
        SELECT 2, 'Shape Scenario', 'extra';
    ELSE
        SELECT shape_value(m, '2'), 'Shape Scenario';
    END IF;
END$$

DELIMITER ;
