#!/usr/bin/env python3
"""Requests from another site: every state-changing route of the access table, sent by the
project's owner (who may do all of them) with a foreign Origin header, is refused with 403 and
changes nothing; the same request from the server's own origin succeeds. Then the same routes'
POST forms, submitted by Chromium from a page of another origin with the owner's cookies (a
same-site origin on another port, which the browser sends the session cookie from, and another
site): refused, nothing changed.

    tests/system/csrf_test.py [SERVER_BINARY]
"""

import json
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import access_test  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402


def foreign_origins(server):
    host, port = server.host.split(":")
    return ["http://attacker.test", f"http://{host}:{int(port) + 1}", f"https://{host}:{port}.attacker.test", "null",
            f"http://{host}.attacker.test:{port}", f"http://attacker.test@{host}:{port}", f"http://{host}:{port}@attacker.test"]


def main(binary):
    server = qrv.Server(binary, "csrf", own_base=True)
    with server:
        contexts = access_test.prepare(server)
        ctx = contexts["public"]
        owner = qrv.Client(server).signin("owner", server.password)
        changing = [r for r in access_test.ROUTES if r[0] != "GET"]
        wrong, sent = [], 0
        for method, template, _, _, ok, body in changing:
            path = template.format(**{k: v for k, v in ctx.items() if k in "pcf"})
            for origin in foreign_origins(server):
                before = access_test.snapshot(server)
                r = owner.request(method, path, headers={"Origin": origin}, **body(ctx, f"x{sent}"))
                sent += 1
                if r.status != 403:
                    wrong.append(f"{method} {path} from {origin}: {r.status}")
                if access_test.snapshot(server) != before:
                    wrong.append(f"{method} {path} from {origin}: refused, yet the database changed")
            r = owner.request(method, path, headers={"Origin": f"http://{server.host}"}, **body(ctx, f"own{sent}"))
            if r.status != ok:
                wrong.append(f"{method} {path} from the server's own origin: {r.status}, should be {ok}")

        # Chromium: forms posted from the attacker's pages, url-encoded, and JSON disguised as text.
        attacker_port = qrv.free_port()
        forms = []
        for method, template, _, _, ok, body in changing:
            if method != "POST":
                continue  # a form sends nothing else; other methods need a preflight that no route answers
            action = template.format(**{k: v for k, v in ctx.items() if k in "pcf"})
            kw = body(ctx, "browser")
            for origin in (f"http://127.0.0.1:{attacker_port}", f"http://attacker.test:{attacker_port}"):
                if "form" in kw:
                    forms.append({"origin": origin, "action": action, "enctype": "application/x-www-form-urlencoded",
                                  "fields": kw["form"]})
                else:
                    text = json.dumps(kw["data"])
                    forms.append({"origin": origin, "action": action, "enctype": "text/plain",
                                  "fields": {text[:-1] + ',"x":"': '"' + text[-1]}})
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
        check(not wrong, f"{len(wrong)} cross-site requests not refused:\n" + "\n".join(wrong[:40]))
        server.check_clean_log()
        print(f"csrf: {sent} requests with foreign origins and {len(forms)} form posts from other origins "
              "refused, nothing changed")


if __name__ == "__main__":
    qrv.run_main(main)
