// Quorvane: the new-project and new-group forms. Posts the form and opens what was created: the
// dashboard of the new project, or the list of groups. Error answers of the server are shown in
// the error dialog.
(() => {
    'use strict';
    if (window.QuorvaneCreation) return;

    const FORBIDDEN = ['/', '\\', '?', '#'];

    function fieldError(input, message) {
        const error = input.closest('.field')?.querySelector('[data-field-error]');
        if (message) input.setAttribute('aria-invalid', 'true');
        else input.removeAttribute('aria-invalid');
        if (error) error.textContent = message || '';
    }

    // The same rules the server applies, so that most mistakes are shown beside the field.
    function nameProblem(name) {
        const trimmed = name.trim();
        if (new TextEncoder().encode(trimmed).length < 4) return 'The name needs at least four characters.';
        const bad = FORBIDDEN.find((c) => trimmed.includes(c));
        if (bad) return `The name may not contain the character ${bad}.`;
        return '';
    }

    // The server sends the name as a URL query value.
    function headerText(answer, name) {
        const raw = answer.headers.get(name);
        if (raw === null) return null;
        try {
            return decodeURIComponent(raw.replace(/\+/g, '%20'));
        } catch (failure) {
            return raw;
        }
    }

    function target(kind, form, answer, sentName) {
        if (kind === 'group') return '/explore/groups';
        const name = headerText(answer, 'newName') ?? sentName.trim();
        const owner = headerText(answer, 'signedInUser') ?? form.dataset.owner;
        return `/${encodeURIComponent(owner)}/${encodeURIComponent(name)}/dashboard/`;
    }

    async function submit(form) {
        const kind = form.dataset.createForm;
        const nameInput = form.querySelector(kind === 'group' ? '#inputGroupName' : '#inputProjectName');
        const formError = form.querySelector('[data-form-error]');
        const button = form.querySelector('[type="submit"]');
        formError.textContent = '';
        const problem = nameProblem(nameInput.value);
        fieldError(nameInput, problem);
        if (problem) {
            nameInput.focus();
            return;
        }
        const values = new URLSearchParams(new FormData(form));
        button.disabled = true;
        try {
            const answer = await fetch(form.action, {
                method: 'POST',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                body: values,
            });
            if (answer.ok) {
                window.location.assign(target(kind, form, answer, nameInput.value));
                return;
            }
            const body = await answer.text();
            if (body.trim()) window.Quorvane.showError(body, answer.status);
            else formError.textContent = `The ${kind} could not be created (status ${answer.status}). Are you signed in?`;
        } catch (failure) {
            formError.textContent = 'The server could not be reached. Please try again.';
        } finally {
            button.disabled = false;
        }
    }

    document.addEventListener('submit', (event) => {
        const form = event.target.closest('[data-create-form]');
        if (!form) return;
        event.preventDefault();
        submit(form);
    });
    document.addEventListener('input', (event) => {
        const input = event.target.closest('[data-create-form] input[aria-invalid]');
        if (input) fieldError(input, nameProblem(input.value));
    });

    window.QuorvaneCreation = Object.freeze({ nameProblem });
})();
