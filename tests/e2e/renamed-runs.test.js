// Runs whose case or sequence is renamed while they go on: the run is saved into the test it
// began on, under the name it holds now, and a test made under the old name meanwhile gets
// nothing of it; a run that grows past what its next page could send is stopped at the text
// that would pass the bound, and goes on once that text is shorter.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, createSequence } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = 'Renames';
// A PNG of one pixel.
const PIXEL = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
const projectPath = `/admin/${PROJECT}/`;

function caseFields(name, steps) {
    return {
        InputTestCaseName: name,
        InputTestCaseDescription: `The ${name} case`,
        InputTestCasePreconditions: ['A cart with one item'],
        InputHours: 0,
        InputMinutes: 5,
        InputSteps: Array.from({ length: steps }, (_, i) => ({ ID: i + 1, Actual: `Do ${i + 1}`, Expected: `See ${i + 1}` })),
    };
}

let prepared = false;
async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    prepared = true;
    await createProject(page, PROJECT);
    await createCase(page, projectPath, caseFields('Twin Case', 2));
    await createCase(page, projectPath, caseFields('Seq One', 1));
    await createCase(page, projectPath, caseFields('Seq Two', 1));
    await createSequence(page, projectPath, 'Nightly', ['Seq One', 'Seq Two']);
    await createCase(page, projectPath, caseFields('Long notes', 8));
    await createCase(page, projectPath, caseFields('Moved Case', 2));
    await createSequence(page, projectPath, 'Weekly', ['Seq One', 'Seq Two']);
}

// Records the addresses the page asks for from now on; `touched` lists those under a test's
// address (its page, its run, its uploads), `pathOf` given as the escaped path of the test.
function recordRequests(page) {
    const seen = [];
    const listener = (request) => seen.push(`${request.method()} ${new URL(request.url()).pathname}`);
    page.on('request', listener);
    return {
        touched: (path) => seen.filter((entry) => entry.split(' ')[1].startsWith(path)),
        all: () => seen.slice(),
        stop: () => page.off('request', listener),
    };
}

// The addresses the run page shows: where it posts, where Abort and Leave go, and where the
// browser says it is.
async function runAddresses(page) {
    const root = page.locator('[data-execution]');
    return {
        location: new URL(page.url()).pathname,
        execute: await root.getAttribute('data-execute-url'),
        caseUrl: await root.getAttribute('data-case-url'),
        sequenceUrl: await root.getAttribute('data-sequence-url'),
        form: await root.locator('[data-execution-form]').getAttribute('action'),
    };
}

