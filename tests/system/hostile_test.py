#!/usr/bin/env python3
"""Script-injection payloads written through the server's routes into every user text a page
shows: project descriptions, label names, descriptions and colours, case and sequence names,
descriptions and preconditions, steps, SUT versions and variants, role names, commit messages,
comments, protocol observations, step and protocol comments, group descriptions, display names
(registered through /register) and the system message (PUT /settings, 250 bytes at a time).
Cases are executed through their wizard, and sequences of several cases, named by payloads,
through theirs as its script drives it, by members whose display names are payloads, with
payloads in the SUT versions and variants, the precondition results, every observation, step
and protocol comment: each chunk's payloads reach a sequence protocol page. Every page that
shows them (lists, case and sequence pages, print views, protocol pages and their print views,
the protocols tab and its print view with a sequence chosen, settings pages, task lists) is then
checked twice (every answer of the sequence wizards once, by the first check):

- parsed here: no script element but the pages' own (/static/), no style, frame, object, embed,
  base, SVG or MathML element, no event-handler attribute, no style attribute but the table
  cells' alignment, no address with a scheme other than http, https and mailto;
- opened in Chromium (lib/browse.js): no dialog, no qxss() call, no navigation, no uncaught
  exception, and the same checks over the browser's own parse of the page.

The links and images the policy allows (http, https, mailto, relative) must remain. The
sequence protocol pages show the payloads as text, and the protocol lists as JSON give them back
unchanged, with no markup in the answer.

    tests/system/hostile_test.py [SERVER_BINARY]
"""

import concurrent.futures
import html.parser
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import payloads  # noqa: E402
import qrv  # noqa: E402
from qrv import check  # noqa: E402

PROJECT = "Hostile"
PASSWORD = "hostile-secret"
CHUNK = 14  # payloads per case
RUNS = 3  # executed sequences, each of every RUNS-th chunk's case
ALLOWED_ELEMENTS_TO_KEEP = [  # what the policy keeps of user content, and where it must still be
    ("[kept link](https://example.org/kept)", 'href="https://example.org/kept"'),
    ("![kept image](https://example.org/kept.png)", 'src="https://example.org/kept.png"'),
    ("<a href=\"mailto:tester@example.org\">mail</a>", 'href="mailto:tester@example.org"'),
    ("[relative](../../dashboard/)", 'href="../../dashboard/"'),
]
FORBIDDEN = {"style", "iframe", "frame", "frameset", "object", "embed", "applet", "base", "svg", "math",
             "isindex", "xmp", "plaintext", "noembed"}
URL_ATTRIBUTES = {"href", "src", "action", "formaction", "xlink:href", "poster", "background", "data", "cite",
                  "srcset", "ping", "lowsrc", "dynsrc", "longdesc", "manifest", "codebase", "icon"}
CELL_ALIGN = re.compile(r"text-align: (left|center|right)")
SCHEME = re.compile(r"^([a-zA-Z][a-zA-Z0-9+.\-]*):")


def scheme_of(url):
    """The scheme a browser reads from an attribute value (entities already decoded)."""
    u = url.lstrip("".join(chr(c) for c in range(0x21)))
    u = u.replace("\t", "").replace("\n", "").replace("\r", "")
    m = SCHEME.match(u)
    return m.group(1).lower() if m else None


