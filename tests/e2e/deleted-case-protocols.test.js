// A sequence protocol keeps showing the case protocol it recorded after its case was deleted and
// another case was made under the name: its page and its print view list the old run, marked,
// without a link to an address that would open the new case's protocols, and its PDF prints.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, url } = require('./lib/browser');
const { signInAsAdmin, createProject, createCase, createSequence, runCase } = require('./lib/fixtures');

after(closeBrowser);

const PROJECT = `deleted-${Date.now().toString(36)}`;
const CASE = 'Log in';
const SEQUENCE = 'Sign in and out';

test('a deleted case stays in the sequence protocol that ran it, without a link', async (t) => {
    await withPage(t, 'deleted case in a sequence protocol', async ({ page, visit, screenshots }) => {
        await signInAsAdmin(page);
        const projectPath = await createProject(page, PROJECT);
        const casePath = await createCase(page, projectPath, {
            InputTestCaseName: CASE,
            InputTestCaseDescription: 'The old case',
            InputSteps: [{ ID: 1, Actual: 'Open the sign-in page', Expected: 'The form shows' }],
        });
        await createSequence(page, projectPath, SEQUENCE, [CASE]);
        await visit(`${projectPath}testsequences/${encodeURIComponent(SEQUENCE)}/execute`);
        await page.getByRole('button', { name: 'Start the first test case' }).click();
        await page.getByRole('heading', { name: CASE, exact: true }).waitFor();
        await runCase(page, { steps: 1, results: ['Failed'], observed: ['RUN-OF-THE-OLD-CASE'], overall: 'Failed' });
        await page.getByRole('heading', { name: 'Summary of the test sequence' }).waitFor();

        const deleted = await page.request.delete(url(casePath), { maxRedirects: 0 });
        assert.equal(deleted.status(), 303, await deleted.text());
        await createCase(page, projectPath, {
            InputTestCaseName: CASE,
            InputTestCaseDescription: 'The NEW case',
            InputSteps: [{ ID: 1, Actual: 'NEW step', Expected: 'NEW result' }],
        });

        const protocolPath = `${projectPath}protocols/testsequences/${encodeURIComponent(SEQUENCE)}/1`;
        await visit(protocolPath);
        const row = page.getByRole('row').filter({ hasText: CASE });
        await row.getByText('(deleted test)').waitFor();
        assert.equal(await row.getByRole('link').count(), 0, 'no link to the new case\'s protocols');
        assert.equal(await row.locator('[data-result]').getAttribute('data-result'), 'Fail');
        await screenshots('sequence protocol with a deleted case');

        const pdf = await page.request.post(url(`${protocolPath}/pdf`), { form: { protocolNr: '1', testVersion: '1' } });
        assert.equal(pdf.status(), 200, await pdf.text());
        assert.equal(pdf.headers()['content-type'], 'application/pdf');

        await page.context().addCookies([
            { name: 'type', value: 'testsequences', url: url(projectPath) },
            { name: 'selected', value: encodeURIComponent(SEQUENCE), url: url(projectPath) },
        ]);
        await visit(`${projectPath}protocols/testsequences/print`);
        const item = page.locator('[data-protocol-print-item]').first();
        await item.locator('[data-protocol-deleted]').waitFor();
        assert.equal(await item.locator('li').getByRole('link').count(), 0);
        await screenshots('sequence protocols print with a deleted case');
    });
});
