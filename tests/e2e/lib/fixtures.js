// What the browser tests set up through the server's own endpoints: the administrator's
// session, projects and test cases; and what they do in the pages again and again: signing in
// through the navigation bar, registering an account, the step dialog of the case editor.
'use strict';

const assert = require('node:assert/strict');
const { url, adminPassword } = require('./browser');

// The endpoint helpers take a page (its context's requests) or a request context of its own.
const requests = (client) => client.request ?? client;

// Signs the client in as the account name (the first administrator by default).
async function signInAs(client, name, password) {
    const answer = await requests(client).post(url('/signin'), { form: { inputIdentifier: name, inputPassword: password } });
    assert.equal(answer.status(), 200, await answer.text());
}

const signInAsAdmin = (client) => signInAs(client, 'admin', adminPassword());

// Opens the sign-in dialog of the navigation bar and returns it.
async function openSignIn(page) {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Sign in' }).click();
    const dialog = page.getByRole('dialog', { name: 'Sign in' });
    await dialog.waitFor();
    return dialog;
}

// Types the account's name and password into the open sign-in dialog.
async function fillSignIn(dialog, name, password) {
    await dialog.getByLabel('User name or e-mail address').fill(name);
    await dialog.getByLabel('Password').fill(password);
}

// Signs in through the sign-in dialog of the navigation bar of the page at path, typing as a
// person does and sending with Enter (or with the dialog's button when send is 'button'); the
// page reloads signed in.
async function signInThroughBar(page, visit, name, password, path = '/about', { send = 'Enter' } = {}) {
    await visit(path);
    const dialog = await openSignIn(page);
    await fillSignIn(dialog, name, password);
    if (send === 'button') await dialog.getByRole('button', { name: 'Sign in' }).click();
    else await page.keyboard.press('Enter');
    await page.locator(`[data-signed-in-user="${name}"]`).waitFor();
}

// Registers an account through the new-account form, opened through visit unless visit is
// null (the form is open already); the page must be an administrator's.
async function register(page, visit, { name, display, email, password }) {
    if (visit) await visit('/register');
    await page.getByLabel('Display name').fill(display);
    await page.getByLabel('User name').fill(name);
    await page.getByLabel('E-mail address').fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Password again').fill(password);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.locator('[data-notice]').filter({ hasText: `The account ${name} was created.` }).waitFor();
}

// Creates a project of the signed-in administrator and returns its address.
async function createProject(client, name, { visibility = 'private', description = `The ${name} project` } = {}) {
    const answer = await requests(client).post(url('/projects/save'), {
        form: { inputProjectName: name, inputProjectDesc: description, optionsProjectVisibility: visibility },
        maxRedirects: 0,
    });
    assert.ok(answer.status() < 400, `creating ${name} answered ${answer.status()}: ${await answer.text()}`);
    return `/admin/${encodeURIComponent(name)}/`;
}

// Creates a test case in the project at projectPath from the fields of the creation form.
async function createCase(client, projectPath, fields) {
    const answer = await requests(client).post(url(`${projectPath}testcases/save`), { data: fields, maxRedirects: 0 });
    assert.ok(answer.status() < 400, `creating ${fields.InputTestCaseName} answered ${answer.status()}: ${await answer.text()}`);
    return `${projectPath}testcases/${encodeURIComponent(fields.InputTestCaseName)}/`;
}

// Creates a test sequence of the named cases, in that order, in the project at projectPath.
async function createSequence(client, projectPath, name, caseNames) {
    const answer = await requests(client).post(url(`${projectPath}testsequences/save`), {
        form: {
            inputTestSequenceName: name,
            inputTestSequenceDescription: `The ${name} sequence`,
            inputTestSequencePreconditions: '[]',
            inputTestSequenceTestCase: caseNames.join('/'),
            inputTestSequenceLabels: '[]',
        },
        maxRedirects: 0,
    });
    assert.ok(answer.status() < 400, `creating ${name} answered ${answer.status()}: ${await answer.text()}`);
    return `${projectPath}testsequences/${encodeURIComponent(name)}/`;
}

// Deletes the test whose page is at path through the page's delete dialog (named dialogName)
// and waits for the list of its kind, which the page opens then.
async function deleteThroughDialog(page, visit, path, dialogName) {
    await visit(path);
    await page.getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: dialogName });
    const list = path.replace(/[^/]+\/$/, '');
    await Promise.all([
        page.waitForURL((u) => u.pathname === list),
        dialog.getByRole('button', { name: 'Delete' }).click(),
    ]);
}

// Requires the execution's progress bar to stand at current of total.
async function assertProgress(page, current, total) {
    const meter = page.getByRole('progressbar', { name: 'Progress' });
    assert.equal(await meter.getAttribute('value'), String(current), `progress ${current} of ${total}`);
    assert.equal(await meter.getAttribute('max'), String(total));
}

// Runs the test case whose start page is open: each step gets its result (and its observed
// behaviour where observed names one), the summary the overall result and the comment, and the
// run is saved (with the summary's button named save). With total the progress is checked
// from progressStart on.
async function runCase(page, { steps, results, observed = [], comments = [], overall, comment, progressStart, total,
    save = 'Finish and save' }) {
    if (total) await assertProgress(page, progressStart, total);
    await page.getByRole('button', { name: 'Start' }).click();
    for (let s = 1; s <= steps; s += 1) {
        await page.getByRole('heading', { name: `Step ${s} of ${steps}` }).waitFor();
        if (total) await assertProgress(page, progressStart + s, total);
        await page.getByRole('radio', { name: results[s - 1] }).check();
        if (observed[s - 1]) await page.getByLabel('Observed behaviour').fill(observed[s - 1]);
        if (comments[s - 1]) await page.getByLabel(/^Comment/).fill(comments[s - 1]);
        await page.getByRole('button', { name: s === steps ? 'To the summary' : 'Next step' }).click();
    }
    await page.getByRole('heading', { name: 'Summary' }).waitFor();
    if (total) await assertProgress(page, progressStart + steps + 1, total);
    await page.getByRole('radio', { name: overall }).check();
    if (comment) await page.getByLabel(/^Comment/).fill(comment);
    await page.getByRole('button', { name: save, exact: true }).click();
}

// Adds a step through the step dialog of the case editor.
async function addStep(page, action, expected) {
    await page.getByRole('button', { name: 'Add step' }).click();
    const dialog = page.getByRole('dialog', { name: /Add step/ });
    await dialog.getByLabel('Action').fill(action);
    await dialog.getByLabel('Expected result').fill(expected);
    await dialog.getByRole('button', { name: 'Save step' }).click();
    await dialog.waitFor({ state: 'hidden' });
}

module.exports = { signInAs, signInAsAdmin, openSignIn, fillSignIn, signInThroughBar, register, createProject, createCase, createSequence,
    deleteThroughDialog, assertProgress, runCase, addStep };
