// The whole road through the pages, as the people using the system click it: the first
// administrator signs in, registers a tester, creates a project with a SUT version, makes the
// tester a member, writes two test cases and a sequence of them and assigns the tester; the
// tester signs in, finds the tasks, executes the sequence and marks the tasks done; the
// administrator sees the result on the dashboard and downloads the protocol as PDF and the
// project's export.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { withPage, closeBrowser, adminPassword } = require('./lib/browser');
const { signInThroughBar, register, addStep, runCase } = require('./lib/fixtures');

after(closeBrowser);

// Every run starts a fresh server, so the names are those a team would give; the screenshots
// of the README's pages are taken on this road.
const TESTER = { name: 'tess', display: 'Tess Tester', email: 'tess@example.org', password: 'tess-password' };
const PROJECT = 'Web shop';
const SEQUENCE = 'Buying';
const CASES = [
    { name: 'Sign in', minutes: 5, steps: [['Open the sign-in form', 'The form shows'], ['Sign in as a customer', 'The name shows']] },
    { name: 'Pay by card', minutes: 10, steps: [['Pay with the test card', 'A receipt appears']] },
];

// Assigns the tester through the assignment dialog of the test page that is open.
async function assignTester(page) {
    await page.getByRole('button', { name: 'Assign testers' }).click();
    const dialog = page.getByRole('dialog', { name: 'Assign testers' });
    await dialog.getByRole('checkbox', { name: new RegExp(`^${TESTER.name}`) }).check();
    await dialog.getByRole('button', { name: 'Assign', exact: true }).click();
    await page.getByRole('status').filter({ hasText: `Assigned ${TESTER.name}, who now has a task for this test.` }).waitFor();
}

