// Quorvane: the form for a new account. Checks the fields beside them, posts the form to
// /register and, once the account exists, says so and empties the form for the next one. Error
// answers of the server (a taken name or address, missing rights) open the error dialog.
(() => {
    'use strict';
    if (window.QuorvaneRegister) return;

    const MIN_PASSWORD = 8;

    function fieldError(input, message) {
        const error = input.closest('.field')?.querySelector('[data-field-error]');
        if (message) input.setAttribute('aria-invalid', 'true');
        else input.removeAttribute('aria-invalid');
        if (error) error.textContent = message || '';
    }

    // The problem of each field, or '' when it is fine.
    function problems(form) {
        const f = form.elements;
        const repeat = form.querySelector('[data-password-repeat]');
        return [
            [f.inputDisplayName, f.inputDisplayName.value.trim() ? '' : 'Enter the name shown to other users.'],
            [f.inputUserName, f.inputUserName.value.trim() ? '' : 'Enter a user name.'],
            [f.inputEmail, !f.inputEmail.value.trim() ? 'Enter an e-mail address.'
                : (f.inputEmail.validity.typeMismatch ? 'This is no e-mail address.' : '')],
            [f.inputPassword, f.inputPassword.value.length >= MIN_PASSWORD ? ''
                : `The password needs at least ${MIN_PASSWORD} characters.`],
            [repeat, repeat.value === f.inputPassword.value ? '' : 'The two passwords differ.'],
        ];
    }

    function check(form) {
        let first = null;
        for (const [input, message] of problems(form)) {
            fieldError(input, message);
            if (message && !first) first = input;
        }
        if (first) first.focus();
        return !first;
    }

    function createdNotice(name) {
        const text = document.createElement('span');
        text.append('The account ');
        const strong = document.createElement('strong');
        strong.textContent = name;
        text.append(strong, ' was created. ');
        const link = document.createElement('a');
        link.href = '/explore/users';
        link.textContent = 'All users';
        text.append(link);
        return text;
    }

    async function submit(form) {
        const formError = form.querySelector('[data-form-error]');
        const button = form.querySelector('[type="submit"]');
        formError.textContent = '';
        if (!check(form)) return;
        const f = form.elements;
        const values = {
            inputDisplayName: f.inputDisplayName.value,
            inputUserName: f.inputUserName.value,
            inputEmail: f.inputEmail.value,
            inputPassword: f.inputPassword.value,
        };
        if (f.inputIsAdmin && f.inputIsAdmin.checked) values.inputIsAdmin = 'true';
        button.disabled = true;
        try {
            const answer = await window.Quorvane.post(form.action, values);
            if (answer.status === 201) {
                // The name as stored; the header carries it unescaped, so it is not read back.
                const name = values.inputUserName.trim();
                form.reset();
                window.Quorvane.notify(createdNotice(name));
                f.inputDisplayName.focus();
                return;
            }
            window.Quorvane.showError(await answer.text(), answer.status);
        } catch (failure) {
            formError.textContent = 'The server could not be reached. Please try again.';
        } finally {
            button.disabled = false;
        }
    }

    document.addEventListener('submit', (event) => {
        const form = event.target.closest('[data-register-form]');
        if (!form) return;
        event.preventDefault();
        submit(form);
    });
    // A field marked wrong is checked again as it is corrected.
    document.addEventListener('input', (event) => {
        const input = event.target.closest('[data-register-form] input[aria-invalid]');
        if (!input) return;
        const form = input.closest('form');
        const found = problems(form).find(([field]) => field === input);
        if (found) fieldError(input, found[1]);
    });

    window.QuorvaneRegister = Object.freeze({});
})();