// A tab link asks before leaving the run; kept, the run stays where it is, at its address now.
async function leaveAndStay(page, heading) {
    await page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: 'Protocols' }).click();
    const ask = page.getByRole('dialog', { name: 'Leave the execution?' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Continue the execution' }).click();
    await ask.waitFor({ state: 'hidden' });
    await page.getByRole('heading', { name: heading }).waitFor();
}

async function protocolsOf(page, kind, name) {
    const answer = await page.request.get(`${projectPath}protocols/${kind}/${encodeURIComponent(name)}`);
    if (answer.status() === 404) return [];
    assert.equal(answer.status(), 200, await answer.text());
    return JSON.parse(await answer.text()) || [];
}

// Renames the test at path through its edit page, in a page of its own (another tab of the same
// signed-in browser).
async function renameInOtherTab(context, path, name) {
    const editor = await context.newPage();
    try {
        await editor.goto(`${path}edit`);
        await editor.getByLabel('Name', { exact: true }).fill(name);
        const commit = editor.getByLabel(/Commit message/);
        if (await commit.count()) await commit.fill('A clearer name');
        await Promise.all([
            editor.waitForURL(new RegExp(`/${encodeURIComponent(name)}/$`)),
            editor.getByRole('button', { name: 'Save changes' }).click(),
        ]);
    } finally {
        await editor.close();
    }
}

test('a case renamed during its run is saved under its name now, and its twin gets nothing', async (t) => {
    await withPage(t, 'case renamed during the run', async ({ page, context, visit, screenshots }) => {
        await prepare(page);
        await visit(`${projectPath}testcases/Twin%20Case/execute`);
        await page.getByLabel(/A cart with one item/).fill('one item, checked');
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('heading', { name: 'Step 1 of 2' }).waitFor();
        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByLabel('Observed behaviour').fill('first step seen');
        await page.getByRole('button', { name: 'Next step' }).click();
        await page.getByRole('heading', { name: 'Step 2 of 2' }).waitFor();

        // Renamed while the tester is on step 2, and a new case made under the old name.
        await renameInOtherTab(context, `${projectPath}testcases/Twin%20Case/`, 'Twin Case renamed');
        await createCase(page, projectPath, caseFields('Twin Case', 1));

        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel('Observed behaviour').fill('second step seen');
        // A file chosen on the page of the old address is taken all the same.
        await page.getByLabel('Attach files').setInputFiles({ name: 'after the rename.png', mimeType: 'image/png', buffer: PIXEL });
        await page.locator('[data-upload-link]').waitFor();
        await page.getByRole('button', { name: 'To the summary' }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        // The summary is the renamed case's own page now.
        assert.match(await page.locator('[data-execution]').getAttribute('data-execute-url'),
            /testcases\/Twin%20Case%20renamed\/execute$/);
        await screenshots('run of a renamed case');

        // Renamed once more while on the summary: the save still leads to the case's page.
        await renameInOtherTab(context, `${projectPath}testcases/Twin%20Case%20renamed/`, 'Twin Case final');
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByRole('button', { name: 'Finish and save', exact: true }).click();
        await page.locator('.notices__message', { hasText: 'Protocol saved' }).waitFor();
        assert.match(new URL(page.url()).pathname, /\/testcases\/Twin%20Case%20final\/$/);

        const saved = await protocolsOf(page, 'testcases', 'Twin Case final');
        assert.equal(saved.length, 1);
        assert.deepEqual(saved[0].StepProtocols.map((s) => s.ObservedBehavior), ['first step seen', 'second step seen']);
        assert.equal(saved[0].PreconditionResults[0].Result, 'one item, checked');
        assert.equal(saved[0].PreconditionResults[0].Precondition.Content, 'A cart with one item');
        assert.equal((await protocolsOf(page, 'testcases', 'Twin Case')).length, 0, 'the twin gets nothing');
        // The notice's link chooses the case under its name now, not the twin.
        await page.locator('[data-saved-protocols-link]').click();
        await page.waitForURL((u) => u.pathname === `${projectPath}protocols/`);
        const selected = (await context.cookies()).find((c) => c.name === 'selected');
        assert.equal(decodeURIComponent(selected.value), 'Twin Case final');
    });
});

test('a sequence renamed during its run is saved under its name now, and its twin gets nothing', async (t) => {
    await withPage(t, 'sequence renamed during the run', async ({ page, context, visit }) => {
        await prepare(page);
        const old = `${projectPath}testsequences/Nightly/`;
        const renamed = `${projectPath}testsequences/Nightly%20renamed/`;
        await visit(`${old}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        let requests = null;
        for (const name of ['Seq One', 'Seq Two']) {
            await page.getByRole('heading', { name }).waitFor();
            await page.getByRole('button', { name: 'Start' }).click();
            await page.getByRole('heading', { name: 'Step 1 of 1' }).waitFor();
            await page.getByRole('radio', { name: 'Passed' }).check();
            if (name === 'Seq One') {
                await renameInOtherTab(context, old, 'Nightly renamed');
                await createSequence(page, projectPath, 'Nightly', ['Seq One']);
            }
            await page.getByRole('button', { name: 'To the summary' }).click();
            await page.getByRole('heading', { name: 'Summary' }).waitFor();
            // From the first answer after the rename on, everything goes to the new name.
            if (!requests) {
                requests = recordRequests(page);
                assert.equal((await runAddresses(page)).sequenceUrl, renamed);
                assert.equal(new URL(page.url()).pathname, `${renamed}execute`);
            }
            await page.getByRole('radio', { name: 'Passed' }).check();
            await page.getByRole('button', { name: /^(Save and start the next test case|Finish and save)$/ }).click();
        }
        await page.locator('[data-sequence-saved]').waitFor();
        assert.equal(new URL(page.url()).pathname, `${renamed}execute`);
        const saved = await protocolsOf(page, 'testsequences', 'Nightly renamed');
        assert.equal(saved.length, 1);
        assert.equal(saved[0].CaseExecutionProtocols.length, 2);
        assert.equal((await protocolsOf(page, 'testsequences', 'Nightly')).length, 0, 'the twin gets nothing');
        const protocolLink = await page.locator('[data-sequence-protocol-link]').getAttribute('href');
        assert.ok(protocolLink.startsWith(`${projectPath}protocols/testsequences/Nightly%20renamed/`), protocolLink);
        await Promise.all([
            page.waitForURL(/\/testsequences\/Nightly%20renamed\/?$/),
            page.getByRole('button', { name: 'Back to the test sequence' }).click(),
        ]);
        await page.getByRole('heading', { name: 'Nightly renamed' }).waitFor();
        requests.stop();
        assert.deepEqual(requests.touched(old), [], 'nothing of the run went to the twin');
    });
});

test('a run that would grow past what its next page can send is stopped at the text', async (t) => {
    await withPage(t, 'run too large', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(`${projectPath}testcases/Long%20notes/execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        // 1 MiB of "~" in each text is sent as 3 MiB: five steps of two such texts take 30 MiB,
        // the sixth step's observation passes the bound of 32 MiB.
        const filled = '~'.repeat(1024 * 1024);
        for (let step = 1; step <= 6; step++) {
            await page.getByRole('heading', { name: `Step ${step} of 8` }).waitFor();
            await page.getByRole('radio', { name: 'Passed' }).check();
            await page.getByLabel('Observed behaviour').evaluate((el, v) => { el.value = v; }, filled);
            if (step < 6) await page.getByLabel(/^Comment/).evaluate((el, v) => { el.value = v; }, filled);
            if (step < 6) await page.getByRole('button', { name: 'Next step' }).click();
        }
        const sent = [];
        page.on('request', (request) => { if (request.method() === 'POST') sent.push(request.url()); });
        await page.getByRole('button', { name: 'Next step' }).click();
        const error = page.locator('[data-text-error]');
        await error.waitFor();
        assert.match(await error.innerText(), /may take at most 32 MiB \(33554432 bytes\) together as the page sends them/);
        assert.equal(await page.getByLabel('Observed behaviour').getAttribute('aria-invalid'), 'true');
        assert.deepEqual(sent, [], 'nothing was sent');
        // The texts of a megabyte would fill the screenshots: the field keeps its error.
        await page.getByLabel('Observed behaviour').evaluate((el) => { el.value = el.value.slice(0, 300); });
        await screenshots('run too large');
        await page.getByRole('heading', { name: 'Step 6 of 8' }).waitFor();

        // Shorter, the run goes on.
        await page.getByLabel('Observed behaviour').fill('short');
        await page.getByRole('button', { name: 'Next step' }).click();
        await page.getByRole('heading', { name: 'Step 7 of 8' }).waitFor();
    });
});

test('a case renamed during its run leads every later page, Leave and Abort to its new name', async (t) => {
    await withPage(t, 'case renamed, run aborted', async ({ page, context, visit, screenshots }) => {
        await prepare(page);
        const old = `${projectPath}testcases/Moved%20Case/`;
        const renamed = `${projectPath}testcases/Moved%20Case%20now/`;
        await visit(`${old}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('heading', { name: 'Step 1 of 2' }).waitFor();
        await renameInOtherTab(context, old, 'Moved Case now');
        await createCase(page, projectPath, caseFields('Moved Case', 1));

        // The page of step 1 was answered before the rename: its post finds the case by its row,
        // and from the answer on, the run is at the new name.
        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByLabel('Observed behaviour').fill('seen before the move');
        await page.getByRole('button', { name: 'Next step' }).click();
        await page.getByRole('heading', { name: 'Step 2 of 2' }).waitFor();
        const requests = recordRequests(page);
        assert.deepEqual(await runAddresses(page), {
            location: `${renamed}execute`, execute: `${renamed}execute`, caseUrl: renamed, sequenceUrl: null,
            form: `${renamed}execute`,
        });
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel('Observed behaviour').fill('typed after the move');
        await leaveAndStay(page, 'Step 2 of 2');
        assert.equal(new URL(page.url()).pathname, `${renamed}execute`);
        assert.equal(await page.getByLabel('Observed behaviour').inputValue(), 'typed after the move');
        await page.getByRole('button', { name: 'To the summary' }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        assert.match(await page.locator('.execution__summary tbody').innerText(), /seen before the move[\s\S]*typed after the move/);
        await screenshots('run page of a renamed case');

        // Aborted, the run leads to the renamed case's page, never to the twin's.
        await page.getByRole('button', { name: 'Abort', exact: true }).click();
        await page.getByRole('dialog', { name: 'Abort the execution?' }).getByRole('button', { name: 'Abort execution' }).click();
        await page.waitForURL((u) => u.pathname === renamed);
        await page.getByRole('heading', { name: 'Moved Case now' }).waitFor();
        requests.stop();
        assert.deepEqual(requests.touched(old), [], 'nothing of the run went to the twin');
        assert.ok(requests.touched(renamed).some((entry) => entry === `POST ${renamed}execute`), requests.all().join('\n'));
        assert.equal((await protocolsOf(page, 'testcases', 'Moved Case now')).length, 0, 'aborted');
        assert.equal((await protocolsOf(page, 'testcases', 'Moved Case')).length, 0);
    });
});

test('a sequence renamed during its run leads every later page, Leave and Abort to its new name', async (t) => {
    await withPage(t, 'sequence renamed, run aborted', async ({ page, context, visit, screenshots }) => {
        await prepare(page);
        const old = `${projectPath}testsequences/Weekly/`;
        const renamed = `${projectPath}testsequences/Weekly%20now/`;
        await visit(`${old}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('heading', { name: 'Seq One' }).waitFor();
        await renameInOtherTab(context, old, 'Weekly now');
        await createSequence(page, projectPath, 'Weekly', ['Seq Two']);

        // Seq One's start page was answered before the rename; the step page answered to it
        // names the sequence as it is named now.
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('heading', { name: 'Step 1 of 1' }).waitFor();
        const requests = recordRequests(page);
        const addresses = await runAddresses(page);
        assert.equal(addresses.location, `${renamed}execute`);
        assert.equal(addresses.sequenceUrl, renamed);
        assert.match(await page.locator('[data-sequence-position]').innerText(), /Test case 1 of 2 of the test sequence Weekly now/);
        await page.getByRole('radio', { name: 'Passed' }).check();
        await leaveAndStay(page, 'Step 1 of 1');
        assert.equal(new URL(page.url()).pathname, `${renamed}execute`);
        await page.getByRole('button', { name: 'To the summary' }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByRole('button', { name: 'Save and start the next test case' }).click();
        await page.getByRole('heading', { name: 'Seq Two' }).waitFor();
        await screenshots('run page of a renamed sequence');

        // Aborted on the next case, the run leads to the renamed sequence, never to the twin.
        await page.getByRole('button', { name: 'Abort', exact: true }).click();
        await page.getByRole('dialog', { name: 'Abort the execution?' }).getByRole('button', { name: 'Abort execution' }).click();
        await page.waitForURL((u) => u.pathname.replace(/\/$/, '') === renamed.replace(/\/$/, ''));
        await page.getByRole('heading', { name: 'Weekly now' }).waitFor();
        requests.stop();
        assert.deepEqual(requests.touched(old), [], 'nothing of the run went to the twin');
        const posts = requests.all().filter((entry) => entry.startsWith('POST '));
        assert.deepEqual(posts, [`POST ${renamed}execute`, `POST ${renamed}execute`], 'the step and the summary');
        assert.equal((await protocolsOf(page, 'testsequences', 'Weekly now')).length, 0, 'aborted');
        assert.equal((await protocolsOf(page, 'testsequences', 'Weekly')).length, 0);
    });
});
