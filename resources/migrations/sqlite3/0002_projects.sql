-- +up

-- Projects, one row per project, named uniquely within their owner (a user or a group).
-- Everything that belongs to a project refers to this row and goes with it when it is deleted.
CREATE TABLE projects (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id      INTEGER NOT NULL REFERENCES owners (id),
    name          TEXT NOT NULL,
    description   TEXT,
    image         TEXT,
    visibility    INTEGER NOT NULL DEFAULT 0,
    creation_date TEXT,
    UNIQUE (owner_id, name)
);
CREATE INDEX projects_visibility ON projects (visibility, owner_id);

-- The versions of a project's system under test. Names are kept distinct by the store, not
-- here: a save matches them by name.
CREATE TABLE project_versions (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name       TEXT NOT NULL
);
CREATE INDEX project_versions_project ON project_versions (project_id, name);

-- The variants of a SUT version. A project save deletes version rows alone; their variants
-- (and the test case versions' links to them) go with them. A name may repeat within a version.
CREATE TABLE project_variants (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    version_id INTEGER NOT NULL REFERENCES project_versions (id) ON DELETE CASCADE,
    name       TEXT NOT NULL
);
CREATE INDEX project_variants_version ON project_variants (version_id, name);

-- A project's labels. A label removed or renamed by a project save takes its links from test
-- cases and sequences with it. Several labels of one name may exist.
CREATE TABLE project_labels (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id  INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    description TEXT,
    color       TEXT
);
CREATE INDEX project_labels_project ON project_labels (project_id, name);

-- A project's roles with their sixteen permission flags.
CREATE TABLE project_roles (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id         INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name               TEXT NOT NULL,
    display_project    INTEGER NOT NULL DEFAULT 0,
    execute            INTEGER NOT NULL DEFAULT 0,
    create_case        INTEGER NOT NULL DEFAULT 0,
    edit_case          INTEGER NOT NULL DEFAULT 0,
    delete_case        INTEGER NOT NULL DEFAULT 0,
    duplicate_case     INTEGER NOT NULL DEFAULT 0,
    assign_case        INTEGER NOT NULL DEFAULT 0,
    create_sequence    INTEGER NOT NULL DEFAULT 0,
    edit_sequence      INTEGER NOT NULL DEFAULT 0,
    delete_sequence    INTEGER NOT NULL DEFAULT 0,
    duplicate_sequence INTEGER NOT NULL DEFAULT 0,
    assign_sequence    INTEGER NOT NULL DEFAULT 0,
    edit_members       INTEGER NOT NULL DEFAULT 0,
    edit_project       INTEGER NOT NULL DEFAULT 0,
    delete_project     INTEGER NOT NULL DEFAULT 0,
    edit_permissions   INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX project_roles_project ON project_roles (project_id, name);

-- A user's membership in a project with its role. A project save deletes removed roles before
-- it rewrites the memberships, so a role's memberships go with it.
CREATE TABLE project_membership_user (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id   INTEGER NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    user_id      INTEGER NOT NULL REFERENCES users (id),
    role_id      INTEGER NOT NULL REFERENCES project_roles (id) ON DELETE CASCADE,
    member_since TEXT
);
CREATE INDEX project_membership_user_project ON project_membership_user (project_id);
CREATE INDEX project_membership_user_user ON project_membership_user (user_id);
CREATE INDEX project_membership_user_role ON project_membership_user (role_id);

-- +down
DROP TABLE project_membership_user;
DROP TABLE project_roles;
DROP TABLE project_labels;
DROP TABLE project_variants;
DROP TABLE project_versions;
DROP TABLE projects;
