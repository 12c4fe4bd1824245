// Executing a test case step by step, the protocol it leaves, and an abandoned execution that
// leaves none.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase } = require('./lib/fixtures');

after(closeBrowser);

// One fresh server per run: the project is named as a team would name it, for the README's screenshots.
const PROJECT = 'Checkout';
const CASE = 'Checkout of 50% off';
const casePath = `/admin/${PROJECT}/testcases/${encodeURIComponent(CASE)}/`;

// A PNG of one pixel.
const PIXEL = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

// The project and its case of three steps, made through the creation endpoints.
async function prepare(page) {
    await signInAsAdmin(page);
    await createProject(page, PROJECT, { description: 'Paying for the cart' });
    await createCase(page, `/admin/${PROJECT}/`, {
        InputTestCaseName: CASE,
        InputTestCaseDescription: 'Buy something',
        InputTestCasePreconditions: ['A cart with one item'],
        InputHours: 0,
        InputMinutes: 20,
        InputSteps: [
            { ID: 1, Actual: 'Open the cart', Expected: 'The item is listed' },
            { ID: 2, Actual: 'Pay', Expected: 'The payment is accepted' },
            { ID: 3, Actual: 'Look at the receipt', Expected: 'The receipt shows the item' },
        ],
    });
}

async function protocolsOfCase(page) {
    const answer = await page.request.get(`/admin/${PROJECT}/protocols/testcases/${encodeURIComponent(CASE)}`);
    assert.equal(answer.status(), 200);
    return JSON.parse(await answer.text()) || [];
}

// The one count of the page: the meter's position of its total, shown as its percentage.
async function assertProgress(page, current, total, percent) {
    const meter = page.getByRole('progressbar', { name: 'Progress' });
    assert.equal(await meter.getAttribute('value'), String(current));
    assert.equal(await meter.getAttribute('max'), String(total));
    assert.equal((await page.locator('[data-progress-percent]').innerText()).trim(), `${percent} %`);
}

async function step(page, number, result, observed, comment) {
    await page.getByRole('heading', { name: `Step ${number} of 3` }).waitFor();
    await page.getByRole('radio', { name: result }).check();
    if (observed) await page.getByLabel('Observed behaviour').fill(observed);
    if (comment) await page.getByLabel(/^Comment/).fill(comment);
}

test('a case of three steps is executed, saved and shown as a protocol', async (t) => {
    await withPage(t, 'execution of three steps', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(`${casePath}execute`);
        await page.getByRole('heading', { name: CASE }).waitFor();
        await assertProgress(page, 1, 6, 16);
        await screenshots('execution start');
        await page.getByRole('button', { name: 'Start' }).click();

        await step(page, 1, 'Passed');
        await assertProgress(page, 2, 6, 33);
        await screenshots('execution step');
        await page.getByRole('button', { name: 'Next step' }).click();

        await step(page, 2, 'Failed', 'The payment was declined');
        await page.getByRole('button', { name: 'Next step' }).click();

        await step(page, 3, 'Passed', '', 'Receipt attached');
        await page.getByLabel('Attach files').setInputFiles({ name: 'receipt #1 50%.png', mimeType: 'image/png', buffer: PIXEL });
        const link = page.locator('[data-upload-link]');
        await link.waitFor();
        const href = await link.getAttribute('href');
        // On disk "%" is stored escaped ("%25"), and the link encodes that name once more.
        assert.match(href, /receipt%20%231%2050%2525\.png$/, "the path is percent-encoded");
        const file = await page.request.get(href);
        assert.equal(file.status(), 200);
        assert.equal(file.headers()['content-security-policy'], "sandbox; frame-ancestors 'none'");
        await page.getByRole('button', { name: 'To the summary' }).click();

        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        assert.match(await page.locator('.execution__summary').innerText(), /The payment was declined/);
        await screenshots('execution summary');
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel(/^Comment/).fill('Payment is broken');
        await page.getByRole('button', { name: 'Finish and save' }).click();

        await page.waitForURL((u) => u.pathname === casePath);
        const protocols = await protocolsOfCase(page);
        assert.equal(protocols.length, 1);
        assert.equal(protocols[0].ProtocolNr, 1);
        assert.equal(protocols[0].Result, 3);
        assert.deepEqual(protocols[0].StepProtocols.map((s) => s.Result), [1, 3, 1]);

        await visit(`/admin/${PROJECT}/protocols/`);
        const row = page.locator('[data-protocol-row]').first();
        await row.waitFor();
        await screenshots('protocols tab');
        await row.getByRole('link', { name: CASE }).click();
        await page.getByRole('heading', { name: `Protocol 1 of ${CASE}` }).waitFor();
        const steps = page.locator('[data-protocol-step]');
        assert.equal(await steps.count(), 3);
        assert.match(await steps.nth(0).innerText(), /Passed/);
        assert.match(await steps.nth(1).innerText(), /Failed[\s\S]*The payment was declined/);
        assert.match(await steps.nth(2).innerText(), /Receipt attached/);
        assert.equal(await steps.nth(2).locator('img').count(), 1, 'the uploaded image is shown');
        assert.match(await page.locator('[data-protocol-overall-comment]').innerText(), /Payment is broken/);
        await screenshots('case protocol');
    });
});

