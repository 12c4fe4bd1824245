-- +up

-- A sequence protocol goes with its sequence; the case protocols recorded in it stay with their
-- cases. Their link then names a row that is gone: it becomes -1, "recorded in a sequence
-- protocol that was deleted", in the same statement as the deletion, whichever code deletes.
-- No sequence protocol row has that id, so no sequence protocol lists them, and as the link is
-- not 0 no later sequence protocol can take them over: a stored case protocol is never moved.
CREATE TRIGGER test_sequence_protocols_let_go AFTER DELETE ON test_sequence_protocols
BEGIN
    UPDATE test_case_protocols SET test_sequence = -1
        WHERE test_sequence = OLD.id;
END;

-- Links that earlier deletions left behind.
UPDATE test_case_protocols SET test_sequence = -1
    WHERE test_sequence > 0
      AND NOT EXISTS (SELECT 1 FROM test_sequence_protocols s WHERE s.id = test_case_protocols.test_sequence);

-- +down
DROP TRIGGER test_sequence_protocols_let_go;
