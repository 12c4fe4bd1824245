// Many executions of one test case version that finish at the same moment: every one is saved
// and numbered, and no number is given twice or skipped. The wizard is driven over HTTP the way
// its script drives it: each page's hidden fields and the protocol JSON go back with the next
// POST. Only the final POSTs, which number and store the protocols, are sent together.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { request } = require('playwright-core');
const { baseURL } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase } = require('./lib/fixtures');

const EXECUTIONS = 16;
const PROJECT = `parallel-${Date.now().toString(36)}`;
const CASE = 'Parallel checkout';
const casePath = `/admin/${PROJECT}/testcases/${encodeURIComponent(CASE)}/`;
const STEPS = [
    { ID: 1, Actual: 'Open the cart', Expected: 'The item is listed' },
    { ID: 2, Actual: 'Pay', Expected: 'The payment is accepted' },
];
// Generous for a sanitizer build on a loaded machine; a hung request still ends the test.
const REQUEST_TIMEOUT = 60_000;

// The text of an attribute as the page escapes it.
function unescapeHTML(text) {
    const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
    return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, ref) => {
        if (ref[0] === '#') {
            const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
            return String.fromCodePoint(code);
        }
        return named[ref.toLowerCase()] ?? whole;
    });
}

// The hidden fields of the execution form on a page, by name.
function hiddenFields(html) {
    const fields = {};
    for (const [tag] of html.matchAll(/<input\b[^>]*>/g)) {
        if (!/\btype="hidden"/.test(tag)) continue;
        const name = /\bname="([^"]*)"/.exec(tag);
        const value = /\bvalue="([^"]*)"/.exec(tag);
        if (name) fields[unescapeHTML(name[1])] = value ? unescapeHTML(value[1]) : '';
    }
    return fields;
}

const inputDuration = (seconds) => ({ hours: 0, minutes: Math.floor(seconds / 60), seconds: seconds % 60 });

// One execution up to its summary page: the start page, then one POST per page after it. Returns
// the form values of the final POST, which saves the protocol.
async function runUpToSummary(api, index) {
    const start = await api.get(`${casePath}execute`, { timeout: REQUEST_TIMEOUT });
    const startHTML = await start.text();
    assert.equal(start.status(), 200, `execution ${index}, start page: ${startHTML}`);
    let fields = hiddenFields(startHTML);
    assert.equal(fields.step, '0', `execution ${index}: the start page is position 0`);
    const protocol = JSON.parse(fields.caseProtocol);
    assert.equal(protocol.TestVersion.TestVersion, '1');
    protocol.SUTVersion = '';
    protocol.SUTVariant = '';
    protocol.IsAnonymous = false;
    protocol.OtherNeededTime = inputDuration(1);
    protocol.StepProtocols = [];

    for (let page = 0; page <= STEPS.length; page++) {
        if (page > 0) {
            protocol.StepProtocols.push({
                NeededTime: inputDuration(page),
                ObservedBehavior: `execution ${index}, step ${page}`,
                Result: 1,
                Comment: '',
                Visited: true,
            });
        }
        const answer = await api.post(`${casePath}execute?fragment=true`, {
            form: {
                ...fields,
                fragment: 'true',
                duration: JSON.stringify(inputDuration(page + 1)),
                caseProtocol: JSON.stringify(protocol),
            },
            maxRedirects: 0,
            timeout: REQUEST_TIMEOUT,
        });
        const html = await answer.text();
        assert.equal(answer.status(), 200, `execution ${index}, POST of position ${page}: ${html}`);
        const expected = page < STEPS.length ? `Step ${page + 1} of ${STEPS.length}` : 'Summary';
        assert.ok(html.includes(expected), `execution ${index}, POST of position ${page} shows "${expected}": ${html}`);
        fields = hiddenFields(html);
        assert.equal(fields.step, String(page + 1), `execution ${index}: the next position`);
    }

    protocol.Result = 1;
    protocol.Comment = `execution ${index}`;
    return {
        ...fields,
        fragment: 'true',
        duration: JSON.stringify(inputDuration(STEPS.length + 2)),
        caseProtocol: JSON.stringify(protocol),
    };
}

test(`${EXECUTIONS} executions of one case version finishing at once are numbered 1 to ${EXECUTIONS}`,
    { timeout: 300_000 }, async () => {
        const api = await request.newContext({ baseURL: baseURL(), timeout: REQUEST_TIMEOUT });
        try {
            await signInAsAdmin(api);
            await createProject(api, PROJECT, { description: 'Parallel executions' });
            await createCase(api, `/admin/${PROJECT}/`, {
                InputTestCaseName: CASE,
                InputTestCaseDescription: 'Executed by many testers at once',
                InputTestCasePreconditions: [],
                InputHours: 0,
                InputMinutes: 5,
                InputSteps: STEPS,
            });

            const finals = [];
            for (let i = 1; i <= EXECUTIONS; i++) finals.push(await runUpToSummary(api, i));

            // All final POSTs leave together, each on its own connection, with the session's cookie.
            const { cookies } = await api.storageState();
            const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
            const target = new URL(`${casePath}execute?fragment=true`, baseURL());
            const answers = await Promise.all(finals.map(async (values, i) => {
                const reply = await fetch(target, {
                    method: 'POST',
                    headers: { Cookie: cookie, 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                    body: new URLSearchParams(values),
                    redirect: 'manual',
                    signal: AbortSignal.timeout(REQUEST_TIMEOUT),
                });
                return { i: i + 1, status: reply.status, location: reply.headers.get('location'), body: await reply.text() };
            }));
            const failed = answers.filter((a) => a.status !== 303);
            assert.deepEqual(failed, [], 'every final POST is answered with the redirect to the case');
            for (const a of answers) assert.equal(a.location, `${casePath}?fragment=true`);

            const answer = await api.get(`/admin/${PROJECT}/protocols/testcases/${encodeURIComponent(CASE)}`, {
                timeout: REQUEST_TIMEOUT,
            });
            assert.equal(answer.status(), 200);
            const protocols = JSON.parse(await answer.text()) || [];
            assert.equal(protocols.length, EXECUTIONS, 'one protocol per execution');
            const numbers = protocols.map((p) => p.ProtocolNr).sort((a, b) => a - b);
            assert.deepEqual(numbers, Array.from({ length: EXECUTIONS }, (_, i) => i + 1));
            for (const p of protocols) {
                assert.equal(p.TestVersion.TestVersion, '1');
                assert.deepEqual(p.StepProtocols.map((s) => s.Result), [1, 1]);
            }
            // Each execution's own protocol was stored, none twice.
            const comments = protocols.map((p) => p.Comment).sort();
            const expected = Array.from({ length: EXECUTIONS }, (_, i) => `execution ${i + 1}`).sort();
            assert.deepEqual(comments, expected);
        } finally {
            await api.dispose();
        }
    });
