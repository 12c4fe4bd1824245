// The rest of a test case's life in the pages: SUT versions with variants set in the editor and
// a result per variant on the dashboard; comments written with a Markdown preview and edited;
// labels made on the list, given to a case on its page and used to filter; a duplicate that
// opens as a test case of its own; the print view; and a deletion that keeps the protocols.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, deleteThroughDialog, runCase } = require('./lib/fixtures');

after(closeBrowser);

const suffix = Date.now().toString(36);

// A public project of the administrator, who is signed in.
async function prepare(page, name) {
    await signInAsAdmin(page);
    return createProject(page, name, { visibility: 'public' });
}

// A case of two steps made through the creation endpoint.
function createTwoStepCase(page, project, name, sut) {
    return createCase(page, project, {
        InputTestCaseName: name,
        InputTestCaseDescription: `How **${name}** is checked`,
        InputMinutes: 15,
        InputTestCaseSUTVersions: sut || {},
        InputSteps: [
            { ID: 1, Actual: 'Open the *form*', Expected: 'It shows' },
            { ID: 2, Actual: 'Send it', Expected: 'A receipt appears' },
        ],
    });
}

// Executes a case with every step passed, on a version and variant when they are given.
async function execute(page, casePath, version, variant, steps = 2) {
    await page.goto(url(`${casePath}execute`));
    if (version) {
        await page.getByLabel('Version', { exact: true }).selectOption(version);
        await page.getByLabel('Variant', { exact: true }).selectOption(variant);
    }
    await runCase(page, { steps, results: Array(steps).fill('Passed'), overall: 'Passed' });
    await page.waitForURL((u) => u.pathname === casePath);
}

