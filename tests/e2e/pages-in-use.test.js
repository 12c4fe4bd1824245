// The pages in daily use: success notices in the flow of the page that leave with the next tab,
// the 403 page offering sign-in to a visitor who is not signed in, half-filled case and sequence
// forms that ask before they are left, precondition fields counted from 1, check boxes on the
// line of their labels, rendered Markdown tables with one look everywhere and the reason
// beside a disabled "Add members".
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url, adminPassword, PHONE, DESKTOP } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, runCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `use-${Date.now().toString(36)}`;
const projectPath = `/admin/${PROJECT}/`;
const CASE = 'Weigh a parcel';
const casePath = `${projectPath}testcases/${encodeURIComponent(CASE)}/`;
const TABLE = '| size | price |\n|---|---:|\n| S | 9.00 |\n| XL | 19.00 |';

let prepared = false;

async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    await createProject(page, PROJECT);
    await createCase(page, projectPath, {
        InputTestCaseName: CASE,
        InputTestCaseDescription: `The prices:\n\n${TABLE}`,
        InputTestCasePreconditions: ['A scale', 'A parcel'],
        InputMinutes: 5,
        InputSteps: [{ ID: 1, Actual: 'Put the parcel on the scale', Expected: 'The weight is shown' }],
    });
    prepared = true;
}

test('a success notice stands in the page, covers nothing, can be closed and leaves with the next tab', async (t) => {
    await withPage(t, 'notices', async ({ page, visit }) => {
        await prepare(page);
        for (const size of [PHONE, DESKTOP]) {
            await page.setViewportSize(size);
            await visit(`${casePath}execute`);
            await runCase(page, { steps: 1, results: ['Passed'], overall: 'Partially successful' });
            const notice = page.getByRole('status').locator('[data-notice]');
            await notice.waitFor();
            // Nothing of the project's header or tabs lies under the notice.
            const box = await notice.boundingBox();
            for (const selector of ['.project-header', '[data-project-tabs]', '.page-header']) {
                const other = await page.locator(selector).first().boundingBox();
                if (!other) continue;
                const overlap = box.y < other.y + other.height && other.y < box.y + box.height;
                assert.ok(!overlap, `the notice lies over ${selector} at ${size.width} px`);
            }
            await page.getByRole('button', { name: 'Close the notice' }).click();
            assert.equal(await notice.count(), 0, 'closed');

            await visit(`${casePath}execute`);
            await runCase(page, { steps: 1, results: ['Passed'], overall: 'Passed' });
            await notice.waitFor();
            await page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: 'Test cases' }).click();
            await page.getByRole('heading', { name: 'Test cases', exact: true }).waitFor();
            assert.equal(await notice.count(), 0, 'the notice stays after the tab changed');
        }
    });
});

test('a visitor who is not signed in gets the 403 page with a way to sign in', async (t) => {
    await withPage(t, 'forbidden page', async ({ page, context }) => {
        await prepare(page);
        // A page of its own, for the page helper counts every answer of 400 or more as a fault.
        const visitor = await context.browser().newContext({ viewport: PHONE });
        try {
            const other = await visitor.newPage();
            const faults = [];
            other.on('pageerror', (error) => faults.push(error.message));
            const answer = await other.goto(url(`${projectPath}testcases/`));
            assert.equal(answer.status(), 403);
            assert.equal(await other.locator('[data-error-title]').innerText(), 'Unauthorized');
            assert.match(await other.locator('[data-error-message]').innerText(), /Unauthorized Access/);
            const form = other.locator('[data-error-sign-in]');
            await form.getByLabel('User name or e-mail address').fill('admin');
            await form.getByLabel('Password').fill(adminPassword());
            await Promise.all([other.waitForEvent('load'), form.getByRole('button', { name: 'Sign in' }).click()]);
            await other.locator('[data-signed-in-user="admin"]').waitFor({ state: 'attached' });
            await other.getByRole('heading', { name: 'Test cases', exact: true }).waitFor();
            assert.deepEqual(faults, []);
        } finally {
            await visitor.close();
        }
    });
});

test('leaving a half-filled new or edited case or sequence asks first', async (t) => {
    await withPage(t, 'leaving forms', async ({ page, visit }) => {
        await prepare(page);
        const ask = page.getByRole('dialog', { name: 'Leave without saving?' });
        const forms = [
            { path: `${projectPath}testcases/new`, field: 'Name', heading: 'Test sequences' },
            { path: `${casePath}edit`, field: 'Name', heading: 'Test sequences' },
            { path: `${projectPath}testsequences/new`, field: 'Name', heading: 'Test cases' },
        ];
        for (const form of forms) {
            await visit(form.path);
            const tab = page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: form.heading });
            // Untouched, the form lets go without asking.
            await tab.click();
            await page.getByRole('heading', { name: form.heading, exact: true }).waitFor();
            await visit(form.path);
            const name = page.getByLabel(form.field, { exact: true });
            await name.fill(`${await name.inputValue()} changed`);
            await tab.click();
            await ask.waitFor();
            await ask.getByRole('button', { name: 'Stay on the page' }).click();
            await ask.waitFor({ state: 'hidden' });
            assert.match(await name.inputValue(), / changed$/, form.path);
            await tab.click();
            await ask.getByRole('button', { name: 'Leave without saving' }).click();
            await page.getByRole('heading', { name: form.heading, exact: true }).waitFor();
        }
    });
});

