// The run screen as a tester works through it: leaving an open run asks first and keeps the
// entries when the tester stays, the finished run says that its protocol was saved, the results
// are chosen by keyboard alone with the actions always in view, and at phone width the run
// summary and the protocols table show every column without sideways scrolling.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url, adminPassword, PHONE, DESKTOP } = require('./lib/browser');
const { signInAsAdmin, register, createProject, createCase, createSequence, runCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `run-${Date.now().toString(36)}`;
const CASE = 'Order a parcel';
const SECOND = 'Track the parcel';
const SEQUENCE = 'Parcel from order to door';
const projectPath = `/admin/${PROJECT}/`;
const casePath = `${projectPath}testcases/${encodeURIComponent(CASE)}/`;

let prepared = false;

// The project and its case of three steps, made once through the creation endpoints.
async function prepare(page) {
    await signInAsAdmin(page);
    if (prepared) return;
    await createProject(page, PROJECT);
    await createCase(page, projectPath, {
        InputTestCaseName: CASE,
        InputTestCaseDescription: 'A parcel is ordered and paid.',
        InputTestCasePreconditions: ['A customer account'],
        InputMinutes: 10,
        InputSteps: [
            { ID: 1, Actual: 'Open the parcel form', Expected: 'The form shows the **sizes**' },
            { ID: 2, Actual: 'Enter the address\nand the size', Expected: 'The price is shown' },
            { ID: 3, Actual: 'Pay', Expected: 'A receipt is shown' },
        ],
    });
    await createCase(page, projectPath, {
        InputTestCaseName: SECOND,
        InputTestCaseDescription: 'The parcel is tracked.',
        InputTestCasePreconditions: [],
        InputMinutes: 5,
        InputSteps: [{ ID: 1, Actual: 'Open the tracking page', Expected: 'The parcel is on its way' }],
    });
    await createSequence(page, projectPath, SEQUENCE, [CASE, SECOND]);
    prepared = true;
}

async function protocolsOfCase(page) {
    const answer = await page.request.get(url(`${projectPath}protocols/testcases/${encodeURIComponent(CASE)}`));
    assert.equal(answer.status(), 200);
    return JSON.parse(await answer.text()) || [];
}

const heading = (page, name) => page.getByRole('heading', { name, exact: true });

// Opens the case page and starts an execution from it, so that Back has a page to go to.
async function start(page, visit) {
    await visit(casePath);
    await page.getByRole('link', { name: 'Execute' }).click();
    await heading(page, CASE).waitFor();
    await page.getByRole('button', { name: 'Start' }).click();
    await heading(page, 'Step 1 of 3').waitFor();
}

async function step(page, number, result, observed) {
    await heading(page, `Step ${number} of 3`).waitFor();
    await page.getByRole('radio', { name: result }).check();
    if (observed) await page.getByLabel('Observed behaviour').fill(observed);
    await page.getByRole('button', { name: number === 3 ? 'To the summary' : 'Next step' }).click();
}

// Fails the test when the browser asks its own leave question while it should not.
function forbidBrowserQuestions(page) {
    const seen = [];
    const listener = (dialog) => {
        seen.push(dialog.type());
        dialog.dismiss().catch(() => {});
    };
    page.on('dialog', listener);
    return () => {
        page.off('dialog', listener);
        assert.deepEqual(seen, [], 'the browser asked before leaving');
    };
}

test('a run interrupted by a tab click asks first and, when kept, keeps its entries', async (t) => {
    await withPage(t, 'run interrupted', async ({ page, visit }) => {
        await prepare(page);
        const before = (await protocolsOfCase(page)).length;
        await start(page, visit);
        await step(page, 1, 'Passed', 'The form opens');
        await heading(page, 'Step 2 of 3').waitFor();
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel('Observed behaviour').fill('The address is refused');
        const executeAddress = page.url();

        const ask = page.getByRole('dialog', { name: 'Leave the execution?' });
        const stillThere = async () => {
            await ask.waitFor({ state: 'hidden' });
            await heading(page, 'Step 2 of 3').waitFor();
            assert.equal(page.url(), executeAddress);
            assert.equal(await page.getByLabel('Observed behaviour').inputValue(), 'The address is refused');
            assert.equal(await page.getByRole('radio', { name: 'Failed' }).isChecked(), true);
        };

        // A project tab and a link of the navigation bar ask; staying keeps everything.
        await page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: 'Protocols' }).click();
        await ask.waitFor();
        assert.match(await ask.innerText(), /not saved/);
        await ask.getByRole('button', { name: 'Continue the execution' }).click();
        await stillThere();
        await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'About' }).click();
        await ask.waitFor();
        await page.keyboard.press('Escape');
        await stillThere();

        // Reload and Back get the browser's own question; dismissed, nothing is lost.
        for (const how of ['reload', 'back']) {
            const question = page.waitForEvent('dialog');
            await page.evaluate((what) => {
                window.setTimeout(() => (what === 'reload' ? window.location.reload() : window.history.back()), 0);
            }, how);
            const dialog = await question;
            assert.equal(dialog.type(), 'beforeunload', how);
            await dialog.dismiss();
            await stillThere();
        }

        // The entries reach the summary.
        await page.getByRole('button', { name: 'Next step' }).click();
        await step(page, 3, 'Passed');
        await heading(page, 'Summary').waitFor();
        const rows = page.locator('.execution__summary tbody tr');
        assert.match(await rows.nth(1).innerText(), /Failed[\s\S]*The address is refused/);

        // Leaving on purpose goes through the abort dialog and on to the tab; nothing is stored.
        const noQuestion = forbidBrowserQuestions(page);
        await page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: 'Protocols' }).click();
        await ask.waitFor();
        await ask.getByRole('button', { name: 'Abort and leave' }).click();
        await heading(page, 'Protocols').waitFor();
        assert.equal(new URL(page.url()).pathname, `${projectPath}protocols/`);
        await page.getByRole('navigation', { name: 'Project' }).getByRole('link', { name: 'Test cases' }).click();
        await heading(page, 'Test cases').waitFor();
        noQuestion();
        assert.equal((await protocolsOfCase(page)).length, before);
    });
});

