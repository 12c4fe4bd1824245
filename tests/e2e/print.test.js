// The print views on paper: each one printed as a PDF on A4 with 1 cm margins. On paper a page
// is about 720 px wide, narrower than the phone breakpoint, yet it keeps the wide layout: no
// element is wider than the printable area, tables stay tables (no phone cards), navigation,
// buttons and dialogs are left out, comments show rendered as on the page, and a small fixture
// prints on a pinned number of pages.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, createSequence, runCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `print-${Date.now().toString(36)}`;
const projectPath = `/admin/${PROJECT}/`;
const CASES = ['Check out a basket', 'Log in', 'Pay by card', 'Return an item', 'Search the shop'];
const SEQUENCE = 'Buy and return';
const LONG_WORD = 'Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichenhersteller';
const LONG_LINK = 'https://shop.example/returns/labels/2026/12/very-long-address-that-has-no-spaces-in-it-at-all?order=123456789&item=987654321';
const COMMENT = `The **receipt** shows the logo ![logo](/static/img/favicons/favicon.svg) and ${LONG_LINK}`;
const printOut = path.resolve(__dirname, '..', '..', 'build', 'e2e', 'print');

// A4 with 1 cm margins: 190 mm of 210 mm at 96 px per inch.
const PRINTABLE = Math.floor((190 / 25.4) * 96);

// Every print view with the number of A4 pages its fixture fills. A protocol print view and the
// protocols tab read the selection cookies of the tab.
const VIEWS = [
    { name: 'case', path: () => `${projectPath}testcases/${encodeURIComponent(CASES[0])}/print`, pages: 2 },
    { name: 'case list', path: () => `${projectPath}testcases/print`, pages: 4 },
    { name: 'sequence', path: () => `${projectPath}testsequences/${encodeURIComponent(SEQUENCE)}/print`, pages: 3 },
    { name: 'sequence list', path: () => `${projectPath}testsequences/print`, pages: 1 },
    { name: 'protocol', path: () => `${projectPath}protocols/testcases/${encodeURIComponent(CASES[0])}/1`, pages: 2 },
    { name: 'case protocols', path: () => `${projectPath}protocols/testcases/print`, pages: 5, ready: '[data-protocol-print-item]' },
    { name: 'sequence protocols', path: () => `${projectPath}protocols/testsequences/print`, pages: 1, ready: '[data-protocol-print-item]' },
    { name: 'protocols tab', path: () => `${projectPath}protocols/print`, pages: 1, ready: '[data-protocol-row]' },
];

let prepared = false;

// Five cases of three steps with a long word, a long address and a Markdown table; a sequence
// of three of them; four protocols of the first case with Markdown comments and one of the
// sequence, run through the pages.
async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    await createProject(page, PROJECT);
    for (const name of CASES) {
        await createCase(page, projectPath, {
            InputTestCaseName: name,
            InputTestCaseDescription: `How a customer gets to ${name.toLowerCase()}; the ${LONG_WORD} may watch.\n\n| size | price |\n|---|---:|\n| S | 9.00 |\n| XL | 19.00 |`,
            InputTestCasePreconditions: ['A customer account', `The address ${LONG_LINK} answers`],
            InputMinutes: 15,
            InputSteps: [
                { ID: 1, Actual: 'Open the shop', Expected: 'The start page shows the **offers**' },
                { ID: 2, Actual: `Follow ${LONG_LINK}`, Expected: `The page names the ${LONG_WORD}` },
                { ID: 3, Actual: 'Finish', Expected: 'A receipt is shown' },
            ],
        });
    }
    await createSequence(page, projectPath, SEQUENCE, CASES.slice(0, 3));
    for (let run = 0; run < 4; run += 1) {
        await page.goto(url(`${projectPath}testcases/${encodeURIComponent(CASES[0])}/execute`));
        await runCase(page, {
            steps: 3,
            results: ['Passed', run % 2 ? 'Failed' : 'Passed', 'Partially successful'],
            observed: ['', `The ${LONG_WORD} was not there`, ''],
            comments: ['', COMMENT, ''],
            overall: run % 2 ? 'Failed' : 'Partially successful',
            comment: COMMENT,
        });
        await page.getByRole('status').locator('[data-notice]').waitFor();
    }
    await page.goto(url(`${projectPath}testsequences/${encodeURIComponent(SEQUENCE)}/execute`));
    await page.getByRole('button', { name: 'Start the first test case' }).click();
    for (let c = 0; c < 3; c += 1) {
        await page.getByRole('heading', { name: CASES[c], exact: true }).waitFor();
        await runCase(page, { steps: 3, results: ['Passed', 'Passed', 'Passed'], overall: 'Passed',
            save: c < 2 ? 'Save and start the next test case' : 'Finish and save' });
    }
    await page.getByRole('heading', { name: 'Summary of the test sequence' }).waitFor();
    prepared = true;
}

