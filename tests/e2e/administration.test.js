// Accounts and administration: the administrator registers a tester, runs a project's settings
// (description, visibility, image), its members and their roles, a role of its own seen from
// the tester's side, the system message, and downloads the project's export.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { withPage, closeBrowser, url } = require('./lib/browser');
const { signInAs, signInAsAdmin, register, createProject, createCase } = require('./lib/fixtures');

after(closeBrowser);

const unique = (prefix) => `${prefix}${Date.now().toString(36)}${Math.floor(Math.random() * 1000)}`;
// A one-pixel PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

test('the administrator registers a tester, who then signs in; a taken name is refused', async (t) => {
    const name = unique('tester');
    await withPage(t, 'register tester', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        await visit('/register');
        await screenshots('new account');
        // The form checks its fields before anything is sent.
        await page.getByRole('button', { name: 'Create account' }).click();
        await page.getByText('Enter the name shown to other users.').waitFor();
        assert.equal(await page.getByLabel('Display name').evaluate((el) => el === document.activeElement), true);

        await register(page, visit, { name, display: 'Tess Tester', email: `${name}@example.org`, password: 'tester-password' });
        assert.equal(await page.getByLabel('User name').inputValue(), '', 'the form is ready for the next account');

        await page.getByLabel('Display name').fill('Someone else');
        await page.getByLabel('User name').fill(name);
        await page.getByLabel('E-mail address').fill(`other-${name}@example.org`);
        await page.getByLabel('Password', { exact: true }).fill('another-password');
        await page.getByLabel('Password again').fill('another-password');
        await page.getByRole('button', { name: 'Create account' }).click();
        await page.locator('#error-dialog').getByText('Your chosen username is already assigned.').waitFor();
        await page.keyboard.press('Escape');
    }, { allow: [/status of 409/] });
    await withPage(t, 'register tester signs in', async ({ page, visit }) => {
        await signInAs(page, name, 'tester-password');
        await visit('/about');
        await page.locator(`[data-signed-in-user="${name}"]`).waitFor();
        // Not an administrator: the system settings stay read only and new administrators are refused.
        await visit('/settings');
        await page.getByText('only an administrator can change the system settings').waitFor();
        const answer = await page.request.post(url('/register'), {
            form: { inputUserName: unique('boss'), inputEmail: 'boss@example.org', inputPassword: 'x', inputIsAdmin: 'true' },
        });
        assert.equal(answer.status(), 403);
    });
});

test('the project settings change the description, the visibility and the image', async (t) => {
    const name = unique('Settings ');
    await withPage(t, 'project settings', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        const base = await createProject(page, name, { visibility: 'public', description: 'Before' });
        await visit(`${base}settings/project`);
        await page.getByRole('heading', { level: 2, name: 'Project' }).waitFor();
        await screenshots('project settings');

        await page.getByLabel('Description').fill('After the change');
        await page.getByRole('radio', { name: /^Private/ }).check();
        const chooser = page.waitForEvent('filechooser');
        await page.getByRole('button', { name: 'Choose an image…' }).click();
        await (await chooser).setFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG });
        await page.getByRole('button', { name: 'Keep the current image' }).waitFor();
        assert.match(await page.locator('[data-image-preview]').getAttribute('src'), /^blob:/);
        await page.getByRole('button', { name: 'Save changes' }).click();

        await page.locator('[data-notice]').filter({ hasText: 'The project was saved.' }).waitFor();
        await page.locator('.project-header__desc').filter({ hasText: 'After the change' }).waitFor();
        assert.equal(await page.getByRole('radio', { name: /^Private/ }).isChecked(), true);
        const src = await page.locator('.project-header__image').getAttribute('src');
        assert.match(src, /\/projectimage\/image\.png$/);
        const image = await page.request.get(url(src));
        assert.equal(image.status(), 200);
        assert.deepEqual(Buffer.from(await image.body()), PNG);

        // A file the project cannot show is refused before anything is sent.
        const second = page.waitForEvent('filechooser');
        await page.getByRole('button', { name: 'Choose an image…' }).click();
        await (await second).setFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
        await page.getByRole('dialog', { name: 'The image was not taken' }).getByText('notes.txt is no PNG').waitFor();
        await page.keyboard.press('Escape');
    });
    await withPage(t, 'project settings private', async ({ page }) => {
        const answer = await page.request.get(url(`/admin/${encodeURIComponent(name)}/dashboard/`));
        assert.equal(answer.status(), 403, 'the private project is hidden from anonymous visitors');
    });
});