test('an aborted execution asks first and stores no protocol', async (t) => {
    await withPage(t, 'execution aborted', async ({ page, visit }) => {
        await signInAsAdmin(page);
        const before = (await protocolsOfCase(page)).length;
        await visit(`${casePath}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        await step(page, 1, 'Passed');
        await page.getByRole('button', { name: 'Abort' }).click();
        const dialog = page.getByRole('dialog', { name: 'Abort the execution?' });
        await dialog.waitFor();
        await dialog.getByRole('button', { name: 'Continue the execution' }).click();
        await page.getByRole('heading', { name: 'Step 1 of 3' }).waitFor();
        await page.getByRole('button', { name: 'Abort' }).click();
        await dialog.getByRole('button', { name: 'Abort execution' }).click();
        await page.waitForURL((u) => u.pathname === casePath);
        assert.equal((await protocolsOfCase(page)).length, before);
    });
});

test('a save whose answer was lost is sent again and stored once', async (t) => {
    await withPage(t, 'execution saved again', async ({ page, visit }) => {
        await signInAsAdmin(page);
        const before = await protocolsOfCase(page);
        await visit(`${casePath}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        for (const number of [1, 2, 3]) {
            await step(page, number, 'Passed', `seen ${number}`);
            await page.getByRole('button', { name: number < 3 ? 'Next step' : 'To the summary' }).click();
        }
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByLabel(/^Comment/).fill('Sent twice');

        // The final POST reaches the server, which stores the protocol; a proxy in between
        // answers with its time-out instead of the server's answer.
        let lost = 0;
        await page.route((u) => u.pathname === `${casePath}execute`, async (route) => {
            if (route.request().method() !== 'POST' || lost > 0) return route.continue();
            lost += 1;
            await route.fetch({ maxRedirects: 0 });
            await route.fulfill({ status: 504, contentType: 'text/plain', body: 'Gateway Time-out' });
        });
        await page.getByRole('button', { name: 'Finish and save' }).click();
        const error = page.locator('[data-error-dialog]');
        await error.waitFor();
        assert.equal(lost, 1);
        assert.equal((await protocolsOfCase(page)).length, before.length + 1, 'the first POST stored the run');
        await page.keyboard.press('Escape');
        await error.waitFor({ state: 'hidden' });

        // Tried again, the save is answered as the first one was, and stores nothing more.
        await page.getByRole('button', { name: 'Finish and save' }).click();
        await page.waitForURL((u) => u.pathname === casePath);
        const after = await protocolsOfCase(page);
        assert.equal(after.length, before.length + 1);
        const saved = after.filter((p) => p.Comment === 'Sent twice');
        assert.equal(saved.length, 1);
        assert.deepEqual(saved[0].StepProtocols.map((s) => s.ObservedBehavior), ['seen 1', 'seen 2', 'seen 3']);
    }, { allow: [/status of 504/] });
});
