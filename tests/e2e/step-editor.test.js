// The step list of the case editor: each step reads as it was written (line breaks kept, or
// rendered once the page names the Markdown service), its row actions are buttons with icons and
// names, and removing a step asks first.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./lib/browser');
const { signInAsAdmin, createProject, addStep } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `steps-${Date.now().toString(36)}`;
const projectPath = `/admin/${PROJECT}/`;
let prepared = false;

async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    await createProject(page, PROJECT);
    prepared = true;
}

const stepItems = (page) => page.locator('[data-steps] > li');

test('the step list keeps line breaks, offers real row buttons and asks before a step goes', async (t) => {
    await withPage(t, 'step editor', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(`${projectPath}testcases/new`);
        await page.getByLabel('Name').fill('Parcel sizes');
        await addStep(page, 'Open the size list\nCount the sizes', 'Four sizes:\n- S\n- M');
        await addStep(page, 'Choose XL', 'The price changes');

        const first = stepItems(page).nth(0);
        const action = first.locator('.steps__text').first();
        assert.equal(await action.innerText(), 'Open the size list\nCount the sizes', 'the line break stays');
        assert.deepEqual((await first.locator('.steps__text').nth(1).innerText()).split('\n'), ['Four sizes:', '- S', '- M']);

        for (const name of ['Edit step 1', 'Move step 1 up', 'Move step 1 down', 'Remove step 1']) {
            const button = page.getByRole('button', { name, exact: true });
            assert.equal(await button.evaluate((el) => el.tagName), 'BUTTON', name);
            assert.equal(await button.locator('svg[aria-hidden="true"]').count(), 1, `${name} has its icon`);
        }
        assert.equal(await page.getByRole('button', { name: 'Move step 1 up' }).isDisabled(), true);
        const remove = page.getByRole('button', { name: 'Remove step 1', exact: true });
        const editLook = await page.getByRole('button', { name: 'Edit step 1' }).evaluate((el) => getComputedStyle(el).color);
        assert.notEqual(await remove.evaluate((el) => getComputedStyle(el).color), editLook, 'Remove looks unlike Edit');
        await screenshots('step editor');

        // Kept: nothing changes and the focus goes back to the button.
        await remove.click();
        const ask = page.getByRole('dialog', { name: 'Remove step 1?' });
        await ask.waitFor();
        assert.match(await ask.innerText(), /Open the size list/);
        await ask.getByRole('button', { name: 'Keep the step' }).click();
        await ask.waitFor({ state: 'hidden' });
        assert.equal(await stepItems(page).count(), 2);
        assert.equal(await remove.evaluate((el) => el === document.activeElement), true);

        await remove.click();
        await ask.getByRole('button', { name: 'Remove the step' }).click();
        await ask.waitFor({ state: 'hidden' });
        assert.equal(await stepItems(page).count(), 1);
        assert.match(await stepItems(page).nth(0).innerText(), /Choose XL/);

        await Promise.all([
            page.waitForURL(/\/testcases\/Parcel%20sizes\/$/),
            page.getByRole('button', { name: 'Create test case' }).click(),
        ]);
        assert.equal(await page.locator('[data-case-steps] > li').count(), 1);
    });
});

test('a step list that names the Markdown service shows each step rendered by it', async (t) => {
    await withPage(t, 'step editor rendered preview', async ({ page, visit }) => {
        await prepare(page);
        const texts = [];
        // The page names the service on its step list; the service answers sanitised HTML.
        await page.route((u) => u.pathname === `${projectPath}testcases/new`, async (route) => {
            const answer = await route.fetch();
            const body = (await answer.text()).replace('data-steps ', 'data-steps data-markdown-url="/markdown" ');
            await route.fulfill({ response: answer, body });
        });
        await page.route((u) => u.pathname === '/markdown', async (route) => {
            const text = new URLSearchParams(route.request().postData() || '').get('text') || '';
            texts.push(text);
            const html = text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
            await route.fulfill({ status: 200, body: `<p>${html}</p>` });
        });
        await visit(`${projectPath}testcases/new`);
        await addStep(page, 'Open **the** size list', 'Four <sizes>');
        const first = stepItems(page).nth(0);
        await first.locator('strong').waitFor();
        assert.equal(await first.locator('strong').innerText(), 'the');
        assert.match(await first.innerText(), /Four <sizes>/);
        assert.deepEqual(texts.sort(), ['Four <sizes>', 'Open **the** size list']);

        // The same texts are not asked for again when the list is drawn anew.
        await addStep(page, 'Choose XL', 'The price changes');
        await stepItems(page).nth(1).locator('.markdown').first().waitFor();
        assert.equal(texts.length, 4);
        await first.locator('strong').waitFor();
    });
});
