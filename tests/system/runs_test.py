#!/usr/bin/env python3
"""Runs the server vouches for, driven black-box as the execution pages' script drives them:

- a save whose answer is lost is sent again: a case run's final POST, a sequence's middle case
  and its last case, each once after the other and from several connections at once; each is
  stored once, and the save sent again is answered as the first one (or with 409 "saved
  already"), what the first one recorded kept;
- forged form states of a sequence run: the rows of case protocols another run saved (a case run
  on its own, another sequence run's, one of another project) listed as its own; the run's
  token dropped, forged or taken from another run: each is refused, links nothing, stores
  nothing of its last case and takes no sequence protocol number.

    tests/system/runs_test.py [SERVER_BINARY]
"""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qrv  # noqa: E402
from qrv import check  # noqa: E402

AT_ONCE = 4


def finished(protocol, tag, result=1):
    """The case protocol of a start page, recorded: one observed step, the result and a comment."""
    p = dict(protocol)
    p.update(SUTVersion="", SUTVariant="", IsAnonymous=False, OtherNeededTime=qrv.duration(1), Result=result,
             Comment=tag, StepProtocols=[{"NeededTime": qrv.duration(2), "ObservedBehavior": tag, "Result": result,
                                          "Comment": "", "Visited": True}])
    return p


def for_server(seq_text):
    p = json.loads(seq_text)
    p["OtherNeededTime"] = qrv.duration(0)
    return p


def case_rows(server, name):
    with server.db() as c:
        return c.execute("SELECT p.id, p.protocol_nr, p.test_sequence, p.comment FROM test_case_protocols p "
                         "JOIN test_cases c ON c.id = p.test_case WHERE c.name = ? ORDER BY p.id", (name,)).fetchall()


def sequence_numbers(server):
    with server.db() as c:
        return [n for (n,) in c.execute("SELECT protocol_nr FROM test_sequence_protocols ORDER BY id")]


