// What the browser tests set up through the server's own endpoints: the administrator's
// session, projects and test cases; and the step dialog of the case editor.
'use strict';

const assert = require('node:assert/strict');
const { url, adminPassword } = require('./browser');

// Signs the page's context in as the first administrator.
async function signInAsAdmin(page) {
    const answer = await page.request.post(url('/signin'), {
        form: { inputIdentifier: 'admin', inputPassword: adminPassword() },
    });
    assert.equal(answer.status(), 200, await answer.text());
}

// Creates a project of the signed-in administrator and returns its address.
async function createProject(page, name, { visibility = 'private', description = `The ${name} project` } = {}) {
    const answer = await page.request.post(url('/projects/save'), {
        form: { inputProjectName: name, inputProjectDesc: description, optionsProjectVisibility: visibility },
        maxRedirects: 0,
    });
    assert.ok(answer.status() < 400, `creating ${name} answered ${answer.status()}: ${await answer.text()}`);
    return `/admin/${encodeURIComponent(name)}/`;
}

// Creates a test case in the project at projectPath from the fields of the creation form.
async function createCase(page, projectPath, fields) {
    const answer = await page.request.post(url(`${projectPath}testcases/save`), { data: fields, maxRedirects: 0 });
    assert.ok(answer.status() < 400, `creating ${fields.InputTestCaseName} answered ${answer.status()}: ${await answer.text()}`);
    return `${projectPath}testcases/${encodeURIComponent(fields.InputTestCaseName)}/`;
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

module.exports = { signInAsAdmin, createProject, createCase, addStep };
