// The show page of a test case: another version chosen from the list opens at once; the delete
// dialog sends the deletion and returns to the list of test cases; the duplicate dialog stores
// a copy and opens it; the label dialog replaces the case's labels.
(() => {
    'use strict';

    const Q = window.Quorvane;

    const setFieldError = Q.setFieldError;

    // The name rules of the server, checked first so that the common mistakes are shown at the
    // field: at least four bytes, none of / \ ? #.
    function nameProblem(name) {
        if (new TextEncoder().encode(name).length < 4) return 'The name needs at least four characters.';
        const bad = ['/', '\\', '?', '#'].find((c) => name.includes(c));
        if (bad) return `The name may not contain ${bad}.`;
        return '';
    }

    async function reloadContent() {
        const panel = document.querySelector('[data-tab-panel]');
        if (panel && await Q.loadFragment(window.location.href, panel)) return;
        window.location.reload();
    }

    function setUpDelete(article, dialog) {
        const confirm = dialog.querySelector('[data-delete-confirm]');
        const error = dialog.querySelector('[data-form-error]');
        confirm.addEventListener('click', async () => {
            confirm.disabled = true;
            error.textContent = '';
            try {
                const answer = await fetch(article.dataset.casePath, { method: 'DELETE', credentials: 'same-origin' });
                if (answer.ok) {
                    window.location.assign(new URL('../', new URL(article.dataset.casePath, window.location.href)));
                    return;
                }
                Q.closeDialog(dialog);
                Q.showError(await answer.text(), answer.status);
            } catch (failure) {
                error.textContent = 'The server could not be reached. Please try again.';
            } finally {
                confirm.disabled = false;
            }
        });
    }

    function setUpDuplicate(form) {
        const name = form.elements.inputTestCaseName;
        const error = form.querySelector('[data-form-error]');
        const submit = form.querySelector('[data-duplicate-submit]');
        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            error.textContent = '';
            const problem = nameProblem(name.value);
            setFieldError(name, problem);
            if (problem) {
                name.focus();
                return;
            }
            submit.disabled = true;
            try {
                const answer = await fetch(`${form.dataset.url}?fragment=true`, {
                    method: 'POST',
                    credentials: 'same-origin',
                    headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                    body: new URLSearchParams({ inputTestCaseName: name.value, version: form.elements.version.value }),
                });
                if (answer.status === 201) {
                    let copy = name.value;
                    const header = answer.headers.get('newName');
                    if (header) {
                        try { copy = decodeURIComponent(header.replace(/\+/g, '%20')); } catch (e) { /* keep the sent name */ }
                    }
                    window.location.assign(`${form.dataset.projectPath}testcases/${encodeURIComponent(copy)}/`);
                    return;
                }
                Q.showError(await answer.text(), answer.status);
            } catch (failure) {
                error.textContent = 'The server could not be reached. Please try again.';
            } finally {
                submit.disabled = false;
            }
        });
    }

    function setUpLabels(form) {
        const error = form.querySelector('[data-form-error]');
        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            const submit = form.querySelector('[data-labels-submit]');
            if (!submit) return;
            error.textContent = '';
            const labels = Array.from(form.querySelectorAll('[data-label]:checked'), (box) => ({
                Name: box.dataset.label,
                Description: box.dataset.labelDescription || '',
                Color: box.dataset.labelColor || '',
            }));
            submit.disabled = true;
            try {
                const answer = await fetch(form.dataset.url, {
                    method: 'POST',
                    credentials: 'same-origin',
                    headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify(labels),
                });
                if (!answer.ok) {
                    Q.closeDialog(form.closest('dialog'));
                    Q.showError(await answer.text(), answer.status);
                    return;
                }
                Q.closeDialog(form.closest('dialog'), 'saved');
                await reloadContent();
            } catch (failure) {
                error.textContent = 'The server could not be reached. Please try again.';
            } finally {
                submit.disabled = false;
            }
        });
    }

    function setUp(article) {
        if (article.dataset.showReady) return;
        article.dataset.showReady = 'true';
        const picker = article.querySelector('[data-version-picker]');
        if (picker) {
            // The choice opens at once, so the button that does so without the script goes.
            picker.querySelector('select').addEventListener('change', () => picker.requestSubmit());
            const show = picker.querySelector('button[type="submit"]');
            if (show) show.hidden = true;
        }
        const root = article.parentElement;
        const deleteDialog = root.querySelector('dialog [data-delete-confirm]')?.closest('dialog');
        if (deleteDialog) setUpDelete(article, deleteDialog);
        const duplicate = root.querySelector('form[data-case-duplicate]');
        if (duplicate) setUpDuplicate(duplicate);
        const labels = root.querySelector('form[data-case-labels-form]');
        if (labels) setUpLabels(labels);
    }

    function start() {
        for (const article of document.querySelectorAll('[data-case-show]')) setUp(article);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
