// The road of a test sequence: two test cases are put into a new sequence in the pages, the
// sequence is executed through both (the second at phone width), its protocol lists both case
// protocols with the roll-up result and it stands in the dashboard; it is edited into a second
// version; and a sequence is commented on, assigned and deleted. Sequences cannot be duplicated.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url, PHONE, DESKTOP } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, createSequence, deleteThroughDialog, assertProgress, runCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `Sequences ${Date.now().toString(36)}`;
const SEQUENCE = 'Checkout run & pay';
let projectPath = '';

async function prepare(page) {
    await signInAsAdmin(page);
    if (projectPath) return;
    projectPath = await createProject(page, PROJECT, { visibility: 'public' });
    await createCase(page, projectPath, {
        InputTestCaseName: 'Log in',
        InputTestCaseDescription: 'The shop knows the tester',
        InputHours: 0,
        InputMinutes: 10,
        InputSteps: [
            { ID: 1, Actual: 'Open the sign-in form', Expected: 'The form shows' },
            { ID: 2, Actual: 'Sign in', Expected: 'The name shows in the bar' },
        ],
    });
    await createCase(page, projectPath, {
        InputTestCaseName: 'Pay <by> card',
        InputHours: 1,
        InputMinutes: 5,
        InputSteps: [{ ID: 1, Actual: 'Pay with the test card', Expected: 'A receipt appears' }],
    });
}

const sequencePath = () => `${projectPath}testsequences/${encodeURIComponent(SEQUENCE)}/`;
// The sequence's page, however the server's redirect spells the path ("&" may stay as it is).
const atSequence = (u) => decodeURIComponent(u.pathname) === decodeURIComponent(sequencePath());

test('a sequence of two cases is written in the pages, executed and found as a protocol and in the dashboard', async (t) => {
    await withPage(t, 'test sequence road', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(`${projectPath}testsequences/new`);
        await page.getByLabel('Name').fill(`  ${SEQUENCE}  `);
        await page.getByLabel(/^Description/).fill('Sign in, then **pay**.');
        await page.getByRole('button', { name: 'Add precondition' }).click();
        await page.getByLabel('Precondition 1', { exact: true }).fill('The shop runs');

        await page.getByRole('button', { name: 'Add test cases' }).click();
        const dialog = page.getByRole('dialog', { name: 'Add test cases' });
        await dialog.getByRole('checkbox', { name: /^Pay <by> card/ }).check();
        await dialog.getByRole('checkbox', { name: /^Log in/ }).check();
        await screenshots('test case selection');
        await dialog.getByRole('button', { name: 'Add to sequence' }).click();
        await dialog.waitFor({ state: 'hidden' });
        // The dialog adds in its own order (by name); the tester tries both orders and puts paying last.
        await page.getByRole('button', { name: 'Move Pay <by> card (position 2) down' }).waitFor();
        await page.getByRole('button', { name: 'Move Log in (position 1) down' }).click();
        await page.getByRole('button', { name: 'Move Pay <by> card (position 1) down' }).click();
        assert.match(await page.locator('[data-cases-total]').innerText(), /2 test cases · 3 steps · estimated 1 h 15 min/);
        await screenshots('new test sequence');
        await page.getByRole('button', { name: 'Create test sequence' }).click();

        await page.waitForURL(atSequence);
        await page.getByRole('heading', { name: SEQUENCE }).waitFor();
        const rows = page.locator('[data-sequence-cases] tbody tr');
        assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.sequenceCase)), ['Log in', 'Pay <by> card']);
        assert.match(await page.locator('[data-sequence-duration]').innerText(), /1 h 15 min/);
        await screenshots('test sequence');

        // Two cases of 2 and 1 steps: 4 + 3 + 3 = 10 positions.
        await page.getByRole('link', { name: 'Execute' }).click();
        await page.getByRole('heading', { name: SEQUENCE }).waitFor();
        await assertProgress(page, 1, 10);
        await page.getByLabel('The shop runs').fill('it does');
        await page.getByLabel('Version').fill('2.0');
        await screenshots('sequence start');
        await page.getByRole('button', { name: 'Start the first test case' }).click();

        await page.getByRole('heading', { name: 'Log in' }).waitFor();
        await runCase(page, { steps: 2, results: ['Passed', 'Passed'], overall: 'Passed', progressStart: 2, total: 10,
            save: 'Save and start the next test case' });

        // The second case at phone width.
        await page.setViewportSize(PHONE);
        await page.getByRole('heading', { name: 'Pay <by> card' }).waitFor();
        await runCase(page, { steps: 1, results: ['Not applicable'], overall: 'Not applicable', progressStart: 6, total: 10 });

        await page.getByRole('heading', { name: 'Summary of the test sequence' }).waitFor();
        await assertProgress(page, 9, 10);
        assert.equal((await page.locator('[data-sequence-result]').innerText()).trim(), 'Partially successful');
        await screenshots('sequence summary');
        await page.setViewportSize(DESKTOP);
        const protocolLink = await page.getByRole('link', { name: 'Open the protocol' }).getAttribute('href');
        await page.getByRole('button', { name: 'Back to the test sequence' }).click();
        await page.waitForURL(atSequence);

        // The stored sequence protocol lists both case protocols.
        const stored = await page.request.get(url(`${projectPath}protocols/testsequences/${encodeURIComponent(SEQUENCE)}`));
        assert.equal(stored.status(), 200);
        const protocols = JSON.parse(await stored.text());
        assert.equal(protocols.length, 1);
        assert.equal(protocols[0].Result, 2, 'Pass and NotApplicable roll up to PartiallySuccessful');
        assert.equal(protocols[0].SUTVersion, '2.0');
        assert.deepEqual(protocols[0].CaseExecutionProtocols.map((p) => p.Test), ['Log in', 'Pay <by> card']);
        assert.deepEqual(protocols[0].PreconditionResults.map((p) => p.Result), ['it does']);

        await visit(protocolLink);
        const page1 = await page.locator('main').innerText();
        assert.match(page1, /Log in/);
        assert.match(page1, /Pay <by> card/);
        await screenshots('sequence protocol');
        // At phone width the rows stand as cards and the caption still spans the card.
        await page.setViewportSize(PHONE);
        const caption = await page.locator('[data-protocol] caption').boundingBox();
        const table = await page.locator('[data-protocol] caption').evaluate((el) => el.closest('table').getBoundingClientRect().width);
        assert.ok(caption.width >= table - 1, `the caption is ${caption.width} px wide in a table of ${table} px`);
        await page.setViewportSize(DESKTOP);

        await visit(`${projectPath}dashboard/`);
        assert.match(await page.locator('main').innerText(), new RegExp(SEQUENCE.replace(/[#]/g, '\\$&')));
    });
});

