// A case executed in the browser, its protocol downloaded as PDF from the protocol page and read
// back through pdftotext; the printable protocols of the case with the same download.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { withPage, closeBrowser } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, runCase } = require('./lib/fixtures');

after(closeBrowser);

const RUN = Date.now().toString(36);
const CASE = 'Login, then logout';
const casePath = (project) => `/admin/${project}/testcases/${encodeURIComponent(CASE)}/`;

// A private project of the administrator with the case of two steps.
async function prepare(page, project) {
    await signInAsAdmin(page);
    await createProject(page, project, { description: 'PDF downloads' });
    await createCase(page, `/admin/${project}/`, {
        InputTestCaseName: CASE,
        InputTestCaseDescription: 'Sign in and out again',
        InputTestCasePreconditions: ['An account exists'],
        InputHours: 0,
        InputMinutes: 5,
        InputSteps: [
            { ID: 1, Actual: 'Sign in', Expected: 'The *welcome* page shows' },
            { ID: 2, Actual: 'Sign out', Expected: 'The sign-in form shows' },
        ],
    });
}

async function execute(page, visit, project) {
    await visit(`${casePath(project)}execute`);
    await runCase(page, {
        steps: 2,
        results: ['Passed', 'Failed'],
        observed: ['Welcome & hello', 'Still signed in'],
        overall: 'Failed',
        comment: "Sign-out is **broken**, the user's session stays",
    });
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