// The text of a downloaded PDF through poppler's pdftotext, after qpdf has checked the file.
async function pdfText(download) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qrv-road-'));
    try {
        const file = path.join(dir, 'protocol.pdf');
        await download.saveAs(file);
        execFileSync('qpdf', ['--check', file], { encoding: 'utf8' });
        return execFileSync('pdftotext', ['-enc', 'UTF-8', file, '-'], { encoding: 'utf8' });
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

function assertInOrder(text, lines) {
    let at = 0;
    for (const line of lines) {
        const found = text.indexOf(line, at);
        assert.ok(found >= 0, `missing or out of order: ${line}\n---\n${text}`);
        at = found + line.length;
    }
}

test('the whole road: set up by the administrator, executed by the tester, reported to the administrator', async (t) => {
    let projectPath;
    await withPage(t, 'whole road administrator', async ({ page, visit, screenshots }) => {
        const nav = page.getByRole('navigation', { name: 'Main' });
        await signInThroughBar(page, visit, 'admin', adminPassword(), '/explore/projects');
        await nav.getByRole('link', { name: 'New account' }).click();
        await register(page, null, TESTER);

        await nav.getByRole('link', { name: 'New project' }).click();
        await page.getByLabel('Project name').fill(PROJECT);
        await page.getByLabel('Description').fill('The shop as the customers see it');
        await page.getByRole('radio', { name: /^Private/ }).check();
        await page.getByRole('button', { name: 'Create project' }).click();
        await page.waitForURL((u) => decodeURIComponent(u.pathname) === `/admin/${PROJECT}/dashboard/`);
        projectPath = new URL(page.url()).pathname.replace(/dashboard\/$/, '');
        const tabs = page.getByRole('navigation', { name: /Project/ });

        await tabs.getByRole('link', { name: 'Members' }).click();
        await page.getByRole('button', { name: 'Add members' }).click();
        const members = page.getByRole('dialog', { name: 'Add members' });
        await members.getByLabel('Role of the new members').selectOption('Tester');
        await members.getByRole('checkbox', { name: new RegExp(TESTER.name) }).check();
        await members.getByRole('button', { name: 'Add', exact: true }).click();
        await page.locator(`[data-member-role-of="${TESTER.name}"]`).filter({ hasText: 'Tester' }).waitFor();

        // The empty dashboard leads to the SUT versions, set in the first case's editor.
        await tabs.getByRole('link', { name: 'Dashboard' }).click();
        await page.getByRole('link', { name: 'Add SUT versions' }).click();
        const versions = page.getByRole('dialog', { name: /SUT versions of/ });
        await versions.getByLabel('Version', { exact: true }).fill('1.0');
        await versions.getByRole('textbox', { name: /^Variant/ }).fill('Web');
        await versions.getByRole('button', { name: 'Add', exact: true }).click();
        await versions.locator('[data-variant-name="Web"]').waitFor();
        await page.keyboard.press('Escape');
        await versions.waitFor({ state: 'hidden' });

        for (const [i, testCase] of CASES.entries()) {
            if (i > 0) {
                await tabs.getByRole('link', { name: 'Test cases' }).click();
                await page.getByRole('link', { name: 'New test case' }).click();
            }
            await page.locator('[data-sut-version="1.0"]').getByLabel('1.0').check();
            await page.getByLabel('Name', { exact: true }).fill(testCase.name);
            await page.getByLabel('Minutes').fill(String(testCase.minutes));
            for (const [action, expected] of testCase.steps) await addStep(page, action, expected);
            await page.getByRole('button', { name: 'Create test case' }).click();
            await page.locator('[data-case-title]').filter({ hasText: testCase.name }).waitFor();
        }
        // The second case's page is open: its tester gets a task of its own.
        await assignTester(page);

        await tabs.getByRole('link', { name: 'Test sequences' }).click();
        await page.getByRole('link', { name: 'New test sequence' }).click();
        await page.getByLabel('Name').fill(SEQUENCE);
        await page.getByLabel(/^Description/).fill('A customer signs in and pays for the cart.');
        await page.getByRole('button', { name: 'Add test cases' }).click();
        const choose = page.getByRole('dialog', { name: 'Add test cases' });
        for (const testCase of CASES) await choose.getByRole('checkbox', { name: new RegExp(`^${testCase.name}`) }).check();
        await choose.getByRole('button', { name: 'Add to sequence' }).click();
        await choose.waitFor({ state: 'hidden' });
        await page.getByRole('button', { name: 'Move Pay by card (position 1) down' }).click();
        await page.getByRole('button', { name: 'Create test sequence' }).click();
        await page.locator('[data-sequence-title]').filter({ hasText: SEQUENCE }).waitFor();
        assert.deepEqual(await page.locator('[data-sequence-cases] tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.sequenceCase)),
            CASES.map((c) => c.name));
        await assignTester(page);
        await screenshots('test sequence with a tester');
    });

    await withPage(t, 'whole road tester', async ({ page, visit, screenshots }) => {
        const nav = page.getByRole('navigation', { name: 'Main' });
        await signInThroughBar(page, visit, TESTER.name, TESTER.password);
        await nav.getByRole('link', { name: 'Tasks' }).click();
        const tasks = page.locator('[data-task-list="opened"] tbody tr');
        await tasks.first().waitFor();
        assert.deepEqual(await tasks.evaluateAll((trs) => trs.map((tr) => tr.dataset.taskTest)), [SEQUENCE, 'Pay by card'],
            'newest first');
        assert.match(await tasks.first().innerText(), new RegExp(`${PROJECT}[\\s\\S]*@admin`));
        await screenshots('open tasks');

        await tasks.first().getByRole('link', { name: SEQUENCE }).click();
        await page.getByRole('link', { name: 'Execute' }).click();
        await page.getByLabel('Variant').selectOption('Web');
        await page.getByRole('button', { name: 'Start the first test case' }).click();
        await page.getByRole('heading', { name: 'Sign in' }).waitFor();
        await runCase(page, { steps: 2, results: ['Passed', 'Passed'], overall: 'Passed', save: 'Save and start the next test case' });
        await page.getByRole('heading', { name: 'Pay by card' }).waitFor();
        await runCase(page, { steps: 1, results: ['Failed'], overall: 'Failed' });
        await page.getByRole('heading', { name: 'Summary of the test sequence' }).waitFor();
        assert.equal((await page.locator('[data-sequence-result]').innerText()).trim(), 'Failed');
        await page.getByRole('button', { name: 'Back to the test sequence' }).click();
        await page.locator('[data-sequence-title]').waitFor();

        // Both tasks are marked done from the keyboard; the list follows at once.
        await nav.getByRole('link', { name: 'Tasks' }).click();
        for (const name of [SEQUENCE, 'Pay by card']) {
            await page.getByRole('button', { name: `Mark as done: ${name}`, exact: true }).focus();
            await page.keyboard.press('Enter');
            await page.locator(`[data-task-list="opened"] [data-task-test="${name}"]`).waitFor({ state: 'detached' });
        }
        await page.locator('[data-empty-list]').waitFor();
        await page.getByRole('navigation', { name: 'Tasks' }).getByRole('link', { name: /Done/ }).click();
        const done = page.locator('[data-task-view="closed"] [data-task-test]');
        await done.first().waitFor();
        assert.deepEqual((await done.evaluateAll((trs) => trs.map((tr) => tr.dataset.taskTest))).sort(), ['Buying', 'Pay by card']);
    });

    await withPage(t, 'whole road report', async ({ page, visit, screenshots }) => {
        await signInThroughBar(page, visit, 'admin', adminPassword(), '/explore/projects');
        await page.getByRole('link', { name: `admin / ${PROJECT}` }).click();
        await page.getByRole('navigation', { name: /Project/ }).getByRole('link', { name: 'Dashboard' }).click();
        await page.waitForURL((u) => u.pathname === `${projectPath}dashboard/`);
        const cell = page.locator('[data-dashboard="testsequences"] table[data-variant="Web"]')
            .locator(`tr[data-test="${SEQUENCE}"]`).locator('[data-version="1.0"]');
        assert.match(await cell.innerText(), /Failed/);
        const caseCell = page.locator('[data-dashboard="testcases"] table[data-variant="Web"] tr[data-test="Sign in"] [data-version="1.0"]');
        assert.match(await caseCell.innerText(), /Passed/);
        await screenshots('dashboard with results');

        // From the keyboard: the test's name, then its result, which a screen reader names in full.
        await page.locator(`[data-dashboard="testsequences"] tr[data-test="${SEQUENCE}"] th a`).focus();
        await page.keyboard.press('Tab');
        const result = cell.getByRole('link', { name: `Failed #1, ${SEQUENCE}, 1.0`, exact: true });
        assert.ok(await result.evaluate((a) => a === document.activeElement), 'Tab leads from the test to its result');
        await page.keyboard.press('Enter');
        await page.getByRole('heading', { name: new RegExp(`Protocol 1 of ${SEQUENCE}`) }).waitFor();
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: 'Download PDF' }).click(),
        ]);
        assert.match(download.suggestedFilename(), new RegExp(`^${PROJECT}-${SEQUENCE}-.*\\.pdf$`));
        const text = await pdfText(download);
        // The sequence's page, then a page for each case protocol in the order of the run.
        assertInOrder(text, [
            `${SEQUENCE}, Version: 1`, `Project: ${PROJECT}`, 'Result: Fail', `Tester: ${TESTER.display}`,
            'SUTVersion: 1.0', 'SUTVariant: Web', 'Page 1',
            'Sign in, Version: 1', 'Result: Pass', '1. Open the sign-in form', 'Result: Pass',
            '2. Sign in as a customer', 'Result: Pass', 'Page 2',
            'Pay by card, Version: 1', 'Result: Fail', '1. Pay with the test card', 'Result: Fail', 'Page 3',
        ]);

        // The sequence protocol links the protocols of its cases.
        const executed = page.getByRole('table', { name: 'Test cases executed in this sequence' }).locator('tbody tr');
        assert.deepEqual(await executed.evaluateAll((trs) => trs.map((tr) => tr.innerText.split('\t')[0].trim())), CASES.map((c) => c.name));
        await screenshots('sequence protocol with its cases');
        await executed.getByRole('link', { name: 'Pay by card' }).click();
        await page.getByRole('heading', { name: 'Protocol 1 of Pay by card' }).waitFor();

        await page.getByRole('navigation', { name: /Project/ }).getByRole('link', { name: 'Settings' }).click();
        await page.getByRole('heading', { level: 2, name: 'Project' }).waitFor();
        await screenshots('project settings with export');
        const [exported] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: `Download ${PROJECT}-QRV_Project.json` }).click(),
        ]);
        const doc = JSON.parse(fs.readFileSync(await exported.path(), 'utf8'));
        assert.equal(doc.Project.Name, PROJECT);
        // The project and its test cases, by name; sequences and protocols are not exported.
        assert.deepEqual(Object.keys(doc), ['Project', 'Cases']);
        assert.deepEqual(doc.Cases.map((c) => [c.Name, c.TestCaseVersions[0].Steps.length]), [['Pay by card', 1], ['Sign in', 2]]);
    });
});