test('a sequence is edited into a second version', async (t) => {
    await withPage(t, 'test sequence edit', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(`${sequencePath()}edit`);
        await page.getByRole('button', { name: 'Remove Log in (position 1)' }).click();
        await page.getByLabel(/^Description/).fill('Only paying.');
        await page.getByLabel(/^Commit message/).fill('Without signing in');
        await screenshots('edit test sequence');
        await page.getByRole('button', { name: 'Save changes' }).click();
        await page.waitForURL(atSequence);
        await page.getByText('Version 2 of 2').waitFor();
        const rows = page.locator('[data-sequence-cases] tbody tr');
        assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.sequenceCase)), ['Pay <by> card']);

        await visit(`${sequencePath()}history`);
        assert.equal(await page.locator('[data-sequence-history] tbody tr').count(), 2);
        assert.match(await page.locator('[data-history-version="2"]').innerText(), /Without signing in/);
        await screenshots('test sequence history');

        // The printed list shows the newest version with its one case.
        await visit(`${projectPath}testsequences/print`);
        const printed = page.locator(`[data-print-sequence="${SEQUENCE}"]`);
        assert.match(await printed.innerText(), /version 2[\s\S]*1 h 5 min[\s\S]*Pay <by> card \(1 step\)/);
        await screenshots('test sequence list print');

        const edited = await page.request.get(url(`${sequencePath()}?version=1&fragment=true`));
        assert.equal(edited.status(), 200);
        assert.match(await edited.text(), /Version 1 of 2/);
    });
});

