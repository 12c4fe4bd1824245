// The dashboard with three SUT versions, signed in and anonymous, at phone and desktop width: the
// matrix fits the window without scrolling sideways (a compact cell at phone width), every link
// is named starting with the text it shows, results read without colour and open by keyboard.
// And the SUT versions dialog, where the question of an armed deletion stands beside the
// variant it deletes instead of over it.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url, PHONE, DESKTOP } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, runCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `matrix-${Date.now().toString(36)}`;
const projectPath = `/admin/${PROJECT}/`;
const VERSIONS = {
    '1.0': { Name: '1.0', Variants: [{ Name: 'eu' }] },
    '1.1': { Name: '1.1', Variants: [{ Name: 'eu' }] },
    '2.0': { Name: '2.0', Variants: [{ Name: 'eu' }] },
};
const CASE = 'Parcel weight is priced';

let prepared = false;

// A public project of three versions of one variant; the case is run on each version with
// another result, a second case on none and a third applies to the first version only.
async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    prepared = true;  // once, even when a step below fails
    await createProject(page, PROJECT, { visibility: 'public' });
    const answer = await page.request.post(url(`${projectPath}versions`), { data: VERSIONS });
    assert.equal(answer.status(), 200, await answer.text());
    const step = [{ ID: 1, Actual: 'Weigh the parcel', Expected: 'The price shows' }];
    const casePath = await createCase(page, projectPath, { InputTestCaseName: CASE, InputTestCaseSUTVersions: VERSIONS, InputSteps: step });
    await createCase(page, projectPath, { InputTestCaseName: 'Never run', InputTestCaseSUTVersions: VERSIONS, InputSteps: step });
    await createCase(page, projectPath, { InputTestCaseName: 'Old version only', InputTestCaseSUTVersions: { '1.0': VERSIONS['1.0'] }, InputSteps: step });
    for (const [version, result] of [['1.0', 'Passed'], ['1.1', 'Failed'], ['2.0', 'Partially successful']]) {
        await page.goto(url(`${casePath}execute`));
        await page.getByLabel('Version', { exact: true }).selectOption(version);
        // Each version lists its own "eu": the one of the chosen version.
        const variant = page.getByLabel('Variant', { exact: true });
        const index = await variant.locator(`option[data-version="${version}"][value="eu"]`).evaluate((o) => o.index);
        await variant.selectOption({ index });
        await runCase(page, { steps: 1, results: [result], overall: result });
        await page.waitForURL((u) => u.pathname === new URL(url(casePath)).pathname);
    }
}

// Each link or button whose name is given apart from its content and that shows words: the name
// and the text it shows, in collapsed white space.
function namedLinks(page) {
    return page.locator('a[aria-label], button[aria-label]').evaluateAll((links) => links.filter((a) => /\w/.test(a.innerText)).map((a) => ({
        name: a.getAttribute('aria-label').replace(/\s+/g, ' ').trim(),
        shown: a.innerText.replace(/\s+/g, ' ').trim(),
    })));
}

