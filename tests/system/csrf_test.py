#!/usr/bin/env python3
"""Requests from another site: every state-changing route, each of the access table's changes
(deletions, members, roles, sequences, comments, labels, SUT versions, settings, the export
and the PDFs among them) sent by the project's owner (who may do all of them) and the
routes outside the projects (registration, system settings, task lists, new projects and
groups, sign-out) sent by the administrator, with foreign Origin headers: refused with 403 and
nothing changed; the same request from the server's own origin succeeds. Then every POST among
them as a form submitted by Chromium from a page of another origin with the signed-in cookies
(a same-site origin on another port, which the browser sends the session cookie from, and
another site): refused, nothing changed.

    tests/system/csrf_test.py [SERVER_BINARY]
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import access_test  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402


def foreign_origins(server):
    host, port = server.host.split(":")
    return ["http://attacker.test", f"http://{host}:{int(port) + 1}", f"https://{host}:{port}.attacker.test", "null",
            f"http://{host}.attacker.test:{port}", f"http://attacker.test@{host}:{port}", f"http://{host}:{port}@attacker.test"]


# Changes outside the projects, made by the administrator: method, path, success status, body(tag).
ACCOUNT_CHANGES = [
    ("POST", "/register", 201, lambda tag: {"form": {
        "inputDisplayName": f"Registered {tag}", "inputUserName": f"registered-{tag}",
        "inputEmail": f"registered-{tag}@example.org", "inputPassword": "secret-enough", "inputIsAdmin": "true"}}),
    ("PUT", "/settings", 200, lambda tag: {"form": access_test.settings_form(tag)}),
    ("PUT", "/dashboard/tasks/opened", 200, lambda tag: {"body": b"0"}),
    ("POST", "/projects/save", (200, 303), lambda tag: {"form": {
        "inputProjectName": f"Project {tag}", "inputProjectDesc": "", "optionsProjectVisibility": "public"}}),
    ("POST", "/groups/save", (200, 303), lambda tag: {"form": {
        "inputGroupName": f"group-{tag}", "inputGroupDesc": "", "inputGroupVisibility": "public"}}),
    ("POST", "/signout", (200, 303), lambda tag: {}),
]


def main(binary):
    server = qrv.Server(binary, "csrf", own_base=True)
    with server:
        contexts = access_test.prepare(server)
        ctx = contexts["public"]
        owner = qrv.Client(server).signin("owner", server.password)
        admin = qrv.Client(server).signin("admin", server.password)
        # The administrator has a task to update: a tester of the project, then assigned.
        owner.expect(200, "PUT", f"{ctx['p']}members/add",
                     form={"members": json.dumps(["admin"]), "roles": json.dumps(["Tester"])})
        owner.expect(200, "PUT", f"{ctx['c']}tester", form={"newtesters": json.dumps(["admin"])})
        wrong, sent = [], 0

        def attempt(client, method, path, ok, kw_of):
            nonlocal sent
            for origin in foreign_origins(server):
                before = access_test.snapshot(server)
                r = client.request(method, path, headers={"Origin": origin}, **kw_of(f"x{sent}"))
                sent += 1
                if r.status != 403:
                    wrong.append(f"{method} {path} from {origin}: {r.status}")
                if access_test.snapshot(server) != before:
                    wrong.append(f"{method} {path} from {origin}: refused, yet the database changed")
            r = client.request(method, path, headers={"Origin": f"http://{server.host}"}, **kw_of(f"own{sent}"))
            if r.status not in (ok if isinstance(ok, tuple) else (ok,)):
                wrong.append(f"{method} {path} from the server's own origin: {r.status}, should be {ok}: {r.text[:200]!r}")

        changing = [r for r in access_test.ROUTES if r.method != "GET"]
        for route in changing:
            keys = dict(ctx)
            if route.setup:
                keys.update(route.setup(owner, ctx, f"{sent}-owner"))
            path = route.path.format(**keys)
            attempt(owner, route.method, path, route.ok,
                    lambda tag: route.body(keys, tag) if route.body else {})
        for method, path, ok, body in ACCOUNT_CHANGES:
            attempt(admin, method, path, ok, body)

        # Chromium: forms posted from the attacker's pages, url-encoded, and JSON disguised as text.
        owner = qrv.Client(server).signin("owner", server.password)
        attacker_port = qrv.free_port()
        posts = [(r.path.format(**ctx), r.body(ctx, "browser") if r.body else {}) for r in changing if r.method == "POST"]
        posts += [(path, body("browser")) for method, path, _, body in ACCOUNT_CHANGES if method == "POST"]
        forms = []
        for action, kw in posts:
            # A form sends nothing but POST; other methods need a preflight that no route answers.
            for origin in (f"http://127.0.0.1:{attacker_port}", f"http://attacker.test:{attacker_port}"):
                if "data" in kw:
                    text = json.dumps(kw["data"])
                    forms.append({"origin": origin, "action": action, "enctype": "text/plain",
                                  "fields": {text[:-1] + ',"x":"': '"' + text[-1]}})
                else:
                    forms.append({"origin": origin, "action": action, "enctype": "application/x-www-form-urlencoded",
                                  "fields": kw.get("form", {})})
        before = access_test.snapshot(server)
        run = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "lib", "crosssite.js")],
                             input=json.dumps({"target": f"http://{server.host}", "attackerPort": attacker_port,
                                               "cookies": [{"name": k, "value": v} for k, v in owner.cookies.items()],
                                               "forms": forms}),
                             capture_output=True, text=True, timeout=900)
        check(run.returncode == 0, f"crosssite.js failed: {run.stderr[-3000:]}")
        for form, status in zip(forms, json.loads(run.stdout)):
            same_site = form["origin"].startswith("http://127.0.0.1")
            if (same_site and status != 403) or (status is not None and status < 400):
                wrong.append(f"form post to {form['action']} from {form['origin']}: {status}")
        if access_test.snapshot(server) != before:
            wrong.append("the form posts from another origin changed the database")
        check(owner.get("/dashboard/tasks/opened").status == 200, "the owner's session ended")
        check(not wrong, f"{len(wrong)} cross-site requests not refused:\n" + "\n".join(wrong[:40]))
        server.check_clean_log()
        print(f"csrf: {sent} requests with foreign origins to {len(changing) + len(ACCOUNT_CHANGES)} routes and "
              f"{len(forms)} form posts from other origins refused, nothing changed")


if __name__ == "__main__":
    qrv.run_main(main)