test('a sequence is commented on with a preview and the comment edited by its author', async (t) => {
    await withPage(t, 'test sequence comments', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(sequencePath());
        const comments = page.locator('[data-comments]');
        await comments.getByLabel('Your comment').fill('Paying **works** <span onclick="window.hacked=1">here</span>');
        await comments.getByRole('button', { name: 'Preview' }).click();
        await comments.locator('[data-markdown-preview] strong').first().waitFor();
        await comments.getByRole('button', { name: 'Write' }).click();
        await comments.getByRole('button', { name: 'Add comment' }).click();
        const comment = comments.locator('[data-comment]');
        await comment.first().waitFor();
        assert.equal(await comment.locator('strong').innerText(), 'works');
        assert.match(await comments.locator('[data-comment-count]').innerText(), /\(1\)/);
        await comment.getByText('here').click();
        assert.equal(await page.evaluate(() => window.hacked), undefined, 'no script of the comment ran');

        // After a reload the author changes it with the keyboard.
        await visit(sequencePath());
        await comment.getByRole('button', { name: /Edit your comment/ }).focus();
        await page.keyboard.press('Enter');
        const field = comment.getByLabel('Change your comment');
        assert.match(await field.inputValue(), /^Paying \*\*works\*\*/);
        await field.fill('Paying works *again*');
        await comment.getByRole('button', { name: 'Save comment' }).click();
        await comment.locator('.comment__edited').waitFor();
        assert.equal(await comment.locator('em').innerText(), 'again');
        await screenshots('sequence comment');
        await visit(sequencePath());
        assert.match(await comment.innerText(), /\(edited\)[\s\S]*Paying works again/);
    });
});

test('test sequences cannot be duplicated', async (t) => {
    await withPage(t, 'test sequence duplicate', async ({ page }) => {
        await prepare(page);
        const answer = await page.request.post(url(`${sequencePath()}duplicate`), { form: { inputTestCaseName: 'copy' } });
        assert.equal(answer.status(), 404);
        assert.match(await answer.text(), /The page you requested doesn(?:'|&#39;)t exist\./);
    });
});

test('a sequence is assigned, commented on and deleted in the pages', async (t) => {
    await withPage(t, 'test sequence assign comment delete', async ({ page, visit }) => {
        await prepare(page);
        const name = 'Short run';
        const path = await createSequence(page, projectPath, name, ['Log in']);
        await visit(path);

        await page.getByRole('button', { name: 'Assign testers' }).click();
        const assign = page.getByRole('dialog', { name: 'Assign testers' });
        await assign.getByRole('checkbox', { name: /^admin/ }).check();
        await assign.getByRole('button', { name: 'Assign', exact: true }).click();
        await page.getByRole('status').filter({ hasText: 'Assigned admin, who now has a task for this test.' }).waitFor();

        const comments = page.locator('[data-comments]');
        await comments.getByLabel('Your comment').fill('Run it **weekly**');
        await comments.getByRole('button', { name: 'Add comment' }).click();
        await comments.locator('[data-comment] strong', { hasText: 'weekly' }).waitFor();
        await visit(path);
        assert.match(await comments.locator('[data-comment-count]').innerText(), /\(1\)/);
        assert.equal(await comments.locator('[data-comment] strong').innerText(), 'weekly');
        const comment = comments.locator('[data-comment]');
        await comment.getByRole('button', { name: /Edit your comment/ }).click();
        await comment.getByLabel('Change your comment').fill('Run it *daily*');
        await comment.getByRole('button', { name: 'Save comment' }).click();
        await comment.locator('.comment__edited').waitFor();
        await visit(path);
        assert.equal(await comment.locator('em').innerText(), 'daily');

        await visit('/dashboard/tasks/opened');
        const task = page.locator(`[data-task-test="${name}"]`);
        assert.equal(decodeURIComponent(await task.getByRole('link', { name }).getAttribute('href')), decodeURIComponent(path));

        await deleteThroughDialog(page, visit, path, /Delete Test Sequence/);
        assert.equal(await page.locator(`[data-test-name="${name}"]`).count(), 0);
        assert.equal((await page.request.get(url(path))).status(), 404);
        // The task stays on the tester's list, no longer leading to the deleted sequence.
        await visit('/dashboard/tasks/opened');
        assert.equal(await task.count(), 0);
        await page.locator('[data-task-list="opened"] tbody tr', { hasText: /Test sequence\s+deleted test/ }).first().waitFor();
    });
});
