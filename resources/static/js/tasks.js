// The task list page: its two tabs load their content in place, and "Mark as done" sends the
// task's index and shows the open tasks again. Without this script the tabs are plain links.
(() => {
    'use strict';
    const Q = window.Quorvane;
    const panel = document.querySelector('[data-task-panel]');
    if (!Q || !panel || panel.dataset.taskPage) return;
    panel.dataset.taskPage = 'ready';

    const tabs = () => Array.from(document.querySelectorAll('[data-task-tabs] a[data-task-tab]'));

    function markTab(path) {
        for (const tab of tabs()) {
            if (new URL(tab.href).pathname === path) tab.setAttribute('aria-current', 'page');
            else tab.removeAttribute('aria-current');
        }
        const opened = path.endsWith('/opened');
        panel.setAttribute('aria-label', opened ? 'Open tasks' : 'Done tasks');
        document.title = `${opened ? 'Open tasks' : 'Done tasks'} · Quorvane`;
    }

    // The counts in the tabs follow the list last loaded.
    function updateCounts() {
        const view = panel.querySelector('[data-task-view]');
        if (!view) return;
        for (const [kind, value] of [['open', view.dataset.openCount], ['done', view.dataset.doneCount]]) {
            const badge = document.querySelector(`[data-task-count="${kind}"]`);
            if (badge && value !== undefined) badge.textContent = value;
        }
    }

    async function show(address) {
        const path = new URL(address, window.location.href).pathname;
        const loaded = await Q.loadFragment(`${path}/async`, panel);
        if (loaded) {
            markTab(path);
            updateCounts();
        }
        return loaded;
    }

    document.addEventListener('click', (event) => {
        const tab = event.target.closest('[data-task-tabs] a[data-task-tab]');
        if (!tab || event.defaultPrevented) return;
        if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
        event.preventDefault();
        show(tab.href).then((loaded) => {
            if (!loaded) return;
            history.pushState({ qrvTasks: tab.href }, '', tab.href);
            panel.focus({ preventScroll: true });
        });
    });

    window.addEventListener('popstate', (event) => {
        if (event.state && event.state.qrvTasks) show(window.location.href);
    });
    history.replaceState({ qrvTasks: window.location.href }, '', window.location.href);

    async function markDone(button) {
        const row = button.closest('[data-task]');
        const name = row ? row.dataset.taskTest : '';
        button.disabled = true;
        try {
            const answer = await fetch('/dashboard/tasks/opened', {
                method: 'PUT',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/json' },
                body: String(Number(button.dataset.taskDone)),
            });
            if (!answer.ok) {
                Q.showError(await answer.text(), answer.status);
                button.disabled = false;
                return;
            }
        } catch (failure) {
            Q.showError('The server could not be reached. Please try again.');
            button.disabled = false;
            return;
        }
        const next = row && (row.nextElementSibling || row.previousElementSibling);
        const nextIndex = next ? next.dataset.task : null;
        if (await show('/dashboard/tasks/opened')) {
            Q.notify(name ? `Marked "${name}" as done.` : 'Marked the task as done.');
            const focus = (nextIndex && panel.querySelector(`[data-task-done="${nextIndex}"]`)) || panel;
            focus.focus({ preventScroll: focus === panel });
        }
    }

    panel.addEventListener('click', (event) => {
        const button = event.target.closest('[data-task-done]');
        if (button && !button.disabled) markDone(button);
    });
})();
