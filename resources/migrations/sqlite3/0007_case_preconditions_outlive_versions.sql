-- +up

-- The preconditions of a test case version stay when the version rows go (a deleted case
-- loses its versions only), since the protocols of the case still show their texts. They hang
-- on the case row instead and go with it, that is with the project. No key points at this
-- table, so it is rebuilt here: every id is copied unchanged, and the id counter is carried
-- over, so that ids of removed rows, which stored protocols may still name, are never handed
-- out again.
CREATE TABLE test_case_preconditions_rebuilt (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    test_case    INTEGER REFERENCES test_cases (id) ON DELETE CASCADE,
    test_version INTEGER NOT NULL,
    content      TEXT
);

INSERT INTO test_case_preconditions_rebuilt (id, test_case, test_version, content)
    SELECT p.id, (SELECT v.test_case_id FROM test_case_versions v WHERE v.id = p.test_version), p.test_version, p.content
    FROM test_case_preconditions p ORDER BY p.id;

-- The copy set the new counter to the highest copied id; the old one may stand higher.
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'test_case_preconditions_rebuilt', 0
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'test_case_preconditions_rebuilt');
UPDATE sqlite_sequence
    SET seq = MAX(seq, COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'test_case_preconditions'), 0))
    WHERE name = 'test_case_preconditions_rebuilt';

DROP TABLE test_case_preconditions;
ALTER TABLE test_case_preconditions_rebuilt RENAME TO test_case_preconditions;
CREATE INDEX test_case_preconditions_version ON test_case_preconditions (test_version);
CREATE INDEX test_case_preconditions_case ON test_case_preconditions (test_case);

-- +down

-- Back to rows that hang on their version: rows whose version is gone cannot be kept.
CREATE TABLE test_case_preconditions_rebuilt (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    test_version INTEGER NOT NULL REFERENCES test_case_versions (id) ON DELETE CASCADE,
    content      TEXT
);
INSERT INTO test_case_preconditions_rebuilt (id, test_version, content)
    SELECT id, test_version, content FROM test_case_preconditions
    WHERE test_version IN (SELECT id FROM test_case_versions) ORDER BY id;
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'test_case_preconditions_rebuilt', 0
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'test_case_preconditions_rebuilt');
UPDATE sqlite_sequence
    SET seq = MAX(seq, COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'test_case_preconditions'), 0))
    WHERE name = 'test_case_preconditions_rebuilt';
DROP TABLE test_case_preconditions;
ALTER TABLE test_case_preconditions_rebuilt RENAME TO test_case_preconditions;
CREATE INDEX test_case_preconditions_version ON test_case_preconditions (test_version);
