#!/usr/bin/env python3
"""A deleted project's files are never served again, not even through a later project that
would take the same folder: private `reuse.one` with an upload is deleted, then public
`reuse-one` of the same owner is created ("." and "-" name one folder); the anonymous GET of the
old file answers 404, and the file itself stays on disk, set aside.

    tests/system/deleted_files_test.py [SERVER_BINARY]
"""

import base64
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

CONTENT = b"DELETED-PROJECT-FILE-7c1e"
SOURCE = "data:text/plain;base64," + base64.b64encode(CONTENT).decode()


def stored_path(answer):
    """The address of an uploaded file from the upload's answer (a path below the data folder)."""
    name = json.loads(answer.body)
    return urllib.parse.quote(name if name.startswith("/") else "/" + name)


def main(binary):
    server = qrv.Server(binary, "deleted-files", own_base=True)
    with server:
        server.start()
        owner = qrv.Client(server).signin("admin", server.password)
        old = qrv.create_project(owner, "reuse.one", "private")
        case = qrv.create_case(owner, old, "Case", [("step", "result")])
        up = owner.expect(200, "POST", f"{case}execute/upload", form={"uploadName": "evidence.txt", "uploadSrc": SOURCE})
        path = stored_path(up)
        anonymous = qrv.Client(server)
        anonymous.expect(404, "GET", path)
        check(owner.expect(200, "GET", path).body == CONTENT, f"the owner does not get the upload at {path}")

        owner.expect(200, "DELETE", f"{old}settings/project")
        new = qrv.create_project(owner, "reuse-one", "public")
        owner.expect(200, "GET", f"{new}dashboard/")
        for who, client in (("anonymous", anonymous), ("the owner", owner)):
            r = client.request("GET", path)
            check(r.status == 404, f"{who} gets the deleted project's file through the new project: {r.status}")

        # The new project's own uploads land in a folder of its own.
        case = qrv.create_case(owner, new, "Case", [("step", "result")])
        other = b"NEW-PROJECT-FILE"
        up = owner.expect(200, "POST", f"{case}execute/upload",
                          form={"uploadName": "fresh.txt", "uploadSrc": "data:text/plain;base64," + base64.b64encode(other).decode()})
        fresh = stored_path(up)
        check(anonymous.expect(200, "GET", fresh).body == other, f"the new project's upload is not served at {fresh}")
        anonymous.expect(404, "GET", path)

        kept = [os.path.join(d, f) for d, _, files in os.walk(server.base) for f in files
                if f.endswith("evidence.txt")]
        check(len(kept) == 1 and kept[0].split(os.sep)[-3] != "reuse-one", f"the deleted project's file is not kept aside on disk: {kept}")
        owner.close()
        anonymous.close()
        server.check_clean_log()


if __name__ == "__main__":
    qrv.run_main(main)
