-- +up

-- The latest protocol of every cell of the dashboard (project, test, SUT version and variant):
-- the one with the latest execution date, the first saved among equal dates; a protocol without
-- a date, or dated before year 1, never counts. Triggers keep the tables in the transaction of
-- every change of the protocols, whichever code makes it, so that the dashboard reads one row
-- per cell instead of ranking every protocol of the project. Stored dates are UTC texts of fixed
-- width, so their order is the order of time. No keys: the triggers remove what goes.

CREATE TABLE test_case_latest_protocols (
    project_row_id INTEGER NOT NULL,
    test_case      INTEGER NOT NULL,
    sut_version    TEXT,
    sut_variant    TEXT,
    execution_date TEXT NOT NULL,
    protocol       INTEGER NOT NULL
);
CREATE UNIQUE INDEX test_case_latest_protocols_protocol ON test_case_latest_protocols (protocol);
CREATE INDEX test_case_latest_protocols_cell ON test_case_latest_protocols (test_case, sut_version, sut_variant);
CREATE INDEX test_case_latest_protocols_project ON test_case_latest_protocols (project_row_id, protocol);

INSERT INTO test_case_latest_protocols (project_row_id, test_case, sut_version, sut_variant, execution_date, protocol)
    SELECT project_row_id, test_case, sut_version, sut_variant, execution_date, id FROM (
        SELECT *, ROW_NUMBER() OVER (PARTITION BY project_row_id, test_case, sut_version, sut_variant
                                     ORDER BY execution_date DESC, id) AS rank
        FROM test_case_protocols WHERE execution_date > '0001-01-01 00:00:00')
    WHERE rank = 1;

CREATE TRIGGER test_case_protocols_latest_insert AFTER INSERT ON test_case_protocols
WHEN NEW.execution_date > '0001-01-01 00:00:00'
BEGIN
    DELETE FROM test_case_latest_protocols WHERE test_case_latest_protocols.project_row_id = NEW.project_row_id AND test_case_latest_protocols.test_case = NEW.test_case AND test_case_latest_protocols.sut_version IS NEW.sut_version AND test_case_latest_protocols.sut_variant IS NEW.sut_variant
        AND (execution_date < NEW.execution_date OR (execution_date = NEW.execution_date AND protocol > NEW.id));
    INSERT INTO test_case_latest_protocols (project_row_id, test_case, sut_version, sut_variant, execution_date, protocol)
        SELECT NEW.project_row_id, NEW.test_case, NEW.sut_version, NEW.sut_variant, NEW.execution_date, NEW.id
        WHERE NOT EXISTS (SELECT 1 FROM test_case_latest_protocols l WHERE l.project_row_id = NEW.project_row_id AND l.test_case = NEW.test_case AND l.sut_version IS NEW.sut_version AND l.sut_variant IS NEW.sut_variant);
END;

CREATE TRIGGER test_case_protocols_latest_delete AFTER DELETE ON test_case_protocols
WHEN EXISTS (SELECT 1 FROM test_case_latest_protocols WHERE protocol = OLD.id)
BEGIN
    DELETE FROM test_case_latest_protocols WHERE protocol = OLD.id;
    INSERT INTO test_case_latest_protocols (project_row_id, test_case, sut_version, sut_variant, execution_date, protocol)
        SELECT p.project_row_id, p.test_case, p.sut_version, p.sut_variant, p.execution_date, p.id FROM test_case_protocols p
        WHERE p.project_row_id = OLD.project_row_id AND p.test_case = OLD.test_case AND p.sut_version IS OLD.sut_version AND p.sut_variant IS OLD.sut_variant AND p.execution_date > '0001-01-01 00:00:00'
          AND NOT EXISTS (SELECT 1 FROM test_case_latest_protocols l WHERE l.project_row_id = OLD.project_row_id AND l.test_case = OLD.test_case AND l.sut_version IS OLD.sut_version AND l.sut_variant IS OLD.sut_variant)
        ORDER BY p.execution_date DESC, p.id LIMIT 1;
END;

