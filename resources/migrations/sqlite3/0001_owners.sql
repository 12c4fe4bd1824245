-- +up

-- One row per owner: every user and every group has exactly one, and its row in "users" or
-- "groups" carries the same id, so users and groups share one id space and one name space.
CREATE TABLE owners (
    id   INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

-- User accounts; id is the owner row's id. Nothing deletes users or owners, so the key only
-- guards inserts. password_hash holds the 60-character bcrypt text.
CREATE TABLE users (
    id                INTEGER PRIMARY KEY AUTOINCREMENT REFERENCES owners (id),
    name              TEXT NOT NULL UNIQUE,
    display_name      TEXT,
    email             TEXT,
    registration_date TEXT,
    is_admin          INTEGER NOT NULL DEFAULT 0,
    password_hash     BLOB
);
CREATE INDEX users_email ON users (email);

-- Groups; id is the owner row's id. Members are not stored.
CREATE TABLE "groups" (
    id            INTEGER PRIMARY KEY AUTOINCREMENT REFERENCES owners (id),
    name          TEXT NOT NULL UNIQUE,
    description   TEXT,
    visibility    INTEGER NOT NULL DEFAULT 0,
    creation_date TEXT
);

-- +down
DROP TABLE "groups";
DROP TABLE users;
DROP TABLE owners;