test('a finished run shows that its protocol was saved, with a working link to the protocols of the case', async (t) => {
    await withPage(t, 'run saved notice', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const before = (await protocolsOfCase(page)).length;
        await start(page, visit);
        await step(page, 1, 'Passed');
        await step(page, 2, 'Partially successful', 'Slow');
        await step(page, 3, 'Passed');
        await heading(page, 'Summary').waitFor();
        await page.getByRole('radio', { name: 'Partially successful' }).check();
        await page.getByRole('button', { name: 'Finish and save' }).click();

        await page.waitForURL((u) => u.pathname === casePath);
        const notice = page.getByRole('status').locator('[data-notice]');
        await notice.waitFor();
        assert.match(await notice.innerText(), /Protocol saved with the result[\s\S]*Partially successful/);
        assert.equal((await protocolsOfCase(page)).length, before + 1);
        await screenshots('protocol saved notice', { fullPage: false });

        // The run is over: leaving asks nothing any more.
        const noQuestion = forbidBrowserQuestions(page);
        await notice.getByRole('link', { name: 'Show the protocols of this test case' }).click();
        await page.waitForURL((u) => u.pathname === `${projectPath}protocols/`);
        assert.equal(await page.getByLabel('Test', { exact: true }).inputValue(), CASE);
        const rows = page.locator('[data-protocol-row]');
        await rows.first().waitFor();
        assert.equal(await rows.count(), before + 1);
        assert.match(await rows.first().innerText(), /Partially successful/);
        noQuestion();
    });
});

