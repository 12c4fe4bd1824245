// Files uploaded during an execution under awkward names: every link the page writes (in the
// upload list, in the step's comment and on the saved protocol's page) opens the file it names.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `uploads-${Date.now().toString(36)}`;
const CASE = 'Attach the evidence';
const casePath = `/admin/${PROJECT}/testcases/${encodeURIComponent(CASE)}/`;

// A PNG of one pixel.
const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// Names as a browser may hand them over; each file's text names its row, so that a link that
// opens another upload's file is caught too.
const NAMES = [
    '50% off.txt',
    'a%00b.txt',
    'a%2Fb%2E%2E.txt',
    '%',
    'tab\there.txt',
    'line\nbreak.txt',
    'del\u007f.txt',
    'hash #1?.txt',
    'über ünïcode 日本.txt',
    'emoji 😀.txt',
    'plus+and&amp;=.txt',
    'quote\'s "double".txt',
    'semi;colon,comma.txt',
    ' spaced out .txt',
    '...',
    'C:\\shots\\from windows.txt',
    `${'n'.repeat(300)}.txt`,
    '[brackets] (parens).png',
];

async function prepare(page) {
    await signInAsAdmin(page);
    await createCase(page, await createProject(page, PROJECT, { description: 'Upload names' }), {
        InputTestCaseName: CASE,
        InputTestCaseDescription: 'Keep the files',
        InputHours: 0,
        InputMinutes: 5,
        InputSteps: [{ ID: 1, Actual: 'Take the screenshots', Expected: 'They are attached' }],
    });
}

// Hands the files to the page's file input as a user's choice would, names as they are.
async function chooseFiles(page, files) {
    await page.locator('[data-upload]').evaluate((input, list) => {
        const transfer = new DataTransfer();
        for (const f of list) {
            const bytes = f.base64 ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)) : f.text;
            transfer.items.add(new File([bytes], f.name, { type: f.type }));
        }
        input.files = transfer.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
    }, files);
}

test('uploads under awkward names link to their own files', async (t) => {
    await withPage(t, 'uploads with awkward names', async ({ page, visit }) => {
        await prepare(page);
        await visit(`${casePath}execute`);
        await page.getByRole('button', { name: 'Start' }).click();
        await page.getByRole('heading', { name: 'Step 1 of 1' }).waitFor();
        await page.getByRole('radio', { name: 'Passed' }).check();

        const files = NAMES.map((name, i) => (name.endsWith('.png')
            ? { name, type: 'image/png', base64: PIXEL }
            : { name, type: 'text/plain', text: `file ${i}` }));
        await chooseFiles(page, files);
        const links = page.locator('[data-upload-link]');
        await page.waitForFunction((n) => document.querySelectorAll('[data-upload-link]').length === n, NAMES.length);

        const hrefs = [];
        for (let i = 0; i < NAMES.length; i++) {
            const link = links.nth(i);
            assert.equal(await link.textContent(), NAMES[i], 'the links are listed in the order chosen');
            const href = await link.getAttribute('href');
            hrefs.push(href);
            const file = await page.request.get(href);
            assert.equal(file.status(), 200, `${JSON.stringify(NAMES[i])}: ${href}`);
            if (files[i].text) assert.equal(await file.text(), files[i].text, `${JSON.stringify(NAMES[i])}: ${href}`);
            else assert.deepEqual(await file.body(), Buffer.from(PIXEL, 'base64'));
        }
        assert.equal(new Set(hrefs).size, NAMES.length, 'every upload has a link of its own');
        const long = hrefs[NAMES.findIndex((n) => n.length > 255)];
        assert.match(long, /\/uploads\/\d+_n+\.txt$/, 'a long name keeps its number and extension');

        const comment = await page.getByLabel(/^Comment/).inputValue();
        for (const href of hrefs) assert.ok(comment.includes(`(${href})`), `the comment links ${href}`);

        await page.getByRole('button', { name: 'To the summary' }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        await page.getByRole('radio', { name: 'Passed' }).check();
        await page.getByRole('button', { name: 'Finish and save' }).click();
        await page.waitForURL((u) => u.pathname === casePath);

        // The saved protocol shows the comment: its links and its image open the files too (an
        // image that does not load fails the page).
        await visit(`/admin/${PROJECT}/protocols/testcases/${encodeURIComponent(CASE)}/1`);
        const step = page.locator('[data-protocol-step]').first();
        await step.waitFor();
        const shown = await step.evaluate((el) => [
            ...Array.from(el.querySelectorAll('a[href*="/uploads/"]'), (a) => a.getAttribute('href')),
            ...Array.from(el.querySelectorAll('img[src*="/uploads/"]'), (img) => img.getAttribute('src')),
        ]);
        assert.equal(shown.length, NAMES.length, `links on the protocol page: ${shown.join(' ')}`);
        for (const href of shown) {
            const file = await page.request.get(href);
            assert.equal(file.status(), 200, href);
        }
        await page.waitForFunction(() => Array.from(document.querySelectorAll('img[src*="/uploads/"]'))
            .every((img) => img.complete && img.naturalWidth > 0));
    });
});