CREATE TRIGGER test_case_protocols_latest_update
AFTER UPDATE OF id, project_row_id, test_case, sut_version, sut_variant, execution_date ON test_case_protocols
BEGIN
    DELETE FROM test_case_latest_protocols WHERE protocol = OLD.id;
    INSERT INTO test_case_latest_protocols (project_row_id, test_case, sut_version, sut_variant, execution_date, protocol)
        SELECT p.project_row_id, p.test_case, p.sut_version, p.sut_variant, p.execution_date, p.id FROM test_case_protocols p
        WHERE p.project_row_id = OLD.project_row_id AND p.test_case = OLD.test_case AND p.sut_version IS OLD.sut_version AND p.sut_variant IS OLD.sut_variant AND p.execution_date > '0001-01-01 00:00:00'
          AND NOT EXISTS (SELECT 1 FROM test_case_latest_protocols l WHERE l.project_row_id = OLD.project_row_id AND l.test_case = OLD.test_case AND l.sut_version IS OLD.sut_version AND l.sut_variant IS OLD.sut_variant)
        ORDER BY p.execution_date DESC, p.id LIMIT 1;
    DELETE FROM test_case_latest_protocols WHERE test_case_latest_protocols.project_row_id = NEW.project_row_id AND test_case_latest_protocols.test_case = NEW.test_case AND test_case_latest_protocols.sut_version IS NEW.sut_version AND test_case_latest_protocols.sut_variant IS NEW.sut_variant;
    INSERT INTO test_case_latest_protocols (project_row_id, test_case, sut_version, sut_variant, execution_date, protocol)
        SELECT p.project_row_id, p.test_case, p.sut_version, p.sut_variant, p.execution_date, p.id FROM test_case_protocols p
        WHERE p.project_row_id = NEW.project_row_id AND p.test_case = NEW.test_case AND p.sut_version IS NEW.sut_version AND p.sut_variant IS NEW.sut_variant AND p.execution_date > '0001-01-01 00:00:00'
          AND NOT EXISTS (SELECT 1 FROM test_case_latest_protocols l WHERE l.project_row_id = NEW.project_row_id AND l.test_case = NEW.test_case AND l.sut_version IS NEW.sut_version AND l.sut_variant IS NEW.sut_variant)
        ORDER BY p.execution_date DESC, p.id LIMIT 1;
END;

CREATE TABLE test_sequence_latest_protocols (
    project_row_id INTEGER NOT NULL,
    test_sequence  INTEGER NOT NULL,
    sut_version    TEXT,
    sut_variant    TEXT,
    execution_date TEXT NOT NULL,
    protocol       INTEGER NOT NULL
);
CREATE UNIQUE INDEX test_sequence_latest_protocols_protocol ON test_sequence_latest_protocols (protocol);
CREATE INDEX test_sequence_latest_protocols_cell ON test_sequence_latest_protocols (test_sequence, sut_version, sut_variant);
CREATE INDEX test_sequence_latest_protocols_project ON test_sequence_latest_protocols (project_row_id, protocol);

INSERT INTO test_sequence_latest_protocols (project_row_id, test_sequence, sut_version, sut_variant, execution_date, protocol)
    SELECT project_row_id, test_sequence, sut_version, sut_variant, execution_date, id FROM (
        SELECT *, ROW_NUMBER() OVER (PARTITION BY project_row_id, test_sequence, sut_version, sut_variant
                                     ORDER BY execution_date DESC, id) AS rank
        FROM test_sequence_protocols WHERE execution_date > '0001-01-01 00:00:00')
    WHERE rank = 1;

CREATE TRIGGER test_sequence_protocols_latest_insert AFTER INSERT ON test_sequence_protocols
WHEN NEW.execution_date > '0001-01-01 00:00:00'
BEGIN
    DELETE FROM test_sequence_latest_protocols WHERE test_sequence_latest_protocols.project_row_id = NEW.project_row_id AND test_sequence_latest_protocols.test_sequence = NEW.test_sequence AND test_sequence_latest_protocols.sut_version IS NEW.sut_version AND test_sequence_latest_protocols.sut_variant IS NEW.sut_variant
        AND (execution_date < NEW.execution_date OR (execution_date = NEW.execution_date AND protocol > NEW.id));
    INSERT INTO test_sequence_latest_protocols (project_row_id, test_sequence, sut_version, sut_variant, execution_date, protocol)
        SELECT NEW.project_row_id, NEW.test_sequence, NEW.sut_version, NEW.sut_variant, NEW.execution_date, NEW.id
        WHERE NOT EXISTS (SELECT 1 FROM test_sequence_latest_protocols l WHERE l.project_row_id = NEW.project_row_id AND l.test_sequence = NEW.test_sequence AND l.sut_version IS NEW.sut_version AND l.sut_variant IS NEW.sut_variant);
