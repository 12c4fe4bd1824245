// The test case editor of the new-case and the edit page: steps added, edited, moved and
// removed (after asking) through the step dialogs, preconditions added and removed, SUT versions
// and variants chosen, and the whole case sent as one JSON object. A created or edited case
// opens its page. The step list shows each text as typed with its line breaks; once the list
// names the Markdown service (data-markdown-url), each text is shown rendered by it instead.
(() => {
    'use strict';

    const Q = window.Quorvane;
    const element = Q.element;

    const setFieldError = Q.setFieldError;

    // Outline icons of the row actions, drawn in the button's text colour.
    const ICONS = {
        edit: 'M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4',
        up: 'M12 19V5M6 11l6-6 6 6',
        down: 'M12 5v14M6 13l6 6 6-6',
        remove: 'M5 7h14M10 7V4h4v3M7 7l1 13h8l1-13M10 11v6M14 11v6',
    };

    function icon(name) {
        const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
        svg.setAttribute('viewBox', '0 0 24 24');
        svg.setAttribute('aria-hidden', 'true');
        svg.setAttribute('focusable', 'false');
        const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
        path.setAttribute('d', ICONS[name]);
        path.setAttribute('fill', 'none');
        path.setAttribute('stroke', 'currentColor');
        path.setAttribute('stroke-width', '2');
        path.setAttribute('stroke-linecap', 'round');
        path.setAttribute('stroke-linejoin', 'round');
        svg.append(path);
        return svg;
    }

    function button(label, data, ariaLabel, { iconName, className = '' } = {}) {
        const b = element('button', `btn btn--small btn-row-action ${className}`.trim());
        b.type = 'button';
        if (iconName) b.append(icon(iconName));
        b.append(element('span', 'btn-row-action__label', label));
        for (const [key, value] of Object.entries(data)) b.dataset[key] = value;
        if (ariaLabel) b.setAttribute('aria-label', ariaLabel);
        return b;
    }

    // Rendered step texts by their Markdown, kept for the page's life.
    const rendered = new Map();

    // Fills el with the rendered text once the Markdown service answers; until then, and when
    // it does not, el keeps the text as typed.
    async function showRendered(el, text, serviceUrl) {
        if (!serviceUrl || !text.trim()) return;
        let html = rendered.get(text);
        if (html === undefined) {
            try {
                const answer = await Q.post(serviceUrl, { text });
                if (!answer.ok) return;
                html = await answer.text();
            } catch (failure) {
                return;
            }
            rendered.set(text, html);
        }
        if (el.dataset.source !== text) return;
        el.innerHTML = html;
        el.classList.remove('steps__plain');
        el.classList.add('markdown');
    }

    function setUp(form) {
        if (form.dataset.editorReady) return;
        form.dataset.editorReady = 'true';
        const root = form.parentElement;
        const list = form.querySelector('[data-steps]');
        const empty = form.querySelector('[data-steps-empty]');
        const count = form.querySelector('[data-step-count]');
        const dialog = root.querySelector('[data-step-dialog]');
        const stepForm = dialog.querySelector('[data-step-form]');
        const dialogTitle = dialog.querySelector('[data-step-dialog-title]');
        const actionInput = dialog.querySelector('#step-action');
        const expectedInput = dialog.querySelector('#step-expected');
        const formError = form.querySelector('[data-form-error]');
        const removeDialog = root.querySelector('[data-step-remove-dialog]');
        let removing = -1;  // the step the remove dialog asks about

        // The steps are kept here; the list is drawn from them.
        const steps = Array.from(list.querySelectorAll('[data-step]')).map((li) => ({
            action: li.dataset.stepAction || '',
            expected: li.dataset.stepExpected || '',
        }));
        let editing = -1;  // the step the dialog edits; -1 adds one

        function stepText(text, emptyText) {
            const el = element('div', 'steps__text steps__plain', text || emptyText);
            if (!text) {
                el.classList.add('steps__empty');
                return el;
            }
            el.dataset.source = text;
            showRendered(el, text, list.dataset.markdownUrl);
            return el;
        }

        function render(focusIndex, focusWhat) {
            list.replaceChildren();
            steps.forEach((step, i) => {
                const n = i + 1;
                const li = element('li', 'steps__item');
                li.dataset.step = '';
                const body = element('div', 'steps__body');
                const action = element('div');
                action.append(element('h4', 'steps__heading', 'Action'), stepText(step.action, '—'));
                const expected = element('div');
                expected.append(element('h4', 'steps__heading', 'Expected result'), stepText(step.expected, '—'));
                body.append(action, expected);
                const actions = element('div', 'steps__actions');
                actions.append(
                    button('Edit', { stepEdit: i }, `Edit step ${n}`, { iconName: 'edit' }),
                    button('Up', { stepUp: i }, `Move step ${n} up`, { iconName: 'up' }),
                    button('Down', { stepDown: i }, `Move step ${n} down`, { iconName: 'down' }),
                    button('Remove', { stepRemove: i }, `Remove step ${n}`, { iconName: 'remove', className: 'btn--danger-quiet' }),
                );
                actions.querySelector('[data-step-up]').disabled = i === 0;
                actions.querySelector('[data-step-down]').disabled = i === steps.length - 1;
                li.append(body, actions);
                list.append(li);
            });
            empty.hidden = steps.length > 0;
            if (count) count.textContent = `(${steps.length})`;
            if (focusIndex !== undefined && focusIndex >= 0 && focusIndex < steps.length) {
                const target = list.querySelector(`[data-step-${focusWhat || 'edit'}="${focusIndex}"]`);
                (target && !target.disabled ? target : list.querySelector(`[data-step-edit="${focusIndex}"]`))?.focus();
            }
        }

        function openStep(index, opener) {
            editing = index;
            const step = index >= 0 ? steps[index] : { action: '', expected: '' };
            dialogTitle.textContent = index >= 0 ? `Edit step ${index + 1}` : `Add step ${steps.length + 1}`;
            actionInput.value = step.action;
            expectedInput.value = step.expected;
            setFieldError(actionInput, '');
            Q.openDialog(dialog, opener);
        }

        function removeStep(i) {
            steps.splice(i, 1);
            render(Math.min(i, steps.length - 1));
            if (steps.length === 0) form.querySelector('[data-step-add]').focus();
        }

        // A step goes only after the user confirms; without the dialog the removal asks nothing.
        function askRemove(i, opener) {
            if (!removeDialog) {
                removeStep(i);
                return;
            }
            removing = i;
            removeDialog.querySelector('[data-step-remove-title]').textContent = `Remove step ${i + 1}?`;
            removeDialog.querySelector('[data-step-remove-action]').textContent = steps[i].action;
            Q.openDialog(removeDialog, opener);
        }

        if (removeDialog) {
            removeDialog.querySelector('[data-step-remove-confirm]').addEventListener('click', () => {
                const i = removing;
                removing = -1;
                Q.closeDialog(removeDialog, 'removed');
                if (i >= 0 && i < steps.length) removeStep(i);
            });
            removeDialog.addEventListener('close', () => { removing = -1; });
        }

        stepForm.addEventListener('submit', (event) => {
            event.preventDefault();
            if (!actionInput.value.trim()) {
                setFieldError(actionInput, 'Describe what the tester does.');
                actionInput.focus();
                return;
            }
            const step = { action: actionInput.value, expected: expectedInput.value };
            let index = editing;
            if (index >= 0) steps[index] = step;
            else index = steps.push(step) - 1;
            Q.closeDialog(dialog, 'saved');
            render(index);
        });

        form.addEventListener('click', (event) => {
            const target = event.target.closest('button');
            if (!target || !form.contains(target)) return;
            const d = target.dataset;
            if (d.stepAdd !== undefined) {
                openStep(-1, target);
            } else if (d.stepEdit !== undefined) {
                openStep(Number(d.stepEdit), target);
            } else if (d.stepUp !== undefined) {
                const i = Number(d.stepUp);
                if (i > 0) [steps[i - 1], steps[i]] = [steps[i], steps[i - 1]];
                render(i - 1, 'up');
            } else if (d.stepDown !== undefined) {
                const i = Number(d.stepDown);
                if (i < steps.length - 1) [steps[i + 1], steps[i]] = [steps[i], steps[i + 1]];
                render(i + 1, 'down');
            } else if (d.stepRemove !== undefined) {
                askRemove(Number(d.stepRemove), target);
            } else if (d.preconditionAdd !== undefined) {
                addPrecondition('').focus();
            } else if (d.preconditionRemove !== undefined) {
                target.closest('[data-precondition]').remove();
                numberPreconditions();
                form.querySelector('[data-precondition-add]').focus();
            } else {
                return;
            }
            event.preventDefault();
        });

        const preconditions = form.querySelector('[data-preconditions]');
        for (const remove of preconditions.querySelectorAll('[data-precondition-remove]')) remove.prepend(icon('remove'));
        let preconditionCounter = preconditions.children.length;
        function addPrecondition(text) {
            const n = ++preconditionCounter;
            const li = element('div', 'editor-list__row cluster');
            li.dataset.precondition = '';
            const label = element('label', 'visually-hidden', `Precondition ${n}`);
            const input = element('input', 'input');
            input.type = 'text';
            input.id = `precondition-new-${n}`;
            input.value = text;
            label.htmlFor = input.id;
            const remove = button('Remove', { preconditionRemove: '' }, `Remove precondition ${n}`, { iconName: 'remove' });
            li.append(label, input, remove);
            preconditions.append(li);
            numberPreconditions();
            return input;
        }
        function numberPreconditions() { Q.numberPreconditions(preconditions); }
        numberPreconditions();

        // A version's checkbox and its variants go together: checking a version chooses all its
        // variants, choosing a variant chooses its version.
        form.addEventListener('change', (event) => {
            const version = event.target.closest('[data-sut-version]');
            if (!version) return;
            const check = version.querySelector('[data-sut-version-check]');
            const variants = version.querySelectorAll('[data-sut-variant]');
            if (event.target === check) {
                for (const v of variants) v.checked = check.checked;
            } else if (event.target.matches('[data-sut-variant]')) {
                check.checked = Array.from(variants).some((v) => v.checked);
            }
        });

        function wholeNumber(input, label) {
            const text = input.value.trim();
            if (text === '') return 0;
            if (!/^\d+$/.test(text)) {
                setFieldError(input, `${label} must be a whole number of 0 or more.`);
                return null;
            }
            setFieldError(input, '');
            return Number(text);
        }

        function collect() {
            const name = form.elements.inputTestCaseName;
            const hours = wholeNumber(form.elements.inputHours, 'Hours');
            const minutes = wholeNumber(form.elements.inputMinutes, 'Minutes');
            setFieldError(name, name.value.trim() ? '' : 'Give the test case a name.');
            const invalid = form.querySelector('[aria-invalid="true"]');
            if (invalid || hours === null || minutes === null) {
                (invalid || form.elements.inputHours).focus();
                return null;
            }
            const sut = {};
            for (const version of form.querySelectorAll('[data-sut-version]')) {
                if (!version.querySelector('[data-sut-version-check]').checked) continue;
                const versionName = version.dataset.sutVersion;
                sut[versionName] = {
                    Name: versionName,
                    Variants: Array.from(version.querySelectorAll('[data-sut-variant]:checked'))
                        .map((v) => ({ Name: v.dataset.sutVariant })),
                };
            }
            const labels = Array.from(form.querySelectorAll('[data-label]:checked')).map((l) => ({
                Name: l.dataset.label, Description: l.dataset.labelDescription || '', Color: l.dataset.labelColor || '',
            }));
            return {
                InputTestCaseName: name.value,
                InputTestCaseDescription: form.elements.inputTestCaseDescription.value,
                InputTestCasePreconditions: Array.from(preconditions.querySelectorAll('input'))
                    .map((i) => i.value).filter((text) => text.trim() !== ''),
                InputTestCaseLabels: labels,
                InputHours: hours,
                InputMinutes: minutes,
                InputTestCaseSUTVersions: sut,
                InputSteps: steps.map((s, i) => ({ ID: i + 1, Actual: s.action, Expected: s.expected })),
            };
        }

        function caseAddress(name) {
            return `${form.dataset.projectPath}testcases/${encodeURIComponent(name)}/`;
        }

        async function send(data) {
            const edit = form.dataset.mode === 'edit';
            const body = edit ? {
                IsMinor: form.elements.isMinor.checked,
                InputCommitMessage: form.elements.inputCommitMessage.value,
                Data: data,
            } : data;
            // The version this page shows: the server refuses the edit when it is no longer the newest.
            if (edit && form.dataset.baseVersion) body.BaseVersionNr = Number(form.dataset.baseVersion);
            const answer = await fetch(form.dataset.submitUrl + (edit ? '?fragment=true' : ''), {
                method: edit ? 'PUT' : 'POST',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(body),
                // A creation answers 303 to the list; the case's own page is where the user goes.
                redirect: 'manual',
            });
            if (answer.type === 'opaqueredirect' || answer.status === 303 || answer.status === 201) {
                const header = answer.headers.get('newName');
                let name = data.InputTestCaseName;
                if (header) {
                    try { name = decodeURIComponent(header.replace(/\+/g, '%20')); } catch (e) { /* keep the sent name */ }
                } else if (!edit) {
                    name = name.trim();
                }
                release();
                window.location.assign(caseAddress(name));
                return true;
            }
            Q.showError(await answer.text(), answer.status);
            return false;
        }

        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            formError.textContent = '';
            const data = collect();
            if (!data) return;
            const submit = form.querySelector('[data-case-submit]');
            submit.disabled = true;
            try {
                if (await send(data)) return;
            } catch (failure) {
                formError.textContent = 'The server could not be reached. Please try again.';
            }
            submit.disabled = false;
        });

        render();
        // Leaving half-filled asks first; a saved form goes on without asking.
        const release = Q.guardForm(form, () => steps);
    }

    function start() {
        for (const form of document.querySelectorAll('[data-case-editor]')) setUp(form);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
