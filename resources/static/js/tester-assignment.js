// Quorvane: the tester assignment of a test case or test sequence. The chosen members are sent
// as the JSON array "newtesters"; each of them gets a task on their task list.
(() => {
    'use strict';
    if (window.QuorvaneAssignment) return;

    const Q = window.Quorvane;

    // The page's status line: the one the page has, or one put at the top of its content.
    function status(text) {
        let line = document.querySelector('[data-page-status]');
        if (!line) {
            line = document.createElement('p');
            line.className = 'notice notice--success';
            line.setAttribute('role', 'status');
            line.dataset.pageStatus = '';
            (document.querySelector('[data-tab-panel]') || document.querySelector('main') || document.body).prepend(line);
        }
        line.textContent = text;
        line.hidden = false;
    }

    function listed(names) {
        if (names.length < 2) return names.join('');
        return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
    }

    async function assign(form) {
        const boxes = Array.from(form.querySelectorAll('input[name="tester"]'));
        const names = boxes.filter((box) => box.checked).map((box) => box.value);
        const error = form.querySelector('[data-form-error]');
        error.textContent = '';
        if (names.length === 0) {
            error.textContent = 'Choose at least one member.';
            boxes[0]?.focus();
            return;
        }
        const submit = form.querySelector('[data-assign-submit]');
        submit.disabled = true;
        try {
            const answer = await fetch(form.dataset.url, {
                method: 'PUT',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                body: new URLSearchParams({ newtesters: JSON.stringify(names) }),
            });
            if (!answer.ok) {
                Q.closeDialog(form.closest('dialog'));
                Q.showError(await answer.text(), answer.status);
                return;
            }
            for (const box of boxes) box.checked = false;
            Q.closeDialog(form.closest('dialog'), 'assigned');
            status(names.length === 1
                ? `Assigned ${names[0]}, who now has a task for this test.`
                : `Assigned ${listed(names)}; each of them now has a task for this test.`);
        } catch (failure) {
            error.textContent = 'The server could not be reached. Please try again.';
        } finally {
            submit.disabled = false;
        }
    }

    document.addEventListener('submit', (event) => {
        const form = event.target.closest('form[data-tester-assignment]');
        if (!form) return;
        event.preventDefault();
        assign(form);
    });

    window.QuorvaneAssignment = Object.freeze({ status });
})();