async function focused(page) {
    return page.evaluate(() => {
        const el = document.activeElement;
        return { tag: el.tagName, type: el.type || '', name: el.name || '', value: el.value || '',
            text: (el.textContent || '').trim(), checked: Boolean(el.checked) };
    });
}

// Presses Tab until the focus is on what matches, at most 40 times.
async function tabTo(page, matches, label) {
    for (let i = 0; i < 40; i += 1) {
        await page.keyboard.press('Tab');
        if (matches(await focused(page))) return;
    }
    assert.fail(`Tab never reached ${label}`);
}

const isRadio = (f) => f.type === 'radio';
const isButton = (text) => (f) => f.tag === 'BUTTON' && f.text === text;

async function checkedResult(page, name) {
    return page.evaluate((n) => document.querySelector(`input[name="${n}"]:checked`)?.value ?? null, name);
}

// The button that goes on lies inside the window, whatever the window's size.
async function assertNextInView(page, name) {
    for (const size of [PHONE, DESKTOP]) {
        await page.setViewportSize(size);
        await page.evaluate(() => window.scrollTo(0, 0));
        const box = await page.getByRole('button', { name }).boundingBox();
        assert.ok(box && box.y >= 0 && box.y + box.height <= size.height,
            `"${name}" at ${size.width} px lies at ${JSON.stringify(box)}, outside the window`);
    }
    await page.setViewportSize(DESKTOP);
}

test('the results of a run are chosen by keyboard alone and the actions stay in view', async (t) => {
    await withPage(t, 'run by keyboard', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await visit(`${casePath}execute`);
        await heading(page, CASE).waitFor();
        await tabTo(page, isButton('Start'), 'Start');
        await page.keyboard.press('Enter');

        await heading(page, 'Step 1 of 3').waitFor();
        await assertNextInView(page, 'Next step');
        // The result group: Tab reaches it, Space chooses, arrow keys move the choice.
        await tabTo(page, isRadio, 'the results');
        assert.equal(await checkedResult(page, 'stepResult'), null, 'nothing is chosen by reaching the group');
        await page.keyboard.press('Space');
        assert.equal(await checkedResult(page, 'stepResult'), '1');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowRight');
        assert.equal(await checkedResult(page, 'stepResult'), '3');
        assert.deepEqual((await focused(page)).value, '3');
        await page.keyboard.press('ArrowLeft');
        assert.equal(await checkedResult(page, 'stepResult'), '2');
        await screenshots('run screen step', { fullPage: false });
        await tabTo(page, isButton('Next step'), 'Next step');
        await page.keyboard.press('Enter');

        // Going on without a result says so and puts the focus into the group.
        await heading(page, 'Step 2 of 3').waitFor();
        await tabTo(page, isButton('Next step'), 'Next step');
        await page.keyboard.press('Enter');
        await page.getByText('Choose a result.').waitFor();
        assert.equal((await focused(page)).type, 'radio');
        await page.keyboard.press('Space');
        await tabTo(page, isButton('Next step'), 'Next step');
        await page.keyboard.press('Enter');

        await heading(page, 'Step 3 of 3').waitFor();
        await tabTo(page, isRadio, 'the results');
        await page.keyboard.press('ArrowLeft');
        assert.equal(await checkedResult(page, 'stepResult'), '4', 'the choice wraps round to the last result');
        await tabTo(page, isButton('To the summary'), 'To the summary');
        await page.keyboard.press('Enter');

        await heading(page, 'Summary').waitFor();
        await assertNextInView(page, 'Finish and save');
        await tabTo(page, isRadio, 'the overall result');
        await page.keyboard.press('Space');
        await tabTo(page, isButton('Finish and save'), 'Finish and save');
        await page.keyboard.press('Enter');
        await page.getByRole('status').locator('[data-notice]').waitFor();

        const protocols = await protocolsOfCase(page);
        const last = protocols.reduce((a, b) => (a.ProtocolNr > b.ProtocolNr ? a : b));
        assert.deepEqual(last.StepProtocols.map((s) => s.Result), [2, 1, 4]);
        assert.equal(last.Result, 1);
    });
});

