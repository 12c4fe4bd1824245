// Quorvane: the SUT versions and variants of a project. Each addition and deletion is saved at
// once as the project's whole set (POST ".../versions"); the choice of versions in the case
// editor on the same page is then drawn again, keeping what was chosen. A deletion asks to be
// confirmed by a second press of its button.
(() => {
    'use strict';

    const Q = window.Quorvane;
    const element = Q.element;

    function iconButton(data, label) {
        const b = element('button', 'btn-icon btn-icon--small', '×');
        b.type = 'button';
        Object.assign(b.dataset, data);
        b.setAttribute('aria-label', label);
        return b;
    }

    function byName(a, b) {
        if (a < b) return -1;
        return a > b ? 1 : 0;
    }

    // The case editor's choice of versions, drawn for the set, keeping the boxes checked before.
    function redrawChoice(versions) {
        for (const fieldset of document.querySelectorAll('[data-sut-versions]')) {
            const choice = fieldset.querySelector('[data-sut-choice]');
            const chosen = new Map();
            for (const v of choice.querySelectorAll('[data-sut-version]')) {
                chosen.set(v.dataset.sutVersion, {
                    on: v.querySelector('[data-sut-version-check]').checked,
                    variants: new Set(Array.from(v.querySelectorAll('[data-sut-variant]:checked'), (x) => x.dataset.sutVariant)),
                });
            }
            choice.replaceChildren();
            for (const name of Object.keys(versions).sort(byName)) {
                const before = chosen.get(name);
                const div = element('div', 'sut-choice__version');
                div.dataset.sutVersion = name;
                const label = element('label', 'check');
                const box = element('input');
                box.type = 'checkbox';
                box.dataset.sutVersionCheck = '';
                box.checked = Boolean(before && before.on);
                label.append(box, ' ', element('strong', '', name));
                div.append(label);
                if (versions[name].length) {
                    const variants = element('div', 'sut-choice__variants cluster');
                    for (const variant of versions[name]) {
                        const vl = element('label', 'check');
                        const vb = element('input');
                        vb.type = 'checkbox';
                        vb.dataset.sutVariant = variant;
                        vb.checked = Boolean(before && before.variants.has(variant));
                        vl.append(vb, ' ', element('span', '', variant));
                        variants.append(vl);
                    }
                    div.append(variants);
                }
                choice.append(div);
            }
            const some = Object.keys(versions).length > 0;
            fieldset.querySelector('[data-sut-hint]')?.toggleAttribute('hidden', !some);
            fieldset.querySelector('[data-sut-empty]')?.toggleAttribute('hidden', some);
        }
    }

    function setUp(root) {
        if (root.dataset.versionsReady) return;
        root.dataset.versionsReady = 'true';
        const canEdit = root.hasAttribute('data-can-edit');
        const list = root.querySelector('[data-version-list]');
        const empty = root.querySelector('[data-versions-empty]');
        const error = root.querySelector('[data-form-error]');
        const statusLine = root.querySelector('[data-versions-status]');
        const form = root.querySelector('[data-version-form]');
        const names = root.querySelector('[data-version-names]');

        // Version name to its variant names, in the order they were added.
        let versions = {};
        for (const item of list.querySelectorAll('[data-version-item]')) {
            versions[item.dataset.versionName] = Array.from(item.querySelectorAll('[data-variant-name]'), (v) => v.dataset.variantName);
        }

        function render() {
            list.replaceChildren();
            const keys = Object.keys(versions).sort(byName);
            for (const name of keys) {
                const li = element('li', 'version-list__item');
                li.dataset.versionItem = '';
                li.dataset.versionName = name;
                const head = element('div', 'version-list__head');
                head.append(element('strong', '', name));
                if (canEdit) {
                    const remove = element('button', 'btn btn--ghost btn--small', 'Delete version');
                    remove.type = 'button';
                    remove.dataset.versionRemove = '';
                    remove.setAttribute('aria-label', `Delete version ${name}`);
                    head.append(remove);
                }
                const variants = element('ul', 'version-list__variants cluster');
                variants.setAttribute('aria-label', `Variants of ${name}`);
                for (const variant of versions[name]) {
                    const v = element('li');
                    v.dataset.variantName = variant;
                    v.append(element('span', 'badge', variant));
                    if (canEdit) v.append(iconButton({ variantRemove: '' }, `Delete the variant ${variant} of ${name}`));
                    variants.append(v);
                }
                if (!versions[name].length) variants.append(element('li', 'text-muted text-small', 'no variants'));
                li.append(head, variants);
                list.append(li);
            }
            empty.hidden = keys.length > 0;
            if (names) {
                names.replaceChildren(...keys.map((k) => {
                    const o = element('option');
                    o.value = k;
                    return o;
                }));
            }
        }

        function body(set) {
            const out = {};
            for (const name of Object.keys(set)) out[name] = { Name: name, Variants: set[name].map((v) => ({ Name: v })) };
            return out;
        }

        async function store(next, done) {
            error.textContent = '';
            try {
                const answer = await fetch(root.dataset.url, {
                    method: 'POST',
                    credentials: 'same-origin',
                    headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify(body(next)),
                });
                if (!answer.ok) {
                    Q.showError(await answer.text(), answer.status);
                    return false;
                }
                versions = next;
                render();
                redrawChoice(versions);
                statusLine.textContent = done;
                return true;
            } catch (failure) {
                error.textContent = 'The server could not be reached. Please try again.';
                return false;
            }
        }

        function copy() {
            const next = {};
            for (const [k, v] of Object.entries(versions)) next[k] = v.slice();
            return next;
        }

        if (form) {
            const versionInput = form.elements.versionName;
            const variantInput = form.elements.variantName;
            const fieldError = (message) => {
                if (message) versionInput.setAttribute('aria-invalid', 'true');
                else versionInput.removeAttribute('aria-invalid');
                form.querySelector('[data-field-error]').textContent = message || '';
            };
            form.addEventListener('submit', async (event) => {
                event.preventDefault();
                const version = versionInput.value.trim();
                const variant = variantInput.value.trim();
                if (!version) {
                    fieldError('Name the version.');
                    versionInput.focus();
                    return;
                }
                const known = Object.hasOwn(versions, version);
                if (known && !variant) {
                    fieldError(`The version ${version} exists; give a variant to add to it.`);
                    variantInput.focus();
                    return;
                }
                if (known && versions[version].includes(variant)) {
                    fieldError(`The version ${version} has the variant ${variant} already.`);
                    variantInput.focus();
                    return;
                }
                fieldError('');
                const next = copy();
                if (!known) next[version] = [];
                if (variant) next[version].push(variant);
                const save = form.querySelector('[data-version-save]');
                save.disabled = true;
                const done = await store(next, variant ? `The variant ${variant} of ${version} was added.` : `The version ${version} was added.`);
                save.disabled = false;
                if (done) {
                    variantInput.value = '';
                    (known || variant ? variantInput : versionInput).focus();
                }
            });
        }

        // A first press arms a deletion, a second one carries it out.
        list.addEventListener('click', async (event) => {
            const button = event.target.closest('[data-version-remove], [data-variant-remove]');
            if (!button) return;
            if (!button.dataset.armed) {
                for (const other of list.querySelectorAll('[data-armed]')) disarm(other);
                const name = button.getAttribute('aria-label');
                const version = button.closest('[data-version-item]').dataset.versionName;
                button.dataset.armed = 'true';
                button.dataset.label = button.textContent;
                button.dataset.name = name;
                button.classList.add('btn--danger');
                // The name starts with the question the button now shows.
                if (button.matches('[data-version-remove]')) {
                    button.textContent = 'Press again to delete';
                    button.setAttribute('aria-label', `Press again to delete the version ${version}`);
                } else {
                    const variant = button.closest('[data-variant-name]').dataset.variantName;
                    button.textContent = 'Delete?';
                    button.setAttribute('aria-label', `Delete? Press again to delete the variant ${variant} of ${version}`);
                }
                statusLine.textContent = `${name}: press again to confirm.`;
                return;
            }
            const item = button.closest('[data-version-item]');
            const version = item.dataset.versionName;
            const next = copy();
            let done;
            if (button.matches('[data-version-remove]')) {
                delete next[version];
                done = `The version ${version} was deleted.`;
            } else {
                const variant = button.closest('[data-variant-name]').dataset.variantName;
                next[version] = next[version].filter((v) => v !== variant);
                done = `The variant ${variant} of ${version} was deleted.`;
            }
            button.disabled = true;
            if (await store(next, done)) {
                (form?.elements.versionName || root).focus();
            } else {
                button.disabled = false;
                disarm(button);
            }
        });

        function disarm(button) {
            delete button.dataset.armed;
            button.classList.remove('btn--danger');
            button.textContent = button.dataset.label || button.textContent;
            if (button.dataset.name) button.setAttribute('aria-label', button.dataset.name);
        }
    }

    function start() {
        for (const root of document.querySelectorAll('[data-manage-versions]')) setUp(root);
        // An address ending in "#manage-versions" (the dashboard links there) opens the editor.
        if (window.location.hash === '#manage-versions') {
            const dialog = document.getElementById('manage-versions');
            if (dialog && !dialog.open) Q.openDialog(dialog);
        }
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
