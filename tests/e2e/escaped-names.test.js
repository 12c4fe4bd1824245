// Names that a path carries percent-encoded: the project "50% off" with the case and the sequence
// "100% done". Every way back the server sends (after creation, after a finished sequence run,
// after a deletion) keeps them encoded, so the browser arrives without an error. And a case
// deleted while a sequence run is on it: the final save is refused, and the page does not claim
// that a protocol was saved.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, createSequence, runCase, addStep } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = '50% off';
const NAME = '100% done';
let projectPath = '';

const samePath = (a, b) => decodeURIComponent(a.replace(/\/$/, '')) === decodeURIComponent(b.replace(/\/$/, ''));
const errorDialog = (page) => page.locator('#error-dialog[open]');

async function prepare(page) {
    await signInAsAdmin(page);
    if (projectPath) return;
    projectPath = await createProject(page, PROJECT, { visibility: 'public' });
    for (const name of [NAME, 'Second 100%']) {
        await createCase(page, projectPath, {
            InputTestCaseName: name,
            InputHours: 0,
            InputMinutes: 5,
            InputSteps: [{ ID: 1, Actual: 'Look at the price', Expected: 'It is half' }],
        });
    }
}

test('a case is created, executed, deleted and made again in the pages of "50% off"', async (t) => {
    await withPage(t, 'escaped case', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const extra = '25% more';
        const extraPath = `${projectPath}testcases/${encodeURIComponent(extra)}/`;
        await visit(`${projectPath}testcases/new`);
        await page.getByLabel('Name').fill(extra);
        await addStep(page, 'Add a quarter', 'The price grows');
        await Promise.all([
            page.waitForURL((u) => samePath(u.pathname, extraPath)),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);
        assert.equal(await errorDialog(page).count(), 0);

        // A run of the case on its own ends on the case's page with the saved notice.
        await visit(`${extraPath}execute`);
        await runCase(page, { steps: 1, results: ['Passed'], overall: 'Passed' });
        await page.waitForURL((u) => samePath(u.pathname, extraPath));
        await page.getByRole('status').locator('[data-notice]').getByText(/Protocol saved/).waitFor();
        assert.equal(await errorDialog(page).count(), 0);

        await visit(extraPath);
        await page.getByRole('button', { name: 'Delete' }).click();
        const dialog = page.getByRole('dialog', { name: /Delete Test Case/ });
        await Promise.all([
            page.waitForURL((u) => samePath(u.pathname, `${projectPath}testcases/`)),
            dialog.getByRole('button', { name: 'Delete' }).click(),
        ]);
        assert.equal(await errorDialog(page).count(), 0, 'the deletion shows no error');
        assert.equal((await page.request.get(url(extraPath))).status(), 404);
        await screenshots('case list after deletion');

        // The name is free again; the new case starts without the old protocol, which the
        // protocols tab shows as one of a deleted test, without a link to a page that is gone.
        await createCase(page, projectPath, { InputTestCaseName: extra, InputHours: 0, InputMinutes: 1, InputSteps: [] });
        const own = await page.request.get(url(`${projectPath}protocols/testcases/${encodeURIComponent(extra)}`));
        assert.equal(await own.text(), 'null');
        await visit(`${projectPath}protocols/`);
        const row = page.locator('[data-protocol-row]', { hasText: extra });
        await row.waitFor();
        assert.equal(await row.locator('[data-protocol-deleted]').count(), 1);
        assert.equal(await row.getByRole('link').count(), 0);
        await screenshots('protocols of a deleted case');
    });
});

test('a sequence "100% done" is run to its end and deleted', async (t) => {
    await withPage(t, 'escaped sequence', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const sequencePath = await createSequence(page, projectPath, NAME, [NAME]);
        await visit(`${sequencePath}execute`);
        await page.getByRole('button', { name: 'Start the first test case' }).click();
        await runCase(page, { steps: 1, results: ['Passed'], overall: 'Passed' });
        await page.getByRole('heading', { name: 'Summary of the test sequence' }).waitFor();
        await page.getByRole('button', { name: 'Back to the test sequence' }).click();
        await page.waitForURL((u) => samePath(u.pathname, sequencePath));
        await page.getByRole('heading', { name: NAME }).waitFor();
        assert.equal(await errorDialog(page).count(), 0, 'the end of the run shows no error');

        await page.getByRole('button', { name: 'Delete' }).click();
        const dialog = page.getByRole('dialog', { name: /Delete Test Sequence/ });
        await Promise.all([
            page.waitForURL((u) => samePath(u.pathname, `${projectPath}testsequences/`)),
            dialog.getByRole('button', { name: 'Delete' }).click(),
        ]);
        assert.equal(await errorDialog(page).count(), 0, 'the deletion shows no error');
        assert.equal((await page.request.get(url(sequencePath))).status(), 404);
        await screenshots('sequence list after deletion');
    });
});

test('a case deleted while a sequence run is on it: the final save is refused, nothing claims it was saved', async (t) => {
    await withPage(t, 'case deleted during a run', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const doomed = 'Doomed 10%';
        await createCase(page, projectPath, {
            InputTestCaseName: doomed,
            InputHours: 0,
            InputMinutes: 5,
            InputSteps: [{ ID: 1, Actual: 'Pay', Expected: 'Paid' }],
        });
        const sequencePath = await createSequence(page, projectPath, 'Run 2 of 2', ['Second 100%', doomed]);
        await visit(`${sequencePath}execute`);
        await page.getByRole('button', { name: 'Start the first test case' }).click();
        await runCase(page, { steps: 1, results: ['Passed'], overall: 'Passed', save: 'Save and start the next test case' });
        await page.getByRole('heading', { name: doomed }).waitFor();
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByRole('button', { name: 'To the summary' }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();

        const deleted = await page.request.fetch(url(`${projectPath}testcases/${encodeURIComponent(doomed)}/`), { method: 'DELETE', maxRedirects: 0 });
        assert.equal(deleted.status(), 303);

        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByRole('button', { name: 'Finish and save' }).click();
        await errorDialog(page).waitFor();
        assert.match(await errorDialog(page).innerText(), /The test case "Doomed 10%" was deleted during this run/);
        assert.equal(await page.getByRole('status').locator('[data-notice]').count(), 0, 'no "Protocol saved"');
        await screenshots('refused save after deletion');

        const stored = await page.request.get(url(`${projectPath}protocols/testsequences/${encodeURIComponent('Run 2 of 2')}`));
        assert.equal(stored.status(), 200);
        assert.equal(await stored.text(), 'null', 'no sequence protocol is stored');
    }, { allow: [/status of 409/] });
});
