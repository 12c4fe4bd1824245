// Creating a project: the new-project form opens the project's dashboard; a private project
// stays hidden from anonymous visitors.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, adminPassword } = require('./lib/browser');
const { signInThroughBar } = require('./lib/fixtures');

after(closeBrowser);

const signIn = (page, visit) => signInThroughBar(page, visit, 'admin', adminPassword(), '/explore/projects', { send: 'button' });

// Creates a project through the new-project form.
async function createProjectInForm(page, visit, name, visibility) {
    await visit('/projects/new');
    await page.getByLabel('Project name').fill(name);
    await page.getByLabel('Description').fill('Made by the browser test');
    await page.getByRole('radio', { name: new RegExp(`^${visibility}`, 'i') }).check();
    await page.getByRole('button', { name: 'Create project' }).click();
}

const unique = (prefix) => `${prefix} ${Date.now().toString(36)}`;

test('a new project opens on its dashboard and a second one of that name is refused', async (t) => {
    const name = unique('Checkout & <Payments>');
    await withPage(t, 'projects create', async ({ page, visit, screenshots }) => {
        await signIn(page, visit);
        await createProjectInForm(page, visit, name, 'Public');

        await page.waitForURL((u) => decodeURIComponent(u.pathname) === `/admin/${name}/dashboard/`);
        await page.getByRole('heading', { level: 1, name }).waitFor();
        await page.getByRole('heading', { level: 2, name: 'Dashboard' }).waitFor();
        assert.match(await page.locator('[data-dashboard="testcases"]').innerText(), /no test cases yet/);
        await screenshots('project dashboard');

        await visit('/explore/projects');
        await page.getByRole('link', { name: `admin / ${name}` }).waitFor();

        await createProjectInForm(page, visit, name, 'Public');
        const error = page.locator('#error-dialog');
        await error.getByText('The given name already exists.').waitFor();
        assert.equal(new URL(page.url()).pathname, '/projects/new', 'the form stays open');
    }, { allow: [/status of 400/] });
});

test('a private project is not listed for an anonymous visitor', async (t) => {
    const name = unique('Secret plans');
    await withPage(t, 'projects private', async ({ page, visit }) => {
        await signIn(page, visit);
        await createProjectInForm(page, visit, name, 'Private');
        await page.waitForURL((u) => u.pathname.endsWith('/dashboard/'));
        await visit('/explore/projects');
        await page.getByRole('link', { name: `admin / ${name}` }).waitFor();
    });
    await withPage(t, 'projects private anonymous', async ({ page, visit }) => {
        await visit('/explore/projects');
        await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
        assert.equal(await page.getByText(name).count(), 0, 'the private project is not listed');
        const answer = await page.request.get(`/admin/${encodeURIComponent(name)}/dashboard/`);
        assert.equal(answer.status(), 403, 'its dashboard is refused');
    });
});