// Every cell of the tables matched lies inside the window, no table box scrolls sideways and
// neither does the page; each row shows its result first.
async function assertFitsPhone(page, tableSelector) {
    const report = await page.evaluate((selector) => {
        const width = document.documentElement.clientWidth;
        const outside = [];
        const resultNotFirst = [];
        const labels = new Set();
        for (const row of document.querySelectorAll(`${selector} tbody tr`)) {
            const cells = Array.from(row.children);
            for (const cell of cells) {
                const r = cell.getBoundingClientRect();
                labels.add(cell.dataset.label);
                if (r.width === 0 || r.left < -0.5 || r.right > width + 0.5) {
                    outside.push(`${cell.dataset.label}: ${Math.round(r.left)}..${Math.round(r.right)}`);
                }
            }
            const result = row.querySelector('.table__result');
            const top = Math.min(...cells.map((c) => c.getBoundingClientRect().top));
            if (result && result.getBoundingClientRect().top > top + 0.5) resultNotFirst.push(row.innerText);
        }
        const scrolling = Array.from(document.querySelectorAll('.table-wrap'))
            .filter((w) => w.scrollWidth > w.clientWidth + 1).length;
        const heads = Array.from(document.querySelectorAll(`${selector} thead th`)).map((th) => th.textContent.trim());
        return { width, page: document.documentElement.scrollWidth, outside, resultNotFirst, scrolling,
            labels: Array.from(labels), heads };
    }, tableSelector);
    assert.equal(report.width, PHONE.width);
    assert.ok(report.page <= report.width, `the page is ${report.page} px wide`);
    assert.deepEqual(report.outside, [], 'cells outside the window');
    assert.equal(report.scrolling, 0, 'a table box scrolls sideways');
    assert.deepEqual(report.resultNotFirst, [], 'rows whose result is not first');
    assert.deepEqual(report.labels.sort(), report.heads.sort(), 'every column is shown, labelled');
}

test('at phone width every column of the run summary and of the protocols table is visible without sideways scrolling', async (t) => {
    await withPage(t, 'run at phone width', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await page.setViewportSize(PHONE);
        await start(page, visit);
        await step(page, 1, 'Passed', 'The form opens with four sizes: S, M, L and XL');
        await step(page, 2, 'Failed', 'https://shop.example/parcels/new?size=XL&address=refused-without-a-reason');
        await heading(page, 'Step 3 of 3').waitFor();
        await page.getByRole('radio', { name: 'Not applicable' }).check();
        await page.getByLabel(/^Comment/).fill('Payment is not *available* in the test shop');
        await page.getByRole('button', { name: 'To the summary' }).click();
        await heading(page, 'Summary').waitFor();
        await assertFitsPhone(page, '.execution__summary');
        await screenshots('run screen summary');
        await page.setViewportSize(PHONE);

        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByRole('button', { name: 'Finish and save' }).click();
        await page.waitForURL((u) => u.pathname === casePath);
        await visit(`${projectPath}protocols/`);
        await page.locator('[data-protocol-row]').first().waitFor();
        await assertFitsPhone(page, '.protocols__table');
        await screenshots('protocols table');
    });
});

// Whether the element lies wholly inside the window as it is scrolled now.
async function inWindow(locator, size) {
    const box = await locator.boundingBox();
    return Boolean(box) && box.y >= 0 && box.y + box.height <= size.height;
}