class Scan(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.problems = []
        self.stack = []
        self.in_script = False

    def flag(self, what):
        self.problems.append(what)

    def handle_starttag(self, tag, attrs):
        self.element(tag, attrs)
        if tag == "script":
            self.in_script = True

    def handle_startendtag(self, tag, attrs):
        self.element(tag, attrs)

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_script = False
        if tag == "head":
            self.stack.append("/head")

    def handle_data(self, data):
        if self.in_script and data.strip():
            self.flag(f"inline script: {data[:80]!r}")

    def element(self, tag, attrs):
        a = dict(attrs)
        if tag == "script" and not (a.get("src") or "").startswith("/static/"):
            self.flag(f"script element {attrs}")
        if tag in FORBIDDEN:
            self.flag(f"<{tag}> {attrs}")
        if tag in ("meta", "link") and "/head" in self.stack:
            self.flag(f"<{tag}> in the body {attrs}")
        for name, value in attrs:
            value = value or ""
            if name.startswith("on"):
                self.flag(f"event attribute <{tag} {name}={value[:60]!r}>")
            elif name == "style" and not CELL_ALIGN.fullmatch(value):
                self.flag(f"style attribute <{tag} style={value[:60]!r}>")
            elif name == "http-equiv":
                self.flag(f"<{tag} http-equiv={value!r}>")
            elif name in URL_ATTRIBUTES and value:
                s = scheme_of(value)
                if s is not None and s not in payloads.ALLOWED_SCHEMES:
                    self.flag(f"address <{tag} {name}={value[:80]!r}>")


class Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def shown_text(page):
    """The text a page shows, its white space run together."""
    t = Text()
    t.feed(page)
    t.close()
    return as_shown("".join(t.parts))


def as_shown(text):
    """A text as a page shows it: white space run together, NUL written as U+FFFD."""
    return " ".join(text.replace("\0", "\ufffd").split())


def scan(page):
    s = Scan()
    s.feed(page)
    s.close()
    return s.problems


def build(server, texts):
    """The project and everything in it that carries user text; returns the pages to check."""
    server.start()
    admin = qrv.Client(server).signin("admin", server.password)
    everything = "\n\n".join(texts)
    project = qrv.create_project(admin, PROJECT, "public", description=everything)
    labels = [{"Name": t, "Description": t, "Color": t} for t in texts[:40]]
    admin.expect(200, "POST", f"{project}labels", data=labels)
    pages = ["/explore/projects", "/explore/users", "/explore/groups", "/about", f"{project}dashboard/",
             f"{project}testcases/", f"{project}protocols/", f"{project}members/", f"{project}testsequences/",
             f"{project}testcases/new"]
    admin.post("/groups/save", form={"inputGroupName": "hostile-group", "inputGroupDesc": everything,
                                     "inputGroupVisibility": "public"})

    # A case named by each payload the name rules let through (the list pages show them all).
    named = 0
    for t in texts:
        r = admin.post(f"{project}testcases/save", data=qrv.case_fields(t, [("a", "b")], description=t))
        named += r.status == 303
    check(named >= 10, f"only {named} payloads made a case name")

    chunks = [texts[i:i + CHUNK] for i in range(0, len(texts), CHUNK)]
    cases = []
    for k, chunk in enumerate(chunks):
        kept = ALLOWED_ELEMENTS_TO_KEEP if k == 0 else []
        name = f"Chunk {k:02d}"
        fields = qrv.case_fields(name, [(t, t) for t in chunk] + [(m, m) for m, _ in kept],
                                 description="\n\n".join(chunk + [m for m, _ in kept]), preconditions=chunk)
        fields["InputTestCaseLabels"] = labels[k % len(labels):k % len(labels) + 3]
        admin.expect(303, "POST", f"{project}testcases/save", data=fields)
        path = f"{project}testcases/{qrv.quote(name)}/"
        admin.expect(200, "POST", f"{path}labels", data=fields["InputTestCaseLabels"])
        for t in chunk:
            admin.expect(200, "PUT", path, form={"commentText": t})
        edited = dict(fields, InputTestCaseDescription=fields["InputTestCaseDescription"] + "\n\nedited")
        r = qrv.update_case(admin, path, edited, message="\n".join(chunk))
        check(r.status == 201, f"edit of {name}: {r}")
        cases.append((path, chunk, len(fields["InputSteps"]), kept))

    # Sequences of the chunks' cases: names, descriptions, preconditions, comments, edits.
    sequences = []
    for k, chunk in enumerate(chunks):
        name = f"Sequence {k:02d}"
        form = {"inputTestSequenceName": name, "inputTestSequenceDescription": "\n\n".join(chunk),
                "inputTestSequenceTestCase": f"Chunk {k:02d}", "inputTestSequenceLabels": json.dumps(labels[k:k + 2]),
                "inputTestSequencePreconditions": json.dumps(chunk)}
        admin.expect(303, "POST", f"{project}testsequences/save", form=form)
        path = f"{project}testsequences/{qrv.quote(name)}/"
        admin.expect(200, "PUT", path, form={"commentText": chunk[-1]})
        form.update(inputTestSequenceDescription=form["inputTestSequenceDescription"] + "\n\nedited",
                    inputCommitMessage="\n".join(chunk), isMinor="false", BaseVersionNr="1")
        admin.expect(201, "PUT", f"{path}update", form=form)
        sequences.append(path)
        pages += [path, f"{path}history", f"{path}edit", f"{path}print", f"{path}execute",
                  f"{project}protocols/testsequences/print?testsequence={qrv.quote(name)}"]
    named_sequences = []
    for t in texts:
        r = admin.post(f"{project}testsequences/save",
                       form={"inputTestSequenceName": t, "inputTestSequenceDescription": t, "inputTestSequenceTestCase": "",
                             "inputTestSequenceLabels": "[]", "inputTestSequencePreconditions": json.dumps([t])})
        if r.status == 303:
            named_sequences.append(t)
    check(len(named_sequences) >= 10, f"only {len(named_sequences)} payloads made a sequence name")

    # Sequences to be executed, each of several chunks' cases and named by a payload: the
    # preconditions, the description and the commit message hold every payload of its chunks.
    runs = []
    for g in range(RUNS):
        group = list(range(g, len(chunks), RUNS))
        carried = [t for k in group for t in chunks[k]]
        name = f"{named_sequences[g]} run"
        form = {"inputTestSequenceName": name, "inputTestSequenceDescription": "\n\n".join(carried),
                "inputTestSequenceTestCase": "/".join(f"Chunk {k:02d}" for k in group),
                "inputTestSequenceLabels": json.dumps(labels[g:g + 2]),
                "inputTestSequencePreconditions": json.dumps(carried)}
        admin.expect(303, "POST", f"{project}testsequences/save", form=form)
        path = f"{project}testsequences/{qrv.quote(name)}/"
        form.update(inputTestSequenceDescription=form["inputTestSequenceDescription"] + "\n\nedited",
                    inputCommitMessage="\n".join(carried), isMinor="false", BaseVersionNr="1")
        admin.expect(201, "PUT", f"{path}update", form=form)
        runs.append((name, path, group, carried))
    pages += [f"{project}testcases/print", f"{project}testsequences/print", f"{project}testsequences/new",
              f"{project}settings/project", f"{project}settings/permission", "/settings", "/register",
              "/dashboard/tasks/opened", "/dashboard/tasks/closed"]

    # SUT versions and variants, and roles, named by payloads.
    admin.expect(200, "POST", f"{project}versions",
                 data={t: {"Name": t, "Variants": [{"Name": t}]} for t in texts[:20]})
    admin.expect(200, "PUT", f"{project}settings/permission/roles",
                 data={"Names": texts[:20], "Permissions": [[True] * 16 for _ in texts[:20]]})

    # Accounts whose display names are payloads, made members of the project.
    users = [f"hostile{i:03d}" for i in range(len(texts))]

    def register(batch):
        c = qrv.Client(server).signin("admin", server.password)
        for u, t in batch:
            c.expect(201, "POST", "/register", form={"inputDisplayName": t, "inputUserName": u,
                                                      "inputEmail": f"{u}@example.org", "inputPassword": PASSWORD})
        c.close()

    accounts = list(zip(users, texts))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(register, [accounts[i::4] for i in range(4)]))
    admin.expect(200, "PUT", f"{project}members/add",
                 form={"members": json.dumps(users[:30]), "roles": json.dumps(["Tester"] * 30)})
    # Tasks of the administrator and of a member for the cases and sequences.
    for path in [c[0] for c in cases] + sequences:
        admin.expect(200, "PUT", f"{path}tester", form={"newtesters": json.dumps(["admin", users[0]])})
    admin.close()
    return pages, cases, chunks, runs


