-- +up

-- Test cases, named uniquely within their project. Deleting a case removes its versions only:
-- the row stays (its name stays taken) with its label links and protocols.
CREATE TABLE test_cases (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    UNIQUE (project_id, name)
);

-- Links from a test case to the project labels it carries; replaced whole on every save.
CREATE TABLE test_case_labels (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case INTEGER NOT NULL REFERENCES test_cases (id) ON DELETE CASCADE,
    label     INTEGER NOT NULL REFERENCES project_labels (id) ON DELETE CASCADE
);
CREATE INDEX test_case_labels_test_case ON test_case_labels (test_case);
CREATE INDEX test_case_labels_label ON test_case_labels (label);

-- The versions of a test case, written once. Steps, preconditions, variant links and testers
-- hang on a version and go with it; protocols do not.
CREATE TABLE test_case_versions (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case_id  INTEGER NOT NULL REFERENCES test_cases (id) ON DELETE CASCADE,
    version_nr    INTEGER NOT NULL,
    description   TEXT,
    duration      INTEGER NOT NULL DEFAULT 0,
    message       TEXT,
    is_minor      INTEGER NOT NULL DEFAULT 0,
    creation_date TEXT
);
CREATE INDEX test_case_versions_test_case ON test_case_versions (test_case_id, version_nr);

-- The numbered steps of a test case version.
CREATE TABLE test_steps (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case_version_id INTEGER NOT NULL REFERENCES test_case_versions (id) ON DELETE CASCADE,
    step_index           INTEGER NOT NULL DEFAULT 0,
    action               TEXT,
    expected_result      TEXT
);
CREATE INDEX test_steps_version ON test_steps (test_case_version_id, step_index);

-- The preconditions of a test case version, in row id order. Protocols record these ids for
-- their precondition results without a key, so protocols outlive them.
CREATE TABLE test_case_preconditions (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    test_version INTEGER NOT NULL REFERENCES test_case_versions (id) ON DELETE CASCADE,
    content      TEXT
);
CREATE INDEX test_case_preconditions_version ON test_case_preconditions (test_version);

-- The SUT variants a test case version applies to. A variant removed from its project takes
-- its links with it.
CREATE TABLE test_case_version_project_variants (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case_version INTEGER NOT NULL REFERENCES test_case_versions (id) ON DELETE CASCADE,
    project_variant   INTEGER NOT NULL REFERENCES project_variants (id) ON DELETE CASCADE
);
CREATE INDEX test_case_version_project_variants_version ON test_case_version_project_variants (test_case_version);
CREATE INDEX test_case_version_project_variants_variant ON test_case_version_project_variants (project_variant);

-- The testers assigned to a test case version.
CREATE TABLE test_case_version_testers (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case_version INTEGER NOT NULL REFERENCES test_case_versions (id) ON DELETE CASCADE,
    user_id           INTEGER NOT NULL REFERENCES users (id)
);
CREATE INDEX test_case_version_testers_version ON test_case_version_testers (test_case_version);
CREATE INDEX test_case_version_testers_user ON test_case_version_testers (user_id);

-- +down
DROP TABLE test_case_version_testers;
DROP TABLE test_case_version_project_variants;
DROP TABLE test_case_preconditions;
DROP TABLE test_steps;
DROP TABLE test_case_versions;
DROP TABLE test_case_labels;
DROP TABLE test_cases;
