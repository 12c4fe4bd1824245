-- +up

-- Test sequences, named uniquely within their project. Deleting a sequence deletes this row,
-- and its label links, versions (with all that hangs on them) and protocols go with it.
CREATE TABLE test_sequences (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    UNIQUE (project_id, name)
);

-- Links from a test sequence to the project labels it carries; replaced whole on every save.
CREATE TABLE test_sequence_labels (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    test_sequence INTEGER NOT NULL REFERENCES test_sequences (id) ON DELETE CASCADE,
    label         INTEGER NOT NULL REFERENCES project_labels (id) ON DELETE CASCADE
);
CREATE INDEX test_sequence_labels_test_sequence ON test_sequence_labels (test_sequence);
CREATE INDEX test_sequence_labels_label ON test_sequence_labels (label);

-- The versions of a test sequence, written once.
CREATE TABLE test_sequence_versions (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    test_sequence_id INTEGER NOT NULL REFERENCES test_sequences (id) ON DELETE CASCADE,
    version_nr       INTEGER NOT NULL,
    description      TEXT,
    message          TEXT,
    is_minor         INTEGER NOT NULL DEFAULT 0,
    creation_date    TEXT
);
CREATE INDEX test_sequence_versions_test_sequence ON test_sequence_versions (test_sequence_id, version_nr);

-- The preconditions of a test sequence version, in row id order; sequence protocols record
-- these ids without a key.
CREATE TABLE test_sequence_preconditions (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    test_version INTEGER NOT NULL REFERENCES test_sequence_versions (id) ON DELETE CASCADE,
    content      TEXT
);
CREATE INDEX test_sequence_preconditions_version ON test_sequence_preconditions (test_version);

-- The test case at each position (case_index, from 0) of a sequence version; a case may stand
-- at several positions.
CREATE TABLE test_sequence_version_test_cases (
    id                    INTEGER PRIMARY KEY AUTOINCREMENT,
    test_sequence_version INTEGER NOT NULL REFERENCES test_sequence_versions (id) ON DELETE CASCADE,
    test_case             INTEGER NOT NULL REFERENCES test_cases (id) ON DELETE CASCADE,
    case_index            INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX test_sequence_version_test_cases_version ON test_sequence_version_test_cases (test_sequence_version, case_index);
CREATE INDEX test_sequence_version_test_cases_case ON test_sequence_version_test_cases (test_case);

-- The testers assigned to a test sequence version.
CREATE TABLE test_sequence_version_testers (
    id                    INTEGER PRIMARY KEY AUTOINCREMENT,
    test_sequence_version INTEGER NOT NULL REFERENCES test_sequence_versions (id) ON DELETE CASCADE,
    user_id               INTEGER NOT NULL REFERENCES users (id)
);
CREATE INDEX test_sequence_version_testers_version ON test_sequence_version_testers (test_sequence_version);
CREATE INDEX test_sequence_version_testers_user ON test_sequence_version_testers (user_id);

-- +down
DROP TABLE test_sequence_version_testers;
DROP TABLE test_sequence_version_test_cases;
DROP TABLE test_sequence_preconditions;
DROP TABLE test_sequence_versions;
DROP TABLE test_sequence_labels;
DROP TABLE test_sequences;
