// The task list pages: both tabs of a user without tasks, switched in place and by keyboard,
// and the answer for a visitor who is not signed in.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./lib/browser');
const { signInAsAdmin } = require('./lib/fixtures');

after(closeBrowser);

test('a user without tasks sees both tabs empty and switches them with the keyboard', async (t) => {
    await withPage(t, 'tasks empty', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        await visit('/dashboard/tasks/opened');
        await page.getByRole('heading', { level: 1, name: 'Tasks' }).waitFor();
        const tabs = page.getByRole('navigation', { name: 'Tasks' });
        assert.equal(await tabs.getByRole('link', { name: /Open/ }).getAttribute('aria-current'), 'page');
        assert.match(await page.locator('[data-task-panel]').innerText(), /You have no open tasks/);
        await screenshots('tasks empty');

        await tabs.getByRole('link', { name: /Done/ }).focus();
        await page.keyboard.press('Enter');
        await page.waitForURL(/\/dashboard\/tasks\/closed$/);
        await page.locator('[data-task-view="closed"]').waitFor();
        assert.equal(await tabs.getByRole('link', { name: /Done/ }).getAttribute('aria-current'), 'page');
        assert.equal(await tabs.getByRole('link', { name: /Open/ }).getAttribute('aria-current'), null);
        assert.match(await page.locator('[data-task-panel]').innerText(), /You have not finished any task yet/);
        assert.equal(await page.title(), 'Done tasks · Quorvane');

        await page.goBack();
        await page.locator('[data-task-view="opened"]').waitFor();
        assert.equal(await tabs.getByRole('link', { name: /Open/ }).getAttribute('aria-current'), 'page');
    });
});

test('a visitor who is not signed in is told to sign in', async (t) => {
    await withPage(t, 'tasks anonymous', async ({ page, url }) => {
        const answer = await page.request.get(url('/dashboard/tasks/opened'));
        assert.equal(answer.status(), 400);
        assert.match(await answer.text(), /You have to be signed-in to see your Tasks/);
    });
});
