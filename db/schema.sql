-- Development schema of one simulator database. The same schema serves every simulator product;
-- scripts/db.sh loads it into each database it creates, followed by procedures.sql and
-- fixtures.sql. Texts are stored byte for byte (utf8mb4_bin), so quotes and case survive.

CREATE TABLE simulator_type (
    id          INT PRIMARY KEY,
    engine_kind INT NOT NULL,
    name        VARCHAR(128) NOT NULL,
    code        VARCHAR(32) NOT NULL,
    active      TINYINT NOT NULL DEFAULT 0
);

-- Stored patient profiles. patient_type is the database's own code (1 adult, 2 paediatric,
-- 3 neonate, 4 maternal-fetal); drug_list_id 0 or below means no list.
CREATE TABLE patient (
    id           INT AUTO_INCREMENT PRIMARY KEY,
    name         VARCHAR(384) NOT NULL,
    drug_list_id INT NOT NULL DEFAULT 0,
    patient_type INT NULL,
    ref_id       INT NULL,
    source_patient_id INT NULL
);

CREATE TABLE patient_parameter (
    seq        INT AUTO_INCREMENT PRIMARY KEY,
    patient_id INT NOT NULL,
    name       VARCHAR(64) NOT NULL,
    value      DOUBLE NOT NULL,
    changed    TINYINT NOT NULL DEFAULT 0,
    UNIQUE KEY patient_parameter_name (patient_id, name)
);

-- Reflex-control parameter rows: kinds 2..7, eleven values each (a complete profile has one
-- row of each kind).
CREATE TABLE patient_reflex (
    patient_id INT NOT NULL,
    kind       INT NOT NULL,
    p2 DOUBLE NOT NULL DEFAULT 0, p3 DOUBLE NOT NULL DEFAULT 0, p4 DOUBLE NOT NULL DEFAULT 0,
    p5 DOUBLE NOT NULL DEFAULT 0, p6 DOUBLE NOT NULL DEFAULT 0, p7 DOUBLE NOT NULL DEFAULT 0,
    p8 DOUBLE NOT NULL DEFAULT 0, p9 DOUBLE NOT NULL DEFAULT 0, p10 DOUBLE NOT NULL DEFAULT 0,
    p11 DOUBLE NOT NULL DEFAULT 0, p12 DOUBLE NOT NULL DEFAULT 0,
    KEY patient_reflex_patient (patient_id)
);

-- Drug master: PK parameters and effect coefficients. unit is 1 or 1000.
CREATE TABLE drug (
    id           INT PRIMARY KEY,
    name         VARCHAR(64) NOT NULL,
    ke0 DOUBLE NOT NULL DEFAULT 0,
    k1 DOUBLE NOT NULL DEFAULT 0, k2 DOUBLE NOT NULL DEFAULT 0, k3 DOUBLE NOT NULL DEFAULT 0,
    a1 DOUBLE NOT NULL DEFAULT 0, a2 DOUBLE NOT NULL DEFAULT 0, volume DOUBLE NOT NULL DEFAULT 0,
    unit DOUBLE NOT NULL DEFAULT 1000,
    threshold DOUBLE NOT NULL DEFAULT 0, ceiling DOUBLE NOT NULL DEFAULT 0,
    potency_cr DOUBLE NOT NULL DEFAULT 0, potency_resp DOUBLE NOT NULL DEFAULT 0,
    e_hr DOUBLE NOT NULL DEFAULT 0, e_cont DOUBLE NOT NULL DEFAULT 0, e_sart DOUBLE NOT NULL DEFAULT 0,
    e_part DOUBLE NOT NULL DEFAULT 0, e_vuv DOUBLE NOT NULL DEFAULT 0, e_dve DOUBLE NOT NULL DEFAULT 0,
    e_vtovrf DOUBLE NOT NULL DEFAULT 0, e_sthd DOUBLE NOT NULL DEFAULT 0,
    time_to_peak DOUBLE NOT NULL DEFAULT 0
);

-- Drug lists ("systems") as subsets of the master.
CREATE TABLE drug_system (
    system_id INT NOT NULL,
    drug_id   INT NOT NULL,
    PRIMARY KEY (system_id, drug_id)
);

