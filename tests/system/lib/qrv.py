"""What the system tests share: a server process of a given build on a loopback port with its own
data folder, keep-alive HTTP clients with a session cookie, the fixtures made through the
server's own endpoints (projects, cases, comments, edits, whole executions) and, written into
the database while the server is stopped, accounts that sign in with the administrator's
password, roles with exactly the permission columns a test needs, memberships and projects of
many cases; what a test is about goes through its route.
"""

import html
import html.parser
import http.client
import json
import os
import random
import re
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEFAULT_SERVER = os.path.join(ROOT, "build", "test", "src", "cmd", "qrv", "qrv")
# Generous: a sanitizer build on a machine shared with other builds.
REQUEST_TIMEOUT = 120


class Failure(Exception):
    """A check of a system test that did not hold."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_binary(argv):
    """The server of the first argument, else of $QRV_SERVER, else of the test build."""
    path = argv[1] if len(argv) > 1 else os.environ.get("QRV_SERVER", DEFAULT_SERVER)
    if not os.access(path, os.X_OK):
        sys.exit(f"{argv[0]}: no server binary at {path} (build it first)")
    return path


def default_signals():
    """In the server's child process: every signal's default disposition and none blocked, as a
    shell starts a program. Python ignores SIGPIPE itself, and a driver that hands that on hides
    exactly the faults of a server that does not guard its writes."""
    for sig in range(1, signal.NSIG):
        if sig in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class Server:
    """One server process over a data folder that outlives its restarts."""

    def __init__(self, binary, name="system", own_base=False, asan_options="", file_limit=None, cpus=None):
        """own_base: a base folder of its own (copies of the templates, migrations and static
        files), so that uploads, which go below the base folder, stay in the test's folder.
        file_limit: the open-file limit (soft and hard) of the server, whose connection bound
        follows from it; cpus: the number of cores it may run on, from which its threads and
        places for handlers follow (both may be changed between starts)."""
        self.binary = binary
        self.work = tempfile.mkdtemp(prefix=f"qrv-{name}.")
        self.data = os.path.join(self.work, "data")
        os.makedirs(self.data)
        self.base = os.path.join(ROOT, "resources")
        if own_base:
            self.base = os.path.join(self.work, "base")
            for folder in ("templates", "migrations", "static"):
                shutil.copytree(os.path.join(ROOT, "resources", folder), os.path.join(self.base, folder))
        self.password = secrets.token_hex(12)
        self.port = free_port()
        self.proc = None
        self.log_path = os.path.join(self.work, "server.log")
        self.starts = 0
        self.asan_options = asan_options
        self.file_limit = file_limit
        self.cpus = cpus

    @property
    def db_path(self):
        return os.path.join(self.data, "qrv.db")

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def start(self, wait=300, output_pipe=False):
        self.starts += 1
        log = open(self.log_path, "ab")
        log.write(f"==== start {self.starts}\n".encode())
        log.flush()
        env = dict(os.environ, QRV_ADMIN_PASSWORD=self.password)
        # The server's own sanitizer reports end it; they are found in its log.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:halt_on_error=1")
        if self.asan_options:
            env["ASAN_OPTIONS"] += ":" + self.asan_options
        started = time.monotonic()
        # Output to a pipe instead of the log file: the test reads it (and may stop reading).
        out = subprocess.PIPE if output_pipe else log
        self.proc = subprocess.Popen(
            [self.binary, "-config-path", os.path.join(self.work, "config.ini"),
             "-basepath", self.base, "-data-dir", self.data,
             "-host", "127.0.0.1", "-port", str(self.port)],
            stdout=out, stderr=subprocess.STDOUT, env=env, preexec_fn=self._limits)
        log.close()
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"the server ended at start with {self.proc.returncode}:\n{self.log_tail()}")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/about")
                c.getresponse().read()
                c.close()
                return time.monotonic() - started
            except OSError:
                time.sleep(0.05)
        raise Failure(f"the server did not answer within {wait} s:\n{self.log_tail()}")

    def _limits(self):
        default_signals()
        if self.file_limit:
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.file_limit, self.file_limit))
        if self.cpus:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:self.cpus])

    def cpu_seconds(self):
        """The CPU time the server has used (user and system)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def idle_cpu_seconds(self, seconds=120):
        """Waits until the server uses no more CPU (or seconds pass); its CPU time then."""
        deadline = time.monotonic() + seconds
        last = self.cpu_seconds()
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = self.cpu_seconds()
            if now - last < 0.05:
                return now
            last = now
        return last

    def kill(self):
        """SIGKILL, as a power cut or the OOM killer would end it."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()
        self.proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def log_tail(self, lines=80):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def sanitizer_reports(self):
        with open(self.log_path, errors="replace") as f:
            text = f.read()
        return [m.group(0) for m in re.finditer(r"(ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer)[^\n]*", text)]

    def check_clean_log(self):
        reports = self.sanitizer_reports()
        check(not reports, f"sanitizer reports in the server's log: {reports[:5]}")

    # A test runs its server in a with block: on a failure the server's log tail is shown and its
    # work folder kept for a look; otherwise both are cleaned up.
    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None:
            print(self.log_tail(), file=sys.stderr)
        self.cleanup(keep=kind is not None)
        return False

    def cleanup(self, keep=False):
        self.stop()
        if keep:
            print(f"kept {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def db(self):
        c = sqlite3.connect(self.db_path, timeout=60)
        c.execute("PRAGMA foreign_keys = ON")
        return c

    def integrity(self):
        with self.db() as c:
            rows = c.execute("PRAGMA integrity_check").fetchall()
            fk = c.execute("PRAGMA foreign_key_check").fetchall()
        check(rows == [("ok",)], f"integrity_check: {rows[:10]}")
        check(fk == [], f"foreign_key_check: {fk[:10]}")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.status} {self.text[:300]!r}>"


class Client:
    """One keep-alive connection with its own cookies; reconnects when the server closed it."""

    def __init__(self, server, timeout=REQUEST_TIMEOUT):
        self.server = server
        self.timeout = timeout
        self.conn = None
        self.cookies = {}
        self.user = None

    def close(self):
        if self.conn:
            self.conn.close()
        self.conn = None

    def request(self, method, path, form=None, data=None, body=None, headers=None, retry=True):
        hdrs = {"Host": self.server.host}
        if form is not None:
            body = urllib.parse.urlencode(form, doseq=True).encode()
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
        elif data is not None:
            body = json.dumps(data).encode()
            hdrs["Content-Type"] = "application/json"
        if self.cookies:
            hdrs["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if headers:
            hdrs.update(headers)
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=body, headers=hdrs)
                r = self.conn.getresponse()
                payload = r.read()
            except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine) as e:
                # A keep-alive connection the server closed meanwhile: once more on a new one.
                self.close()
                if attempt == 0 and retry:
                    continue
                raise
            except Exception:
                self.close()
                raise
            answer = Response(r.status, r.getheaders(), payload)
            for name, value in answer.headers:
                if name.lower() == "set-cookie":
                    k, _, rest = value.partition("=")
                    v = rest.split(";", 1)[0]
                    if "max-age=0" in value.lower():
                        self.cookies.pop(k, None)
                    else:
                        self.cookies[k] = v
            if (answer.header("Connection") or "").lower() == "close":
                self.close()
            return answer
        raise AssertionError("unreachable")

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, **kw):
        return self.request("POST", path, **kw)

    def put(self, path, **kw):
        return self.request("PUT", path, **kw)

    def expect(self, status, method, path, **kw):
        r = self.request(method, path, **kw)
        check(r.status in (status if isinstance(status, tuple) else (status,)),
              f"{method} {path}: {r.status} instead of {status}: {r.text[:2000]}")
        return r

    def signin(self, name, password):
        self.expect(200, "POST", "/signin", form={"inputIdentifier": name, "inputPassword": password})
        self.user = name
        return self


def quote(segment):
    return urllib.parse.quote(segment, safe="")


# ------------------------------------------------------------------------------------------------
# Fixtures through the server's endpoints


def create_project(c, name, visibility="private", description=None):
    c.expect((200, 303), "POST", "/projects/save",
             form={"inputProjectName": name, "inputProjectDesc": description or f"The {name} project",
                   "optionsProjectVisibility": visibility})
    return f"/{quote(c.user)}/{quote(name)}/"


def case_fields(name, steps, description="", preconditions=(), minutes=5):
    return {
        "InputTestCaseName": name,
        "InputTestCaseDescription": description,
        "InputTestCasePreconditions": list(preconditions),
        "InputHours": 0,
        "InputMinutes": minutes,
        "InputSteps": [{"ID": i + 1, "Actual": a, "Expected": e} for i, (a, e) in enumerate(steps)],
    }


def create_case(c, project, name, steps, **kw):
    c.expect((200, 201, 303), "POST", f"{project}testcases/save", data=case_fields(name, steps, **kw))
    return f"{project}testcases/{quote(name)}/"


def update_case(c, case_path, fields, message="", base_version=None, minor=False):
    data = {"IsMinor": minor, "InputCommitMessage": message, "Data": fields}
    if base_version is not None:
        data["BaseVersionNr"] = base_version
    return c.put(f"{case_path}update", data=data)


def comment(c, case_path, text):
    return c.put(case_path, form={"commentText": text})


class _Hidden(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("type") == "hidden" and a.get("name"):
            self.fields[a["name"]] = a.get("value") or ""


def hidden_fields(page):
    p = _Hidden()
    p.feed(page)
    return p.fields


def duration(seconds):
    return {"hours": 0, "minutes": seconds // 60, "seconds": seconds % 60}


def execute_case(c, case_path, steps, tag, result=1):
    """Drives the execution pages as their script does, each page's hidden fields and the protocol
    going back with the next POST. Returns (final answer, the protocol sent, the version number)."""
    start = c.expect(200, "GET", f"{case_path}execute")
    fields = hidden_fields(start.text)
    protocol = json.loads(fields["caseProtocol"])
    protocol.update(SUTVersion="", SUTVariant="", IsAnonymous=False, OtherNeededTime=duration(1), StepProtocols=[])
    for page in range(steps + 1):
        if page > 0:
            protocol["StepProtocols"].append({"NeededTime": duration(page), "ObservedBehavior": f"{tag} step {page}",
                                              "Result": 1, "Comment": "", "Visited": True})
        r = c.expect(200, "POST", f"{case_path}execute?fragment=true",
                     form={**fields, "fragment": "true", "duration": json.dumps(duration(page + 1)),
                           "caseProtocol": json.dumps(protocol)})
        fields = hidden_fields(r.text)
    protocol["Result"] = result
    protocol["Comment"] = tag
    final = c.post(f"{case_path}execute?fragment=true",
                   form={**fields, "fragment": "true", "duration": json.dumps(duration(steps + 2)),
                         "caseProtocol": json.dumps(protocol)})
    return final, protocol, int(protocol["TestVersion"]["TestVersion"])


# ------------------------------------------------------------------------------------------------
# Accounts, roles and memberships written into a stopped server's database (a test of
# registration, roles or members uses their routes)


def add_users(server, names, display=None):
    """Users who sign in with the administrator's password (the hash is copied)."""
    with server.db() as c:
        (hash_,) = c.execute("SELECT password_hash FROM users WHERE name = 'admin'").fetchone()
        for n in names:
            c.execute("INSERT INTO owners (name) VALUES (?)", (n,))
            (oid,) = c.execute("SELECT id FROM owners WHERE name = ?", (n,)).fetchone()
            c.execute("INSERT INTO users (id, name, display_name, email, registration_date, is_admin, password_hash) "
                      "VALUES (?, ?, ?, ?, ?, 0, ?)",
                      (oid, n, (display or {}).get(n, n.title()), f"{n}@example.org", "2026-01-02 03:04:05", hash_))


