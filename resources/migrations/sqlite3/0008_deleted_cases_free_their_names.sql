-- +up
-- +foreign-keys off

-- A deleted test case keeps its row, so that its protocols stay with it, but its name is free
-- again: names are unique among the cases that are not deleted. The unique constraint of the
-- table cannot be dropped, so the table is rebuilt (foreign keys off, so that dropping the old
-- table takes no rows along; the runner checks every key before the commit). Every id is copied
-- unchanged and the id counter carried over. A case without versions is a deleted one.
CREATE TABLE test_cases_rebuilt (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    deleted    INTEGER NOT NULL DEFAULT 0
);

INSERT INTO test_cases_rebuilt (id, project_id, name, deleted)
    SELECT c.id, c.project_id, c.name,
           NOT EXISTS (SELECT 1 FROM test_case_versions v WHERE v.test_case_id = c.id)
    FROM test_cases c ORDER BY c.id;

INSERT INTO sqlite_sequence (name, seq)
    SELECT 'test_cases_rebuilt', 0
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'test_cases_rebuilt');
UPDATE sqlite_sequence
    SET seq = MAX(seq, COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'test_cases'), 0))
    WHERE name = 'test_cases_rebuilt';

DROP TABLE test_cases;
ALTER TABLE test_cases_rebuilt RENAME TO test_cases;
CREATE UNIQUE INDEX test_cases_live_name ON test_cases (project_id, name) WHERE deleted = 0;
CREATE INDEX test_cases_name ON test_cases (project_id, name);

-- +down
-- +foreign-keys off

-- Back to one row per name: a deleted case whose name was taken again cannot keep it.
CREATE TABLE test_cases_rebuilt (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    UNIQUE (project_id, name)
);
INSERT INTO test_cases_rebuilt (id, project_id, name)
    SELECT c.id, c.project_id,
           CASE WHEN c.deleted = 1 AND EXISTS (SELECT 1 FROM test_cases o WHERE o.project_id = c.project_id
                                                 AND o.name = c.name AND o.id <> c.id AND (o.deleted = 0 OR o.id > c.id))
                THEN c.name || ' (deleted ' || c.id || ')' ELSE c.name END
    FROM test_cases c ORDER BY c.id;
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'test_cases_rebuilt', 0
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'test_cases_rebuilt');
UPDATE sqlite_sequence
    SET seq = MAX(seq, COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'test_cases'), 0))
    WHERE name = 'test_cases_rebuilt';
DROP TABLE test_cases;
ALTER TABLE test_cases_rebuilt RENAME TO test_cases;
