-- +up

-- The run a protocol was stored by: the token its start page drew (the form state carries it
-- back) and its position in the run (0 for a case run on its own, k for the k-th case of a
-- sequence run). A sequence run links only the case protocols of its own token, and a save
-- sent again finds what the first one stored. Protocols stored before carry none ('').
ALTER TABLE test_case_protocols ADD COLUMN run_token TEXT NOT NULL DEFAULT '';
ALTER TABLE test_case_protocols ADD COLUMN run_position INTEGER NOT NULL DEFAULT 0;
ALTER TABLE test_sequence_protocols ADD COLUMN run_token TEXT NOT NULL DEFAULT '';

-- One protocol per run and position, whatever connection sends the save.
CREATE UNIQUE INDEX test_case_protocols_run ON test_case_protocols (run_token, run_position)
    WHERE run_token <> '';
CREATE UNIQUE INDEX test_sequence_protocols_run ON test_sequence_protocols (run_token)
    WHERE run_token <> '';

-- +down
DROP INDEX test_sequence_protocols_run;
DROP INDEX test_case_protocols_run;
ALTER TABLE test_sequence_protocols DROP COLUMN run_token;
ALTER TABLE test_case_protocols DROP COLUMN run_position;
ALTER TABLE test_case_protocols DROP COLUMN run_token;
