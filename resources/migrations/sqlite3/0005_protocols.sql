-- +up

-- Case execution protocols, only ever added. test_sequence is the row id of the sequence
-- protocol the case was executed in, or 0, and so carries no key; a case protocol recorded in
-- a sequence belongs to its case and outlives the sequence.
CREATE TABLE test_case_protocols (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    protocol_nr       INTEGER NOT NULL DEFAULT 0,
    test_case         INTEGER NOT NULL REFERENCES test_cases (id) ON DELETE CASCADE,
    test_version      INTEGER NOT NULL DEFAULT 0,
    test_sequence     INTEGER NOT NULL DEFAULT 0,
    project_row_id    INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    tester            TEXT,
    is_anonymous      INTEGER NOT NULL DEFAULT 0,
    sut_version       TEXT,
    sut_variant       TEXT,
    execution_date    TEXT,
    result            TEXT,
    comment           TEXT,
    other_needed_time INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX test_case_protocols_test ON test_case_protocols (project_row_id, test_case, test_version, protocol_nr);
CREATE INDEX test_case_protocols_case ON test_case_protocols (test_case);
CREATE INDEX test_case_protocols_sequence ON test_case_protocols (test_sequence, project_row_id);

-- The step results of a case protocol, in row id order; test_case is the case protocol's row
-- id. No key points at the test steps: protocols outlive edits of their test.
CREATE TABLE test_case_step_protocols (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case         INTEGER NOT NULL REFERENCES test_case_protocols (id) ON DELETE CASCADE,
    case_protocol     INTEGER NOT NULL DEFAULT 0,
    needed_time       INTEGER NOT NULL DEFAULT 0,
    observed_behavior TEXT,
    result            TEXT,
    comment           TEXT,
    visited           INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX test_case_step_protocols_protocol ON test_case_step_protocols (test_case);

-- The precondition results of a case protocol; precondition_id names a row of
-- test_case_preconditions without a key, since protocols outlive the versions.
CREATE TABLE test_case_protocols_precondition_results (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    protocol_id         INTEGER NOT NULL REFERENCES test_case_protocols (id) ON DELETE CASCADE,
    precondition_id     INTEGER NOT NULL DEFAULT 0,
    precondition_result TEXT
);
CREATE INDEX test_case_protocols_precondition_results_protocol ON test_case_protocols_precondition_results (protocol_id);

-- Sequence execution protocols, only ever added; they go with their sequence.
CREATE TABLE test_sequence_protocols (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    protocol_nr       INTEGER NOT NULL DEFAULT 0,
    test_sequence     INTEGER NOT NULL REFERENCES test_sequences (id) ON DELETE CASCADE,
    test_version      INTEGER NOT NULL DEFAULT 0,
    project_row_id    INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    result            TEXT,
    tester            TEXT,
    is_anonymous      INTEGER NOT NULL DEFAULT 0,
    sut_version       TEXT,
    sut_variant       TEXT,
    execution_date    TEXT,
    other_needed_time INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX test_sequence_protocols_test ON test_sequence_protocols (project_row_id, test_sequence, test_version, protocol_nr);
CREATE INDEX test_sequence_protocols_sequence ON test_sequence_protocols (test_sequence);

-- The precondition results of a sequence protocol; precondition_id names a row of
-- test_sequence_preconditions without a key.
CREATE TABLE test_sequence_protocols_precondition_results (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    protocol_id         INTEGER NOT NULL REFERENCES test_sequence_protocols (id) ON DELETE CASCADE,
    precondition_id     INTEGER NOT NULL DEFAULT 0,
    precondition_result TEXT
);
CREATE INDEX test_sequence_protocols_precondition_results_protocol ON test_sequence_protocols_precondition_results (protocol_id);

-- +down
DROP TABLE test_sequence_protocols_precondition_results;
DROP TABLE test_sequence_protocols;
DROP TABLE test_case_protocols_precondition_results;
DROP TABLE test_case_step_protocols;
DROP TABLE test_case_protocols;
