// Phone width: the navigation bar folds its links into a menu, the project tabs all stay in
// view, and no page of a project scrolls sideways (at desktop width neither).
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, PHONE, DESKTOP } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `phone-${Date.now().toString(36)}`;
const projectPath = `/admin/${PROJECT}/`;
const CASE = 'Parcel label printing works';

let prepared = false;

async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    await createProject(page, PROJECT, { visibility: 'public' });
    await createCase(page, projectPath, {
        InputTestCaseName: CASE,
        InputTestCaseDescription: 'A label is printed for a parcel of https://shop.example/a-rather-long-address-without-breaks',
        InputSteps: [{ ID: 1, Actual: 'Print the label', Expected: 'The label shows the address' }],
    });
    prepared = true;
}

async function inWindow(locator, width) {
    const box = await locator.boundingBox();
    return Boolean(box) && box.x >= 0 && box.x + box.width <= width;
}

test('at phone width the navigation bar folds its links into a menu and the project tabs stay in view', async (t) => {
    await withPage(t, 'phone navigation', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await page.setViewportSize(PHONE);
        await visit(`${projectPath}dashboard/`);
        const nav = page.getByRole('navigation', { name: 'Main' });
        const menu = nav.getByRole('button', { name: 'Menu' });
        const about = nav.getByRole('link', { name: 'About' });
        assert.equal(await menu.getAttribute('aria-expanded'), 'false');
        assert.equal(await about.isVisible(), false, 'the links wait behind the menu');
        assert.ok(await inWindow(nav.getByRole('button', { name: 'Sign out' }), PHONE.width));

        await menu.focus();
        await page.keyboard.press('Enter');
        assert.equal(await menu.getAttribute('aria-expanded'), 'true');
        for (const name of ['Explore', 'Tasks', 'New project', 'New group', 'New account', 'System settings', 'About']) {
            assert.ok(await inWindow(nav.getByRole('link', { name, exact: true }), PHONE.width), `${name} is in the window`);
        }
        assert.match(await nav.innerText(), /Signed in as Administrator/);
        await screenshots('phone navigation menu', { fullPage: false });
        await page.keyboard.press('Escape');
        assert.equal(await menu.getAttribute('aria-expanded'), 'false');
        assert.equal(await menu.evaluate((el) => el === document.activeElement), true);

        const tabs = page.getByRole('navigation', { name: 'Project' }).getByRole('link');
        assert.equal(await tabs.count(), 6);
        for (let i = 0; i < 6; i += 1) {
            assert.ok(await inWindow(tabs.nth(i), PHONE.width), `tab ${await tabs.nth(i).innerText()} is in the window`);
        }

        await page.setViewportSize(DESKTOP);
        assert.equal(await menu.isVisible(), false, 'wide windows show the links themselves');
        assert.equal(await about.isVisible(), true);
    });
});

test('no page of a project scrolls sideways, at phone or desktop width', async (t) => {
    await withPage(t, 'phone pages', async ({ page, visit }) => {
        await prepare(page);
        const casePath = `${projectPath}testcases/${encodeURIComponent(CASE)}/`;
        const paths = [`${projectPath}dashboard/`, `${projectPath}testcases/`, casePath, `${casePath}history`,
            `${casePath}edit`, `${casePath}execute`, `${projectPath}testsequences/`, `${projectPath}testsequences/new`,
            `${projectPath}members/`, `${projectPath}protocols/`, `${projectPath}settings/project`,
            `${projectPath}settings/permission`, '/settings', '/register', '/projects/new',
            '/dashboard/tasks/opened', '/dashboard/tasks/closed', '/about'];
        for (const size of [PHONE, DESKTOP]) {
            await page.setViewportSize(size);
            for (const path of paths) {
                await visit(path);
                const width = await page.evaluate(() => document.documentElement.scrollWidth);
                assert.ok(width <= size.width, `${path} is ${width} px wide in a window of ${size.width} px`);
            }
        }
        // Side by side, the case's description and details start on one line.
        await visit(casePath);
        const tops = await page.locator('.case__grid > .card').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().top));
        assert.equal(tops.length, 2);
        assert.equal(tops[0], tops[1]);
        // Rows as cards at phone width: the owner's badge stands in the value column of its cell.
        await page.setViewportSize(PHONE);
        await visit(`${projectPath}members/`);
        const badge = await page.locator('[data-member] .badge').boundingBox();
        const since = await page.locator('[data-member] time').boundingBox();
        assert.equal(badge.x, since.x);
    });
});