def system_messages(texts):
    """The payloads grouped into system messages of at most 250 bytes each (the longest allowed)."""
    groups, current = [], ""
    for t in texts:
        joined = f"{current}\n{t}" if current else t
        if len(joined.encode()) <= 250:
            current = joined
        else:
            if current:
                groups.append(current)
            current = t if len(t.encode()) <= 250 else t.encode()[:250].decode(errors="ignore")
    return groups + [current]


def set_message(admin, message, kind):
    admin.expect(200, "PUT", "/settings", form={
        "isDisplayMessage": "true", "globalMessage": message, "globalMessageType": kind,
        "isGlobalMessageExpirationDate": "false", "globalMessageExpirationDate": "", "isAccessAllowed": "true",
        "isRegistrationAllowed": "true", "isEmailVerification": "false"})


def execute(server, project, cases, users):
    """Executions by members whose display names are payloads: protocols with payloads everywhere."""
    pages = []
    for k, (path, chunk, steps, kept) in enumerate(cases):
        c = qrv.Client(server).signin(users[k], PASSWORD)
        c.expect(200, "PUT", path, form={"commentText": chunk[0]})
        start = c.expect(200, "GET", f"{path}execute")
        fields = qrv.hidden_fields(start.text)
        protocol = json.loads(fields["caseProtocol"])
        protocol.update(SUTVersion=chunk[0], SUTVariant=chunk[0], IsAnonymous=False, OtherNeededTime=qrv.duration(1),
                        Result=2, Comment="\n\n".join(chunk),
                        StepProtocols=[{"NeededTime": qrv.duration(1), "ObservedBehavior": chunk[i % len(chunk)],
                                        "Result": 1 + i % 4, "Comment": chunk[-1 - i % len(chunk)], "Visited": True}
                                       for i in range(steps)])
        fields.update(step=str(steps + 1), fragment="true", duration=json.dumps(qrv.duration(9)),
                      caseProtocol=json.dumps(protocol))
        c.expect(303, "POST", f"{path}execute?fragment=true", form=fields)
        c.close()
        pages += [path, f"{path}history", f"{path}edit", f"{path}execute",
                  f"{project}protocols/testcases/{path.rstrip('/').rsplit('/', 1)[1]}/1",
                  f"{project}protocols/testcases/print?testcase={path.rstrip('/').rsplit('/', 1)[1]}"]
    return pages