test('project images up to the limit are saved, larger ones refused before sending; a description is emptied', async (t) => {
    const name = unique('Images ');
    // Just below the limit: its base64 text (random bytes give every character, "+" and "/"
    // included) in a URL-encoded form would pass the server's limit.
    const large = Buffer.concat([PNG, crypto.randomBytes(31.5 * 1024 * 1024 - PNG.length)]);
    // Files on disk: the browser reads them itself, far faster than buffers sent to it.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'qrv-images-'));
    const largeFile = path.join(folder, 'large.png');
    const hugeFile = path.join(folder, 'huge.png');
    fs.writeFileSync(largeFile, large);
    fs.writeFileSync(hugeFile, Buffer.alloc(32 * 1024 * 1024 + 1));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    await withPage(t, 'project images', async ({ page, visit }) => {
        await signInAsAdmin(page);
        const base = await createProject(page, name, { visibility: 'public', description: 'Some words' });
        await visit(`${base}settings/project`);
        await page.getByRole('heading', { level: 2, name: 'Project' }).waitFor();

        await page.getByLabel('Description').fill('');
        const chooser = page.waitForEvent('filechooser');
        await page.getByRole('button', { name: 'Choose an image…' }).click();
        await (await chooser).setFiles(largeFile);
        await page.getByRole('button', { name: 'Keep the current image' }).waitFor({ timeout: 120000 });
        // The notice after the reload shows for ten seconds. With many browsers at work the test
        // may look only later, so the pages write down every notice they show themselves.
        await page.addInitScript(() => {
            window.qrvNotices = [];
            new MutationObserver(() => {
                for (const notice of document.querySelectorAll('[data-notice]')) {
                    if (!window.qrvNotices.includes(notice.textContent)) window.qrvNotices.push(notice.textContent);
                }
            }).observe(document, { childList: true, subtree: true, characterData: true });
        });
        // The save reads the file, sends some 44 MB and then reloads the page: waited for below,
        // not by the click, which on a busy machine may itself wait for the page's main thread.
        await page.getByRole('button', { name: 'Save changes' }).click({ noWaitAfter: true, timeout: 120000 });
        await page.locator('.project-header__image:not([src*="placeholder"])').waitFor({ timeout: 120000 });
        await page.waitForFunction(() => (window.qrvNotices || []).some((text) => text.includes('The project was saved.')));
        assert.equal(await page.getByLabel('Description').inputValue(), '', 'the emptied description was saved');
        const src = await page.locator('.project-header__image').getAttribute('src');
        const image = await page.request.get(url(src));
        assert.equal(image.status(), 200);
        assert.equal((await image.body()).length, large.length);

        // One byte over the limit: refused by the page, with a message, and nothing is sent.
        let sent = 0;
        page.on('request', (request) => { if (request.method() === 'POST') sent += 1; });
        const second = page.waitForEvent('filechooser');
        await page.getByRole('button', { name: 'Choose an image…' }).click();
        await (await second).setFiles(hugeFile);
        await page.getByRole('dialog', { name: 'The image was not taken' }).getByText('huge.png is larger than 32 MiB.').waitFor();
        await page.keyboard.press('Escape');
        assert.equal(sent, 0);
    });
});

