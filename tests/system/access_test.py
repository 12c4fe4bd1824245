#!/usr/bin/env python3
"""Who may read and change what: every route that reads or changes project data, on a public, an
internal and a private project, for an anonymous visitor, a signed-in non-member, an
administrator who is no member, a member whose role lacks DisplayProject (and holds every other
flag), a member whose role holds DisplayProject alone, a member whose role holds every flag, and
the owner. The answer each must give follows from the access rule (GetPermissions) and the flag
each route needs; a refused change changes nothing in the database, and no refused answer shows
anything of the project's data.

ROUTES below is the table to extend when a route lands (see Route); ACCOUNT_ROUTES holds the
routes outside the projects (registration, system settings, task lists).

    tests/system/access_test.py [SERVER_BINARY]
"""

import base64
import collections
import hashlib
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

SECRET = "PRIVATE-DATA"
ALL_FLAGS = ["DisplayProject", "Execute", "CreateCase", "EditCase", "DeleteCase", "DuplicateCase", "AssignCase",
             "CreateSequence", "EditSequence", "DeleteSequence", "DuplicateSequence", "AssignSequence", "EditMembers",
             "EditProject", "DeleteProject", "EditPermissions"]
COLUMNS = dict(zip(ALL_FLAGS, qrv.PERMISSION_COLUMNS))
PIXEL = "data:image/png;base64," + base64.b64encode(bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000105fe02fe0000000049454e44ae426082")).decode()

# The actors: (name, signed in as, role of the membership or None).
ACTORS = [
    ("anonymous", None, None),
    ("outsider", "outsider", None),
    ("administrator", "admin", None),
    ("blind member", "blind", "Blind"),
    ("reader member", "reader", "Reader"),
    ("full member", "full", "Full"),
    ("owner", "owner", "Owner"),
]
ROLES = {"Blind": set(ALL_FLAGS) - {"DisplayProject"}, "Reader": {"DisplayProject"}, "Full": set(ALL_FLAGS),
         "Owner": set(ALL_FLAGS)}
VISIBILITIES = ["public", "internal", "private"]


def permissions(visibility, actor):
    """The flags an actor holds on a project of the visibility: the access rule of the system."""
    _, user, role = actor
    if role:
        return ROLES[role]
    if visibility == "public" or (visibility == "internal" and user):
        return {"DisplayProject"}
    return set()


def case_edit(tag):
    return {"IsMinor": False, "InputCommitMessage": f"edit {tag}",
            "Data": qrv.case_fields("Case", [(f"{SECRET} step {tag}", f"{SECRET} result")],
                                    description=f"{SECRET} description {tag}")}


def unnamed_run(form_state):
    run = json.loads(form_state)
    run.pop("BegunBy", None)
    return json.dumps(run)


def execute_form(ctx, tag):
    return {"step": "0", "fragment": "true", "duration": json.dumps(qrv.duration(1)),
            "version": ctx["version"], "caseProtocol": ctx["protocol"]}


Route = collections.namedtuple("Route", "method path want ok body anon setup", defaults=(None, None, None))
"""One row of the table: the method; the path (a template of the context's keys, see prepare and
the setups); who may: a permission flag, None for everybody, or a function (visibility, actor) of
the answer; the success status; the request's body as keyword arguments of the client, a function
(context, tag); the status an anonymous request gets before any flag is looked at (the request
record's 500 of a missing user); and a setup (owner's client, context, tag) run before the request
that makes what the request uses up and returns more keys for the path."""


def author_only(vis, actor):
    """A comment is changed by its author alone (the owner here), whatever the project's
    permissions: everybody else gets 403, one who cannot see the project before anything else."""
    return 200 if actor[0] == "owner" else 403


def refused_with(flag, status):
    """A request wrong for anybody: who holds the flag gets its refusal (status), who lacks the
    flag gets 403 before the request is looked at."""
    return lambda vis, actor: status if flag in permissions(vis, actor) else 403


def testers(names):
    return lambda ctx, tag: {"form": {"newtesters": json.dumps(names)}}


# More testers than one assignment takes.
TOO_MANY_TESTERS = [f"tester {i}" for i in range(251)]


def fresh_case(owner, ctx, tag):
    qrv.create_case(owner, ctx["p"], f"Gone {tag}", [("a", "b")])
    return {"t": f"{ctx['p']}testcases/{qrv.quote('Gone ' + tag)}/"}


def sequence_form(name, description="", cases="Case", preconditions=()):
    return {"inputTestSequenceName": name, "inputTestSequenceDescription": description,
            "inputTestSequenceTestCase": cases, "inputTestSequenceLabels": "[]",
            "inputTestSequencePreconditions": json.dumps(list(preconditions))}


def fresh_sequence(owner, ctx, tag):
    owner.expect(303, "POST", f"{ctx['p']}testsequences/save", form=sequence_form(f"Gone {tag}"))
    return {"u": f"{ctx['p']}testsequences/{qrv.quote('Gone ' + tag)}/"}


def sequence_base(owner, ctx, tag):
    """The number of the sequence's newest version, which an edit names as its base."""
    versions = owner.expect(200, "GET", f"{ctx['s']}json").json()["SequenceVersions"]
    return {"base": str(len(versions))}


def newcomer_member(owner, ctx, tag):
    r = owner.put(f"{ctx['p']}members/add", form={"members": json.dumps(["newcomer"]), "roles": json.dumps(["Reader"])})
    check(r.status == 200, f"adding the newcomer: {r}")
    return {}


def fresh_role(owner, ctx, tag):
    row = [False] * 15 + [True]  # a new role that may only look
    owner.expect(200, "PUT", f"{ctx['p']}settings/permission/roles",
                 data={"Names": [f"Temp {tag}"], "Permissions": [row]})
    return {"role": f"Temp {tag}"}


def victim(owner, ctx, tag):
    return {"v": ctx["victims"][tag.split("-", 1)[1]]}


def sequence_edit(ctx, tag):
    form = sequence_form("Sequence", f"{SECRET} sequence {tag}", preconditions=[f"{SECRET} precondition"])
    return {"form": dict(form, inputCommitMessage=f"edit {tag}", isMinor="false", BaseVersionNr=ctx["base"])}


def pdf_form(ctx, tag):
    return {"form": {"protocolNr": "1", "testVersion": "1"}}


READER_ROW = [False] * 15 + [True]

ROUTES = [
    Route("GET", "{p}", None, 303),
    Route("GET", "{p}dashboard/", "DisplayProject", 200),
    Route("GET", "{p}dashboard/?fragment=true", "DisplayProject", 200),
    Route("GET", "{p}labels", "DisplayProject", 200),
    Route("POST", "{p}labels", "EditCase", 200,
          lambda ctx, tag: {"data": [{"Name": f"label {tag}", "Description": "", "Color": "ff0000"}]}),
    Route("GET", "{p}versions", "DisplayProject", 200),
    Route("POST", "{p}versions", "EditCase", 200,
          lambda ctx, tag: {"data": {f"v {tag}": {"Name": f"v {tag}", "Variants": [{"Name": "x"}]}}}),
    Route("GET", "{p}roles", "DisplayProject", 200),
    Route("PUT", "{p}comment", author_only, 200,
          lambda ctx, tag: {"form": {"commentId": ctx["comment"], "commentText": f"{SECRET} comment {tag}"}}, anon=500),
    # The id of a comment on another project's case, by the same author: no comment of this one.
    Route("PUT", "{p}comment", refused_with("DisplayProject", 404), 404,
          lambda ctx, tag: {"form": {"commentId": ctx["foreign comment"], "commentText": f"forged {tag}"}}, anon=500),
    # Test cases
    Route("GET", "{p}testcases/", "DisplayProject", 200),
    Route("GET", "{p}testcases/?fragment=true", "DisplayProject", 200),
    Route("GET", "{p}testcases/json", "DisplayProject", 200),
    Route("GET", "{p}testcases/print", "DisplayProject", 200),
    Route("GET", "{p}testcases/new", "CreateCase", 200),
    Route("POST", "{p}testcases/save", "CreateCase", 303,
          lambda ctx, tag: {"data": qrv.case_fields(f"New {tag}", [("a", "b")])}),
    Route("GET", "{c}", "DisplayProject", 200),
    Route("GET", "{c}?fragment=true", "DisplayProject", 200),
    Route("PUT", "{c}", "DisplayProject", 200, lambda ctx, tag: {"form": {"commentText": f"comment {tag}"}}, anon=500),
    Route("GET", "{c}edit", "EditCase", 200),
    Route("GET", "{c}history", "DisplayProject", 200),
    Route("GET", "{c}json", "DisplayProject", 200),
    Route("GET", "{c}print", "DisplayProject", 200),
    Route("PUT", "{c}update", "EditCase", 201, lambda ctx, tag: {"data": case_edit(tag)}),
    Route("POST", "{c}duplicate", "DuplicateCase", 201, lambda ctx, tag: {"form": {"inputTestCaseName": f"Copy {tag}", "version": "1"}}),
    Route("PUT", "{c}tester", "AssignCase", 200, testers(["full"])),
    # Only members who may execute, once each, a bounded number: else nothing is assigned.
    *(Route("PUT", "{c}tester", refused_with("AssignCase", 400), 400, testers(names)) for names in (
        ["outsider"], ["reader"], ["nobody at all"], ["full", "owner", "full"], TOO_MANY_TESTERS)),
    Route("GET", "{c}execute", "Execute", 200),
    Route("POST", "{c}execute", "Execute", 200, lambda ctx, tag: {"form": execute_form(ctx, tag)}, anon=401),
    Route("POST", "{c}execute/upload", "Execute", 200,
          lambda ctx, tag: {"form": {"uploadName": f"up-{tag}.png", "uploadSrc": PIXEL}}, anon=401),
    Route("GET", "{c}labels", "DisplayProject", 200),
    Route("POST", "{c}labels", "EditCase", 200, lambda ctx, tag: {"data": []}),
    Route("DELETE", "{t}", "DeleteCase", 303, setup=fresh_case),
    # Test sequences
    Route("GET", "{p}testsequences/", "DisplayProject", 200),
    Route("GET", "{p}testsequences/?fragment=true", "DisplayProject", 200),
    Route("GET", "{p}testsequences/json", "DisplayProject", 200),
    Route("GET", "{p}testsequences/info?newTestcases=Case", "DisplayProject", 200),
    Route("GET", "{p}testsequences/print", "DisplayProject", 200),
    Route("GET", "{p}testsequences/new", "CreateSequence", 200),
    Route("POST", "{p}testsequences/save", "CreateSequence", 303,
          lambda ctx, tag: {"form": sequence_form(f"New {tag}", f"{SECRET} new sequence")}),
    Route("GET", "{s}", "DisplayProject", 200),
    Route("GET", "{s}?fragment=true", "DisplayProject", 200),
    Route("PUT", "{s}", "DisplayProject", 200, lambda ctx, tag: {"form": {"commentText": f"comment {tag}"}}, anon=500),
    Route("GET", "{s}edit", "EditSequence", 200),
    Route("GET", "{s}history", "DisplayProject", 200),
    Route("GET", "{s}print", "DisplayProject", 200),
    Route("GET", "{s}json", "DisplayProject", 200),
    Route("PUT", "{s}update", "EditSequence", 201, sequence_edit, setup=sequence_base),
    Route("PUT", "{s}tester", "AssignSequence", 200, testers(["full"])),
    *(Route("PUT", "{s}tester", refused_with("AssignSequence", 400), 400, testers(names)) for names in (
        ["outsider"], ["full", "full"])),
    Route("GET", "{s}execute", "Execute", 200),
    Route("POST", "{s}execute", "Execute", 200,
          lambda ctx, tag: {"form": dict(ctx["sequence start"], fragment="true", duration=json.dumps(qrv.duration(1)))},
          anon=401),
    Route("GET", "{s}labels", "DisplayProject", 200),
    Route("POST", "{s}labels", "EditSequence", 200, lambda ctx, tag: {"data": []}),
    # Unlike a case, a sequence is deleted by a signed-in user alone.
    Route("DELETE", "{u}", "DeleteSequence", 303, anon=500, setup=fresh_sequence),
    # Protocols
    *(Route("GET", path, "DisplayProject", 200) for path in (
        "{p}protocols/", "{p}protocols/testcases/", "{p}protocols/testsequences/", "{p}protocols/testcases/Case",
        "{p}protocols/testsequences/Sequence", "{p}protocols/testcases/Case/1",
        "{p}protocols/testcases/Case/1?fragment=true", "{p}protocols/testsequences/Sequence/1",
        "{p}protocols/testcases/print?testcase=Case", "{p}protocols/testsequences/print?testsequence=Sequence")),
    Route("POST", "{p}protocols/testcases/Case/1/pdf", "DisplayProject", 200, pdf_form),
    Route("POST", "{p}protocols/testsequences/Sequence/1/pdf", "DisplayProject", 200, pdf_form),
    # Members
    Route("GET", "{p}members/", "DisplayProject", 200),
    Route("GET", "{p}members/members/", "DisplayProject", 200),
    Route("PUT", "{p}members/add", "EditMembers", 200,
          lambda ctx, tag: {"form": {"members": json.dumps(["newcomer"]), "roles": json.dumps(["Reader"])}}, anon=500),
    Route("PATCH", "{p}members/update", "EditPermissions", 200,
          lambda ctx, tag: {"form": {"member": '"newcomer"', "role": '"Blind"'}}, anon=500, setup=newcomer_member),
    # Only a member's role changes: a user who is no member (or no user) is not made one, and a
    # role the project lacks is refused.
    *(Route("PATCH", "{p}members/update", refused_with("EditPermissions", 404), 404,
            lambda ctx, tag, who=who: {"form": {"member": json.dumps(who), "role": '"Reader"'}}, anon=500)
      for who in ("outsider", "nobody at all")),
    Route("PATCH", "{p}members/update", refused_with("EditPermissions", 400), 400,
          lambda ctx, tag: {"form": {"member": '"newcomer"', "role": '"No such role"'}}, anon=500,
          setup=newcomer_member),
    Route("DELETE", '{p}members/remove?members=["newcomer"]', "EditMembers", 200, anon=500, setup=newcomer_member),
    # Project settings: the owner and whoever holds EditProject (the owner's role holds it here).
    *(Route("GET", f"{{p}}settings/{page}", "EditProject", 200) for page in (
        "project", "project?fragment=true", "project/async/nav", "project/async/tab", "permission",
        "permission/async/nav", "permission/async/tab")),
    Route("POST", "{p}settings/project", "EditProject", 200,
          lambda ctx, tag: {"form": {"inputProjectDesc": f"{SECRET} project {tag}", "optionsProjectVisibility": ctx["vis"],
                                     "inputProjectLogo": PIXEL}}),
    Route("POST", "{p}settings/project/export", "DisplayProject", 200),
    Route("PUT", "{p}settings/permission/roles", "EditPermissions", 200,
          lambda ctx, tag: {"data": {"Names": ["Reader"], "Permissions": [READER_ROW]}}),
    Route("DELETE", "{p}settings/permission/roles/delete", "EditPermissions", 200,
          lambda ctx, tag: {"body": json.dumps(ctx["role"]).encode()}, setup=fresh_role),
    Route("DELETE", "{v}settings/project", "DeleteProject", 200, setup=victim),
    # Files
    Route("GET", "{f}", "DisplayProject", 200),
]
# The project's files are refused as missing, so that a refusal tells nothing of what exists.
REFUSED_AS_MISSING = {"{f}"}
# Pages that need neither a sign-in nor a permission.
OPEN_PAGES = ["/explore/projects", "/explore/users", "/explore/groups", "/about", "/register", "/settings"]


def signed_in(status):
    return lambda actor: status if actor[1] else 403


def admin_only(status):
    return lambda actor: status if actor[1] == "admin" else 403


def settings_form(tag):
    return {"isDisplayMessage": "true", "globalMessage": f"message {tag}", "globalMessageType": "",
            "isGlobalMessageExpirationDate": "false", "globalMessageExpirationDate": "",
            "isAccessAllowed": "true", "isRegistrationAllowed": "true", "isEmailVerification": "false"}


# Routes outside the projects: method, path, the answer of an actor, body(tag).
ACCOUNT_ROUTES = [
    ("POST", "/register", signed_in(201), lambda tag: {"form": {
        "inputDisplayName": f"Registered {tag}", "inputUserName": f"registered-{tag}",
        "inputEmail": f"registered-{tag}@example.org", "inputPassword": "secret-enough"}}),
    # Only an administrator makes an administrator.
    ("POST", "/register", admin_only(201), lambda tag: {"form": {
        "inputDisplayName": f"Admin {tag}", "inputUserName": f"admin-{tag}", "inputEmail": f"admin-{tag}@example.org",
        "inputPassword": "secret-enough", "inputIsAdmin": "true"}}),
    ("PUT", "/settings", admin_only(200), lambda tag: {"form": settings_form(tag)}),
    ("GET", "/dashboard/tasks/opened", lambda actor: 200 if actor[1] else 400, None),
    ("GET", "/dashboard/tasks/closed", lambda actor: 200 if actor[1] else 400, None),
    ("GET", "/dashboard/tasks/opened/async", lambda actor: 200 if actor[1] else 400, None),
]


def snapshot(server):
    with server.db() as db:
        return hashlib.sha1("\n".join(db.iterdump()).encode()).hexdigest()


def add_sequence_protocol(server, owner, project, sequence):
    """A protocol of the sequence's first version, written while the server is stopped (a whole
    sequence execution is the business of the load and crash tests)."""
    with server.db() as db:
        (pid,) = db.execute("SELECT p.id FROM projects p JOIN owners o ON o.id = p.owner_id "
                            "WHERE o.name = ? AND p.name = ?", (owner, project)).fetchone()
        (sid,) = db.execute("SELECT id FROM test_sequences WHERE project_id = ? AND name = ?",
                            (pid, sequence)).fetchone()
        db.execute("INSERT INTO test_sequence_protocols (protocol_nr, test_sequence, test_version, project_row_id, "
                   "result, tester, is_anonymous, sut_version, sut_variant, execution_date, other_needed_time) "
                   "VALUES (1, ?, 1, ?, 'Pass', 'Owner', 0, '', '', '2026-01-02 03:04:05', 1000000000)", (sid, pid))


def prepare(server):
    server.start()
    server.stop()
    qrv.add_users(server, ["owner", "outsider", "blind", "reader", "full", "newcomer"])
    server.start()
    owner = qrv.Client(server).signin("owner", server.password)
    contexts = {}
    projects = []
    for vis in VISIBILITIES:
        project = qrv.create_project(owner, f"Access {vis}", vis, description=f"{SECRET} project {vis}")
        case = qrv.create_case(owner, project, "Case", [(f"{SECRET} step", f"{SECRET} result")],
                               description=f"{SECRET} description")
        said = owner.expect(200, "PUT", case, form={"commentText": f"{SECRET} comment"})
        comment_id = re.search(r'data-comment="(\d+)"', said.text)
        check(comment_id, f"no comment id in {said}")
        final, protocol, _ = qrv.execute_case(owner, case, 1, f"{SECRET} protocol")
        check(final.status == 303, f"protocol of {vis}: {final}")
        up = owner.expect(200, "POST", f"{case}execute/upload", form={"uploadName": "evidence.png", "uploadSrc": PIXEL})
        start = owner.expect(200, "GET", f"{case}execute")
        owner.expect(303, "POST", f"{project}testsequences/save",
                     form=sequence_form("Sequence", f"{SECRET} sequence", preconditions=[f"{SECRET} precondition"]))
        sequence_start = qrv.hidden_fields(owner.expect(200, "GET", f"{project}testsequences/Sequence/execute").text)
        # The runs the actors send name no user who began them (as one begun signed out), so that
        # only their permissions decide; a run goes on only as the user it names.
        sequence_start["seqProtocol"] = unnamed_run(sequence_start["seqProtocol"])
        victims = {}
        for actor in ACTORS:
            tag = actor[0].replace(" ", "-")
            name = f"Victim {vis} {tag}"
            victims[tag] = qrv.create_project(owner, name, vis, description=f"{SECRET} victim")
            projects.append(name)
        projects.append(f"Access {vis}")
        contexts[vis] = {"p": project, "c": case, "s": f"{project}testsequences/Sequence/",
                         "f": qrv.urllib.parse.quote(json.loads(up.body)), "vis": vis, "victims": victims,
                         "comment": comment_id.group(1), "sequence start": sequence_start,
                         "protocol": unnamed_run(qrv.hidden_fields(start.text)["caseProtocol"]),
                         "version": qrv.hidden_fields(start.text)["version"]}
    # Each project's comment id as another project would send it.
    for vis, other in zip(VISIBILITIES, VISIBILITIES[1:] + VISIBILITIES[:1]):
        contexts[vis]["foreign comment"] = contexts[other]["comment"]
    owner.close()
    server.stop()
    for vis in VISIBILITIES:
        add_sequence_protocol(server, "owner", f"Access {vis}", "Sequence")
    for project in projects:
        for role in ("Blind", "Reader", "Full"):
            qrv.add_role(server, "owner", project, role, {COLUMNS[f] for f in ROLES[role]})
        for _, user, role in ACTORS:
            if role and role != "Owner":
                qrv.add_member(server, "owner", project, user, role)
    server.start()
    return contexts


def expected(route, vis, actor):
    """The answer an actor must get: the missing user's 500 first where the handler asks for one,
    then the flag (a refused file is missing), else the route's success."""
    if route.anon is not None and actor[1] is None:
        return route.anon
    if callable(route.want):
        return route.want(vis, actor)
    if route.want is None or route.want in permissions(vis, actor):
        return route.ok
    return 404 if route.path in REFUSED_AS_MISSING else 403


def send(server, owner, client, route, ctx, tag, want):
    """Sets the route up for one request, sends it and says whether a refusal (want) changed
    anything. Returns (path, answer, changed)."""
    keys = dict(ctx)
    if route.setup:
        keys.update(route.setup(owner, ctx, tag))
    path = route.path.format(**keys)
    kw = route.body(keys, tag) if route.body else {}
    before = snapshot(server) if route.method != "GET" and want >= 400 else None
    r = client.request(route.method, path, **kw)
    changed = before is not None and r.status >= 400 and snapshot(server) != before
    return path, r, changed


def main(binary):
    server = qrv.Server(binary, "access", own_base=True)
    with server:
        contexts = prepare(server)
        owner = qrv.Client(server).signin("owner", server.password)
        clients = {}
        for actor in ACTORS:
            c = qrv.Client(server)
            if actor[1]:
                c.signin(actor[1], server.password)
            clients[actor[0]] = c
        wrong = []
        checked = 0
        for vis in VISIBILITIES:
            ctx = contexts[vis]
            for route in ROUTES:
                for actor in ACTORS:
                    name = actor[0]
                    want = expected(route, vis, actor)
                    tag = f"{vis}-{name.replace(' ', '-')}"
                    path, r, changed = send(server, owner, clients[name], route, ctx, tag, want)
                    checked += 1
                    where = f"{route.method} {path} as {name} ({vis})"
                    if r.status != want:
                        wrong.append(f"{where}: {r.status}, should be {want}: {r.text[:200]!r}")
                        continue
                    if want >= 400:
                        if SECRET in r.text:
                            wrong.append(f"{where}: the refusal shows the project's data")
                        if changed:
                            wrong.append(f"{where}: refused, yet the database changed")
        for method, path, want_of, body in ACCOUNT_ROUTES:
            for actor in ACTORS:
                tag = actor[0].replace(" ", "-")
                want = want_of(actor)
                before = snapshot(server)
                r = clients[actor[0]].request(method, path, **(body(tag) if body else {}))
                checked += 1
                if r.status != want:
                    wrong.append(f"{method} {path} as {actor[0]}: {r.status}, should be {want}: {r.text[:200]!r}")
                elif want >= 400 and method != "GET" and snapshot(server) != before:
                    wrong.append(f"{method} {path} as {actor[0]}: refused, yet the database changed")
        for page in OPEN_PAGES:
            for actor in ACTORS:
                r = clients[actor[0]].get(page)
                checked += 1
                if r.status != 200:
                    wrong.append(f"GET {page} as {actor[0]}: {r.status}")
        # Private and internal projects are listed to nobody who may not see them.
        r = clients["anonymous"].get("/explore/projects")
        if "Access private" in r.text or "Access internal" in r.text:
            wrong.append("the explore page shows an anonymous visitor an internal or private project")
        r = clients["outsider"].get("/explore/projects")
        if "Access private" in r.text:
            wrong.append("the explore page shows a non-member a private project")
        check(not wrong, f"{len(wrong)} of {checked} answers wrong:\n" + "\n".join(wrong[:80]))
        server.check_clean_log()
        print(f"access: {checked} answers of {len(ROUTES)} routes x {len(VISIBILITIES)} visibilities x "
              f"{len(ACTORS)} actors and {len(ACCOUNT_ROUTES) + len(OPEN_PAGES)} routes outside the projects as the "
              "access rule says; refusals change nothing and show nothing")


if __name__ == "__main__":
    qrv.run_main(main)