test('a SUT version with two variants is set in the pages and a result shows in its dashboard cell', async (t) => {
    await withPage(t, 'sut versions and dashboard', async ({ page, visit, screenshots }) => {
        const project = await prepare(page, `Versions ${suffix}`);
        await createTwoStepCase(page, project, 'Before versions');

        // The empty dashboard says where versions are set and leads there.
        await visit(`${project}dashboard/`);
        await page.locator('[data-versions-hint]').waitFor();
        await Promise.all([
            page.waitForURL(/\/testcases\/new#manage-versions$/),
            page.getByRole('link', { name: 'Add SUT versions' }).click(),
        ]);
        const dialog = page.getByRole('dialog', { name: /SUT versions of/ });
        await dialog.waitFor();
        await dialog.getByLabel('Version', { exact: true }).fill('2.0');
        await dialog.getByRole('textbox', { name: /^Variant/ }).fill('Linux');
        await dialog.getByRole('button', { name: 'Add', exact: true }).click();
        await dialog.locator('[data-variant-name="Linux"]').waitFor();
        await dialog.getByLabel('Version', { exact: true }).fill('2.0');
        await dialog.getByRole('textbox', { name: /^Variant/ }).fill('Windows');
        await dialog.getByRole('button', { name: 'Add', exact: true }).click();
        await dialog.locator('[data-variant-name="Windows"]').waitFor();
        await screenshots('sut versions editor');
        await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();

        // The editor's choice shows the new version at once; the case applies to both variants.
        const choice = page.locator('[data-sut-version="2.0"]');
        await choice.getByLabel('2.0').check();
        assert.equal(await choice.getByLabel('Windows').isChecked(), true);
        await page.getByLabel('Name', { exact: true }).fill('Login works');
        await page.getByRole('button', { name: 'Add step' }).click();
        const step = page.getByRole('dialog', { name: /Add step/ });
        await step.getByLabel('Action').fill('Log in');
        await step.getByLabel('Expected result').fill('Welcome');
        await step.getByRole('button', { name: 'Save step' }).click();
        await Promise.all([
            page.waitForURL(/\/testcases\/Login%20works\/$/),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);
        assert.match(await page.locator('[data-case-sut-versions]').innerText(), /2\.0: Linux, Windows/);

        const stored = await (await page.request.get(url(`${project}versions`))).json();
        assert.deepEqual(stored, { '2.0': { Name: '2.0', Variants: [{ Name: 'Linux' }, { Name: 'Windows' }] } });

        const casePath = `${project}testcases/Login%20works/`;
        await execute(page, casePath, '2.0', 'Windows', 1);

        await visit(`${project}dashboard/`);
        const windows = page.locator('[data-dashboard="testcases"] table[data-variant="Windows"]');
        const cell = windows.locator('tr', { hasText: 'Login works' }).locator('[data-version="2.0"]');
        assert.match(await cell.innerText(), /Passed/);
        const linux = page.locator('[data-dashboard="testcases"] table[data-variant="Linux"]');
        assert.doesNotMatch(await linux.locator('tr', { hasText: 'Login works' }).innerText(), /Passed/);
        await screenshots('dashboard with a result');
    });
});

test('a comment is written with a Markdown preview, shown rendered and edited by its author', async (t) => {
    await withPage(t, 'comments', async ({ page, visit, screenshots }) => {
        const project = await prepare(page, `Comments ${suffix}`);
        const casePath = await createTwoStepCase(page, project, 'Checkout');
        await visit(casePath);

        const comments = page.locator('[data-comments]');
        const text = 'Works **well**, see\n\n- one\n- two\n\n<script>window.hacked = true</script><a href="javascript:window.hacked = true" onclick="window.hacked = true">here</a>';
        await comments.getByLabel('Your comment').fill(text);
        await comments.getByRole('button', { name: 'Preview' }).click();
        const preview = comments.locator('[data-markdown-preview]').first();
        await preview.locator('strong').waitFor();
        assert.equal(await preview.locator('strong').innerText(), 'well');
        assert.equal(await preview.locator('li').count(), 2);
        assert.equal(await preview.locator('script').count(), 0);
        assert.equal(await preview.locator('[onclick], a[href^="javascript"]').count(), 0);
        await screenshots('comment preview');
        await comments.getByRole('button', { name: 'Write' }).click();
        assert.equal(await comments.getByLabel('Your comment').inputValue(), text, 'the text is kept');
        await comments.getByRole('button', { name: 'Add comment' }).click();

        const comment = comments.locator('[data-comment]');
        await comment.first().waitFor();
        assert.equal(await comment.count(), 1);
        assert.equal(await comment.locator('strong').innerText(), 'well');
        assert.match(await comments.locator('[data-comment-count]').innerText(), /\(1\)/);
        await comment.getByText('here').click();
        assert.equal(await page.evaluate(() => window.hacked), undefined, 'no script of the comment ran');

        // After a reload the comment is still there; its author changes it.
        await visit(casePath);
        await comment.getByRole('button', { name: /Edit your comment/ }).click();
        const field = comment.getByLabel('Change your comment');
        assert.equal(await field.inputValue(), text, 'the editor holds the text as written');
        await field.fill('Works *fine* now');
        await comment.getByRole('button', { name: 'Save comment' }).click();
        await comment.locator('.comment__edited').waitFor();
        assert.equal(await comment.locator('em').innerText(), 'fine');
        await screenshots('edited comment');
        await visit(casePath);
        assert.match(await comment.innerText(), /\(edited\)[\s\S]*Works fine now/);
        assert.equal(await comment.locator('em').innerText(), 'fine');
    });
});

test('labels are made on the list, given to a case on its page and filter the list', async (t) => {
    await withPage(t, 'labels in the pages', async ({ page, visit, screenshots }) => {
        const project = await prepare(page, `Labels ${suffix}`);
        const casePath = await createTwoStepCase(page, project, 'Login form');
        await createTwoStepCase(page, project, 'Backup');

        await visit(`${project}testcases/`);
        await page.getByRole('button', { name: 'Manage labels' }).click();
        const dialog = page.getByRole('dialog', { name: /Labels of/ });
        for (const [name, description, colour] of [['ui', 'User interface', 'blue'], ['db', 'Storage', 'green']]) {
            await dialog.getByLabel('Name', { exact: true }).fill(name);
            await dialog.getByLabel(/^Description/).fill(description);
            await dialog.getByLabel(colour, { exact: true }).check();
            await dialog.getByRole('button', { name: 'Add label' }).click();
            await dialog.locator('[data-label-list] li', { hasText: name }).waitFor();
        }
        // A name given twice is refused at the field.
        await dialog.getByLabel('Name', { exact: true }).fill('ui');
        await dialog.getByRole('button', { name: 'Add label' }).click();
        assert.match(await dialog.locator('#label-name-error').innerText(), /already/);
        await dialog.getByLabel('Name', { exact: true }).fill('');
        await screenshots('label editor');
        await dialog.getByRole('button', { name: 'Close', exact: true }).last().click();
        await page.getByRole('group', { name: 'Filter by labels' }).waitFor();

        const stored = await (await page.request.get(url(`${project}labels`))).json();
        assert.deepEqual(stored.map((l) => [l.Name, l.Color]), [['db', '00ef00'], ['ui', '007bff']]);

        await visit(casePath);
        await page.getByRole('button', { name: 'Change labels' }).click();
        const choose = page.getByRole('dialog', { name: 'Labels of Login form' });
        await choose.getByRole('checkbox', { name: /^ui\b/ }).check();
        await choose.getByRole('button', { name: 'Save labels' }).click();
        await page.locator('[data-case-labels]', { hasText: 'ui' }).waitFor();

        await visit(`${project}testcases/?filter=${encodeURIComponent('["ui"]')}`);
        const rows = page.locator('[data-test-list="testcases"] tbody tr');
        assert.equal(await rows.count(), 1);
        assert.equal(await rows.first().getAttribute('data-test-name'), 'Login form');
    });
});

test('a duplicated case opens as a test case of its own', async (t) => {
    await withPage(t, 'duplicate', async ({ page, visit }) => {
        const project = await prepare(page, `Copies ${suffix}`);
        const casePath = await createTwoStepCase(page, project, 'Original case');
        await visit(casePath);
        await page.getByRole('button', { name: 'Duplicate' }).click();
        const dialog = page.getByRole('dialog', { name: 'Duplicate test case' });
        await dialog.getByLabel('Name of the copy').fill('Copied case');
        await Promise.all([
            page.waitForURL(/\/testcases\/Copied%20case\/$/),
            dialog.getByRole('button', { name: 'Duplicate' }).click(),
        ]);
        assert.equal(await page.locator('[data-case-title]').innerText(), 'Copied case');
        assert.equal(await page.locator('[data-case-steps] > li').count(), 2);
        assert.match(await page.locator('[data-version-label]').innerText(), /Version 1 of 1/);
        await visit(`${project}testcases/`);
        assert.equal(await page.locator('[data-test-list="testcases"] tbody tr').count(), 2);
    });
});

test('a case is printed with its steps, deleted, and its protocols stay in the protocol list', async (t) => {
    await withPage(t, 'print and delete', async ({ page, visit, screenshots }) => {
        const project = await prepare(page, `Gone ${suffix}`);
        const casePath = await createTwoStepCase(page, project, 'Doomed case');
        await execute(page, casePath);
        await visit(casePath);

        await Promise.all([
            page.waitForURL(/\/print\?version=1$/),
            page.getByRole('link', { name: 'Print', exact: true }).click(),
        ]);
        await page.locator('[data-print-case]').waitFor();
        assert.equal(await page.locator('[data-print-steps] > li').count(), 2);
        assert.match(await page.locator('[data-print-steps]').innerText(), /Open the form[\s\S]*A receipt appears/);
        assert.equal(await page.locator('.navbar').count(), 0, 'no navigation on paper');
        await screenshots('test case print view');
        await page.emulateMedia({ media: 'print' });
        assert.equal(await page.locator('.print-bar').isVisible(), false, 'the print bar is not printed');
        await page.emulateMedia({ media: 'screen' });

        await visit(`${project}testcases/print`);
        assert.equal(await page.locator('[data-print-case-list] [data-print-case]').count(), 1);
        await screenshots('test case list print view');

        await deleteThroughDialog(page, visit, casePath, /Delete Test Case/);
        assert.equal(await page.locator('[data-test-name="Doomed case"]').count(), 0);
        const gone = await page.request.get(url(casePath));
        assert.equal(gone.status(), 404);

        await visit(`${project}protocols/`);
        const row = page.locator('[data-protocol-row]', { hasText: 'Doomed case' });
        await row.first().waitFor();
        assert.equal(await row.count(), 1);
    });
});
