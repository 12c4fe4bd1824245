// Refused actions answered in the error dialog: a whole error page (asked for without
// "fragment") shows only its title and message, a fragment answer goes in as it is; each
// dialog closes through its Close button and leaves the page as it was.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `dialogs-${Date.now().toString(36)}`;
const projectPath = `/admin/${PROJECT}/`;
const casePath = (name) => `${projectPath}testcases/${encodeURIComponent(name)}/`;

const caseFields = (name) => ({
    InputTestCaseName: name,
    InputTestCaseDescription: `The ${name}`,
    InputSteps: [{ ID: 1, Actual: 'Look', Expected: 'It shows' }],
});

let prepared = false;

async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    await createProject(page, PROJECT);
    for (const name of ['First case', 'Second case', 'Third case']) await createCase(page, projectPath, caseFields(name));
    prepared = true;
}

// What a change of the page's styles or layout would move: the frame's boxes, the body's
// computed look and the document's size.
function layoutMetrics(page) {
    return page.evaluate(() => {
        const box = (selector) => {
            const el = document.querySelector(selector);
            if (!el) return null;
            const r = el.getBoundingClientRect();
            return [r.x + window.scrollX, r.y + window.scrollY, r.width, r.height].map((n) => Math.round(n));
        };
        const body = getComputedStyle(document.body);
        return {
            navbar: box('.navbar'),
            main: box('main'),
            heading: box('main h2'),
            firstCard: box('main .card'),
            footer: box('.footer'),
            bodyFont: body.fontFamily,
            bodyBackground: body.backgroundColor,
            bodyColor: body.color,
            width: document.documentElement.scrollWidth,
            height: document.documentElement.scrollHeight,
            styleSheets: document.styleSheets.length,
        };
    });
}

// The size of a PNG screenshot, from its header.
function pngSize(buffer) {
    return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}

async function assertClosesCleanly(page, dialog, before, shotBefore, close) {
    await close();
    await dialog.waitFor({ state: 'hidden' });
    assert.deepEqual(await layoutMetrics(page), before, 'the page looks as it did before the dialog');
    assert.deepEqual(pngSize(await page.screenshot({ fullPage: true })), pngSize(shotBefore));
    assert.equal(await page.locator('#error-dialog').innerHTML(), '', 'nothing of the answer stays in the page');
}

test('a refused delete answered with a whole error page shows its title and message and leaves the page as it was', async (t) => {
    await withPage(t, 'refused delete dialog', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(casePath('First case'));
        await page.getByRole('heading', { name: 'First case' }).waitFor();
        // Deleted meanwhile (or not deletable at all): the page's own delete is refused.
        await page.request.delete(url(casePath('First case')));
        const before = await layoutMetrics(page);
        const shotBefore = await page.screenshot({ fullPage: true });

        await page.getByRole('button', { name: 'Delete' }).click();
        const confirm = page.getByRole('dialog', { name: 'Delete Test Case' });
        await confirm.waitFor();
        await confirm.getByRole('button', { name: 'Delete' }).click();

        const dialog = page.locator('#error-dialog');
        await dialog.waitFor();
        const title = dialog.getByRole('heading');
        assert.ok((await title.innerText()).trim().length > 0, 'the error page title is the dialog title');
        assert.match(await dialog.getByRole('alert').innerText(), /\S/, 'the message is shown');
        assert.equal(await dialog.locator('style, script, link, html, body, main, nav').count(), 0,
            'no markup of the error page is inserted');
        assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontFamily), before.bodyFont);
        assert.equal(await page.getByRole('dialog').getAttribute('aria-labelledby'), await title.getAttribute('id'));
        await screenshots('refused delete dialog', { fullPage: false });

        await assertClosesCleanly(page, dialog, before, shotBefore,
            () => dialog.getByRole('button', { name: 'Close', exact: true }).last().click());
        assert.equal(await page.getByRole('button', { name: 'Delete' }).evaluate((el) => el === document.activeElement), true,
            'the focus returns to where it was');
    }, { allow: [/status of 40[45]/] });
});

test('a refused save answered with the dialog fragment shows it with a Close button and leaves the page as it was', async (t) => {
    await withPage(t, 'refused save dialog', async ({ page, visit }) => {
        await prepare(page);
        await visit(`${casePath('Second case')}edit`);
        // The name of another case of the project: the rename is refused.
        await page.getByLabel('Name').fill('Third case');
        const before = await layoutMetrics(page);
        const shotBefore = await page.screenshot({ fullPage: true });
        await page.getByRole('button', { name: 'Save changes' }).click();

        const dialog = page.getByRole('dialog', { name: 'Invalid name' });
        await dialog.waitFor();
        assert.match(await dialog.getByRole('alert').innerText(), /already exists/);
        await assertClosesCleanly(page, dialog, before, shotBefore,
            () => dialog.getByRole('button', { name: 'Close', exact: true }).last().click());

        // Escape closes it as well, and a second refusal shows the dialog afresh.
        await page.getByRole('button', { name: 'Save changes' }).click();
        await dialog.waitFor();
        await assertClosesCleanly(page, dialog, before, shotBefore, () => page.keyboard.press('Escape'));
        assert.equal(new URL(page.url()).pathname, `${casePath('Second case')}edit`);
    }, { allow: [/status of 400/] });
});
