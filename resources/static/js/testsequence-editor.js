// The test sequence editor of the new-sequence and the edit page: test cases chosen in the
// selection dialog, put in order and removed, preconditions added and removed, and the sequence
// sent as the form values the server reads. A created or edited sequence opens its page.
(() => {
    'use strict';

    const Q = window.Quorvane;
    const element = Q.element;
    const FORBIDDEN = ['/', '\\', '?', '#'];

    function button(label, data, ariaLabel) {
        const b = element('button', 'btn btn--ghost btn--small', label);
        b.type = 'button';
        for (const [key, value] of Object.entries(data)) b.dataset[key] = value;
        if (ariaLabel) b.setAttribute('aria-label', ariaLabel);
        return b;
    }

    function setFieldError(input, message) {
        const error = input.closest('.field')?.querySelector('[data-field-error]');
        if (message) input.setAttribute('aria-invalid', 'true');
        else input.removeAttribute('aria-invalid');
        if (error) error.textContent = message || '';
    }

    // The name rules the server applies, so that a mistake shows beside the field.
    function nameProblem(name) {
        const trimmed = name.trim();
        if (!trimmed) return 'Give the test sequence a name.';
        if (new TextEncoder().encode(trimmed).length < 4) return 'The name needs at least four characters.';
        const bad = FORBIDDEN.find((c) => trimmed.includes(c));
        if (bad) return `The name may not contain the character ${bad}.`;
        return '';
    }

    function setUp(form) {
        if (form.dataset.editorReady) return;
        form.dataset.editorReady = 'true';
        const root = form.parentElement;
        const list = form.querySelector('[data-chosen-cases]');
        const empty = form.querySelector('[data-cases-empty]');
        const count = form.querySelector('[data-case-count]');
        const total = form.querySelector('[data-cases-total]');
        const addButton = form.querySelector('[data-case-add]');
        const dialog = root.querySelector('[data-case-selection]');
        const formError = form.querySelector('[data-form-error]');

        // What the project's test cases need for the list: steps and estimate, by name.
        const known = new Map();
        for (const option of dialog.querySelectorAll('[data-case-option]')) {
            known.set(option.dataset.caseOption, {
                steps: Number(option.dataset.caseSteps) || 0,
                minutes: (Number(option.dataset.caseHours) || 0) * 60 + (Number(option.dataset.caseMinutes) || 0),
            });
        }
        // The chosen test cases, in execution order; the list is drawn from them.
        const chosen = Array.from(list.querySelectorAll('[data-chosen-case]')).map((li) => li.dataset.chosenCase);

        function render(focusIndex, focusWhat) {
            list.replaceChildren();
            let steps = 0;
            let minutes = 0;
            chosen.forEach((name, i) => {
                const n = i + 1;
                const info = known.get(name);
                if (info) {
                    steps += info.steps;
                    minutes += info.minutes;
                }
                const li = element('li', 'steps__item sequence-cases__item');
                li.dataset.chosenCase = name;
                const body = element('div', 'sequence-cases__body');
                body.append(element('strong', 'sequence-cases__name', name));
                if (info) {
                    body.append(element('span', 'text-muted text-small',
                        `${info.steps} ${info.steps === 1 ? 'step' : 'steps'} · ${Math.floor(info.minutes / 60)} h ${info.minutes % 60} min`));
                } else {
                    body.append(element('span', 'text-muted text-small', 'no longer in the project: left out when saved'));
                }
                const actions = element('div', 'steps__actions');
                actions.append(
                    button('Up', { caseUp: i }, `Move ${name} (position ${n}) up`),
                    button('Down', { caseDown: i }, `Move ${name} (position ${n}) down`),
                    button('Remove', { caseRemove: i }, `Remove ${name} (position ${n})`),
                );
                actions.querySelector('[data-case-up]').disabled = i === 0;
                actions.querySelector('[data-case-down]').disabled = i === chosen.length - 1;
                li.append(body, actions);
                list.append(li);
            });
            empty.hidden = chosen.length > 0;
            count.textContent = `(${chosen.length})`;
            total.textContent = chosen.length
                ? `${chosen.length} ${chosen.length === 1 ? 'test case' : 'test cases'} · ${steps} ${steps === 1 ? 'step' : 'steps'} · estimated ${Math.floor(minutes / 60)} h ${minutes % 60} min`
                : '';
            if (focusIndex !== undefined && focusIndex >= 0 && focusIndex < chosen.length) {
                const target = list.querySelector(`[data-case-${focusWhat || 'remove'}="${focusIndex}"]`);
                (target && !target.disabled ? target : list.querySelector(`[data-case-remove="${focusIndex}"]`))?.focus();
            }
        }

        // ---------- The selection dialog ----------

        const filter = dialog.querySelector('[data-case-filter]');
        const filterEmpty = dialog.querySelector('[data-case-filter-empty]');
        if (filter) {
            filter.addEventListener('input', () => {
                const needle = filter.value.trim().toLowerCase();
                let shown = 0;
                for (const option of dialog.querySelectorAll('[data-case-option]')) {
                    const hit = !needle || option.dataset.caseOption.toLowerCase().includes(needle);
                    option.hidden = !hit;
                    if (hit) shown += 1;
                }
                filterEmpty.hidden = shown > 0;
            });
        }
        dialog.querySelector('[data-case-selection-form]').addEventListener('submit', (event) => {
            event.preventDefault();
            const picked = Array.from(dialog.querySelectorAll('[data-case-choice]:checked'));
            const first = chosen.length;
            for (const box of picked) {
                chosen.push(box.value);
                box.checked = false;
            }
            if (filter) {
                filter.value = '';
                filter.dispatchEvent(new Event('input'));
            }
            Q.closeDialog(dialog, 'added');
            render();
            if (picked.length) list.querySelector(`[data-case-remove="${first}"]`)?.focus();
            else addButton.focus();
        });

        // ---------- Order, removal and preconditions ----------

        const preconditions = form.querySelector('[data-preconditions]');
        let preconditionCounter = preconditions.children.length;
        function addPrecondition(text) {
            const n = ++preconditionCounter;
            const row = element('div', 'editor-list__row cluster');
            row.dataset.precondition = '';
            const label = element('label', 'visually-hidden', `Precondition ${n}`);
            const input = element('input', 'input');
            input.type = 'text';
            input.id = `precondition-new-${n}`;
            input.value = text;
            label.htmlFor = input.id;
            row.append(label, input, button('Remove', { preconditionRemove: '' }, `Remove precondition ${n}`));
            preconditions.append(row);
            numberPreconditions();
            return input;
        }
        function numberPreconditions() { Q.numberPreconditions(preconditions); }
        numberPreconditions();

        form.addEventListener('click', (event) => {
            const target = event.target.closest('button');
            if (!target || !form.contains(target)) return;
            const d = target.dataset;
            if (d.caseUp !== undefined) {
                const i = Number(d.caseUp);
                if (i > 0) [chosen[i - 1], chosen[i]] = [chosen[i], chosen[i - 1]];
                render(i - 1, 'up');
            } else if (d.caseDown !== undefined) {
                const i = Number(d.caseDown);
                if (i < chosen.length - 1) [chosen[i + 1], chosen[i]] = [chosen[i], chosen[i + 1]];
                render(i + 1, 'down');
            } else if (d.caseRemove !== undefined) {
                const i = Number(d.caseRemove);
                chosen.splice(i, 1);
                render(Math.min(i, chosen.length - 1));
                if (chosen.length === 0) addButton.focus();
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

        // ---------- Sending ----------

        function labelsOf() {
            const boxes = form.querySelectorAll('[data-label]:checked');
            const kept = form.querySelectorAll('[data-kept-label]');
            return Array.from(boxes).map((l) => ({
                Name: l.dataset.label, Description: l.dataset.labelDescription || '', Color: l.dataset.labelColor || '',
            })).concat(Array.from(kept).map((l) => ({
                Name: l.dataset.keptLabel, Description: l.dataset.labelDescription || '', Color: l.dataset.labelColor || '',
            })));
        }

        function collect() {
            const nameInput = form.elements.inputTestSequenceName;
            const problem = nameProblem(nameInput.value);
            setFieldError(nameInput, problem);
            if (problem) {
                nameInput.focus();
                return null;
            }
            const values = new URLSearchParams();
            values.set('inputTestSequenceName', nameInput.value.trim());
            values.set('inputTestSequenceDescription', form.elements.inputTestSequenceDescription.value);
            values.set('inputTestSequencePreconditions', JSON.stringify(Array.from(preconditions.querySelectorAll('input'))
                .map((i) => i.value).filter((text) => text.trim() !== '')));
            values.set('inputTestSequenceTestCase', chosen.filter((name) => known.has(name)).join('/'));
            values.set('inputTestSequenceLabels', JSON.stringify(labelsOf()));
            if (form.dataset.mode === 'edit') {
                values.set('inputCommitMessage', form.elements.inputCommitMessage.value);
                values.set('isMinor', form.elements.isMinor.checked ? 'true' : 'false');
                values.set('BaseVersionNr', form.dataset.baseVersion);
            }
            return values;
        }

        function sequenceAddress(name) {
            return `${form.dataset.projectPath}testsequences/${encodeURIComponent(name)}/`;
        }

        async function send(values) {
            const edit = form.dataset.mode === 'edit';
            const answer = await fetch(form.dataset.submitUrl + (edit ? '?fragment=true' : ''), {
                method: edit ? 'PUT' : 'POST',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                body: values,
                // A creation answers 303 to the list; the sequence's own page is where the user goes.
                redirect: 'manual',
            });
            if (answer.type === 'opaqueredirect' || answer.status === 303 || answer.status === 201) {
                release();
                window.location.assign(sequenceAddress(values.get('inputTestSequenceName')));
                return true;
            }
            Q.showError(await answer.text(), answer.status);
            return false;
        }

        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            formError.textContent = '';
            const values = collect();
            if (!values) return;
            const submit = form.querySelector('[data-sequence-submit]');
            submit.disabled = true;
            try {
                if (await send(values)) return;
            } catch (failure) {
                formError.textContent = 'The server could not be reached. Please try again.';
            }
            submit.disabled = false;
        });
        form.addEventListener('input', (event) => {
            if (event.target.matches('[aria-invalid]')) setFieldError(event.target, nameProblem(event.target.value));
        });

        render();
        // Leaving half-filled asks first; a saved form goes on without asking.
        const release = Q.guardForm(form, () => chosen);
    }

    function start() {
        for (const form of document.querySelectorAll('[data-sequence-editor]')) setUp(form);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
