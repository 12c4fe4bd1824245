// The road of a test case: a signed-in user creates a project, writes a test case with steps
// and a Markdown description, reads it, edits a step and the name into version 2, finds both
// versions in the history and the case in the list; cases carry labels and the list filters by
// them; a private project stays closed to an anonymous visitor.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, adminPassword, url } = require('./lib/browser');
const { signInThroughBar, createProject, addStep } = require('./lib/fixtures');

after(closeBrowser);

const suffix = Date.now().toString(36);

const signIn = (page, visit) => signInThroughBar(page, visit, 'admin', adminPassword(), '/about', { send: 'button' });


test('a test case is written, read, edited into a second version and found in the list', async (t) => {
    await withPage(t, 'test case road', async ({ page, visit, screenshots }) => {
        await signIn(page, visit);
        const project = await createProject(page, 'Book shop', { visibility: 'public', description: 'Books sold online' });
        await visit(`${project}dashboard/`);

        await visit(`${project}testcases/new`);
        await page.getByLabel('Name').fill('Checkout works');
        await page.getByLabel(/Description/).fill('Paying by **card** works.\n\n<script>window.hacked = true</script>');
        await page.getByLabel('Minutes').fill('90');
        await addStep(page, 'Open the *shop*', 'The start page shows');
        await addStep(page, 'Put an item into the cart', 'The cart lists it');
        await addStep(page, 'Pay with the test card', 'A receipt appears');
        // The last step moves up and back down again: the order is what is sent.
        await page.getByRole('button', { name: 'Move step 3 up' }).click();
        await page.getByRole('button', { name: 'Move step 2 down' }).click();
        await screenshots('new test case');
        await Promise.all([
            page.waitForURL(/\/testcases\/Checkout%20works\/$/),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);

        const description = page.locator('[data-case-description]');
        assert.equal(await description.locator('strong').innerText(), 'card');
        assert.equal(await page.evaluate(() => window.hacked), undefined, 'the description ran no script');
        assert.match(await page.locator('[data-version-label]').innerText(), /Version 1 of 1/);
        const steps = page.locator('[data-case-steps] > li');
        assert.equal(await steps.count(), 3);
        assert.match(await steps.nth(2).innerText(), /Pay with the test card/);
        assert.equal(await steps.nth(0).locator('em').innerText(), 'shop');
        assert.match(await page.locator('[data-case-duration]').innerText(), /1 h 30 min/);
        await screenshots('test case');

        await page.getByRole('link', { name: 'Edit' }).click();
        await page.getByRole('button', { name: 'Edit step 2' }).click();
        const dialog = page.getByRole('dialog', { name: 'Edit step 2' });
        await dialog.getByLabel('Action').fill('Put two items into the cart');
        await dialog.getByRole('button', { name: 'Save step' }).click();
        await page.getByLabel('Name').fill('Checkout with a card');
        await page.getByLabel(/Commit message/).fill('Two items');
        const [, save] = await Promise.all([
            page.waitForURL(/\/testcases\/Checkout%20with%20a%20card\/$/),
            page.waitForRequest((request) => request.method() === 'PUT'),
            page.getByRole('button', { name: 'Save changes' }).click(),
        ]);
        assert.equal(save.postDataJSON().BaseVersionNr, 1, 'the save names the version the page showed');
        assert.match(await page.locator('[data-version-label]').innerText(), /Version 2 of 2/);
        assert.match(await page.locator('[data-case-steps] > li').nth(1).innerText(), /Put two items into the cart/);

        await page.getByRole('link', { name: 'History' }).click();
        const rows = page.locator('[data-case-history] tbody tr');
        assert.equal(await rows.count(), 2);
        assert.match(await rows.nth(0).innerText(), /Version 2[\s\S]*Two items/);
        assert.match(await rows.nth(1).innerText(), /Version 1[\s\S]*Initial test case created/);
        await screenshots('test case history');

        await rows.nth(1).getByRole('link', { name: 'Version 1' }).click();
        assert.match(await page.locator('[data-version-label]').innerText(), /Version 1 of 2/);
        assert.match(await page.locator('[data-case-steps] > li').nth(1).innerText(), /Put an item into the cart/);

        await visit(`${project}testcases/`);
        await page.getByRole('link', { name: 'Checkout with a card' }).first().waitFor();
    });
});

test('the project gets labels, its cases carry them and the list filters by them', async (t) => {
    await withPage(t, 'label filter', async ({ page, visit, screenshots }) => {
        await signIn(page, visit);
        const project = await createProject(page, 'Flower shop', { visibility: 'public', description: 'Flowers sold online' });
        const labels = [
            { Name: 'ui', Description: 'User interface', Color: 'ff0000' },
            { Name: 'db', Description: 'Storage', Color: '00ef00' },
        ];
        let answer = await page.request.post(url(`${project}labels`), { data: JSON.stringify(labels) });
        assert.equal(answer.status(), 200, await answer.text());
        // The store gives the labels back in the order of their names.
        answer = await page.request.get(url(`${project}labels`));
        assert.deepEqual(await answer.json(), [labels[1], labels[0]]);

        // One case gets its label in the editor, the other through its labels endpoint.
        await visit(`${project}testcases/new`);
        await page.getByLabel('Name').fill('Login form');
        await page.getByRole('group', { name: /Labels/ }).getByLabel('ui', { exact: true }).check();
        await addStep(page, 'Open the login form', 'It shows');
        await Promise.all([
            page.waitForURL(/\/testcases\/Login%20form\/$/),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);
        await visit(`${project}testcases/new`);
        await page.getByLabel('Name').fill('Backup');
        await addStep(page, 'Save a backup', 'It is written');
        await Promise.all([
            page.waitForURL(/\/testcases\/Backup\/$/),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);
        answer = await page.request.post(url(`${project}testcases/Backup/labels`), { data: JSON.stringify([labels[1]]) });
        assert.equal(answer.status(), 200, await answer.text());
        answer = await page.request.get(url(`${project}testcases/Backup/labels`));
        assert.deepEqual(await answer.json(), [labels[1]]);
        answer = await page.request.get(url(`${project}testcases/Login%20form/labels`));
        assert.deepEqual(await answer.json(), [labels[0]]);
        answer = await page.request.post(url(`${project}testcases/Backup/labels`), { data: 'no json' });
        assert.equal(answer.status(), 400);

        await visit(`${project}testcases/`);
        const rows = page.locator('[data-test-list="testcases"] tbody tr');
        assert.equal(await rows.count(), 2);
        const filter = page.getByRole('group', { name: 'Filter by labels' });
        await filter.getByLabel('ui', { exact: true }).check();
        await page.getByRole('button', { name: 'Apply filter' }).click();
        await page.locator('[data-filter-active]').waitFor();
        assert.equal(new URL(page.url()).searchParams.get('filter'), '["ui"]');
        assert.equal(await rows.count(), 1);
        assert.equal(await rows.first().getAttribute('data-test-name'), 'Login form');
        assert.match(await rows.first().innerText(), /ui/);
        await screenshots('test case list filtered by a label');

        await filter.getByLabel('ui', { exact: true }).uncheck();
        await filter.getByLabel('db', { exact: true }).check();
        await page.getByRole('button', { name: 'Apply filter' }).click();
        await page.locator('[data-test-name="Backup"]').waitFor();
        assert.equal(await rows.count(), 1);

        await page.getByRole('link', { name: 'Clear filter' }).click();
        await page.locator('[data-test-name="Login form"]').waitFor();
        assert.equal(await rows.count(), 2);
    });
});

test('a private project is closed to an anonymous visitor', async (t) => {
    let project;
    await withPage(t, 'private project owner', async ({ page, visit }) => {
        await signIn(page, visit);
        project = await createProject(page, `Secret ${suffix}`, { visibility: 'private' });
        await visit(`${project}testcases/new`);
        await page.getByLabel('Name').fill('Hidden case');
        await addStep(page, 'Look', 'Nothing');
        await Promise.all([
            page.waitForURL(/\/testcases\/Hidden%20case\/$/),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);
    });
    await withPage(t, 'private project anonymous', async ({ page, visit }) => {
        await visit('/explore/projects');
        assert.doesNotMatch(await page.locator('main').innerText(), new RegExp(`Secret ${suffix}`));
        for (const path of [`${project}testcases/Hidden%20case/`, `${project}testcases/Hidden%20case/history`,
            `${project}testcases/new`, `${project}testcases/Hidden%20case/edit`]) {
            const answer = await page.request.get(url(path));
            assert.equal(answer.status(), 403, `${path} answered ${answer.status()}`);
        }
    });
});
