// The printable protocols: reads the protocols of the chosen test (or of every test of the
// kind) as JSON and lays each one out in full, newest first, with a PDF download for each.
(() => {
    'use strict';

    const el = (tag, props = {}, ...children) => {
        const node = document.createElement(tag);
        for (const [key, value] of Object.entries(props)) {
            if (key === 'dataset') Object.assign(node.dataset, value);
            else if (key === 'text') node.textContent = value;
            else node.setAttribute(key, value);
        }
        node.append(...children);
        return node;
    };

    function badge(value) {
        return window.Quorvane ? window.Quorvane.resultBadge(value) : el('span', { text: String(value) });
    }

    function formatDate(text) {
        const d = new Date(text);
        if (Number.isNaN(d.getTime())) return text;
        const pad = (n) => String(n).padStart(2, '0');
        return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())} UTC`;
    }

    // "1:02:03" of a duration in nanoseconds.
    function formatDuration(d) {
        const total = Math.floor(((d && d.Duration) || 0) / 1e9);
        const pad = (n) => String(n).padStart(2, '0');
        return `${Math.floor(total / 3600)}:${pad(Math.floor(total / 60) % 60)}:${pad(total % 60)}`;
    }

    // Comments are Markdown: each is shown as the server renders it (POST "/markdown", which
    // sanitises what it renders), as on the protocol's own page. Until then, and where that
    // fails, the text stands as written.
    const pendingMarkdown = [];
    function markdown(text, className) {
        const box = el('div', { class: `${className} markdown--pending`, text });
        if (text) pendingMarkdown.push({ box, text });
        return box;
    }

    async function renderOne({ box, text }) {
        try {
            const answer = await fetch('/markdown', {
                method: 'POST',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                body: new URLSearchParams({ text }),
            });
            if (!answer.ok) return;
            const html = await answer.text();
            box.innerHTML = html;
            box.classList.remove('markdown--pending');
        } catch (failure) {
            // The text as written stays.
        }
    }

    // A few at a time, so that a long list does not flood the server.
    async function renderMarkdown() {
        const queue = pendingMarkdown.splice(0);
        const workers = Array.from({ length: Math.min(4, queue.length) }, async () => {
            while (queue.length) await renderOne(queue.shift());
        });
        await Promise.all(workers);
    }

    function terms(pairs) {
        const dl = el('dl', { class: 'definition-list' });
        for (const [term, value] of pairs) dl.append(el('dt', { text: term }), el('dd', {}, value));
        return dl;
    }

    function muted(text) {
        return el('span', { class: 'text-muted', text });
    }

    function preconditions(list) {
        if (!list || list.length === 0) return null;
        const ul = el('ul', { class: 'protocol__preconditions' });
        for (const p of list) {
            const li = el('li', { text: (p.Precondition && p.Precondition.Content) || '' });
            if (p.Result) li.append(' — ', el('em', { text: p.Result }));
            ul.append(li);
        }
        return el('section', {}, el('h4', { class: 'steps__heading', text: 'Preconditions' }), ul);
    }

    function stepTable(steps) {
        if (!steps || steps.length === 0) return el('p', { class: 'text-muted', text: 'This protocol records no steps.' });
        const body = el('tbody');
        steps.forEach((s, i) => {
            body.append(el('tr', {},
                el('td', { class: 'num', dataset: { label: 'Step' }, text: String(i + 1) }),
                el('td', { dataset: { label: 'Result' } }, badge(s.Result)),
                el('td', { dataset: { label: 'Observed behaviour' }, text: s.ObservedBehavior || '–' }),
                el('td', { dataset: { label: 'Comment' } }, s.Comment ? markdown(s.Comment, 'prose') : '–'),
                el('td', { class: 'num', dataset: { label: 'Time' }, text: formatDuration(s.NeededTime) })));
        });
        const head = el('thead', {}, el('tr', {},
            el('th', { scope: 'col', class: 'num', text: 'Step' }), el('th', { scope: 'col', text: 'Result' }),
            el('th', { scope: 'col', text: 'Observed behaviour' }), el('th', { scope: 'col', text: 'Comment' }),
            el('th', { scope: 'col', class: 'num', text: 'Time' })));
        return el('div', { class: 'table-wrap' },
            el('table', { class: 'table' }, el('caption', { text: 'Step results' }), head, body));
    }

    // The POST form that answers the protocol's PDF; the protocol is named by its number and
    // version, the path's number only has to be there.
    function pdfForm(base, kind, tv, nr) {
        const form = el('form', {
            method: 'post',
            class: 'no-print',
            action: `${base}protocols/${kind}/${encodeURIComponent(tv.Test || '')}/${nr}/pdf`,
        });
        form.append(
            el('input', { type: 'hidden', name: 'protocolNr', value: String(nr) }),
            el('input', { type: 'hidden', name: 'testVersion', value: String(tv.TestVersion || '') }),
            el('button', { type: 'submit', class: 'btn btn--small', dataset: { protocolPdf: '' }, text: 'Download PDF' }));
        return form;
    }

    function protocolCard(base, kind, p) {
        const tv = p.TestVersion || {};
        const page = `${base}protocols/${kind}/${encodeURIComponent(tv.Test || '')}/${p.ProtocolNr}`;
        const card = el('article', { class: 'card protocol-print__item', dataset: { protocolPrintItem: '' } });
        // The protocol of a deleted test case has no page of its own any more.
        const title = p.TestDeleted
            ? el('h3', { class: 'card__title', text: `${tv.Test || ''} (deleted test) · Protocol ${p.ProtocolNr}` })
            : el('h3', { class: 'card__title' }, el('a', { href: page, text: tv.Test || '' }), ` · Protocol ${p.ProtocolNr}`);
        card.append(el('header', { class: 'protocol-print__head' }, title, badge(p.Result)));
        const sut = [p.SUTVersion, p.SUTVariant].filter(Boolean).join(' · ');
        card.append(terms([
            ['Version', String(tv.TestVersion || '')],
            ['System under test', sut || muted('not given')],
            ['Tester', p.IsAnonymous ? muted('anonymous') : (p.UserName || '–')],
            ['Executed', formatDate(p.ExecutionDate)],
        ]));
        const pre = preconditions(p.PreconditionResults);
        if (pre) card.append(pre);
        if (kind === 'testcases') {
            card.append(stepTable(p.StepProtocols));
            card.append(el('h4', { class: 'steps__heading', text: 'Comment' }),
                p.Comment ? markdown(p.Comment, 'prose protocol-print__comment') : el('p', { class: 'text-muted', text: 'No comment.' }));
        } else {
            const cases = p.CaseExecutionProtocols || [];
            const list = el('ul', { class: 'protocol__preconditions' });
            for (const c of cases) {
                const tail = ` · version ${c.TestVersion}, protocol ${c.Protocol}`;
                // A deleted test case's protocol has no page of its own any more.
                if (c.TestDeleted) {
                    list.append(el('li', {}, c.Test || '', ' ', el('span', { class: 'text-muted', dataset: { protocolDeleted: '' }, text: '(deleted test)' }), tail));
                    continue;
                }
                const href = `${base}protocols/testcases/${encodeURIComponent(c.Test || '')}/${c.Protocol}`;
                list.append(el('li', {}, el('a', { href, text: c.Test || '' }), tail));
            }
            card.append(el('h4', { class: 'steps__heading', text: 'Test case protocols' }),
                cases.length ? list : el('p', { class: 'text-muted', text: 'No test case was executed in this sequence.' }));
        }
        if (!p.TestDeleted) card.append(pdfForm(base, kind, tv, p.ProtocolNr));
        return card;
    }

    async function load(root) {
        const base = root.dataset.projectUrl;
        const kind = root.dataset.kind === 'testsequences' ? 'testsequences' : 'testcases';
        // The cookie carries the name percent-encoded.
        let name = root.dataset.selected || '';
        try { name = decodeURIComponent(name); } catch (e) { /* keep it as it is */ }
        const status = root.querySelector('[data-protocol-print-status]');
        const list = root.querySelector('[data-protocol-print-list]');
        if (name) root.querySelector('[data-protocol-print-title]').textContent = `Protocols of ${name}`;
        const url = name ? `${base}protocols/${kind}/${encodeURIComponent(name)}` : `${base}protocols/${kind}/`;
        try {
            const answer = await fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
            const text = await answer.text();
            if (!answer.ok) {
                status.textContent = 'The protocols could not be loaded.';
                if (window.Quorvane) window.Quorvane.showError(text, answer.status);
                return;
            }
            const protocols = JSON.parse(text) || [];
            list.replaceChildren(...protocols.map((p) => protocolCard(base, kind, p)));
            await renderMarkdown();
            status.textContent = protocols.length ? `${protocols.length} protocol${protocols.length === 1 ? '' : 's'}` : 'No protocols yet.';
            status.className = protocols.length ? 'text-muted' : 'empty-state';
        } catch (failure) {
            status.textContent = 'The protocols could not be loaded.';
        }
    }

    function init() {
        for (const root of document.querySelectorAll('[data-protocol-print]:not([data-protocol-print-ready])')) {
            root.dataset.protocolPrintReady = '';
            load(root);
        }
    }

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
    document.addEventListener('qrv:fragment', init);
})();