test('during a run the step and its results come first, and "Choose a result." goes once a result is chosen', async (t) => {
    await withPage(t, 'run screen first', async ({ page, visit }) => {
        await prepare(page);
        for (const size of [PHONE, DESKTOP]) {
            await page.setViewportSize(size);
            await start(page, visit);
            // Step 1 as it opens: the step and all four results lie in the window.
            await page.evaluate(() => window.scrollTo(0, 0));
            for (const name of ['Passed', 'Partially successful', 'Failed', 'Not applicable']) {
                const option = page.locator('.result-choice__option').filter({ hasText: name });
                assert.ok(await inWindow(option, size), `"${name}" at ${size.width} px lies outside the window`);
            }
            assert.ok(await inWindow(page.getByText('Open the parcel form'), size), `the action at ${size.width} px`);
            // The project's header gives way on a phone only.
            assert.equal(await page.locator('.project-header').isVisible(), size === DESKTOP, `project header at ${size.width} px`);

            const error = page.locator('[data-result-choice] [data-field-error]');
            await page.getByRole('button', { name: 'Next step' }).click();
            await page.getByText('Choose a result.').waitFor();
            await page.getByRole('radio', { name: 'Failed' }).check();
            assert.equal((await error.innerText()).trim(), '', `the message stays at ${size.width} px`);
            assert.equal(await error.isVisible(), false);
            // Leaving on purpose through the abort dialog.
            await page.getByRole('button', { name: 'Abort' }).click();
            await page.getByRole('button', { name: 'Abort execution' }).click();
            await page.waitForURL((u) => u.pathname === casePath);
        }
    });
});

test('in a sequence the screen says which case of how many runs and what the summary\'s button does next', async (t) => {
    await withPage(t, 'run screen sequence', async ({ page, visit, screenshots }) => {
        await prepare(page);
        for (const size of [PHONE, DESKTOP]) {
            await page.setViewportSize(size);
            await visit(`${projectPath}testsequences/${encodeURIComponent(SEQUENCE)}/execute`);
            await heading(page, SEQUENCE).waitFor();
            await page.getByRole('button', { name: 'Start the first test case' }).click();
            await heading(page, CASE).waitFor();
            const position = page.locator('[data-sequence-position]');
            assert.match(await position.innerText(), new RegExp(`Test case 1 of 2 of the test sequence ${SEQUENCE}`));
            await page.getByRole('button', { name: 'Start' }).click();
            for (let s = 1; s <= 3; s += 1) {
                await heading(page, `Step ${s} of 3`).waitFor();
                assert.match(await position.innerText(), /Test case 1 of 2/);
                await page.getByRole('radio', { name: 'Passed' }).check();
                await page.getByRole('button', { name: s === 3 ? 'To the summary' : 'Next step' }).click();
            }
            await heading(page, 'Summary').waitFor();
            assert.match(await position.innerText(), /Test case 1 of 2/);
            assert.equal(await page.getByRole('button', { name: 'Finish and save' }).count(), 0);
            const next = page.getByRole('button', { name: 'Save and start the next test case' });
            assert.ok(await inWindow(next, size), `the button at ${size.width} px`);
            if (size === DESKTOP) await screenshots('run screen sequence summary', { fullPage: false });
            await page.getByRole('radio', { name: 'Passed' }).check();
            await next.click();

            await heading(page, SECOND).waitFor();
            assert.match(await position.innerText(), /Test case 2 of 2/);
            await runCase(page, { steps: 1, results: ['Passed'], overall: 'Passed' });
            await heading(page, 'Summary of the test sequence').waitFor();
        }
    });
});

