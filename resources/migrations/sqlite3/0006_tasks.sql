-- +up

-- One task list per user, made by the first task given to that user; never deleted.
CREATE TABLE todo_lists (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL UNIQUE REFERENCES users (id)
);

-- The tasks of a list, identified by their index within it. Tasks are never deleted and must
-- neither block nor follow the deletion of what they refer to, so project_id and reference_id
-- (a test case or a test sequence, as reference_type says) carry no key.
CREATE TABLE todo_items (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    todo_item_index INTEGER NOT NULL,
    list_id         INTEGER NOT NULL REFERENCES todo_lists (id),
    author_id       INTEGER NOT NULL REFERENCES users (id),
    project_id      INTEGER NOT NULL DEFAULT 0,
    type            INTEGER NOT NULL DEFAULT 0,
    reference_id    INTEGER NOT NULL DEFAULT 0,
    reference_type  INTEGER NOT NULL DEFAULT 0,
    deadline        TEXT,
    creation_date   TEXT,
    done            INTEGER NOT NULL DEFAULT 0,
    UNIQUE (list_id, todo_item_index)
);
CREATE INDEX todo_items_author ON todo_items (author_id);

-- +down
DROP TABLE todo_items;
DROP TABLE todo_lists;
