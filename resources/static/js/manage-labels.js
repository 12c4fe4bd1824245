// Quorvane: the label editor of a project. Every addition, change and deletion is saved at once
// as the project's whole label list (POST ".../labels"); when the editor closes after a change,
// the list page is loaded again so that its chips and filter show the new labels.
(() => {
    'use strict';

    const Q = window.Quorvane;
    const element = Q.element;

    function chip(label) {
        const badge = element('span', 'badge label-chip');
        badge.dataset.color = label.Color;
        const dot = element('span', 'label-chip__dot');
        dot.setAttribute('aria-hidden', 'true');
        badge.append(dot, document.createTextNode(label.Name));
        return badge;
    }

    function setUp(root) {
        if (root.dataset.labelsReady) return;
        root.dataset.labelsReady = 'true';
        const dialog = root.closest('dialog');
        const list = root.querySelector('[data-label-list]');
        const empty = root.querySelector('[data-labels-empty]');
        const error = root.querySelector('[data-form-error]');
        const statusLine = root.querySelector('[data-labels-status]');
        const form = root.querySelector('[data-label-form]');
        const title = form.querySelector('[data-label-form-title]');
        const name = form.elements.labelName;
        const description = form.elements.labelDescription;
        const save = form.querySelector('[data-label-save]');
        const cancel = form.querySelector('[data-label-cancel]');
        const confirmDialog = document.getElementById(root.dataset.deleteDialog);
        const confirm = confirmDialog?.querySelector('[data-delete-confirm]');

        let labels = Array.from(list.querySelectorAll('[data-label-row]'), (li) => ({
            Name: li.dataset.labelName,
            Description: li.dataset.labelDescription || '',
            Color: li.dataset.labelColor || '',
        }));
        let editing = -1;   // the label the form changes; -1 adds one
        let removing = -1;  // the label the delete dialog asks about
        let changed = false;

        function fieldError(message) {
            const field = form.querySelector('[data-field-error]');
            if (message) name.setAttribute('aria-invalid', 'true');
            else name.removeAttribute('aria-invalid');
            field.textContent = message || '';
        }

        function render() {
            list.replaceChildren();
            labels.forEach((label, i) => {
                const li = element('li', 'label-list__row');
                li.dataset.labelRow = '';
                const text = element('span', 'label-list__text');
                text.append(chip(label));
                if (label.Description) text.append(' ', element('span', 'text-muted text-small', label.Description));
                const buttons = element('span', 'btn-group');
                const edit = element('button', 'btn btn--ghost btn--small', 'Change');
                edit.type = 'button';
                edit.dataset.labelEdit = String(i);
                edit.setAttribute('aria-label', `Change the label ${label.Name}`);
                const remove = element('button', 'btn btn--ghost btn--small', 'Delete');
                remove.type = 'button';
                remove.dataset.labelRemove = String(i);
                remove.setAttribute('aria-label', `Delete the label ${label.Name}`);
                buttons.append(edit, remove);
                li.append(text, buttons);
                list.append(li);
            });
            empty.hidden = labels.length > 0;
        }

        function resetForm() {
            editing = -1;
            form.reset();
            name.readOnly = false;
            title.textContent = 'New label';
            save.textContent = 'Add label';
            cancel.hidden = true;
            fieldError('');
        }

        function chosenColor() {
            return form.querySelector('input[name="labelColor"]:checked')?.value || '';
        }

        // Saves next as the whole list; the shown list changes only when the server took it.
        async function store(next, done) {
            error.textContent = '';
            save.disabled = true;
            try {
                const answer = await fetch(root.dataset.url, {
                    method: 'POST',
                    credentials: 'same-origin',
                    headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify(next),
                });
                if (!answer.ok) {
                    Q.showError(await answer.text(), answer.status);
                    return false;
                }
                labels = next;
                changed = true;
                render();
                statusLine.textContent = done;
                return true;
            } catch (failure) {
                error.textContent = 'The server could not be reached. Please try again.';
                return false;
            } finally {
                save.disabled = false;
            }
        }

        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            const label = { Name: name.value.trim(), Description: description.value.trim(), Color: chosenColor() };
            if (!label.Name) {
                fieldError('Give the label a name.');
                name.focus();
                return;
            }
            if (labels.some((other, i) => i !== editing && other.Name === label.Name)) {
                fieldError('The project has a label of this name already.');
                name.focus();
                return;
            }
            fieldError('');
            const next = labels.slice();
            if (editing >= 0) next[editing] = label;
            else next.push(label);
            const verb = editing >= 0 ? 'changed' : 'added';
            if (await store(next, `The label ${label.Name} was ${verb}.`)) {
                resetForm();
                name.focus();
            }
        });

        cancel.addEventListener('click', () => {
            resetForm();
            name.focus();
        });

        list.addEventListener('click', (event) => {
            const edit = event.target.closest('[data-label-edit]');
            const remove = event.target.closest('[data-label-remove]');
            if (edit) {
                editing = Number(edit.dataset.labelEdit);
                const label = labels[editing];
                name.value = label.Name;
                // A new name would be a new label: the tests carrying the old one would lose it.
                name.readOnly = true;
                description.value = label.Description;
                const radio = Array.from(form.querySelectorAll('input[name="labelColor"]')).find((r) => r.value === label.Color);
                if (radio) radio.checked = true;
                title.textContent = `Change the label ${label.Name}`;
                save.textContent = 'Save label';
                cancel.hidden = false;
                description.focus();
            } else if (remove && confirmDialog) {
                removing = Number(remove.dataset.labelRemove);
                Q.openDialog(confirmDialog, remove);
            }
        });

        if (confirm) {
            confirm.addEventListener('click', async () => {
                if (removing < 0) return;
                const label = labels[removing];
                const next = labels.filter((_, i) => i !== removing);
                confirm.disabled = true;
                const done = await store(next, `The label ${label.Name} was deleted.`);
                confirm.disabled = false;
                removing = -1;
                Q.closeDialog(confirmDialog, done ? 'deleted' : 'cancel');
                if (done) {
                    resetForm();
                    name.focus();
                }
            });
        }

        // The buttons drawn here carry the index of their label.
        render();

        dialog.addEventListener('close', async () => {
            if (!changed) return;
            changed = false;
            const panel = document.querySelector('[data-tab-panel]');
            if (!panel || !(await Q.loadFragment(window.location.href, panel))) window.location.reload();
        });
    }

    function start() {
        for (const root of document.querySelectorAll('[data-manage-labels]')) setUp(root);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
