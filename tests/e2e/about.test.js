// The about page and the sign-in dialog of the navigation bar.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, adminPassword } = require('./lib/browser');
const { openSignIn, fillSignIn } = require('./lib/fixtures');

after(closeBrowser);

const signedInUser = (page) => page.locator('[data-signed-in-user]');

test('signing in through the navigation bar lasts over a reload and ends with sign-out', async (t) => {
    await withPage(t, 'about sign-in and sign-out', async ({ page, visit, screenshots }) => {
        await visit('/about');
        await page.getByRole('heading', { level: 1, name: 'About Quorvane' }).waitFor();
        assert.equal(await signedInUser(page).count(), 0, 'a fresh visitor is not signed in');
        await screenshots('about');

        const dialog = await openSignIn(page);
        await fillSignIn(dialog, 'admin', adminPassword());
        await dialog.getByRole('button', { name: 'Sign in' }).click();

        // The page reloads itself after a successful sign-in.
        const nav = page.getByRole('navigation', { name: 'Main' });
        await signedInUser(page).waitFor();
        assert.equal(await signedInUser(page).getAttribute('data-signed-in-user'), 'admin');
        assert.match(await nav.innerText(), /Administrator/);
        assert.equal(await page.getByRole('dialog').count(), 0, 'no dialog stays open');

        await page.reload();
        await signedInUser(page).waitFor();
        assert.match(await nav.innerText(), /Administrator/);
        assert.match(await page.locator('main').innerText(), /Signed in as Administrator/);
        await screenshots('about signed in');

        await nav.getByRole('button', { name: 'Sign out' }).click();
        await nav.getByRole('button', { name: 'Sign in' }).waitFor();
        assert.equal(await signedInUser(page).count(), 0);

        await page.reload();
        await nav.getByRole('button', { name: 'Sign in' }).waitFor();
        assert.equal(await signedInUser(page).count(), 0, 'the session ended on the server too');
        const cookies = await page.context().cookies();
        assert.equal(cookies.length, 0, `no cookie is left: ${JSON.stringify(cookies.map((c) => c.name))}`);
    });
});

test('a wrong password is reported in the dialog and signs nobody in', async (t) => {
    await withPage(t, 'about wrong password', async ({ page, visit }) => {
        await visit('/about');
        const dialog = await openSignIn(page);
        await fillSignIn(dialog, 'admin', `${adminPassword()}-wrong`);
        await dialog.getByRole('button', { name: 'Sign in' }).click();

        const alert = dialog.getByRole('alert');
        await alert.filter({ hasText: "doesn't exist or the given password doesn't match" }).waitFor();
        assert.equal(await dialog.getByLabel('Password').inputValue(), '', 'the wrong password is cleared');
        assert.ok(await dialog.isVisible(), 'the dialog stays open');
        assert.equal(await signedInUser(page).count(), 0);
    }, { allow: [/status of 401/] });
});

test('the sign-in dialog works with the keyboard alone', async (t) => {
    await withPage(t, 'about sign-in keyboard', async ({ page, visit }) => {
        await visit('/about');
        const opener = page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Sign in' });
        await opener.focus();
        await page.keyboard.press('Enter');
        const dialog = page.getByRole('dialog', { name: 'Sign in' });
        await dialog.waitFor();

        const focusedId = () => page.evaluate(() => document.activeElement && document.activeElement.id);
        const focusedInDialog = () => page.evaluate(() => !!document.activeElement.closest('dialog[open]'));
        assert.equal(await focusedId(), 'inputIdentifier', 'the first field takes the focus');

        // Tab and Shift+Tab stay inside the open dialog.
        for (let i = 0; i < 8; i++) {
            await page.keyboard.press('Tab');
            assert.ok(await focusedInDialog(), `focus left the dialog after ${i + 1} Tab presses`);
        }
        for (let i = 0; i < 8; i++) {
            await page.keyboard.press('Shift+Tab');
            assert.ok(await focusedInDialog(), `focus left the dialog after ${i + 1} Shift+Tab presses`);
        }

        // An empty form is explained at the fields instead of being sent.
        await page.locator('#inputIdentifier').focus();
        await page.keyboard.press('Enter');
        assert.equal(await page.locator('#inputIdentifier').getAttribute('aria-invalid'), 'true');
        assert.match(await dialog.innerText(), /Enter your user name or e-mail address/);

        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'hidden' });
        assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Sign in',
            'the focus returns to the button that opened the dialog');
    });
});
