// The protocols tab: keeps the chosen kind and test in the cookies "selected" and "type", reads
// the matching protocol list as JSON and shows it, newest first.
(() => {
    'use strict';

    function setCookie(name, value, path) {
        document.cookie = `${name}=${encodeURIComponent(value)}; path=${path}; SameSite=Lax`;
    }

    // Each cell carries the name of its column, which narrow screens show beside it.
    function cell(text, className, label) {
        const td = document.createElement('td');
        if (className) td.className = className;
        if (label) td.dataset.label = label;
        td.textContent = text;
        return td;
    }

    function resultCell(value) {
        const td = document.createElement('td');
        td.className = 'table__result';
        td.dataset.label = 'Result';
        td.append(window.Quorvane.resultBadge(value));
        return td;
    }

    function formatDate(text) {
        const d = new Date(text);
        if (Number.isNaN(d.getTime())) return text;
        const pad = (n) => String(n).padStart(2, '0');
        return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())} UTC`;
    }

    function status(root, text) {
        const rows = root.querySelector('[data-protocols-rows]');
        const tr = document.createElement('tr');
        const td = cell(text, 'empty-state');
        td.colSpan = 7;
        td.dataset.protocolsStatus = '';
        tr.append(td);
        rows.replaceChildren(tr);
    }

    function render(root, kind, protocols) {
        const base = root.dataset.projectUrl;
        const rows = root.querySelector('[data-protocols-rows]');
        if (!protocols || protocols.length === 0) {
            status(root, 'No protocols yet.');
            return;
        }
        rows.replaceChildren();
        for (const p of protocols) {
            const tv = p.TestVersion || {};
            const tr = document.createElement('tr');
            tr.dataset.protocolRow = '';
            const test = document.createElement('td');
            test.dataset.label = 'Test';
            if (p.TestDeleted) {
                // The protocol of a deleted test case: its page is gone with the case, and a case
                // made again under the name is another one.
                test.append(tv.Test || '', ' ');
                const note = document.createElement('span');
                note.className = 'text-muted';
                note.dataset.protocolDeleted = '';
                note.textContent = '(deleted test)';
                test.append(note);
            } else {
                const link = document.createElement('a');
                link.href = `${base}protocols/${kind}/${encodeURIComponent(tv.Test || '')}/${p.ProtocolNr}`;
                link.textContent = tv.Test || '';
                test.append(link);
            }
            tr.append(
                test,
                cell(String(p.ProtocolNr), 'num', 'No.'),
                cell(String(tv.TestVersion || ''), 'num', 'Version'),
                cell([p.SUTVersion, p.SUTVariant].filter(Boolean).join(' · ') || '–', '', 'System under test'),
                cell(p.IsAnonymous ? 'anonymous' : (p.UserName || '–'), '', 'Tester'),
                cell(formatDate(p.ExecutionDate), '', 'Executed'),
                resultCell(p.Result),
            );
            rows.append(tr);
        }
    }

    async function load(root) {
        const type = root.querySelector('[data-protocols-type]');
        const test = root.querySelector('[data-protocols-test]');
        const kind = type.value === 'testsequences' ? 'testsequences' : 'testcases';
        for (const group of test.querySelectorAll('optgroup')) {
            const shown = group.dataset.kind === kind;
            group.hidden = !shown;
            group.disabled = !shown;
        }
        if (test.selectedOptions[0] && test.selectedOptions[0].parentElement.disabled) test.value = '';
        const path = root.dataset.projectUrl;
        setCookie('type', kind, path);
        setCookie('selected', test.value, path);
        // The print view lays out the protocols of the chosen kind and test in full.
        const print = root.querySelector('[data-protocols-print]');
        if (print) print.href = `${path}protocols/${kind}/print`;
        const url = test.value
            ? `${path}protocols/${kind}/${encodeURIComponent(test.value)}`
            : `${path}protocols/${kind}/`;
        status(root, 'Loading the protocols…');
        try {
            const answer = await fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
            const text = await answer.text();
            if (!answer.ok) {
                status(root, 'The protocols could not be loaded.');
                if (window.Quorvane) window.Quorvane.showError(text, answer.status);
                return;
            }
            render(root, kind, JSON.parse(text));
        } catch (failure) {
            status(root, 'The protocols could not be loaded.');
        }
    }

    function init() {
        for (const root of document.querySelectorAll('[data-protocols]:not([data-protocols-ready])')) {
            root.dataset.protocolsReady = '';
            // The cookie holds the name percent-encoded; the server hands it over as it is.
            const cookie = document.cookie.split('; ').find((c) => c.startsWith('selected='));
            if (cookie) {
                let name = cookie.slice('selected='.length);
                try { name = decodeURIComponent(name); } catch (e) { /* keep it as it is */ }
                const test = root.querySelector('[data-protocols-test]');
                if (Array.from(test.options).some((o) => o.value === name)) test.value = name;
            }
            const form = root.querySelector('[data-protocols-filter]');
            form.addEventListener('change', () => load(root));
            form.addEventListener('submit', (event) => {
                event.preventDefault();
                load(root);
            });
            load(root);
        }
    }

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
    document.addEventListener('qrv:fragment', init);
})();