END;

CREATE TRIGGER test_sequence_protocols_latest_delete AFTER DELETE ON test_sequence_protocols
WHEN EXISTS (SELECT 1 FROM test_sequence_latest_protocols WHERE protocol = OLD.id)
BEGIN
    DELETE FROM test_sequence_latest_protocols WHERE protocol = OLD.id;
    INSERT INTO test_sequence_latest_protocols (project_row_id, test_sequence, sut_version, sut_variant, execution_date, protocol)
        SELECT p.project_row_id, p.test_sequence, p.sut_version, p.sut_variant, p.execution_date, p.id FROM test_sequence_protocols p
        WHERE p.project_row_id = OLD.project_row_id AND p.test_sequence = OLD.test_sequence AND p.sut_version IS OLD.sut_version AND p.sut_variant IS OLD.sut_variant AND p.execution_date > '0001-01-01 00:00:00'
          AND NOT EXISTS (SELECT 1 FROM test_sequence_latest_protocols l WHERE l.project_row_id = OLD.project_row_id AND l.test_sequence = OLD.test_sequence AND l.sut_version IS OLD.sut_version AND l.sut_variant IS OLD.sut_variant)
        ORDER BY p.execution_date DESC, p.id LIMIT 1;
END;

CREATE TRIGGER test_sequence_protocols_latest_update
AFTER UPDATE OF id, project_row_id, test_sequence, sut_version, sut_variant, execution_date ON test_sequence_protocols
BEGIN
    DELETE FROM test_sequence_latest_protocols WHERE protocol = OLD.id;
    INSERT INTO test_sequence_latest_protocols (project_row_id, test_sequence, sut_version, sut_variant, execution_date, protocol)
        SELECT p.project_row_id, p.test_sequence, p.sut_version, p.sut_variant, p.execution_date, p.id FROM test_sequence_protocols p
        WHERE p.project_row_id = OLD.project_row_id AND p.test_sequence = OLD.test_sequence AND p.sut_version IS OLD.sut_version AND p.sut_variant IS OLD.sut_variant AND p.execution_date > '0001-01-01 00:00:00'
          AND NOT EXISTS (SELECT 1 FROM test_sequence_latest_protocols l WHERE l.project_row_id = OLD.project_row_id AND l.test_sequence = OLD.test_sequence AND l.sut_version IS OLD.sut_version AND l.sut_variant IS OLD.sut_variant)
        ORDER BY p.execution_date DESC, p.id LIMIT 1;
    DELETE FROM test_sequence_latest_protocols WHERE test_sequence_latest_protocols.project_row_id = NEW.project_row_id AND test_sequence_latest_protocols.test_sequence = NEW.test_sequence AND test_sequence_latest_protocols.sut_version IS NEW.sut_version AND test_sequence_latest_protocols.sut_variant IS NEW.sut_variant;
    INSERT INTO test_sequence_latest_protocols (project_row_id, test_sequence, sut_version, sut_variant, execution_date, protocol)
        SELECT p.project_row_id, p.test_sequence, p.sut_version, p.sut_variant, p.execution_date, p.id FROM test_sequence_protocols p
        WHERE p.project_row_id = NEW.project_row_id AND p.test_sequence = NEW.test_sequence AND p.sut_version IS NEW.sut_version AND p.sut_variant IS NEW.sut_variant AND p.execution_date > '0001-01-01 00:00:00'
          AND NOT EXISTS (SELECT 1 FROM test_sequence_latest_protocols l WHERE l.project_row_id = NEW.project_row_id AND l.test_sequence = NEW.test_sequence AND l.sut_version IS NEW.sut_version AND l.sut_variant IS NEW.sut_variant)
        ORDER BY p.execution_date DESC, p.id LIMIT 1;
END;

-- +down
DROP TABLE test_sequence_latest_protocols;
DROP TABLE test_case_latest_protocols;