test('the dashboard fits a phone, names its links by what they show and reads without colour', async (t) => {
    await withPage(t, 'dashboard at both widths', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const matrix = page.locator('[data-dashboard="testcases"] table');
        const row = matrix.locator(`tr[data-test="${CASE}"]`);
        for (const signedIn of [true, false]) {
            if (!signedIn) await page.context().clearCookies();
            for (const size of [PHONE, DESKTOP]) {
                await page.setViewportSize(size);
                await visit(`${projectPath}dashboard/`);
                const where = `${signedIn ? 'signed in' : 'anonymous'} at ${size.width} px`;
                // The columns keep their order, the newest version last, all in the window.
                assert.deepEqual(await matrix.locator('thead th').allInnerTexts(), ['Test case', '1.0', '1.1', '2.0'], where);
                const overflow = await page.evaluate(() => [document.documentElement.scrollWidth,
                    ...[...document.querySelectorAll('.table-wrap')].map((w) => w.scrollWidth - w.clientWidth)]);
                assert.ok(overflow[0] <= size.width, `${where}: the page is ${overflow[0]} px wide`);
                assert.deepEqual(overflow.slice(1), overflow.slice(1).map(() => 0), `${where}: a matrix scrolls sideways`);
                const newest = await row.locator('[data-version="2.0"]').boundingBox();
                assert.ok(newest.x + newest.width <= size.width, `${where}: the newest version is cut off`);

                // A link's name starts with what it shows; the rest names the test and version.
                const links = await namedLinks(page);
                assert.ok(links.length >= 3, where);
                for (const { name, shown } of links) assert.ok(name.startsWith(shown), `${where}: "${name}" does not start with "${shown}"`);
                assert.equal(await row.getByRole('link', { name: `Failed #2, ${CASE}, 1.1`, exact: true }).count(), 1, where);

                // Without colour: every cell shows a symbol, and a word beside it.
                const marks = await row.locator('td > *').evaluateAll((cells) => cells.map((c) => getComputedStyle(c, '::before').content));
                const words = size === PHONE ? ['"✓ Pass"', '"✗ Fail"', '"◐ Partly"'] : ['"✓"', '"✗"', '"◐"'];
                assert.deepEqual(marks.map((m) => m.split(' / ')[0].replace('\u00a0', ' ')), words, where);
                assert.match(await matrix.locator('tr[data-test="Old version only"] [data-version="2.0"]').evaluate((c) => getComputedStyle(c.firstElementChild, '::before').content), /–/);
            }
        }
        await page.setViewportSize(PHONE);
        await screenshots('dashboard with three versions');

        // By keyboard: the first result link takes the focus and opens its protocol.
        const first = row.getByRole('link', { name: new RegExp(`^Passed #1, ${CASE}`) });
        await first.focus();
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Tab');
        assert.equal(await first.evaluate((a) => a === document.activeElement), true);
        await Promise.all([page.waitForURL(/\/protocols\/testcases\/.+\/1$/), page.keyboard.press('Enter')]);
    });
});

test('an armed deletion of a variant stands beside the variant, not over it', async (t) => {
    await withPage(t, 'versions dialog', async ({ page, visit, screenshots }) => {
        await prepare(page);
        for (const size of [PHONE, DESKTOP]) {
            await page.setViewportSize(size);
            await visit(`${projectPath}testcases/new`);
            await page.getByRole('button', { name: 'Manage SUT versions' }).click();
            const dialog = page.getByRole('dialog', { name: /SUT versions of/ });
            const variant = dialog.locator('[data-version-name="1.1"] [data-variant-name="eu"]');
            const remove = variant.locator('[data-variant-remove]');
            await remove.focus();
            await page.keyboard.press('Enter');
            assert.equal(await remove.innerText(), 'Delete?');
            // Every named button of the dialog, armed or not, is named starting with what it shows.
            const named = await dialog.locator('button[aria-label]').evaluateAll((buttons) => buttons.map((b) => [b.getAttribute('aria-label'), b.innerText.trim()]));
            for (const [name, shown] of named) {
                if (/\w/.test(shown)) assert.ok(name.startsWith(shown), `"${name}" does not start with "${shown}"`);
            }
            // The question's words, wherever they are drawn, lie within the button, right of the badge.
            const badge = await variant.locator('.badge').boundingBox();
            const [button, words] = await remove.evaluate((b) => {
                const range = document.createRange();
                range.selectNodeContents(b);
                return [b.getBoundingClientRect(), range.getBoundingClientRect()].map((r) => ({ left: r.left, right: r.right }));
            });
            assert.ok(words.left >= badge.x + badge.width, `at ${size.width} px the question covers the badge`);
            assert.ok(words.left >= button.left && words.right <= button.right, `at ${size.width} px the question runs out of its button`);
            const box = await dialog.boundingBox();
            assert.ok(button.right <= box.x + box.width, `at ${size.width} px the question leaves the dialog`);
            if (size === DESKTOP) await screenshots('versions dialog with an armed deletion', { fullPage: false });
            await page.keyboard.press('Escape');
        }
        // Nothing was deleted.
        const stored = await (await page.request.get(url(`${projectPath}versions`))).json();
        assert.deepEqual(stored, VERSIONS);
    });
});
