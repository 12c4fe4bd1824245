// Quorvane: the settings of a project. Switches between its two areas without reloading the
// page, saves the project's description, visibility and image (chosen from a file, previewed,
// and sent as a data URL in a multipart form when saved), deletes the project, and edits the
// roles: each role's row of sixteen flags is sent in the order the server reads it for that
// role, an existing role's order or a new role's, and roles are added and deleted.
(() => {
    'use strict';
    if (window.QuorvaneSettings) return;

    const MAX_IMAGE_BYTES = 32 * 1024 * 1024;
    // What the server takes in one request: the largest image as base64, and a MiB for the rest
    // of the form. The form is sent multipart, which adds no more than its few part headers.
    const MAX_BODY_BYTES = Math.ceil(MAX_IMAGE_BYTES / 3) * 4 + 1024 * 1024;
    const PART_HEADERS_BYTES = 1024;
    const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/svg+xml'];
    const SAVED_KEY = 'qrv:project-settings-saved';

    // The flags of a role's row in the order the server reads them: a role the project has, and
    // a new role, whose row has the duplicate and assign flags of cases and of sequences the
    // other way round.
    const EXISTING_ORDER = Object.freeze([
        'Execute', 'CreateCase', 'EditCase', 'DeleteCase', 'DuplicateCase', 'AssignCase',
        'CreateSequence', 'EditSequence', 'DeleteSequence', 'DuplicateSequence', 'AssignSequence',
        'EditMembers', 'EditProject', 'DeleteProject', 'EditPermissions', 'DisplayProject',
    ]);
    const NEW_ORDER = Object.freeze(EXISTING_ORDER.map((flag, i) => {
        const swapped = { 4: 5, 5: 4, 9: 10, 10: 9 };
        return i in swapped ? EXISTING_ORDER[swapped[i]] : flag;
    }));

    // The row of flags (an object of flag names) in the order for an existing or a new role.
    function rowOf(flags, existing) {
        return (existing ? EXISTING_ORDER : NEW_ORDER).map((name) => Boolean(flags[name]));
    }

    const Q = () => window.Quorvane;

    function send(url, method, body, type) {
        return fetch(url, {
            method,
            credentials: 'same-origin',
            headers: type ? { 'Content-Type': type } : {},
            body,
        });
    }

    async function failed(answer) {
        Q().showError(await answer.text(), answer.status);
    }

    // ---------- The two areas ----------

    async function openArea(link, push) {
        const nav = document.querySelector('[data-settings-nav]');
        const tab = document.querySelector('[data-settings-tab]');
        if (!nav || !tab) return false;
        const base = link.href.replace(/\/$/, '');
        if (!(await Q().loadFragment(`${base}/async/tab`, tab))) return false;
        await Q().loadFragment(`${base}/async/nav`, nav);
        if (push) window.history.pushState({ qrvTab: link.href }, '', link.href);
        tab.focus({ preventScroll: true });
        return true;
    }

    // ---------- The project's data ----------

    // The image chosen for each form, read as a data URL only when the form is saved: the preview
    // shows the file itself, so a large image costs the page no text of tens of megabytes.
    const chosenImages = new WeakMap();

    function setImage(form, file) {
        const preview = form.querySelector('[data-image-preview]');
        const reset = form.querySelector('[data-image-reset]');
        if (!preview.dataset.original) preview.dataset.original = preview.getAttribute('src');
        const previous = chosenImages.get(form);
        if (!file) {
            chosenImages.delete(form);
            if (previous) URL.revokeObjectURL(previous.url);
            preview.src = preview.dataset.original;
            preview.alt = 'The current image of the project';
            reset.hidden = true;
            return;
        }
        const reason = !IMAGE_TYPES.includes(file.type) ? 'is no PNG, JPEG, GIF, WebP or SVG image.'
            : (file.size > MAX_IMAGE_BYTES ? 'is larger than 32 MiB.' : '');
        if (reason) {
            form.querySelector('[data-image-file]').value = '';
            wrongFile(`${file.name} ${reason}`);
            return;
        }
        if (previous) URL.revokeObjectURL(previous.url);
        const url = URL.createObjectURL(file);
        chosenImages.set(form, { file, url });
        preview.src = url;
        preview.alt = `The new image ${file.name}, not saved yet`;
        reset.hidden = false;
    }

    function wrongFile(message) {
        const dialog = document.getElementById('wrong-file');
        dialog.querySelector('[data-wrong-file-message]').textContent = message;
        Q().openDialog(dialog);
    }

    // The chosen image as a data URL, '' when none is chosen; null when the file cannot be read.
    function imageValue(form) {
        const chosen = chosenImages.get(form);
        if (!chosen) return Promise.resolve('');
        return new Promise((resolve) => {
            const reader = new FileReader();
            reader.addEventListener('load', () => resolve(String(reader.result)));
            reader.addEventListener('error', () => resolve(null));
            reader.readAsDataURL(chosen.file);
        });
    }

    async function saveProject(form) {
        const formError = form.querySelector('[data-form-error]');
        const button = form.querySelector('[type="submit"]');
        formError.textContent = '';
        const description = form.elements.inputProjectDesc.value;
        button.disabled = true;
        const logo = await imageValue(form);
        if (logo === null) {
            button.disabled = false;
            wrongFile(`${chosenImages.get(form).file.name} could not be read.`);
            return;
        }
        // Multipart, as uploads are: the image's base64 text goes as it is, so that every image
        // the page takes fits the server's limit. What still does not fit is never sent.
        const size = new Blob([description]).size + logo.length + PART_HEADERS_BYTES;
        if (size > MAX_BODY_BYTES) {
            button.disabled = false;
            formError.textContent = 'The description and the image are too large to be saved together. '
                + 'Please shorten the description or choose a smaller image.';
            return;
        }
        const values = new FormData();
        values.set('inputProjectDesc', description);
        const visibility = form.querySelector('input[name="optionsProjectVisibility"]:checked');
        values.set('optionsProjectVisibility', visibility ? visibility.value : '');
        values.set('inputProjectLogo', logo);
        try {
            const answer = await send(form.getAttribute('action'), 'POST', values);
            if (!answer.ok) {
                await failed(answer);
                return;
            }
            // The project's header above the tabs shows the new data after a reload.
            window.sessionStorage.setItem(SAVED_KEY, '1');
            window.location.reload();
        } catch (failure) {
            formError.textContent = 'The server could not be reached. Please try again.';
        } finally {
            button.disabled = false;
        }
    }

    async function deleteProject(dialog) {
        const form = document.querySelector('[data-project-settings-form]');
        const error = dialog.querySelector('[data-form-error]');
        error.textContent = '';
        try {
            const answer = await send(form.getAttribute('action'), 'DELETE');
            if (answer.ok) {
                window.location.assign('/explore/projects');
                return;
            }
            Q().closeDialog(dialog);
            await failed(answer);
        } catch (failure) {
            error.textContent = 'The server could not be reached. Please try again.';
        }
    }

    // ---------- Roles ----------

    function flagHeads(table) {
        return Array.from(table.querySelectorAll('[data-role-flags] th[data-flag]'));
    }

    // A row for a new role: a name field and one box per flag, seeing the project chosen.
    function newRoleRow(table) {
        const row = document.createElement('tr');
        row.dataset.roleNew = '';
        const head = document.createElement('th');
        head.scope = 'row';
        head.dataset.label = 'Role';
        const input = document.createElement('input');
        input.type = 'text';
        input.className = 'input roles__name';
        input.required = true;
        input.autocomplete = 'off';
        input.setAttribute('aria-label', 'Name of the new role');
        input.dataset.roleName = '';
        head.append(input);
        row.append(head);
        for (const th of flagHeads(table)) {
            const cell = document.createElement('td');
            cell.dataset.label = th.dataset.columnLabel;
            const box = document.createElement('input');
            box.type = 'checkbox';
            box.dataset.flag = th.dataset.flag;
            box.checked = th.dataset.flag === 'DisplayProject';
            box.setAttribute('aria-label', `New role: ${th.dataset.flagLabel}`);
            cell.append(box);
            row.append(cell);
        }
        const actions = document.createElement('td');
        actions.dataset.label = '';
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'btn btn--small btn--ghost';
        remove.dataset.removeRoleRow = '';
        remove.textContent = 'Remove';
        remove.setAttribute('aria-label', 'Remove the new role');
        actions.append(remove);
        row.append(actions);
        input.addEventListener('input', () => {
            const name = input.value.trim() || 'New role';
            for (const box of row.querySelectorAll('input[type="checkbox"]')) {
                const th = flagHeads(table).find((h) => h.dataset.flag === box.dataset.flag);
                box.setAttribute('aria-label', `${name}: ${th.dataset.flagLabel}`);
            }
            remove.setAttribute('aria-label', `Remove the new role ${input.value.trim()}`.trim());
        });
        return row;
    }

    function roleName(row) {
        return row.hasAttribute('data-role-existing') ? row.dataset.role : row.querySelector('[data-role-name]').value.trim();
    }

    // The body of the save, or a problem to show.
    function rolesBody(form) {
        const names = [];
        const rows = [];
        for (const row of form.querySelectorAll('[data-role-rows] > tr')) {
            const name = roleName(row);
            const input = row.querySelector('[data-role-name]');
            if (!name) return { problem: 'Every new role needs a name.', focus: input };
            if (names.includes(name)) return { problem: `There are two roles named “${name}”.`, focus: input };
            const flags = {};
            for (const box of row.querySelectorAll('input[type="checkbox"][data-flag]')) flags[box.dataset.flag] = box.checked;
            names.push(name);
            rows.push(rowOf(flags, row.hasAttribute('data-role-existing')));
        }
        return { body: { Names: names, Permissions: rows } };
    }

    async function reloadRoles() {
        const tab = document.querySelector('[data-settings-tab]');
        const link = document.querySelector('[data-settings-area="Permission"]');
        if (tab && link) await Q().loadFragment(`${link.href.replace(/\/$/, '')}/async/tab`, tab);
    }

    async function saveRoles(form) {
        const formError = form.querySelector('[data-form-error]');
        formError.textContent = '';
        const { body, problem, focus } = rolesBody(form);
        if (problem) {
            formError.textContent = problem;
            if (focus) focus.focus();
            return;
        }
        const button = form.querySelector('[type="submit"]');
        button.disabled = true;
        try {
            const answer = await send(form.dataset.rolesUrl, 'PUT', JSON.stringify(body), 'application/json');
            if (!answer.ok) {
                await failed(answer);
                return;
            }
            await reloadRoles();
            Q().notify('The roles were saved.');
        } catch (failure) {
            formError.textContent = 'The server could not be reached. Please try again.';
        } finally {
            button.disabled = false;
        }
    }

    async function deleteRole(dialog) {
        const error = dialog.querySelector('[data-form-error]');
        error.textContent = '';
        const name = dialog.dataset.role;
        try {
            const answer = await send(dialog.dataset.deleteRoleUrl, 'DELETE', JSON.stringify(name), 'application/json');
            Q().closeDialog(dialog);
            if (!answer.ok) {
                await failed(answer);
                return;
            }
            await reloadRoles();
            Q().notify(`The role ${name} was deleted.`);
        } catch (failure) {
            error.textContent = 'The server could not be reached. Please try again.';
        }
    }

    // ---------- Events ----------

    document.addEventListener('click', (event) => {
        const area = event.target.closest('[data-settings-nav] a[data-settings-area]');
        if (area && event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey) {
            event.preventDefault();
            if (area.getAttribute('aria-current') !== 'page') openArea(area, true);
            return;
        }
        const choose = event.target.closest('[data-image-choose]');
        if (choose) {
            choose.closest('form').querySelector('[data-image-file]').click();
            return;
        }
        const reset = event.target.closest('[data-image-reset]');
        if (reset) {
            const form = reset.closest('form');
            form.querySelector('[data-image-file]').value = '';
            setImage(form, null);
            return;
        }
        if (event.target.closest('#deleteProject [data-delete-confirm]')) {
            deleteProject(document.getElementById('deleteProject'));
            return;
        }
        const add = event.target.closest('[data-add-role]');
        if (add) {
            const form = add.closest('form');
            const table = form.querySelector('[data-roles-table]');
            const row = newRoleRow(table);
            form.querySelector('[data-role-rows]').append(row);
            row.querySelector('[data-role-name]').focus();
            return;
        }
        const removeRow = event.target.closest('[data-remove-role-row]');
        if (removeRow) {
            const form = removeRow.closest('form');
            removeRow.closest('tr').remove();
            form.querySelector('[data-add-role]')?.focus();
            return;
        }
        const del = event.target.closest('[data-delete-role]');
        if (del) {
            const dialog = document.getElementById('delete-role-dialog');
            dialog.dataset.role = del.dataset.deleteRole;
            dialog.querySelector('[data-delete-role-name]').textContent = del.dataset.deleteRole;
            dialog.querySelector('[data-form-error]').textContent = '';
            Q().openDialog(dialog, del);
            return;
        }
        const confirmDelete = event.target.closest('[data-delete-role-confirm]');
        if (confirmDelete) deleteRole(confirmDelete.closest('dialog'));
    });

    document.addEventListener('change', (event) => {
        const file = event.target.closest('[data-project-settings-form] [data-image-file]');
        if (file) setImage(file.closest('form'), file.files && file.files[0]);
    });

    document.addEventListener('submit', (event) => {
        const project = event.target.closest('[data-project-settings-form]');
        if (project) {
            event.preventDefault();
            saveProject(project);
            return;
        }
        const roles = event.target.closest('[data-roles-form]');
        if (roles) {
            event.preventDefault();
            saveRoles(roles);
        }
    });

    function start() {
        if (window.sessionStorage.getItem(SAVED_KEY)) {
            window.sessionStorage.removeItem(SAVED_KEY);
            Q().notify('The project was saved.');
        }
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();

    window.QuorvaneSettings = Object.freeze({ rowOf, EXISTING_ORDER, NEW_ORDER });
})();