PERMISSION_COLUMNS = ["display_project", "execute", "create_case", "edit_case", "delete_case", "duplicate_case",
                      "assign_case", "create_sequence", "edit_sequence", "delete_sequence", "duplicate_sequence",
                      "assign_sequence", "edit_members", "edit_project", "delete_project", "edit_permissions"]


def add_role(server, owner, project, role, flags):
    """A role of the project with exactly the given permission columns set."""
    with server.db() as c:
        (pid,) = c.execute("SELECT p.id FROM projects p JOIN owners o ON o.id = p.owner_id "
                           "WHERE o.name = ? AND p.name = ?", (owner, project)).fetchone()
        cols = ", ".join(PERMISSION_COLUMNS)
        vals = ", ".join("1" if col in flags else "0" for col in PERMISSION_COLUMNS)
        c.execute(f"INSERT INTO project_roles (project_id, name, {cols}) VALUES (?, ?, {vals})", (pid, role))


def add_member(server, owner, project, user, role):
    with server.db() as c:
        (pid,) = c.execute("SELECT p.id FROM projects p JOIN owners o ON o.id = p.owner_id "
                           "WHERE o.name = ? AND p.name = ?", (owner, project)).fetchone()
        (rid,) = c.execute("SELECT id FROM project_roles WHERE project_id = ? AND name = ?", (pid, role)).fetchone()
        (uid,) = c.execute("SELECT id FROM users WHERE name = ?", (user,)).fetchone()
        c.execute("INSERT INTO project_membership_user (project_id, user_id, role_id, member_since) "
                  "VALUES (?, ?, ?, '2026-01-02 03:04:05')", (pid, uid, rid))