-- Saved drug states of a stored patient: the state part, then the drug's own parameters.
CREATE TABLE patient_drug_state (
    patient_id INT NOT NULL,
    reserved   INT NOT NULL DEFAULT 0,
    name       VARCHAR(64) NOT NULL,
    c1 DOUBLE NOT NULL DEFAULT 0, c2 DOUBLE NOT NULL DEFAULT 0, c3 DOUBLE NOT NULL DEFAULT 0,
    effect DOUBLE NOT NULL DEFAULT 0,
    ke0 DOUBLE NOT NULL DEFAULT 0,
    k1 DOUBLE NOT NULL DEFAULT 0, k2 DOUBLE NOT NULL DEFAULT 0, k3 DOUBLE NOT NULL DEFAULT 0,
    a1 DOUBLE NOT NULL DEFAULT 0, a2 DOUBLE NOT NULL DEFAULT 0, volume DOUBLE NOT NULL DEFAULT 0,
    unit DOUBLE NOT NULL DEFAULT 1000,
    threshold DOUBLE NOT NULL DEFAULT 0, ceiling DOUBLE NOT NULL DEFAULT 0,
    potency_cr DOUBLE NOT NULL DEFAULT 0, potency_resp DOUBLE NOT NULL DEFAULT 0,
    e_hr DOUBLE NOT NULL DEFAULT 0, e_cont DOUBLE NOT NULL DEFAULT 0, e_sart DOUBLE NOT NULL DEFAULT 0,
    e_part DOUBLE NOT NULL DEFAULT 0, e_vuv DOUBLE NOT NULL DEFAULT 0, e_dve DOUBLE NOT NULL DEFAULT 0,
    e_vtovrf DOUBLE NOT NULL DEFAULT 0, e_sthd DOUBLE NOT NULL DEFAULT 0,
    time_to_peak DOUBLE NOT NULL DEFAULT 0,
    saved_as   TINYINT NOT NULL DEFAULT 0,
    PRIMARY KEY (patient_id, name)
);

-- Drug recognition (barcode) entries; system_id NULL for the general list.
CREATE TABLE drug_recognition (
    recognition_key INT PRIMARY KEY,
    name      VARCHAR(64) NOT NULL,
    value     DOUBLE NOT NULL,
    code      VARCHAR(255) NOT NULL,
    unit      DOUBLE NOT NULL DEFAULT 1000,
    system_id INT NULL
);

CREATE TABLE child_birth_setting (
    seq    INT AUTO_INCREMENT PRIMARY KEY,
    set_id INT NOT NULL,
    name   VARCHAR(64) NOT NULL,
    value  DOUBLE NOT NULL
);

CREATE TABLE training_case (
    id              INT PRIMARY KEY,
    name            VARCHAR(128) NOT NULL,
    description     VARCHAR(255) NULL,
    patient_id      INT NULL,
    custom_drug_key DOUBLE NULL
);

CREATE TABLE training_case_baseline (
    seq         INT AUTO_INCREMENT PRIMARY KEY,
    tc_id       INT NOT NULL,
    refname     VARCHAR(64) NOT NULL,
    value       DOUBLE NOT NULL,
    onset       INT NOT NULL DEFAULT 0,
    override_on INT NOT NULL DEFAULT 0,
    operation   INT NOT NULL DEFAULT 0
);

CREATE TABLE training_case_scenario (
    seq         INT AUTO_INCREMENT PRIMARY KEY,
    tc_id       INT NOT NULL,
    scenario_id INT NULL
);

