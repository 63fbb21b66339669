-- The DAVOZ database's own rows, loaded after fixtures.sql into that database only: its active
-- simulator type has engine kind 0 (the simulator's host processes run it, not the simulation
-- engine), so a Pellamar started on it ("-simtype wvn") starts the DAVOZ adaptor.
UPDATE simulator_type SET active = 0;
INSERT INTO simulator_type (id, engine_kind, name, code, active) VALUES
    (16, 0, 'Wevan Trainer', 'WVN', 1);