test('a run whose session ended on the way signs in again in place and goes on with nothing lost', async (t) => {
    await withPage(t, 'run session ended', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const before = (await protocolsOfCase(page)).length;
        await start(page, visit);
        await step(page, 1, 'Passed', 'Seen before the sign-out');
        await heading(page, 'Step 2 of 3').waitFor();
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel('Observed behaviour').fill('Typed while signed out elsewhere');

        // Signed out elsewhere: the session ends on the server.
        const out = await page.request.post(url('/signout'));
        assert.equal(out.status(), 200, await out.text());

        await page.getByRole('button', { name: 'Next step' }).click();
        const dialog = page.getByRole('dialog', { name: 'Your session has ended' });
        await dialog.waitFor();
        assert.match(await dialog.innerText(), /nothing you entered is lost/);
        await screenshots('session ended during a run', { fullPage: false });
        // A wrong password says so and keeps the dialog open.
        await dialog.getByLabel('User name or e-mail address').fill('admin');
        await dialog.getByLabel('Password').fill('not the password');
        await dialog.getByRole('button', { name: 'Sign in and continue' }).click();
        await dialog.locator('[data-session-error]:not(:empty)').waitFor();
        await dialog.getByLabel('Password').fill(adminPassword());
        await dialog.getByRole('button', { name: 'Sign in and continue' }).click();
        await dialog.waitFor({ state: 'hidden' });

        // The page sent again: the run goes on at step 3, step 2's entries kept.
        await step(page, 3, 'Passed');
        await heading(page, 'Summary').waitFor();
        const rows = page.locator('.execution__summary tbody tr');
        assert.match(await rows.nth(0).innerText(), /Seen before the sign-out/);
        assert.match(await rows.nth(1).innerText(), /Failed[\s\S]*Typed while signed out elsewhere/);
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByRole('button', { name: 'Finish and save' }).click();
        await page.waitForURL((u) => u.pathname === casePath);
        assert.equal((await protocolsOfCase(page)).length, before + 1);
    }, { allow: [/status of 401/] });
});

test('a file chosen after the session ended is sent once signed in again', async (t) => {
    await withPage(t, 'upload session ended', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await start(page, visit);
        await heading(page, 'Step 1 of 3').waitFor();
        const out = await page.request.post(url('/signout'));
        assert.equal(out.status(), 200, await out.text());

        await page.locator('[data-upload]').evaluate((input) => {
            const transfer = new DataTransfer();
            transfer.items.add(new File(['seen'], 'after-sign-out.txt', { type: 'text/plain' }));
            input.files = transfer.files;
            input.dispatchEvent(new Event('change', { bubbles: true }));
        });
        const dialog = page.getByRole('dialog', { name: 'Your session has ended' });
        await dialog.waitFor();
        await screenshots('session ended during an upload', { fullPage: false });
        await dialog.getByLabel('User name or e-mail address').fill('admin');
        await dialog.getByLabel('Password').fill(adminPassword());
        await dialog.getByRole('button', { name: 'Sign in and continue' }).click();
        await dialog.waitFor({ state: 'hidden' });
        await page.locator('[data-upload-link]', { hasText: 'after-sign-out.txt' }).waitFor();
        assert.match(await page.locator('[data-comment]').inputValue(), /\[after-sign-out\.txt\]\(\/\S*after-sign-out\.txt\)/);
    }, { allow: [/status of 401/] });
});

test('after the session ended the run goes on only as the user who began it', async (t) => {
    await withPage(t, 'run begun by another user', async ({ page, visit, screenshots }) => {
        await prepare(page);
        const other = `otto${Date.now().toString(36)}`;
        await register(page, visit, { name: other, display: 'Otto Other', email: `${other}@example.org`, password: 'other-password' });
        await visit(`${projectPath}members/`);
        await page.getByRole('button', { name: 'Add members' }).click();
        const add = page.getByRole('dialog', { name: 'Add members' });
        await add.getByLabel('Role of the new members').selectOption('Tester');
        await add.getByRole('checkbox', { name: new RegExp(other) }).check();
        await add.getByRole('button', { name: 'Add', exact: true }).click();
        await page.locator(`[data-member-role-of="${other}"]`).filter({ hasText: 'Tester' }).waitFor();

        await start(page, visit);
        await step(page, 1, 'Passed', 'Seen by the one who began');
        await heading(page, 'Step 2 of 3').waitFor();
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel('Observed behaviour').fill('Typed before another signed in');
        const out = await page.request.post(url('/signout'));
        assert.equal(out.status(), 200, await out.text());

        await page.getByRole('button', { name: 'Next step' }).click();
        const dialog = page.getByRole('dialog', { name: 'Your session has ended' });
        await dialog.waitFor();
        await dialog.getByLabel('User name or e-mail address').fill(other);
        await dialog.getByLabel('Password').fill('other-password');
        await dialog.getByRole('button', { name: 'Sign in and continue' }).click();
        // The other account is refused in the dialog, which says whom to sign in as.
        await dialog.getByText('This run was begun by another user; sign in as admin to continue.').waitFor();
        await screenshots('run begun by another user', { fullPage: false });
        await dialog.getByLabel('User name or e-mail address').fill('admin');
        await dialog.getByLabel('Password').fill(adminPassword());
        await dialog.getByRole('button', { name: 'Sign in and continue' }).click();
        await dialog.waitFor({ state: 'hidden' });
        await step(page, 3, 'Passed');
        await heading(page, 'Summary').waitFor();
        const rows = page.locator('.execution__summary tbody tr');
        assert.match(await rows.nth(1).innerText(), /Typed before another signed in/);
    }, { allow: [/status of 401/, /status of 409/] });
});

