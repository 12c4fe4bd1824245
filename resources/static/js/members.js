// Quorvane: the member dialogs of a project's members tab: adding members (the names and roles
// go to the server as JSON arrays), removing one, and giving one another role (the name and the
// role as JSON texts). The tab is reloaded afterwards.
(() => {
    'use strict';
    if (window.QuorvaneMembers) return;

    async function reloadTab() {
        const panel = document.querySelector('[data-tab-panel]');
        if (panel && window.Quorvane) await window.Quorvane.loadFragment(window.location.href, panel);
        else window.location.reload();
    }

    async function answerOf(request, dialog, done) {
        const error = dialog.querySelector('[data-form-error]');
        if (error) error.textContent = '';
        try {
            const answer = await request;
            if (answer.ok) {
                window.Quorvane.closeDialog(dialog);
                await reloadTab();
                if (done) window.Quorvane.notify(done);
                return;
            }
            const body = await answer.text();
            window.Quorvane.closeDialog(dialog);
            window.Quorvane.showError(body, answer.status);
        } catch (failure) {
            if (error) error.textContent = 'The server could not be reached. Please try again.';
        }
    }

    function addMembers(form) {
        const dialog = form.closest('dialog');
        const names = Array.from(form.querySelectorAll('[data-member-candidate]:checked'), (box) => box.value);
        const error = form.querySelector('[data-form-error]');
        if (!names.length) {
            error.textContent = 'Choose at least one user.';
            return;
        }
        const role = form.querySelector('[data-member-role]').value;
        const body = new URLSearchParams({ members: JSON.stringify(names), roles: JSON.stringify(names.map(() => role)) });
        answerOf(fetch(form.dataset.membersUrl, {
            method: 'PUT',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
            body,
        }), dialog);
    }

    function removeMember(dialog) {
        const name = dialog.dataset.member;
        if (!name) return;
        const url = new URL(dialog.dataset.removeUrl, window.location.href);
        url.searchParams.set('members', JSON.stringify([name]));
        answerOf(fetch(url.toString(), { method: 'DELETE', credentials: 'same-origin' }), dialog);
    }

    function changeRole(form) {
        const dialog = form.closest('dialog');
        const name = dialog.dataset.member;
        const role = form.querySelector('[data-change-role-select]').value;
        if (!name) return;
        if (role === dialog.dataset.currentRole) {
            window.Quorvane.closeDialog(dialog);
            return;
        }
        const body = new URLSearchParams({ member: JSON.stringify(name), role: JSON.stringify(role) });
        answerOf(fetch(dialog.dataset.updateUrl, {
            method: 'PATCH',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
            body,
        }), dialog, `${name} is now ${role}.`);
    }

    document.addEventListener('submit', (event) => {
        const add = event.target.closest('[data-add-member-form]');
        if (add) {
            event.preventDefault();
            addMembers(add);
            return;
        }
        const change = event.target.closest('[data-change-role-form]');
        if (change) {
            event.preventDefault();
            changeRole(change);
        }
    });
    document.addEventListener('click', (event) => {
        const change = event.target.closest('[data-change-role]');
        if (change) {
            const dialog = document.getElementById('change-role-dialog');
            dialog.dataset.member = change.dataset.changeRole;
            dialog.dataset.currentRole = change.dataset.currentRole;
            dialog.querySelector('[data-change-role-member]').textContent = change.dataset.changeRole;
            const select = dialog.querySelector('[data-change-role-select]');
            select.value = change.dataset.currentRole;
            window.Quorvane.openDialog(dialog, change);
            return;
        }
        const remove = event.target.closest('[data-remove-member]');
        if (remove) {
            const dialog = document.getElementById('remove-member-dialog');
            dialog.dataset.member = remove.dataset.removeMember;
            dialog.querySelector('[data-remove-member-name]').textContent = remove.dataset.removeMember;
            window.Quorvane.openDialog(dialog, remove);
            return;
        }
        const confirm = event.target.closest('[data-remove-member-confirm]');
        if (confirm) removeMember(confirm.closest('dialog'));
    });

    window.QuorvaneMembers = Object.freeze({});
})();