// What the page shows in print at the printable width: elements wider than the area, tables
// laid out as cards, and navigation, buttons or dialogs that show.
async function printLayout(page) {
    return page.evaluate((width) => {
        const visible = (el) => {
            const r = el.getBoundingClientRect();
            const style = getComputedStyle(el);
            return r.width > 0 && r.height > 0 && style.visibility !== 'hidden' && style.clip !== 'rect(0px, 0px, 0px, 0px)';
        };
        const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
        const wide = [];
        for (const el of document.body.querySelectorAll('*')) {
            if (!visible(el)) continue;
            const r = el.getBoundingClientRect();
            if (r.left < -0.5 || r.right > width + 0.5) wide.push(`${name(el)} ${Math.round(r.left)}..${Math.round(r.right)}`);
            if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible') wide.push(`${name(el)} scrolls`);
        }
        const cards = Array.from(document.querySelectorAll('table')).filter((t) => visible(t))
            .filter((t) => getComputedStyle(t).display !== 'table'
                || Array.from(t.querySelectorAll(':scope > tbody > tr')).some((tr) => getComputedStyle(tr).display !== 'table-row'))
            .map(name);
        const shown = Array.from(document.querySelectorAll('nav, button, .btn, dialog, .tabs, [data-notices] > *'))
            .filter(visible).map(name);
        return { page: document.documentElement.scrollWidth, wide: wide.slice(0, 10), cards, shown };
    }, PRINTABLE);
}

function pageCount(pdf) {
    return (pdf.toString('latin1').match(/\/Type\s*\/Page(?![a-z])/g) || []).length;
}

test('every print view fits A4 in the wide layout, leaves out the controls and fills its pinned number of pages', async (t) => {
    await withPage(t, 'print views', async ({ page, context, visit }) => {
        await prepare(page);
        // The protocol print views and the tab print what the tab has chosen: the first case.
        await context.addCookies(['type', 'selected'].map((cookie) => ({
            name: cookie, value: cookie === 'type' ? 'testcases' : encodeURIComponent(CASES[0]), url: url(projectPath),
        })));
        fs.mkdirSync(printOut, { recursive: true });
        const counts = {};
        for (const view of VIEWS) {
            await page.emulateMedia({ media: 'screen' });
            await page.setViewportSize({ width: 1280, height: 900 });
            await visit(view.path());
            if (view.ready) await page.locator(view.ready).first().waitFor();
            await page.waitForFunction(() => !document.querySelector('[data-protocol-print-status]')
                || !/Loading/.test(document.querySelector('[data-protocol-print-status]').textContent));
            await page.emulateMedia({ media: 'print' });
            await page.setViewportSize({ width: PRINTABLE, height: 1000 });
            const layout = await printLayout(page);
            // Kept in build/e2e/print for a look at the paper, also when a check fails.
            const pdf = await page.pdf({ format: 'A4', margin: { top: '1cm', right: '1cm', bottom: '1cm', left: '1cm' }, printBackground: true });
            fs.writeFileSync(path.join(printOut, `${view.name.replace(/ /g, '-')}.pdf`), pdf);
            counts[view.name] = pageCount(pdf);

            assert.ok(layout.page <= PRINTABLE, `${view.name}: the page is ${layout.page} px wide`);
            assert.deepEqual(layout.wide, [], `${view.name}: wider than the printable area`);
            assert.deepEqual(layout.cards, [], `${view.name}: tables laid out as cards`);
            assert.deepEqual(layout.shown, [], `${view.name}: controls on paper`);
        }
        assert.deepEqual(counts, Object.fromEntries(VIEWS.map((v) => [v.name, v.pages])), 'pages per view');
    });
});

test('comments in the print views show as they do on the page', async (t) => {
    await withPage(t, 'print comments', async ({ page, context, visit }) => {
        await prepare(page);
        await context.addCookies(['type', 'selected'].map((cookie) => ({
            name: cookie, value: cookie === 'type' ? 'testcases' : encodeURIComponent(CASES[0]), url: url(projectPath),
        })));
        await visit(`${projectPath}protocols/testcases/print`);
        // The newest protocols came from the sequence run, without comments.
        const item = page.locator('[data-protocol-print-item]').filter({ has: page.locator('.protocol-print__comment') }).first();
        await item.waitFor();
        await page.waitForFunction(() => !/Loading/.test(document.querySelector('[data-protocol-print-status]').textContent));
        for (const box of [item.locator('.protocol-print__comment'), item.locator('td[data-label="Comment"] .prose').first()]) {
            assert.equal(await box.locator('strong').innerText(), 'receipt');
            assert.equal(await box.locator('img').getAttribute('src'), '/static/img/favicons/favicon.svg');
            assert.doesNotMatch(await box.innerText(), /!\[logo\]|\*\*/);
        }
        // The same text on the protocol's own page.
        await visit(`${projectPath}protocols/testcases/${encodeURIComponent(CASES[0])}/1`);
        const own = page.locator('[data-protocol-overall-comment]');
        assert.equal(await own.locator('strong').innerText(), 'receipt');
    });
});