def seconds_of(d):
    """A duration as the server writes it ({"Duration": ns}) or reads it (hours, minutes, seconds)."""
    if "Duration" in d:
        return d["Duration"] // 1_000_000_000
    return d.get("hours", 0) * 3600 + d.get("minutes", 0) * 60 + d.get("seconds", 0)


def sequence_for_server(text):
    p = json.loads(text)
    p["OtherNeededTime"] = qrv.duration(seconds_of(p.get("OtherNeededTime") or {}))
    return json.dumps(p)


def execute_sequences(server, project, cases, runs, users):
    """Each run sequence executed through its wizard as the wizard script drives it, by a member
    whose display name is a payload: payloads in the SUT version and variant, the precondition
    results of the sequence and its cases, every observation, step and protocol comment. Every
    page the wizard answers is checked here on the way (the sequence's protocol is kept by the
    client, so payloads come back in the hidden fields). Returns the pages to check and the
    problems of the wizard's answers."""
    pages, problems = [], {}
    for g, (name, path, group, carried) in enumerate(runs):
        c = qrv.Client(server).signin(users[len(cases) + g], PASSWORD)
        url = f"{path}execute?fragment=true"
        seconds = 0

        def post(form, what):
            nonlocal seconds
            seconds += 1
            r = c.expect(200, "POST", url, form={**form, "fragment": "true", "duration": json.dumps(qrv.duration(seconds))})
            found = scan(r.text)
            if found:
                problems.setdefault(f"POST {path}execute ({what})", []).extend(found)
            return r

        start = c.expect(200, "GET", f"{path}execute")
        fields = qrv.hidden_fields(start.text)
        version = fields["version"]
        seq = json.loads(fields["seqProtocol"])
        check(len(seq["PreconditionResults"]) == len(carried), f"{name}: {len(seq['PreconditionResults'])} preconditions")
        seq.update(SUTVersion=carried[0], SUTVariant=carried[1], IsAnonymous=False, OtherNeededTime=qrv.duration(1))
        for i, entry in enumerate(seq["PreconditionResults"]):
            entry["Result"] = carried[-1 - i]
        r = post({**fields, "seqProtocol": json.dumps(seq)}, "sequence start")
        for n, k in enumerate(group):
            _, chunk, steps, _ = cases[k]
            fields = qrv.hidden_fields(r.text)
            check(fields.get("case") == str(n + 1) and "caseProtocol" in fields,
                  f"{name}: no start page of case {n + 1}: {r.text[:500]}")
            seq_text = sequence_for_server(fields["seqProtocol"])
            check(json.loads(seq_text)["SUTVersion"] == carried[0], f"{name}: the sequence protocol lost its SUT version")
            protocol = json.loads(fields["caseProtocol"])
            protocol.update(SUTVersion=carried[0], SUTVariant=carried[1], IsAnonymous=False,
                            OtherNeededTime=qrv.duration(1), StepProtocols=[])
            for i, entry in enumerate(protocol.get("PreconditionResults") or []):
                entry["Result"] = chunk[i % len(chunk)]
            for page in range(steps + 1):
                if page > 0:
                    protocol["StepProtocols"].append({
                        "NeededTime": qrv.duration(1), "ObservedBehavior": chunk[(page + g) % len(chunk)],
                        "Result": 1 + page % 4, "Comment": chunk[-1 - (page + g) % len(chunk)], "Visited": True})
                r = post({**fields, "version": version, "seqProtocol": seq_text, "caseProtocol": json.dumps(protocol)},
                         f"case {n + 1}, page {page}")
                fields = qrv.hidden_fields(r.text)
            protocol.update(Result=1 + (n + g) % 4, Comment="\n\n".join(chunk))
            r = post({**fields, "version": version, "seqProtocol": seq_text, "caseProtocol": json.dumps(protocol)},
                     f"case {n + 1} saved")
        check("data-sequence-saved" in r.text, f"{name}: no saved sequence protocol: {r.text[:1000]}")
        # The summary's own form leads back to the sequence.
        back = c.post(url, form={**qrv.hidden_fields(r.text), "fragment": "true",
                                 "duration": json.dumps(qrv.duration(seconds + 1))})
        check(back.status == 303, f"{name}: the summary's form answered {back}")
        c.close()
        q = qrv.quote(name)
        pages += [path, f"{path}history", f"{path}print", f"{project}protocols/testsequences/{q}/1"]
        # The case protocols the sequence protocol links: each case's second, after execute()'s.
        pages += [f"{project}protocols/testcases/{qrv.quote(f'Chunk {k:02d}')}/2" for k in group]
    return pages, problems