test('members: the tester is added with a role, gets another and is removed', async (t) => {
    const tester = unique('member');
    const project = unique('Members ');
    await withPage(t, 'members roles', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        await register(page, visit, { name: tester, display: 'Mia Member', email: `${tester}@example.org`, password: 'member-password' });
        const base = await createProject(page, project);
        await visit(`${base}members/`);

        await page.getByRole('button', { name: 'Add members' }).click();
        const add = page.getByRole('dialog', { name: 'Add members' });
        await add.getByLabel('Role of the new members').selectOption('Tester');
        await add.getByRole('checkbox', { name: new RegExp(tester) }).check();
        await add.getByRole('button', { name: 'Add', exact: true }).click();
        const role = page.locator(`[data-member-role-of="${tester}"]`);
        await role.filter({ hasText: 'Tester' }).waitFor();

        await page.getByRole('button', { name: `Change the role of ${tester}` }).click();
        const change = page.getByRole('dialog', { name: 'Change role' });
        await change.getByLabel(/Role of/).selectOption('Manager');
        await screenshots('change member role');
        await change.getByRole('button', { name: 'Change' }).click();
        await role.filter({ hasText: 'Manager' }).waitFor();
        await page.locator('[data-notice]').filter({ hasText: `${tester} is now Manager.` }).waitFor();

        // The owner's role is not offered for a change.
        assert.equal(await page.getByRole('button', { name: 'Change the role of admin' }).count(), 0);

        // Escape keeps the member; the confirmed removal takes the row away, also on the server.
        const removeButton = page.getByRole('button', { name: `Remove ${tester}` });
        await removeButton.click();
        const remove = page.getByRole('dialog', { name: 'Remove member' });
        assert.match(await remove.innerText(), new RegExp(`Remove ${tester} from the members`));
        await page.keyboard.press('Escape');
        await remove.waitFor({ state: 'hidden' });
        await removeButton.click();
        await remove.getByRole('button', { name: 'Remove', exact: true }).click();
        await page.locator(`tr[data-member="${tester}"]`).waitFor({ state: 'detached' });
        await page.locator('tr[data-member="admin"]').waitFor();
        await visit(`${base}members/`);
        assert.equal(await page.locator(`tr[data-member="${tester}"]`).count(), 0);
        await page.getByRole('button', { name: 'Add members' }).click();
        await page.getByRole('dialog', { name: 'Add members' }).getByRole('checkbox', { name: new RegExp(tester) }).waitFor();
    });
});

test('a role of the project\'s own, seen from the tester\'s side', async (t) => {
    const tester = unique('reviewer');
    const project = unique('Roles ');
    const roleName = 'Reviewer';
    let base;
    await withPage(t, 'roles editor', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        await register(page, visit, { name: tester, display: 'Rey Reviewer', email: `${tester}@example.org`, password: 'reviewer-password' });
        base = await createProject(page, project);
        await createCase(page, base, {
            InputTestCaseName: 'Login works', InputTestCaseDescription: 'Sign in',
            InputSteps: [{ ID: 1, Actual: 'Open the page', Expected: 'The form shows' }],
        });
        // The project's Settings tab is the current one in both areas, whether the area is
        // opened as a page or switched to in place (the project's name has a space).
        const settingsTab = page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: 'Settings' });
        await visit(`${base}settings/project`);
        assert.equal(await settingsTab.getAttribute('aria-current'), 'page');
        // The areas switch without leaving the page.
        await page.getByRole('link', { name: 'Roles and permissions' }).click();
        await page.getByRole('heading', { level: 2, name: 'Roles and permissions' }).waitFor();
        // The address follows once the area is shown.
        await page.waitForURL((u) => /\/settings\/permission$/.test(u.pathname));
        assert.equal(await settingsTab.getAttribute('aria-current'), 'page');
        await visit(`${base}settings/permission`);
        assert.equal(await settingsTab.getAttribute('aria-current'), 'page');

        await page.getByRole('button', { name: 'Add a role' }).click();
        await page.getByLabel('Name of the new role').fill(roleName);
        for (const flag of ['execute tests', 'create test cases', 'assign test cases']) {
            await page.getByRole('checkbox', { name: `${roleName}: ${flag}` }).check();
        }
        // All sixteen flags and the row's actions fit beside the settings menu at desktop width.
        const wrap = page.locator('[data-roles-form] .table-wrap');
        const [scrolled, shown] = await wrap.evaluate((el) => [el.scrollWidth, el.clientWidth]);
        assert.ok(scrolled <= shown, `the roles table is ${scrolled} px wide in ${shown} px`);
        await screenshots('roles editor');
        await page.getByRole('button', { name: 'Save roles' }).click();
        await page.locator('[data-notice]').filter({ hasText: 'The roles were saved.' }).waitFor();
        const row = page.locator(`tr[data-role="${roleName}"]`);
        await row.waitFor();
        // Read back from the server: the flags chosen and no others.
        const checked = await row.locator('input[type="checkbox"]:checked').evaluateAll((boxes) => boxes.map((b) => b.dataset.flag));
        assert.deepEqual(checked.sort(), ['AssignCase', 'CreateCase', 'DisplayProject', 'Execute']);

        const members = await page.request.put(url(`${base}members/add`), {
            form: { members: JSON.stringify([tester]), roles: JSON.stringify([roleName]) },
        });
        assert.equal(members.status(), 200, await members.text());
    });
    await withPage(t, 'roles editor as the tester', async ({ page, visit }) => {
        await signInAs(page, tester, 'reviewer-password');
        await visit(`${base}testcases/new`);
        await page.getByRole('heading', { level: 1 }).waitFor();
        const refused = [
            await page.request.get(url(`${base}settings/project`)),
            await page.request.get(url(`${base}testcases/${encodeURIComponent('Login works')}/edit`)),
            await page.request.put(url(`${base}settings/permission/roles`), { data: { Names: [], Permissions: [] } }),
        ];
        assert.deepEqual(refused.map((a) => a.status()), [403, 403, 403]);
        await visit(`${base}dashboard/`);
        assert.equal(await page.getByRole('link', { name: 'Settings' }).count(), 0, 'no settings tab');
    });
});