def run_main(main):
    """Runs a test's main(server_binary): prints its failure and ends with status 1."""
    binary = server_binary(sys.argv)
    seed = int(os.environ.get("QRV_SYSTEM_SEED") or secrets.randbits(32))
    random.seed(seed)
    print(f"{os.path.basename(sys.argv[0])}: QRV_SYSTEM_SEED={seed}")
    try:
        main(binary)
    except Failure as e:
        print(f"FAIL {os.path.basename(sys.argv[0])}: {e}", file=sys.stderr)
        sys.exit(1)


def seed_bulk(server, owner, project, cases, protocols_per_case, steps=5, visibility=1):
    """A project of many cases with their protocols, written straight into a stopped server's
    database in the rows the stores write (for sizes no test could make over HTTP in time).
    visibility: 1 public, 2 internal, 3 private, as the project store keeps it."""
    results = ["Pass", "PartiallySuccessful", "Fail", "NotAssessed"]
    with server.db() as db:
        (oid,) = db.execute("SELECT id FROM owners WHERE name = ?", (owner,)).fetchone()
        when = "2026-01-02 03:04:05"
        pid = db.execute("INSERT INTO projects (owner_id, name, description, image, visibility, creation_date) "
                         "VALUES (?, ?, ?, 'static/img/placeholder.svg', ?, ?)",
                         (oid, project, f"The {project} project, {cases} cases", visibility, when)).lastrowid
        perms = ", ".join(PERMISSION_COLUMNS)
        db.execute(f"INSERT INTO project_roles (project_id, name, {perms}) VALUES (?, 'Owner', "
                   + ", ".join("1" for _ in PERMISSION_COLUMNS) + ")", (pid,))
        (rid,) = db.execute("SELECT id FROM project_roles WHERE project_id = ? AND name = 'Owner'", (pid,)).fetchone()
        db.execute("INSERT INTO project_membership_user (project_id, user_id, role_id, member_since) VALUES (?, ?, ?, ?)",
                   (pid, oid, rid, when))
        for i in range(cases):
            name = f"Case {i:04d}"
            cid = db.execute("INSERT INTO test_cases (project_id, name) VALUES (?, ?)", (pid, name)).lastrowid
            vid = db.execute("INSERT INTO test_case_versions (test_case_id, version_nr, description, duration, message, "
                             "is_minor, creation_date) VALUES (?, 1, ?, 300000000000, 'Initial test case created', 0, ?)",
                             (cid, f"The *{name}* case: what it checks and why.", when)).lastrowid
            db.executemany("INSERT INTO test_steps (test_case_version_id, step_index, action, expected_result) "
                           "VALUES (?, ?, ?, ?)",
                           [(vid, s + 1, f"Step {s + 1} of {name}", f"The result of step {s + 1}") for s in range(steps)])
            for n in range(protocols_per_case):
                prot = db.execute("INSERT INTO test_case_protocols (protocol_nr, test_case, test_version, test_sequence, "
                                  "project_row_id, tester, is_anonymous, sut_version, sut_variant, execution_date, "
                                  "result, comment, other_needed_time) VALUES (?, ?, 1, 0, ?, 'Administrator', 0, '', '', "
                                  "?, ?, ?, 1000000000)",
                                  (n + 1, cid, pid, when, results[(i + n) % 4], f"Run {n + 1}")).lastrowid
                db.executemany("INSERT INTO test_case_step_protocols (test_case, case_protocol, needed_time, "
                               "observed_behavior, result, comment, visited) VALUES (?, ?, 1000000000, ?, ?, '', 1)",
                               [(prot, n + 1, f"Observed {s + 1}", results[(i + s) % 4]) for s in range(steps)])
    return f"/{quote(owner)}/{quote(project)}/"
