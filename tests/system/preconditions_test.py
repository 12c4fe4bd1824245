#!/usr/bin/env python3
"""Forged precondition ids in a run's form state: a user who may not see a private project runs a
case and a sequence of her own project and sends, instead of their own preconditions, the ids of
the private project's, of another test of her project, of a sequence's for a case and of a case's
for a sequence, one missing, one more. Every such run is refused with 400 and stores nothing; no
page or JSON of hers ever shows a text of the private project; the honest runs are stored with
their own precondition texts.

    tests/system/preconditions_test.py [SERVER_BINARY]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

SECRET = "TOP SECRET: vault code 4711"
SEQ_SECRET = "SEQ SECRET: staging password pw-0815"


def sequence_form(name, cases, preconditions):
    return {"inputTestSequenceName": name, "inputTestSequenceDescription": "", "inputTestSequenceTestCase": cases,
            "inputTestSequenceLabels": "[]", "inputTestSequencePreconditions": json.dumps(preconditions)}


def ids(server, table, content):
    with server.db() as c:
        return [row[0] for row in c.execute(f"SELECT id FROM {table} WHERE content = ?", (content,))]


def protocol_rows(server):
    with server.db() as c:
        return (c.execute("SELECT COUNT(*) FROM test_case_protocols").fetchone()[0],
                c.execute("SELECT COUNT(*) FROM test_sequence_protocols").fetchone()[0])


def main(binary):
    server = qrv.Server(binary, "preconditions")
    with server:
        server.start()
        server.stop()
        qrv.add_users(server, ["vera", "mallory"])
        server.start()
        vera = qrv.Client(server).signin("vera", server.password)
        vault = qrv.create_project(vera, "Vault", "private")
        qrv.create_case(vera, vault, "Secret", [("Open", "Opened")], preconditions=[SECRET])
        vera.expect(303, "POST", f"{vault}testsequences/save", form=sequence_form("Secret run", "Secret", [SEQ_SECRET]))

        mallory = qrv.Client(server).signin("mallory", server.password)
        mallory.expect(403, "GET", f"{vault}testcases/")
        mine = qrv.create_project(mallory, "Mine", "public")
        own = qrv.create_case(mallory, mine, "Own case", [("Look", "Seen")], preconditions=["own precondition"])
        qrv.create_case(mallory, mine, "Other", [("Look", "Seen")], preconditions=["other precondition"])
        mallory.expect(303, "POST", f"{mine}testsequences/save", form=sequence_form("Own run", "Own case", ["own seq precondition"]))
        sequence = f"{mine}testsequences/{qrv.quote('Own run')}/"

        secret_case = ids(server, "test_case_preconditions", SECRET)
        secret_seq = ids(server, "test_sequence_preconditions", SEQ_SECRET)
        other_case = ids(server, "test_case_preconditions", "other precondition")
        own_case = ids(server, "test_case_preconditions", "own precondition")
        own_seq = ids(server, "test_sequence_preconditions", "own seq precondition")
        check(len(secret_case) == len(secret_seq) == len(other_case) == len(own_case) == len(own_seq) == 1,
              "one precondition row each")

        # The case run: its final POST with the precondition list forged.
        start = mallory.expect(200, "GET", f"{own}execute")
        fields = qrv.hidden_fields(start.text)
        honest = json.loads(fields["caseProtocol"])
        honest.update(OtherNeededTime=qrv.duration(1), Result=1, Comment="run",
                      StepProtocols=[{"NeededTime": qrv.duration(1), "ObservedBehavior": "seen", "Result": 1,
                                      "Comment": "", "Visited": True}])
        check([p["Precondition"]["Id"] for p in honest["PreconditionResults"]] == own_case, "the start page's list")

        def with_ids(protocol, precondition_ids):
            forged = json.loads(json.dumps(protocol))
            forged["PreconditionResults"] = [{"Precondition": {"Id": i, "TestVersion": 0, "Content": ""}, "Result": "x"}
                                             for i in precondition_ids]
            return forged

        before = protocol_rows(server)
        forged_cases = [
            ("another project's case precondition", secret_case),
            ("another test's precondition", other_case),
            ("a sequence's precondition", secret_seq if secret_seq != own_case else [own_seq[0] + 1000]),
            ("one missing", []),
            ("one more", own_case + secret_case),
        ]
        for name, precondition_ids in forged_cases:
            for step in ("0", "1", "2"):  # the page of step 1, the summary and the save
                r = mallory.post(f"{own}execute?fragment=true",
                                 form={**fields, "fragment": "true", "step": step, "duration": json.dumps(qrv.duration(2)),
                                       "caseProtocol": json.dumps(with_ids(honest, precondition_ids))})
                check(r.status == 400, f"case run with {name} at step {step}: {r}")
                check(SECRET not in r.text and SEQ_SECRET not in r.text, f"{name}: the answer shows a secret")
        check(protocol_rows(server) == before, "a forged case run stored something")

        # The sequence run: its start page's sequence protocol with the list forged.
        seq_fields = qrv.hidden_fields(mallory.expect(200, "GET", f"{sequence}execute").text)
        seq_honest = json.loads(seq_fields["seqProtocol"])
        check([p["Precondition"]["Id"] for p in seq_honest["PreconditionResults"]] == own_seq, "the sequence's list")
        forged_sequences = [
            ("another project's sequence precondition", secret_seq),
            ("one missing", []),
            ("one more", own_seq + secret_seq),
        ]
        for name, precondition_ids in forged_sequences:
            r = mallory.post(f"{sequence}execute?fragment=true",
                             form={**seq_fields, "fragment": "true", "case": "0", "step": "0",
                                   "isInSequenceExecution": "true", "duration": json.dumps(qrv.duration(1)),
                                   "seqProtocol": json.dumps(with_ids(seq_honest, precondition_ids))})
            check(r.status == 400, f"sequence run with {name}: {r}")
            check(SEQ_SECRET not in r.text, f"{name}: the answer shows a secret")
        check(protocol_rows(server) == before, "a forged sequence run stored something")

        # The honest case run is stored with its own precondition's text.
        final = mallory.post(f"{own}execute?fragment=true",
                             form={**fields, "fragment": "true", "step": "2", "duration": json.dumps(qrv.duration(2)),
                                   "caseProtocol": json.dumps(honest)})
        check(final.status == 303, f"the honest run: {final}")
        stored = mallory.expect(200, "GET", f"{mine}protocols/testcases/{qrv.quote('Own case')}").json()
        check(len(stored) == 1 and stored[0]["PreconditionResults"][0]["Precondition"]["Content"] == "own precondition",
              f"the honest protocol: {stored}")
        page = mallory.expect(200, "GET", f"{mine}protocols/testcases/{qrv.quote('Own case')}/1")
        check(SECRET not in page.text and "own precondition" in page.text, "the protocol page")
        vera.close()
        mallory.close()
        server.check_clean_log()
    print(f"preconditions: {len(forged_cases) * 3} forged case pages and {len(forged_sequences)} forged sequence pages "
          "refused with 400, nothing stored, no secret shown")


if __name__ == "__main__":
    qrv.run_main(main)
