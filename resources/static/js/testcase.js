// The show page of a test case: another version chosen from the list opens at once, and the
// delete dialog sends the deletion and returns to the list of test cases.
(() => {
    'use strict';

    const Q = window.Quorvane;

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
        const dialog = article.parentElement.querySelector('dialog [data-delete-confirm]')?.closest('dialog');
        if (!dialog) return;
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

    function start() {
        for (const article of document.querySelectorAll('[data-case-show]')) setUp(article);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