test('a system message shows on every page until it is switched off', async (t) => {
    const message = unique('Maintenance at ');
    await withPage(t, 'system message', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        await visit('/settings');
        await page.getByLabel('Message', { exact: true }).fill(message);
        await page.getByLabel('Kind').selectOption('system-message-warning');
        await page.getByRole('checkbox', { name: /Show the message/ }).check();
        await page.locator('[data-message-preview]').getByText(message).waitFor();
        await screenshots('system settings');
        await page.getByRole('button', { name: 'Save settings' }).click();
        await page.locator('[data-notice]').filter({ hasText: 'The system settings were saved.' }).waitFor();
        try {
            for (const path of ['/about', '/explore/projects', '/register']) {
                await visit(path);
                await page.locator('[data-global-message]').filter({ hasText: message }).waitFor();
            }
            // Problems of the form are listed in it and nothing is saved.
            await visit('/settings');
            await page.getByLabel('Message', { exact: true }).fill('x'.repeat(251));
            await page.getByRole('button', { name: 'Save settings' }).click();
            await page.getByText('The message may have at most 250 bytes.').waitFor();
        } finally {
            await visit('/settings');
            await page.getByRole('checkbox', { name: /Show the message/ }).uncheck();
            await page.getByRole('button', { name: 'Save settings' }).click();
            await page.locator('[data-notice]').filter({ hasText: 'The system settings were saved.' }).waitFor();
        }
        assert.equal(await page.locator('[data-global-message]').count(), 0);
    });
    await withPage(t, 'system message anonymous', async ({ page, visit }) => {
        await visit('/settings');
        await page.getByText('only an administrator can change the system settings').waitFor();
        const answer = await page.request.put(url('/settings'), { form: { globalMessage: 'x' } });
        assert.equal(answer.status(), 403);
    });
});

test('the export downloads the project with its test cases', async (t) => {
    const project = unique('Export ');
    await withPage(t, 'export', async ({ page, visit }) => {
        await signInAsAdmin(page);
        const base = await createProject(page, project);
        await createCase(page, base, {
            InputTestCaseName: 'Checkout', InputTestCaseDescription: 'Pay <now>',
            InputSteps: [{ ID: 1, Actual: 'Pay', Expected: 'Paid' }],
        });
        await visit(`${base}settings/project`);
        const download = page.waitForEvent('download');
        await page.getByRole('button', { name: `Download ${project}-QRV_Project.json` }).click();
        const file = await download;
        assert.equal(file.suggestedFilename(), `${project}-QRV_Project.json`);
        const text = require('node:fs').readFileSync(await file.path(), 'utf8');
        const doc = JSON.parse(text);
        assert.equal(doc.Project.Name, project);
        assert.equal(doc.Project.Owner, 'admin');
        assert.deepEqual(doc.Cases.map((c) => c.Name), ['Checkout']);
        assert.equal(doc.Cases[0].TestCaseVersions[0].Description, 'Pay <now>');
        assert.match(text, /Pay \\u003cnow\\u003e/);
        assert.match(text, /^\{\n\t"Project": \{\n\t\t"Name": /);
    });
});
