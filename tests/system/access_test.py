#!/usr/bin/env python3
"""Who may read and change what: every route that reads or changes project data, on a public, an
internal and a private project, for an anonymous visitor, a signed-in non-member, an
administrator who is no member, a member whose role lacks DisplayProject (and holds every other
flag), a member whose role holds DisplayProject alone, a member whose role holds every flag, and
the owner. The answer each must give follows from the access rule (GetPermissions) and the flag
each route needs; a refused change changes nothing in the database, and no refused answer shows
anything of the project's data.

ROUTES below is the table to extend when a route lands: method, path, the flag it needs, whether
it answers an anonymous request with the request record's 500 before it looks at flags, its
success status, and the request's body.

    tests/system/access_test.py [SERVER_BINARY]
"""

import base64
import hashlib
import json
import os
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


def execute_form(ctx, tag):
    return {"step": "0", "fragment": "true", "duration": json.dumps(qrv.duration(1)),
            "caseProtocol": ctx["protocol"]}


# method, path, flag, anonymous gets the 500 of a missing user first, success status, body(ctx, tag)
ROUTES = [
    ("GET", "{p}", None, False, 303, None),
    ("GET", "{p}dashboard/", "DisplayProject", False, 200, None),
    ("GET", "{p}labels", "DisplayProject", False, 200, None),
    ("POST", "{p}labels", "EditCase", False, 200,
     lambda ctx, tag: {"data": [{"Name": f"label {tag}", "Description": "", "Color": "ff0000"}]}),
    ("GET", "{p}testcases/", "DisplayProject", False, 200, None),
    ("GET", "{p}testcases/new", "CreateCase", False, 200, None),
    ("POST", "{p}testcases/save", "CreateCase", False, 303,
     lambda ctx, tag: {"data": qrv.case_fields(f"New {tag}", [("a", "b")])}),
    ("GET", "{c}", "DisplayProject", False, 200, None),
    ("PUT", "{c}", "DisplayProject", True, 200, lambda ctx, tag: {"form": {"commentText": f"comment {tag}"}}),
    ("GET", "{c}edit", "EditCase", False, 200, None),
    ("GET", "{c}history", "DisplayProject", False, 200, None),
    ("PUT", "{c}update", "EditCase", False, 201, lambda ctx, tag: {"data": case_edit(tag)}),
    ("GET", "{c}execute", "Execute", False, 200, None),
    ("POST", "{c}execute", "Execute", True, 200, lambda ctx, tag: {"form": execute_form(ctx, tag)}),
    ("POST", "{c}execute/upload", "Execute", False, 200,
     lambda ctx, tag: {"form": {"uploadName": f"up-{tag}.png", "uploadSrc": PIXEL}}),
    ("GET", "{c}labels", "DisplayProject", False, 200, None),
    ("POST", "{c}labels", "EditCase", False, 200, lambda ctx, tag: {"data": []}),
    ("GET", "{p}protocols/", "DisplayProject", False, 200, None),
    ("GET", "{p}protocols/testcases/", "DisplayProject", False, 200, None),
    ("GET", "{p}protocols/testsequences/", "DisplayProject", False, 200, None),
    ("GET", "{p}protocols/testcases/Case", "DisplayProject", False, 200, None),
    ("GET", "{p}protocols/testcases/Case/1", "DisplayProject", False, 200, None),
    ("GET", "{p}testsequences/", "DisplayProject", False, 200, None),
    ("GET", "{p}members/", "DisplayProject", False, 200, None),
    ("PUT", "{p}members/add", "EditMembers", True, 200,
     lambda ctx, tag: {"form": {"members": json.dumps(["newcomer"]), "roles": json.dumps(["Reader"])}}),
    ("GET", "{f}", "DisplayProject", False, 200, None),
]
# The project's files are refused as missing, so that a refusal tells nothing of what exists.
REFUSED_AS_MISSING = {"{f}"}
# Pages that need neither a sign-in nor a permission.
OPEN_PAGES = ["/explore/projects", "/explore/users", "/explore/groups", "/about"]


def snapshot(server):
    with server.db() as db:
        return hashlib.sha1("\n".join(db.iterdump()).encode()).hexdigest()


def prepare(server):
    server.start()
    server.stop()
    qrv.add_users(server, ["owner", "outsider", "blind", "reader", "full", "newcomer"])
    server.start()
    owner = qrv.Client(server).signin("owner", server.password)
    contexts = {}
    for vis in VISIBILITIES:
        project = qrv.create_project(owner, f"Access {vis}", vis, description=f"{SECRET} project {vis}")
        case = qrv.create_case(owner, project, "Case", [(f"{SECRET} step", f"{SECRET} result")],
                               description=f"{SECRET} description")
        owner.expect(200, "PUT", case, form={"commentText": f"{SECRET} comment"})
        final, protocol, _ = qrv.execute_case(owner, case, 1, f"{SECRET} protocol")
        check(final.status == 303, f"protocol of {vis}: {final}")
        up = owner.expect(200, "POST", f"{case}execute/upload", form={"uploadName": "evidence.png", "uploadSrc": PIXEL})
        start = owner.expect(200, "GET", f"{case}execute")
        contexts[vis] = {"p": project, "c": case, "f": qrv.urllib.parse.quote(json.loads(up.body)),
                         "protocol": qrv.hidden_fields(start.text)["caseProtocol"]}
    owner.close()
    server.stop()
    for vis in VISIBILITIES:
        for role in ("Blind", "Reader", "Full"):
            qrv.add_role(server, "owner", f"Access {vis}", role, {COLUMNS[f] for f in ROLES[role]})
        for _, user, role in ACTORS:
            if role and role != "Owner":
                qrv.add_member(server, "owner", f"Access {vis}", user, role)
    server.start()
    return contexts


def main(binary):
    server = qrv.Server(binary, "access", own_base=True)
    with server:
        contexts = prepare(server)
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
            for method, template, flag, user_first, ok, body in ROUTES:
                path = template.format(**{k: v for k, v in ctx.items() if k in "pcf"})
                for actor in ACTORS:
                    name = actor[0]
                    held = permissions(vis, actor)
                    if user_first and actor[1] is None:
                        want = 500
                    elif flag is None or flag in held:
                        want = ok
                    else:
                        want = 404 if template in REFUSED_AS_MISSING else 403
                    tag = f"{vis}-{name.replace(' ', '-')}"
                    kw = body(ctx, tag) if body else {}
                    before = snapshot(server) if method != "GET" and want >= 400 else None
                    r = clients[name].request(method, path, **kw)
                    checked += 1
                    where = f"{method} {path} as {name} ({vis})"
                    if r.status != want:
                        wrong.append(f"{where}: {r.status}, should be {want}: {r.text[:200]!r}")
                        continue
                    if want >= 400:
                        if SECRET in r.text:
                            wrong.append(f"{where}: the refusal shows the project's data")
                        if before is not None and snapshot(server) != before:
                            wrong.append(f"{where}: refused, yet the database changed")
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
        check(not wrong, f"{len(wrong)} of {checked} answers wrong:\n" + "\n".join(wrong[:60]))
        server.check_clean_log()
        print(f"access: {checked} answers of {len(ROUTES)} routes x {len(VISIBILITIES)} visibilities x "
              f"{len(ACTORS)} actors as the access rule says; refusals change nothing and show nothing")


if __name__ == "__main__":
    qrv.run_main(main)