CREATE TABLE training_case_run (
    id         INT AUTO_INCREMENT PRIMARY KEY,
    patient_id INT NOT NULL,
    tc_id      INT NOT NULL,
    request_id INT NOT NULL,
    started    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Scenarios: states, their condition groups with commands, events and transitions. The loaded
-- form counts what it holds (states, events, transitions), so the procedures derive every count
-- from these rows; none is stored.
CREATE TABLE scenario (
    id           INT PRIMARY KEY,
    name         VARCHAR(128) NOT NULL,
    extra        VARCHAR(128) NOT NULL DEFAULT ''
);

CREATE TABLE scenario_state (
    id          INT PRIMARY KEY,
    scenario_id INT NOT NULL,
    seq         INT NOT NULL,
    name        VARCHAR(255) NOT NULL
);

-- One row per command of a condition group; a group without commands has one row with
-- has_command 0 (such a row is not a command, and is ignored in a group that has commands).
-- condition_id is the medical condition the group applies (0: none); kind is the command's
-- operation: 1 SET, 2 INFUSION, 3 BOLUS, 8 CALL, 11 ONSET, 12 RESET.
CREATE TABLE state_condition (
    seq          INT AUTO_INCREMENT PRIMARY KEY,
    state_id     INT NOT NULL,
    group_id     INT NOT NULL,
    group_text   VARCHAR(255) NOT NULL,
    condition_id INT NOT NULL DEFAULT 0,
    has_command  INT NOT NULL DEFAULT 1,
    kind         INT NOT NULL DEFAULT 0,
    name         VARCHAR(255) NULL,
    value        DOUBLE NULL,
    value_b      DOUBLE NULL,
    i11          INT NULL,
    i12          INT NULL
);

-- kind: 1 SET, 2 INFUSION, 3 BOLUS, 6 increment, 8 CALL, 11 ONSET, 13 accumulate, 14 assign,
-- 15 accumulate a constant. value is a number or, for an accumulate or assign of a patient
-- variable (value_b 0), that variable's name; value_b 1 takes value as a constant.
CREATE TABLE state_event (
    seq      INT AUTO_INCREMENT PRIMARY KEY,
    state_id INT NOT NULL,
    kind     INT NOT NULL,
    name     VARCHAR(255) NULL,
    value    VARCHAR(255) NULL,
    value_b  DOUBLE NULL,
    i8       INT NULL,
    i9       INT NULL
);

-- operator is a comparison code 1..10; custom 1 reads a custom variable. action 7 is a GOTO to
-- the state named by target.
CREATE TABLE state_transition (
    seq      INT AUTO_INCREMENT PRIMARY KEY,
    state_id INT NOT NULL,
    name     VARCHAR(255) NULL,
    operator INT NOT NULL,
    value    DOUBLE NULL,
    action1  INT NOT NULL DEFAULT 0,
    target1  VARCHAR(255) NULL,
    action2  INT NOT NULL DEFAULT 0,
    target2  VARCHAR(255) NULL,
    custom   INT NOT NULL DEFAULT 0
);

-- Session log.
CREATE TABLE log_activity (
    id         INT AUTO_INCREMENT PRIMARY KEY,
    patient_id INT NOT NULL,
    profile_id INT NOT NULL,
    started    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    stopped    DATETIME NULL
);

CREATE TABLE log_ctg_saved (
    id         INT AUTO_INCREMENT PRIMARY KEY,
    patient_id INT NOT NULL,
    profile_id INT NOT NULL,
    request    INT NOT NULL
);

CREATE TABLE log_message (
    id        INT AUTO_INCREMENT PRIMARY KEY,
    source_id VARCHAR(32) NOT NULL,
    code      VARCHAR(32) NOT NULL,
    ref       VARCHAR(32) NOT NULL,
    c4 TEXT NULL, c5 TEXT NULL, c6 TEXT NULL, c7 TEXT NULL, c8 TEXT NULL,
    log_time  VARCHAR(32) NOT NULL,
    value_b   VARCHAR(64) NULL,
    value_a   VARCHAR(64) NULL
);

-- Sampled patient values: the values of identifier rows 2.. kept as the text written.
CREATE TABLE log_parameter (
    id       INT AUTO_INCREMENT PRIMARY KEY,
    code     VARCHAR(32) NOT NULL,
    ref      VARCHAR(32) NOT NULL,
    vals     TEXT NOT NULL,
    log_time VARCHAR(32) NOT NULL,
    v0       VARCHAR(64) NULL,
    v1       VARCHAR(64) NULL
);

CREATE TABLE log_ctg (
    id   INT AUTO_INCREMENT PRIMARY KEY,
    ref  INT NOT NULL,
    w0   INT NOT NULL,
    w1   BIGINT NOT NULL,
    w2   BIGINT NOT NULL,
    b    BIGINT NOT NULL
);

CREATE TABLE log_ctg_vital (
    id  INT AUTO_INCREMENT PRIMARY KEY,
    ref INT NOT NULL,
    clk INT NOT NULL, sys_p INT NOT NULL, dia_p INT NOT NULL, mean_p INT NOT NULL,
    spo2 INT NOT NULL, pulse INT NOT NULL, probe INT NOT NULL
);

CREATE TABLE log_neck_traction (
    id    INT AUTO_INCREMENT PRIMARY KEY,
    ref   INT NOT NULL,
    w0    INT NOT NULL,
    bytes VARCHAR(20) NOT NULL
);

-- CPR samples: the 33 values of one statement, in statement order, as text.
CREATE TABLE log_cpr (
    id   INT AUTO_INCREMENT PRIMARY KEY,
    ref  INT NOT NULL,
    vals TEXT NOT NULL
);

CREATE TABLE usage_log (
    usage_key VARCHAR(255) PRIMARY KEY,
    value     DOUBLE NOT NULL DEFAULT 0,
    count     INT NOT NULL DEFAULT 0
);
