// A case executed in the browser, its protocol downloaded as PDF from the protocol page and read
// back through pdftotext; the printable protocols of the case with the same download.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { withPage, closeBrowser, adminPassword } = require('./lib/browser');

after(closeBrowser);

const RUN = Date.now().toString(36);
const CASE = 'Login, then logout';
const casePath = (project) => `/admin/${project}/testcases/${encodeURIComponent(CASE)}/`;

// A private project of the administrator with the case of two steps.
async function prepare(page, project) {
    let answer = await page.request.post('/signin', {
        form: { inputIdentifier: 'admin', inputPassword: adminPassword() },
    });
    assert.equal(answer.status(), 200, await answer.text());
    answer = await page.request.post('/projects/save', {
        form: { inputProjectName: project, inputProjectDesc: 'PDF downloads', optionsProjectVisibility: 'private' },
        maxRedirects: 0,
    });
    assert.ok(answer.status() < 400, `project: ${answer.status()} ${await answer.text()}`);
    answer = await page.request.post(`/admin/${project}/testcases/save`, {
        data: {
            InputTestCaseName: CASE,
            InputTestCaseDescription: 'Sign in and out again',
            InputTestCasePreconditions: ['An account exists'],
            InputHours: 0,
            InputMinutes: 5,
            InputSteps: [
                { ID: 1, Actual: 'Sign in', Expected: 'The *welcome* page shows' },
                { ID: 2, Actual: 'Sign out', Expected: 'The sign-in form shows' },
            ],
        },
        maxRedirects: 0,
    });
    assert.ok(answer.status() < 400, `case: ${answer.status()} ${await answer.text()}`);
}

async function execute(page, visit, project) {
    await visit(`${casePath(project)}execute`);
    await page.getByRole('button', { name: 'Start' }).click();
    await page.getByRole('heading', { name: 'Step 1 of 2' }).waitFor();
    await page.getByRole('radio', { name: 'Passed' }).check();
    await page.getByLabel('Observed behaviour').fill('Welcome & hello');
    await page.getByRole('button', { name: 'Next step' }).click();
    await page.getByRole('heading', { name: 'Step 2 of 2' }).waitFor();
    await page.getByRole('radio', { name: 'Failed' }).check();
    await page.getByLabel('Observed behaviour').fill('Still signed in');
    await page.getByRole('button', { name: 'To the summary' }).click();
    await page.getByRole('heading', { name: 'Summary' }).waitFor();
    await page.getByRole('radio', { name: 'Failed' }).check();
    await page.getByLabel(/^Comment/).fill("Sign-out is **broken**, the user's session stays");
    await page.getByRole('button', { name: 'Finish and save' }).click();
    await page.waitForURL((u) => u.pathname === casePath(project));
}

// The text of the downloaded file, through poppler's pdftotext, and its page count.
async function readDownload(download) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qrv-pdf-'));
    try {
        const file = path.join(dir, 'protocol.pdf');
        await download.saveAs(file);
        const text = execFileSync('pdftotext', ['-enc', 'UTF-8', file, '-'], { encoding: 'utf8' });
        const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
        execFileSync('qpdf', ['--check', file], { encoding: 'utf8' });
        return { text, pages: Number(/Pages:\s+(\d+)/.exec(info)[1]) };
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

function assertProtocolText(text, project) {
    const lines = [
        `${CASE}, Version: 1`,
        `Project: ${project}`,
        'Result: Fail',
        "Comment: Sign-out is broken, the user\u2019s session stays",
        'ProtocolNr: 1',
        'Tester: Administrator',
        'Test Case Description:',
        'Sign in and out again',
        'Test Case Preconditions:',
        'Test Step Results:',
        '1. Sign in',
        'Result: Pass',
        'Expected: The welcome page shows',
        'Actual: Welcome & hello',
        '2. Sign out',
        'Result: Fail',
        'Actual: Still signed in',
        'Page 1',
    ];
    let at = 0;
    for (const line of lines) {
        const found = text.indexOf(line, at);
        assert.ok(found >= 0, `missing or out of order: ${line}\n---\n${text}`);
        at = found + line.length;
    }
    assert.match(text, /Executed on: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC/);
}

test('the protocol of an executed case downloads as a PDF that reads as the protocol', async (t) => {
    await withPage(t, 'protocol pdf download', async ({ page, visit, screenshots }) => {
        const project = `pdf-${RUN}`;
        await prepare(page, project);
        await execute(page, visit, project);

        await visit(`/admin/${project}/protocols/testcases/${encodeURIComponent(CASE)}/1`);
        await page.getByRole('heading', { name: `Protocol 1 of ${CASE}` }).waitFor();
        await screenshots('case protocol with download');
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: 'Download PDF' }).click(),
        ]);
        // The comma is dropped from the name.
        assert.equal(download.suggestedFilename(), `${project}-Login then logout-1-1.pdf`);
        const pdf = await readDownload(download);
        assert.equal(pdf.pages, 1);
        assertProtocolText(pdf.text, project);
    });
});

test('the printable protocols of the chosen case list the protocol and download it too', async (t) => {
    await withPage(t, 'protocol print view', async ({ page, context, visit, screenshots, url }) => {
        const project = `pdf-print-${RUN}`;
        await prepare(page, project);
        await context.addCookies([
            { name: 'type', value: 'testcases', url: url('/') },
            { name: 'selected', value: encodeURIComponent(CASE), url: url('/') },
        ]);
        await visit(`/admin/${project}/protocols/`);
        const print = page.getByRole('link', { name: 'Print view' });
        assert.equal(await print.getAttribute('href'), `/admin/${project}/protocols/testcases/print`);
        await print.click();
        await page.getByRole('heading', { name: `Protocols of ${CASE}` }).waitFor();
        // The case has no protocol in this fresh project yet.
        await page.getByText('No protocols yet.').waitFor();
        await execute(page, visit, project);

        await visit(`/admin/${project}/protocols/testcases/print`);
        const item = page.locator('[data-protocol-print-item]');
        await item.first().waitFor();
        assert.equal(await item.count(), 1);
        assert.match(await item.innerText(), /Protocol 1[\s\S]*Still signed in/);
        await screenshots('printable case protocols');
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            item.getByRole('button', { name: 'Download PDF' }).click(),
        ]);
        assertProtocolText((await readDownload(download)).text, project);
    });
});