test('with an account signed in that may not execute here, the run still offers the way back', async (t) => {
    await withPage(t, 'run begun by another user without execute', async ({ page, visit }) => {
        await prepare(page);
        const stranger = `sam${Date.now().toString(36)}`;
        await register(page, visit, { name: stranger, display: 'Sam Stranger', email: `${stranger}@example.org`, password: 'stranger-password' });

        await start(page, visit);
        await step(page, 1, 'Passed', 'Seen by the one who began');
        await heading(page, 'Step 2 of 3').waitFor();
        await page.getByRole('radio', { name: 'Failed' }).check();
        await page.getByLabel('Observed behaviour').fill('Typed before a stranger signed in');
        // On the same browser another account, no member of the private project, signs in.
        assert.equal((await page.request.post(url('/signout'))).status(), 200);
        const signedIn = await page.request.post(url('/signin'), { form: { inputIdentifier: stranger, inputPassword: 'stranger-password' } });
        assert.ok(signedIn.ok(), await signedIn.text());

        await page.getByRole('button', { name: 'Next step' }).click();
        const dialog = page.getByRole('dialog', { name: 'Your session has ended' });
        await dialog.getByText('This run was begun by another user; sign in as admin to continue.').waitFor();
        await dialog.getByLabel('User name or e-mail address').fill('admin');
        await dialog.getByLabel('Password').fill(adminPassword());
        await dialog.getByRole('button', { name: 'Sign in and continue' }).click();
        await dialog.waitFor({ state: 'hidden' });
        await step(page, 3, 'Passed');
        await heading(page, 'Summary').waitFor();
        assert.match(await page.locator('.execution__summary tbody tr').nth(1).innerText(), /Typed before a stranger signed in/);
    }, { allow: [/status of 409/] });
});

test('a text beyond its limit is refused on its page, before it is sent', async (t) => {
    await withPage(t, 'run text limit', async ({ page, visit, screenshots }) => {
        await prepare(page);
        await start(page, visit);
        await page.getByRole('radio', { name: 'Passed' }).check();
        const observed = page.getByLabel('Observed behaviour');
        await observed.fill('x'.repeat(1024 * 1024 + 1));
        await page.getByRole('button', { name: 'Next step' }).click();
        const error = page.locator('[data-text-error]');
        await error.waitFor();
        assert.match(await error.innerText(), /"Observed behaviour" may have at most 1 MiB/);
        assert.equal(await observed.getAttribute('aria-invalid'), 'true');
        await heading(page, 'Step 1 of 3').waitFor();
        await screenshots('observed behaviour too long', { fullPage: false });
        // Shortened, the run goes on.
        await observed.fill('Short again');
        await page.getByRole('button', { name: 'Next step' }).click();
        await heading(page, 'Step 2 of 3').waitFor();
    });
});