test('precondition fields count from 1 and check boxes stand on the line of their labels', async (t) => {
    await withPage(t, 'form details', async ({ page, visit }) => {
        await prepare(page);
        await visit(`${casePath}edit`);
        assert.equal(await page.getByLabel('Precondition 1', { exact: true }).inputValue(), 'A scale');
        assert.equal(await page.getByLabel('Precondition 2', { exact: true }).inputValue(), 'A parcel');
        await page.getByRole('button', { name: 'Remove precondition 1' }).click();
        assert.equal(await page.getByLabel('Precondition 1', { exact: true }).inputValue(), 'A parcel');
        await page.getByRole('button', { name: 'Add precondition' }).click();
        assert.equal(await page.getByLabel('Precondition 2', { exact: true }).inputValue(), '');

        for (const path of [`${casePath}edit`, '/projects/new', '/register']) {
            for (const size of [PHONE, DESKTOP]) {
                await page.setViewportSize(size);
                await visit(path);
                const offsets = await page.evaluate(() => Array.from(document.querySelectorAll('label.check')).filter((l) => l.offsetParent)
                    .map((label) => {
                        const box = label.querySelector('input').getBoundingClientRect();
                        // The first line of the label's text, whatever element holds it.
                        const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT, { acceptNode: (n) => (n.textContent.trim() ? 1 : 3) });
                        const text = walker.nextNode();
                        const range = document.createRange();
                        range.selectNodeContents(text);
                        const line = range.getClientRects()[0];
                        return { label: label.textContent.trim().slice(0, 30), off: (box.top + box.bottom) / 2 - (line.top + line.bottom) / 2 };
                    }));
                assert.ok(offsets.length > 0, path);
                for (const o of offsets) assert.ok(Math.abs(o.off) <= 2, `${path} at ${size.width} px: "${o.label}" is ${o.off.toFixed(1)} px off its line`);
            }
        }
    });
});

test('rendered Markdown tables look the same on every page', async (t) => {
    await withPage(t, 'markdown tables', async ({ page, visit }) => {
        await prepare(page);
        await visit(`${casePath}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('radio', { name: 'Partially successful' }).check();
        await page.getByLabel(/^Comment/).fill(TABLE);
        await page.getByRole('button', { name: 'To the summary' }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        const look = (selector) => page.locator(selector).first().evaluate((table) => {
            const cell = getComputedStyle(table.querySelector('td'));
            return { border: `${cell.borderTopWidth} ${cell.borderTopStyle}`, padding: cell.paddingLeft, align: getComputedStyle(table.querySelectorAll('td')[1]).textAlign };
        });
        const summary = await look('.execution__summary .prose table');
        await page.getByRole('radio', { name: 'Partially successful' }).check();
        await page.getByRole('button', { name: 'Finish and save' }).click();
        await page.waitForURL((u) => u.pathname === casePath);
        const description = await look('.markdown table');
        assert.deepEqual(summary, description, 'the run summary and the case page');
        assert.equal(description.border, '1px solid');
        assert.equal(description.align, 'right');
    });
});

test('a disabled "Add members" says why beside it', async (t) => {
    await withPage(t, 'add members disabled', async ({ page, visit }) => {
        await prepare(page);
        // Every user of this server may be in the project already or not; make it so. Tests in
        // other files register users meanwhile, so add them until none is left.
        await visit(`${projectPath}members/`);
        const button = page.getByRole('button', { name: 'Add members' });
        for (let round = 0; round < 5 && await button.isEnabled(); round += 1) {
            await button.click();
            const dialog = page.getByRole('dialog', { name: 'Add members' });
            for (const box of await dialog.getByRole('checkbox').all()) await box.check();
            await dialog.getByRole('button', { name: /^Add/ }).last().click();
            await dialog.waitFor({ state: 'hidden' });
            await visit(`${projectPath}members/`);
        }
        assert.equal(await button.isDisabled(), true);
        const why = page.locator('[data-add-members-why]');
        assert.equal(await why.innerText(), 'Every registered user is a member already.');
        assert.equal(await button.getAttribute('aria-describedby'), await why.getAttribute('id'));
        const a = await button.boundingBox();
        const b = await why.boundingBox();
        assert.ok(Math.abs((a.y + a.height / 2) - (b.y + b.height / 2)) < a.height, 'beside the button');
    });
});