def at_once(send):
    """send() from AT_ONCE connections at the same moment; their answers."""
    answers = [None] * AT_ONCE
    barrier = threading.Barrier(AT_ONCE)

    def one(i):
        barrier.wait()
        answers[i] = send(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(AT_ONCE)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


class SequenceRun:
    """A run of the sequence, page by page, as the script posts them."""

    def __init__(self, c, sequence):
        self.c = c
        self.url = f"{sequence}execute?fragment=true"
        self.fields = qrv.hidden_fields(c.expect(200, "GET", f"{sequence}execute").text)
        self.version = self.fields["version"]
        seq = for_server(self.fields["seqProtocol"])
        seq.update(SUTVersion="", SUTVariant="", IsAnonymous=False)
        self.page = self.c.expect(200, "POST", self.url, form=self.form(seqProtocol=json.dumps(seq)))
        self.fields = qrv.hidden_fields(self.page.text)

    def form(self, **over):
        return {**self.fields, "fragment": "true", "version": self.version, "duration": json.dumps(qrv.duration(3)),
                **over}

    def case_form(self, tag, seq=None):
        """The final POST of the case whose start page is shown, with its protocol recorded."""
        protocol = finished(json.loads(self.fields["caseProtocol"]), tag)
        seq_state = seq if seq is not None else for_server(self.fields["seqProtocol"])
        return self.form(step="2", caseProtocol=json.dumps(protocol), seqProtocol=json.dumps(seq_state))

    def save_case(self, form, client=None):
        return (client or self.c).post(self.url, form=form)


def main(binary):
    server = qrv.Server(binary, "runs")
    with server:
        server.start()
        admin = qrv.Client(server).signin("admin", server.password)
        others = [qrv.Client(server).signin("admin", server.password) for _ in range(AT_ONCE)]
        project = qrv.create_project(admin, "Runs")
        elsewhere = qrv.create_project(admin, "Elsewhere")
        one = qrv.create_case(admin, project, "Case One", [("do one", "one done")])
        qrv.create_case(admin, project, "Case Two", [("do two", "two done")])
        far = qrv.create_case(admin, elsewhere, "Case One", [("far", "far")])
        admin.expect(303, "POST", f"{project}testsequences/save",
                     form={"inputTestSequenceName": "Both", "inputTestSequenceDescription": "",
                           "inputTestSequenceTestCase": "Case One/Case Two", "inputTestSequenceLabels": "[]",
                           "inputTestSequencePreconditions": "[]"})
        sequence = f"{project}testsequences/Both/"

        # A case run's final POST sent again, then from several connections at once.
        def case_run(tag):
            fields = qrv.hidden_fields(admin.expect(200, "GET", f"{one}execute").text)
            protocol = finished(json.loads(fields["caseProtocol"]), tag)
            return {**fields, "fragment": "true", "step": "2", "duration": json.dumps(qrv.duration(3)),
                    "caseProtocol": json.dumps(protocol)}

        form = case_run("sent twice")
        first = admin.post(f"{one}execute?fragment=true", form=form)
        again = admin.post(f"{one}execute?fragment=true",
                           form={**form, "caseProtocol": json.dumps({**json.loads(form["caseProtocol"]),
                                                                     "Comment": "changed"})})
        check(first.status == 303 and again.status == 303 and again.header("Location") == first.header("Location"),
              f"a case run sent twice: {first} / {again}: {again.text[:300]}")
        check([r[3] for r in case_rows(server, "Case One")] == ["sent twice"],
              f"a case run sent twice stored {case_rows(server, 'Case One')}")
        form = case_run("at once")
        answers = at_once(lambda i: others[i].post(f"{one}execute?fragment=true", form=form))
        check(all(a.status in (303, 409) for a in answers) and any(a.status == 303 for a in answers),
              f"a case run sent at once: {[(a.status, a.text[:200]) for a in answers]}")
        check([r[3] for r in case_rows(server, "Case One")] == ["sent twice", "at once"],
              f"a case run sent at once stored {case_rows(server, 'Case One')}")
        check([r[1] for r in case_rows(server, "Case One")] == [1, 2], "the numbers of Case One")

        # A sequence run: its middle case sent twice, then at once; its last case the same.
        run = SequenceRun(admin, sequence)
        middle = run.case_form("middle")
        page = run.save_case(middle)
        check(page.status == 200 and "Case Two" in page.text, f"the middle case: {page}: {page.text[:300]}")
        again = run.save_case(middle)
        check(again.status == 200 and again.text == page.text,
              f"the middle case sent again: {again}: {again.text[:300]}")
        answers = at_once(lambda i: run.save_case(middle, others[i]))
        check(all(a.status == 409 or (a.status == 200 and a.text == page.text) for a in answers),
              f"the middle case at once: {[(a.status, a.text[:200]) for a in answers]}")
        check([r[3] for r in case_rows(server, "Case One")].count("middle") == 1,
              f"the middle case stored {case_rows(server, 'Case One')}")
        run.fields = qrv.hidden_fields(page.text)
        last = run.case_form("last")
        answers = at_once(lambda i: run.save_case(last, others[i]))
        saved = [a for a in answers if a.status == 200]
        check(saved and all(a.status == 409 for a in answers if a.status != 200)
              and all("data-sequence-saved" in a.text for a in saved),
              f"the last case at once: {[(a.status, a.text[:300]) for a in answers]}")
        again = run.save_case(last)
        check(again.status == 200 and "data-sequence-saved" in again.text, f"the last case again: {again}")
        check(sequence_numbers(server) == [1], f"sequence protocols {sequence_numbers(server)}")
        two = case_rows(server, "Case Two")
        check(len(two) == 1 and two[0][3] == "last" and two[0][2] > 0, f"the last case stored {two}")
        linked = [r for r in case_rows(server, "Case One") if r[3] == "middle"]
        check(linked[0][2] == two[0][2], f"the middle case's link {linked} and the last's {two}")

        # Forged form states of a sequence run: none is linked, nothing of the last case stays,
        # no number is taken.
        with server.db() as c:
            standalone = c.execute("SELECT id FROM test_case_protocols WHERE comment = 'sent twice'").fetchone()[0]
        far_form = {**qrv.hidden_fields(admin.expect(200, "GET", f"{far}execute").text), "fragment": "true",
                    "step": "2", "duration": json.dumps(qrv.duration(3))}
        far_form["caseProtocol"] = json.dumps(finished(json.loads(far_form["caseProtocol"]), "far"))
        admin.expect(303, "POST", f"{far}execute?fragment=true", form=far_form)
        with server.db() as c:
            far_row = c.execute("SELECT id FROM test_case_protocols WHERE comment = 'far'").fetchone()[0]
        # Another sequence run's middle case, still unlinked: its run goes on afterwards.
        victim = SequenceRun(admin, sequence)
        victim_page = victim.save_case(victim.case_form("victim"))
        check(victim_page.status == 200, f"the other run's middle case: {victim_page}")
        victim.fields = qrv.hidden_fields(victim_page.text)
        victim_seq = for_server(victim.fields["seqProtocol"])
        victim_row = victim_seq["CaseProtocolRows"][0]

        admin.expect(303, "POST", f"{elsewhere}testsequences/save",
                     form={"inputTestSequenceName": "Far away", "inputTestSequenceDescription": "",
                           "inputTestSequenceTestCase": "Case One", "inputTestSequenceLabels": "[]",
                           "inputTestSequencePreconditions": "[]"})
        with server.db() as c:
            far_sequence = c.execute("SELECT id FROM test_sequences WHERE name = 'Far away'").fetchone()[0]
            far_case = c.execute("SELECT test_case FROM test_case_protocols WHERE id = ?", (far_row,)).fetchone()[0]

        def forged(change, change_case=None):
            """A run whose middle case is saved honestly, then its state forged before the last."""
            forger = SequenceRun(admin, sequence)
            forger.fields = qrv.hidden_fields(forger.save_case(forger.case_form("forger")).text)
            seq = for_server(forger.fields["seqProtocol"])
            change(seq)
            form = forger.case_form("forged last", seq)
            if change_case:
                protocol = json.loads(form["caseProtocol"])
                change_case(protocol)
                form["caseProtocol"] = json.dumps(protocol)
            return forger.save_case(form)

        rows = [
            ("a case run's protocol on its own", lambda s: s.update(CaseProtocolRows=[standalone])),
            ("another sequence run's protocol", lambda s: s.update(CaseProtocolRows=[victim_row])),
            ("another project's protocol", lambda s: s.update(CaseProtocolRows=[far_row])),
            ("another run's token", lambda s: s.update(RunToken=victim_seq["RunToken"])),
            ("a forged token", lambda s: s.update(RunToken="0" * 32)),
            ("no token", lambda s: s.pop("RunToken")),
            ("another project's sequence row", lambda s: s.update(SequenceRow=far_sequence)),
            ("another project's case row for the last case", lambda s: None, lambda p: p.update(CaseRow=far_case)),
        ]
        for name, change, *change_case in rows:
            before_two = case_rows(server, "Case Two")
            r = forged(change, *change_case)
            check(r.status in (400, 409) and "data-sequence-saved" not in r.text,
                  f"{name}: {r.status} {r.text[:300]}")
            check(case_rows(server, "Case Two") == before_two,
                  f"{name}: the last case stayed: {case_rows(server, 'Case Two')}")
            check(sequence_numbers(server) == [1], f"{name}: sequence protocols {sequence_numbers(server)}")
        for row in (standalone, victim_row, far_row):
            with server.db() as c:
                (link,) = c.execute("SELECT test_sequence FROM test_case_protocols WHERE id = ?", (row,)).fetchone()
            check(link == 0, f"the row {row} was linked to {link}")

        # The other run ends as it was recorded, under the next number.
        done = victim.save_case(victim.case_form("victim last"))
        check(done.status == 200 and "data-sequence-saved" in done.text,
              f"the other run's end: {done}: {done.text[:300]}")
        check(sequence_numbers(server) == [1, 2], f"sequence protocols after all {sequence_numbers(server)}")
        with server.db() as c:
            got = c.execute("SELECT c.name, p.comment FROM test_case_protocols p JOIN test_cases c "
                            "ON c.id = p.test_case JOIN test_sequence_protocols s ON s.id = p.test_sequence "
                            "WHERE s.protocol_nr = 2 ORDER BY p.id").fetchall()
        check(got == [("Case One", "victim"), ("Case Two", "victim last")], f"the other run's protocols {got}")
        for c in [admin, *others]:
            c.close()
        server.integrity()


if __name__ == "__main__":
    qrv.run_main(main)