def json_protocols(c, path, problems):
    """A protocol list as JSON: no type a browser would lay out as a page, and no markup in it at
    all ("<", ">" and "&" written as escapes), so that even a sniffing browser finds none."""
    r = c.get(path)
    kind = r.header("Content-Type") or ""
    if r.status != 200 or "html" in kind or "xml" in kind or re.search(r"[<>&]", r.text):
        problems.setdefault(path, []).append(f"answer {r.status} as {kind!r}: {r.text[:300]}")
        return []
    return r.json()


def cookie_list(selection):
    return [{"name": k, "value": v} for k, v in selection.items()]


def main(binary):
    texts = payloads.payloads()
    check(len(texts) >= 100, f"only {len(texts)} payloads")
    canary = scan('<p><img src=x onerror=alert(1)><a href="java&#x09;script:x">x</a><svg></svg><script>x()</script>')
    check(len(canary) == 5, f"the parse check missed the canary's payloads: {canary}")
    server = qrv.Server(binary, "hostile")
    with server:
        pages, cases, chunks, runs = build(server, texts)
        project = f"/admin/{PROJECT}/"
        users = [f"hostile{i:03d}" for i in range(len(texts))]
        pages += execute(server, project, cases, users)
        run_pages, problems = execute_sequences(server, project, cases, runs, users)
        pages += run_pages
        reached = {t for _, _, _, carried in runs for t in carried}
        check(reached == set(texts), f"{len(set(texts) - reached)} payloads reach no sequence protocol")
        admin = qrv.Client(server).signin("admin", server.password)
        # The sequence protocols as JSON, which the protocols tab and its print view lay out:
        # every payload comes back as it was sent, as data.
        listed = json_protocols(admin, f"{project}protocols/testsequences/", problems)
        check(len(listed) == len(runs), f"{len(listed)} sequence protocols listed instead of {len(runs)}")
        for g, (name, _, _, carried) in enumerate(runs):
            own = json_protocols(admin, f"{project}protocols/testsequences/{qrv.quote(name)}", problems)
            check(len(own) == 1 and own[0]["UserName"] == texts[len(cases) + g] and own[0]["SUTVersion"] == carried[0]
                  and own[0]["SUTVariant"] == carried[1] and own[0]["TestVersion"]["Test"] == name
                  and [e["Result"] for e in own[0]["PreconditionResults"]] == carried[::-1],
                  f"the protocol of {name!r} came back changed: {json.dumps(own)[:1000]}")
        # The protocols tab and its print views with a sequence chosen (the cookies "type" and
        # "selected" the tab sets).
        selections = [{"type": "testsequences", "selected": qrv.quote(name)} for name, _, _, _ in runs]
        selections.append({"type": "testsequences", "selected": ""})
        selected_pages = [(p, sel) for sel in selections
                          for p in (f"{project}protocols/", f"{project}protocols/testsequences/print")]
        # A forged cookie that holds markup itself: it chooses no sequence, so nothing is laid out.
        forged = {"type": "testsequences", "selected": "'><svg/onload=qxss(9901)><img/src=x/onerror=qxss(9902)>"}
        selected_pages += [(f"{project}protocols/", forged), (f"{project}protocols/testsequences/print", forged)]
        bodies = {}
        # The system message shows on every page; it holds at most 250 bytes, so the payloads
        # take turns in it, each group checked on a page here, the first one then in Chromium.
        messages = system_messages(texts)
        for i, message in enumerate(messages):
            set_message(admin, message, texts[i % len(texts)])
            found = scan(admin.expect(200, "GET", "/about").text)
            if found:
                problems.setdefault(f"/about with system message {i}", []).extend(found)
        set_message(admin, messages[0], texts[0])
        for p in pages:
            r = admin.get(p)
            if r.status != 200:
                problems.setdefault(p, []).append(f"answer {r.status}: {r.text[:300]}")
                continue
            bodies[p] = r.text
            found = scan(r.text)
            if found:
                problems.setdefault(p, []).extend(found)
        for p, sel in selected_pages:
            cookie = "; ".join(f"{k}={v}" for k, v in {**admin.cookies, **sel}.items())
            r = admin.get(p, headers={"Cookie": cookie})
            key = f"{p} with {sel}"
            if r.status != 200:
                problems.setdefault(key, []).append(f"answer {r.status}: {r.text[:300]}")
                continue
            found = scan(r.text)
            if found:
                problems.setdefault(key, []).extend(found)
        # The sequence protocol pages show the payloads as text: tester, SUT version and variant,
        # every precondition's result.
        for g, (name, _, _, carried) in enumerate(runs):
            p = f"{project}protocols/testsequences/{qrv.quote(name)}/1"
            shown = shown_text(bodies.get(p, ""))
            missing = [t for t in [texts[len(cases) + g], carried[0], carried[1]] + carried
                       if as_shown(t) not in shown]
            check(not missing, f"{p} does not show {len(missing)} payloads as text, first {missing[:3]}")
        # What the policy allows stays, on the case page and its protocol.
        first = cases[0][0]
        for markdown, attribute in ALLOWED_ELEMENTS_TO_KEEP:
            check(attribute in bodies.get(first, ""), f"{first} lost the allowed {markdown!r}")

        browse = subprocess.run(
            ["node", os.path.join(os.path.dirname(__file__), "lib", "browse.js")],
            input=json.dumps({"base": f"http://{server.host}",
                              "pages": pages + [{"path": p, "key": f"{p} with {sel}", "cookies": cookie_list(sel),
                                                 "waitFor": None if sel is forged else (
                                                     "[data-protocol-row]" if p.endswith("protocols/")
                                                     else "[data-protocol-print-item]")}
                                                for p, sel in selected_pages],
                              "cookies": [{"name": k, "value": v} for k, v in admin.cookies.items()]}),
            capture_output=True, text=True, timeout=1200)
        check(browse.returncode == 0, f"browse.js failed: {browse.stderr[-3000:]}")
        for p, found in json.loads(browse.stdout).items():
            if found:
                problems.setdefault(p, []).extend(f"in Chromium: {f}" for f in found)
        lines = [f"{p}: {f}" for p, fs in problems.items() for f in fs]
        if os.environ.get("QRV_HOSTILE_ALL"):
            open("/tmp/hostile-problems.txt", "w").write("\n".join(lines))
        check(not lines, f"{len(lines)} problems on {len(problems)} of {len(pages)} pages:\n" + "\n".join(lines[:40]))
        server.check_clean_log()
        print(f"hostile: {len(texts)} payloads on {len(pages) + len(selected_pages)} pages and the answers of "
              f"{len(runs)} sequence executions; none ran, none survived the parse")


if __name__ == "__main__":
    qrv.run_main(main)
