// Quorvane: the scripts every page shares. Dialogs (focus kept inside, Escape closes), error
// answers shown in the error dialog, the sign-in dialog and sign-out of the navigation bar, its
// menu on narrow screens, the current entry of menus and tabs, the fragment helper that loads a
// tab's content without reloading the page, short notices, cell labels of tables stacked on
// phones, and a guard that a page with unsaved work sets against being left. Page scripts use
// what is published on window.Quorvane.
(() => {
    'use strict';

    const FOCUSABLE = [
        'a[href]', 'area[href]', 'button:not([disabled])', 'input:not([disabled]):not([type="hidden"])',
        'select:not([disabled])', 'textarea:not([disabled])', 'iframe', 'object', 'embed',
        '[contenteditable]', '[tabindex]:not([tabindex="-1"])',
    ].join(',');

    // ---------- Dialogs ----------

    const openers = new WeakMap();

    function focusableIn(root) {
        return Array.from(root.querySelectorAll(FOCUSABLE))
            .filter((el) => !el.closest('[hidden]') && el.getClientRects().length > 0);
    }

    function openDialog(dialog, opener) {
        if (!dialog || dialog.open) return;
        openers.set(dialog, opener || document.activeElement);
        dialog.showModal();
        document.body.classList.add('has-dialog');
        const first = dialog.querySelector('[autofocus]')
            || dialog.querySelector('input:not([type="hidden"]), select, textarea')
            || focusableIn(dialog)[0];
        if (first) first.focus();
        dialog.dispatchEvent(new CustomEvent('qrv:dialog-open', { bubbles: true }));
    }

    function closeDialog(dialog, value) {
        if (!dialog || !dialog.open) return;
        dialog.close(value);
    }

    function onDialogClosed(event) {
        const dialog = event.target;
        if (!(dialog instanceof HTMLDialogElement)) return;
        if (!document.querySelector('dialog[open]')) document.body.classList.remove('has-dialog');
        const opener = openers.get(dialog);
        openers.delete(dialog);
        if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
    }

    // Tab and Shift+Tab go round inside the open dialog; Escape closes it (also where the
    // browser would not, such as a second Escape right after the first), unless the dialog is
    // marked data-dialog-static because it must be answered with one of its buttons.
    function onKeydown(event) {
        const dialogs = document.querySelectorAll('dialog[open]');
        const dialog = dialogs[dialogs.length - 1];
        if (!dialog) return;
        if (event.key === 'Escape') {
            event.preventDefault();
            if (!dialog.hasAttribute('data-dialog-static')) closeDialog(dialog, 'cancel');
            return;
        }
        if (event.key !== 'Tab') return;
        const items = focusableIn(dialog);
        if (items.length === 0) {
            event.preventDefault();
            return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        const active = document.activeElement;
        if (event.shiftKey && (active === first || !dialog.contains(active))) {
            event.preventDefault();
            last.focus();
        } else if (!event.shiftKey && (active === last || !dialog.contains(active))) {
            event.preventDefault();
            first.focus();
        }
    }

    function onClick(event) {
        const opener = event.target.closest('[data-dialog-open]');
        if (opener) {
            event.preventDefault();
            openDialog(document.getElementById(opener.dataset.dialogOpen), opener);
            return;
        }
        const closer = event.target.closest('[data-dialog-close], [data-dismiss="modal"]');
        if (closer) {
            event.preventDefault();
            closeDialog(closer.closest('dialog'), 'cancel');
            return;
        }
        const signOutButton = event.target.closest('[data-sign-out]');
        if (signOutButton) {
            event.preventDefault();
            if (!held(() => signOut(signOutButton))) signOut(signOutButton);
            return;
        }
        const toggle = event.target.closest('[data-nav-toggle]');
        if (toggle) {
            event.preventDefault();
            setNavOpen(toggle, toggle.getAttribute('aria-expanded') !== 'true');
        }
        if (event.target.closest('[data-print]')) {
            event.preventDefault();
            window.print();
        }
    }

    // ---------- Error answers ----------

    // An error answer comes as the dialog fragment of the error page (inserted as it is, less
    // any style or script), as the whole error page (asked for without "fragment": only its
    // title and message are taken into the dialog frame below, so that none of its markup or
    // styles reaches this page), or as plain text.
    const DOCUMENT = /^\s*(<!doctype\b|<html[\s>])/i;
    const MESSAGE_TAGS = new Set(['A', 'P', 'BR', 'STRONG', 'EM', 'B', 'I', 'CODE', 'UL', 'OL', 'LI', 'SPAN']);
    const NEVER_INSERTED = 'script, style, link, meta, title, base, iframe, object, embed, template';

    // Copies text, links and simple inline markup of an answer into this page; everything else
    // contributes its text alone.
    function copyMessage(from, to) {
        for (const node of from.childNodes) {
            if (node.nodeType === Node.TEXT_NODE) {
                to.append(node.textContent);
                continue;
            }
            if (node.nodeType !== Node.ELEMENT_NODE || node.matches(NEVER_INSERTED)) continue;
            if (!MESSAGE_TAGS.has(node.tagName)) {
                copyMessage(node, to);
                continue;
            }
            const el = document.createElement(node.tagName.toLowerCase());
            if (node.tagName === 'A') {
                try {
                    const target = new URL(node.getAttribute('href') || '', window.location.href);
                    if (['http:', 'https:', 'mailto:'].includes(target.protocol)) el.href = target.href;
                } catch (e) { /* a link without a usable address stays text */ }
                if (el.href && new URL(el.href).origin !== window.location.origin) el.rel = 'noopener noreferrer';
            }
            copyMessage(node, el);
            to.append(el);
        }
    }

    // The frame of the error dialog, the same parts as the dialog fragment of the error page.
    function errorFrame(title, fill, status) {
        const header = document.createElement('div');
        header.className = 'modal-header';
        const heading = document.createElement('h2');
        heading.className = 'modal-title';
        heading.textContent = title;
        const cross = document.createElement('button');
        cross.type = 'button';
        cross.className = 'close';
        cross.dataset.dismiss = 'modal';
        cross.setAttribute('aria-label', 'Close');
        cross.innerHTML = '<span aria-hidden="true">&times;</span>';
        header.append(heading, cross);
        const body = document.createElement('div');
        body.className = 'modal-body';
        body.setAttribute('role', 'alert');
        if (status) body.dataset.status = String(status);
        fill(body);
        return [header, body, closeFooter()];
    }

    function closeFooter() {
        const footer = document.createElement('div');
        footer.className = 'modal-footer';
        const close = document.createElement('button');
        close.type = 'button';
        close.className = 'btn btn--primary';
        close.dataset.dialogClose = '';
        close.textContent = 'Close';
        footer.append(close);
        return footer;
    }

    function fallbackTitle(status) {
        return status ? `Something went wrong (${status})` : 'Something went wrong';
    }

    function errorContent(text, status) {
        if (DOCUMENT.test(text)) {
            const page = new DOMParser().parseFromString(text, 'text/html');
            const title = (page.querySelector('[data-error-title], main h1, h1')?.textContent || '').trim()
                || (page.title || '').trim() || fallbackTitle(status);
            const message = page.querySelector('[data-error-message], .message') || page.body;
            return errorFrame(title, (body) => {
                copyMessage(message, body);
                if (!body.textContent.trim()) body.textContent = 'The server sent no explanation.';
            }, status);
        }
        if (text.startsWith('<')) {
            const holder = document.createElement('template');
            holder.innerHTML = text;
            for (const el of holder.content.querySelectorAll(NEVER_INSERTED)) el.remove();
            if (holder.content.querySelector('.modal-header, .modal-body, .dialog__header, .dialog__body')) {
                return Array.from(holder.content.childNodes);
            }
            return errorFrame(fallbackTitle(status), (body) => copyMessage(holder.content, body), status);
        }
        return errorFrame(fallbackTitle(status), (body) => {
            const message = document.createElement('p');
            message.textContent = text || 'The server sent no explanation.';
            body.append(message);
        }, status);
    }

    // Shows an error answer of the server in the shared error dialog. Closing the dialog empties
    // it again, so that nothing of the answer stays in the page.
    function showError(body, status) {
        let dialog = document.getElementById('error-dialog');
        if (!dialog) {
            dialog = document.createElement('dialog');
            dialog.id = 'error-dialog';
            dialog.className = 'dialog';
            dialog.dataset.errorDialog = '';
            document.body.append(dialog);
        }
        if (!dialog.dataset.emptiesOnClose) {
            dialog.dataset.emptiesOnClose = 'true';
            dialog.addEventListener('close', () => dialog.replaceChildren());
        }
        if (dialog.open) dialog.close();
        dialog.replaceChildren(...errorContent((body || '').trim(), status));
        if (!dialog.querySelector('[data-dialog-close], [data-dismiss="modal"]:not(.close)')) dialog.append(closeFooter());
        const title = dialog.querySelector('.modal-title, .dialog__title');
        if (title) {
            title.id = title.id || 'error-dialog-title';
            dialog.setAttribute('aria-labelledby', title.id);
            dialog.removeAttribute('aria-label');
        } else {
            dialog.removeAttribute('aria-labelledby');
            dialog.setAttribute('aria-label', 'Error');
        }
        openDialog(dialog);
    }

    // ---------- Results ----------

    // The results of a test by their number: the name the result badges are styled by and the
    // words they show.
    const RESULTS = Object.freeze([
        Object.freeze(['NotAssessed', 'Not assessed']),
        Object.freeze(['Pass', 'Passed']),
        Object.freeze(['PartiallySuccessful', 'Partially successful']),
        Object.freeze(['Fail', 'Failed']),
        Object.freeze(['NotApplicable', 'Not applicable']),
    ]);

    // A result badge (symbol, word and colour come from the stylesheet).
    function resultBadge(value) {
        const [name, label] = RESULTS[value] || [String(value), `Result ${value}`];
        const badge = document.createElement('span');
        badge.className = 'result';
        badge.dataset.result = name;
        badge.textContent = label;
        return badge;
    }

    // ---------- Leaving a page with unsaved work ----------

    // A page that holds work not yet saved sets a guard: hold(proceed) is asked before the page
    // is left through a link, a project tab, Back within the page's own history or sign-out,
    // and returns true when it keeps the page (it calls proceed() if the user decides to leave
    // after all); address is where Back returns to while the page is kept. Reloading, closing
    // the tab and addresses typed in are the page's own beforeunload business.
    let leaveGuard = null;
    let guardedAddress = '';

    function guardLeaving(hold, address) {
        leaveGuard = typeof hold === 'function' ? hold : null;
        guardedAddress = address || window.location.href;
    }

    function held(proceed) {
        return Boolean(leaveGuard && leaveGuard(proceed));
    }

    function plainClick(event) {
        return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
    }

    // Links that leave the page; runs before the tab and dialog handlers.
    function onLinkClickCapture(event) {
        if (!leaveGuard || event.defaultPrevented || !plainClick(event)) return;
        const link = event.target.closest('a[href]');
        if (!link || link.hasAttribute('download') || (link.target && link.target !== '_self')) return;
        if (link.hasAttribute('data-dialog-open')) return;
        const to = new URL(link.href, window.location.href);
        const here = new URL(window.location.href);
        if (to.hash && to.origin === here.origin && to.pathname === here.pathname && to.search === here.search) return;
        if (held(() => link.click())) {
            event.preventDefault();
            event.stopImmediatePropagation();
        }
    }

    // Precondition fields are named by their place in the list, counted from 1.
    function numberPreconditions(list) {
        Array.from(list.querySelectorAll('[data-precondition]')).forEach((row, i) => {
            const label = row.querySelector('label');
            if (label) label.textContent = `Precondition ${i + 1}`;
            row.querySelector('[data-precondition-remove]')?.setAttribute('aria-label', `Remove precondition ${i + 1}`);
        });
    }

    // A form whose entries differ from what it showed when it opened asks before the page is
    // left through a link, a tab or Back (a dialog of the page), and through reload or closing
    // (the browser's own question). state() gives what the form holds outside its fields (a
    // step list, chosen cases). Returns release(), called once the entries are saved.
    function guardForm(form, state = () => null) {
        const snapshot = () => JSON.stringify([
            Array.from(form.querySelectorAll('input, select, textarea'))
                .filter((field) => field.type !== 'hidden' && field.type !== 'file')
                .map((field) => (field.type === 'checkbox' || field.type === 'radio' ? field.checked : field.value)),
            state(),
        ]);
        const initial = snapshot();
        let released = false;
        const pending = () => !released && document.contains(form) && snapshot() !== initial;
        window.addEventListener('beforeunload', (event) => {
            if (!pending()) return;
            event.preventDefault();
            event.returnValue = '';
        });
        guardLeaving((proceed) => {
            if (!pending()) return false;
            const dialog = leaveDialog();
            dialog.querySelector('[data-leave-form]').onclick = () => {
                released = true;
                closeDialog(dialog);
                proceed();
            };
            openDialog(dialog);
            return true;
        }, window.location.href);
        return () => { released = true; };
    }

    // The one question before unsaved entries are dropped, made on first use.
    function leaveDialog() {
        let dialog = document.getElementById('leave-form-dialog');
        if (dialog) return dialog;
        dialog = document.createElement('dialog');
        dialog.className = 'dialog';
        dialog.id = 'leave-form-dialog';
        dialog.setAttribute('aria-labelledby', 'leave-form-title');
        dialog.setAttribute('aria-describedby', 'leave-form-text');
        dialog.innerHTML = `<div class="dialog__header"><h2 class="dialog__title" id="leave-form-title">Leave without saving?</h2>
<button type="button" class="btn-icon" data-dialog-close aria-label="Close">&times;</button></div>
<div class="dialog__body" id="leave-form-text"><p>Your entries in this form are not saved. Leaving the page drops them.</p></div>
<div class="dialog__footer"><button type="button" class="btn" data-dialog-close autofocus>Stay on the page</button>
<button type="button" class="btn btn--danger" data-leave-form>Leave without saving</button></div>`;
        document.body.append(dialog);
        return dialog;
    }

    // ---------- Requests ----------

    async function post(url, values) {
        return fetch(url, {
            method: 'POST',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
            body: new URLSearchParams(values || {}),
        });
    }

    // ---------- Sign-in and sign-out ----------

    // The message shown beside a field of a form, and its invalid mark; none clears both.
    function setFieldError(input, message) {
        const error = input.closest('.field')?.querySelector('[data-field-error]');
        if (message) input.setAttribute('aria-invalid', 'true');
        else input.removeAttribute('aria-invalid');
        if (error) error.textContent = message || '';
    }

    async function signIn(form) {
        const identifier = form.elements.inputIdentifier;
        const password = form.elements.inputPassword;
        const formError = form.querySelector('[data-form-error]');
        const submit = form.querySelector('[type="submit"]');
        formError.textContent = '';
        setFieldError(identifier, identifier.value.trim() ? '' : 'Enter your user name or e-mail address.');
        setFieldError(password, password.value ? '' : 'Enter your password.');
        const invalid = form.querySelector('[aria-invalid="true"]');
        if (invalid) {
            invalid.focus();
            return;
        }
        submit.disabled = true;
        try {
            const answer = await post('/signin', {
                inputIdentifier: identifier.value,
                inputPassword: password.value,
            });
            if (answer.ok) {
                window.location.reload();
                return;
            }
            const text = (await answer.text()).trim();
            formError.textContent = text || `The sign-in failed (status ${answer.status}).`;
            if (answer.status === 401) {
                password.value = '';
                password.focus();
            }
        } catch (failure) {
            formError.textContent = 'The server could not be reached. Please try again.';
        } finally {
            submit.disabled = false;
        }
    }

    async function signOut(button) {
        button.disabled = true;
        try {
            const answer = await post('/signout');
            if (answer.ok) {
                window.location.reload();
                return;
            }
            showError(await answer.text(), answer.status);
        } catch (failure) {
            showError('The server could not be reached. Please try again.');
        } finally {
            button.disabled = false;
        }
    }

    function onSubmit(event) {
        const form = event.target.closest('[data-sign-in-form]');
        if (!form) return;
        event.preventDefault();
        signIn(form);
    }

    // ---------- Fragments ----------

    // Scripts inserted through innerHTML do not run; each is replaced by a fresh copy, and a
    // script file that the page already has is not loaded a second time.
    function runScripts(root) {
        for (const old of root.querySelectorAll('script')) {
            if (old.src && Array.from(document.scripts).some((s) => s !== old && s.src === old.src)) {
                old.remove();
                continue;
            }
            const fresh = document.createElement('script');
            for (const { name, value } of old.attributes) fresh.setAttribute(name, value);
            fresh.textContent = old.textContent;
            old.replaceWith(fresh);
        }
    }

    function fragmentURL(url) {
        const u = new URL(url, window.location.href);
        u.searchParams.set('fragment', 'true');
        return u.toString();
    }

    // Loads url as a fragment into target (an element or its id) and returns whether it did.
    // A failing answer is shown in the error dialog and leaves the target as it was.
    async function loadFragment(url, target) {
        const panel = typeof target === 'string' ? document.getElementById(target) : target;
        if (!panel) throw new Error(`no fragment target ${target}`);
        panel.setAttribute('aria-busy', 'true');
        try {
            const answer = await fetch(fragmentURL(url), {
                credentials: 'same-origin',
                headers: { Accept: 'text/html' },
            });
            const body = await answer.text();
            if (!answer.ok) {
                showError(body, answer.status);
                return false;
            }
            panel.innerHTML = body;
            runScripts(panel);
            showRelativeTimes(panel);
            labelTableCells(panel);
            panel.dispatchEvent(new CustomEvent('qrv:fragment', { bubbles: true, detail: { url } }));
            return true;
        } catch (failure) {
            showError('The server could not be reached. Please try again.');
            return false;
        } finally {
            panel.removeAttribute('aria-busy');
        }
    }

    // ---------- Current entries of menus and tabs ----------

    function markCurrentLinks() {
        const path = window.location.pathname;
        for (const list of document.querySelectorAll('[data-nav-links]')) {
            for (const link of list.querySelectorAll('a[href]')) {
                const prefix = link.dataset.navPrefix;
                const current = prefix ? path.startsWith(prefix) : link.pathname === path;
                if (current) link.setAttribute('aria-current', 'page');
                else link.removeAttribute('aria-current');
            }
        }
        markCurrentTab(path);
    }

    // A path as its characters: the address bar and the links hold it percent-encoded, a tab's
    // data-tab-prefix holds the project's name as it is ("Web Shop", "Q&A"). A stray "%" stays.
    function decodedPath(path) {
        try {
            return decodeURIComponent(path);
        } catch (malformed) {
            return path;
        }
    }

    function markCurrentTab(path) {
        const current = decodedPath(path);
        for (const link of document.querySelectorAll('[data-project-tabs] a[href]')) {
            const prefix = link.dataset.tabPrefix || decodedPath(link.pathname);
            if (current.startsWith(prefix)) link.setAttribute('aria-current', 'page');
            else link.removeAttribute('aria-current');
        }
    }

    function onTabClick(event) {
        const link = event.target.closest('[data-project-tabs] a[href]');
        if (!link || event.defaultPrevented) return;
        if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
        const panel = document.querySelector('[data-tab-panel]');
        if (!panel) return;
        event.preventDefault();
        const target = link.href;
        loadFragment(target, panel).then((loaded) => {
            if (!loaded) return;
            clearNotices();
            history.pushState({ qrvTab: target }, '', target);
            markCurrentTab(new URL(target).pathname);
            panel.focus({ preventScroll: true });
        });
    }

    // Back and forward between tabs loaded as fragments load the tab of the address again. A
    // page that is guarded gets its address back until the user decides to leave.
    function onPopState(event) {
        const panel = document.querySelector('[data-tab-panel]');
        if (!panel || !(event.state && event.state.qrvTab)) return;
        const stay = guardedAddress;
        if (held(() => window.history.back())) {
            window.history.pushState({ qrvTab: stay }, '', stay);
            return;
        }
        loadFragment(window.location.href, panel).then((loaded) => {
            if (loaded) clearNotices();
            markCurrentTab(window.location.pathname);
        });
    }

    // ---------- Navigation menu on narrow screens ----------

    function setNavOpen(toggle, open) {
        toggle.setAttribute('aria-expanded', String(open));
        toggle.closest('.navbar')?.classList.toggle('navbar--open', open);
    }

    // Without the script the links simply wrap; with it, narrow screens fold them into the menu.
    function setUpNavMenu() {
        for (const toggle of document.querySelectorAll('[data-nav-toggle]')) {
            toggle.hidden = false;
            toggle.closest('.navbar')?.classList.add('navbar--collapsible');
            setNavOpen(toggle, false);
        }
    }

    function onNavKeydown(event) {
        if (event.key !== 'Escape' || document.querySelector('dialog[open]')) return;
        const toggle = document.querySelector('.navbar--open [data-nav-toggle]');
        if (!toggle) return;
        setNavOpen(toggle, false);
        toggle.focus();
    }

    // ---------- Notices ----------

    // Shows a short notice (an element or a text) in the page's notice area, a polite live
    // region, for timeout milliseconds; it stays while the pointer or the focus is on it and
    // can be closed earlier.
    function notify(content, { timeout = 10000, kind = 'success' } = {}) {
        let region = document.querySelector('[data-notices]');
        if (!region) {
            region = document.createElement('div');
            region.className = 'notices';
            region.dataset.notices = '';
            region.setAttribute('role', 'status');
            document.body.append(region);
        }
        const notice = document.createElement('div');
        notice.className = `notice notice--${kind} notices__item`;
        notice.dataset.notice = '';
        const text = document.createElement('div');
        text.className = 'notices__text';
        if (typeof content === 'string') text.textContent = content;
        else text.append(content);
        const close = document.createElement('button');
        close.type = 'button';
        close.className = 'btn-icon notices__close';
        close.setAttribute('aria-label', 'Close the notice');
        close.innerHTML = '<span aria-hidden="true">&times;</span>';
        notice.append(text, close);
        let timer = 0;
        const remove = () => {
            window.clearTimeout(timer);
            if (notice.contains(document.activeElement)) document.querySelector('#main')?.focus({ preventScroll: true });
            notice.remove();
        };
        const later = () => {
            window.clearTimeout(timer);
            timer = window.setTimeout(() => {
                if (notice.matches(':hover') || notice.contains(document.activeElement)) later();
                else remove();
            }, timeout);
        };
        close.addEventListener('click', remove);
        notice.addEventListener('focusout', later);
        notice.addEventListener('mouseleave', later);
        region.append(notice);
        later();
        return notice;
    }

    // A notice belongs to the page it was shown on: moving on to another tab removes it.
    function clearNotices() {
        for (const notice of document.querySelectorAll('[data-notices] [data-notice]')) {
            if (notice.contains(document.activeElement)) document.querySelector('#main')?.focus({ preventScroll: true });
            notice.remove();
        }
    }

    // ---------- Tables on narrow screens ----------

    // Tables turn into one card per row on narrow screens; each cell shows the name of its
    // column from data-label, taken from the table's head where a template gave none.
    function labelTableCells(root) {
        for (const table of (root || document).querySelectorAll('table.table')) {
            const heads = Array.from(table.querySelectorAll('thead tr:last-child th')).map((th) => th.textContent.trim());
            if (heads.length === 0) continue;
            for (const row of table.querySelectorAll('tbody tr')) {
                let column = 0;
                for (const cell of row.children) {
                    if (!cell.hasAttribute('data-label') && cell.colSpan === 1 && heads[column]) {
                        cell.dataset.label = heads[column];
                    }
                    if (!cell.classList.contains('table__result') && cell.querySelector(':scope > .result')) {
                        cell.classList.add('table__result');
                    }
                    column += cell.colSpan || 1;
                }
            }
        }
    }

    // ---------- Global message ----------

    // The expiry is the time in seconds (or milliseconds) since 1970 that the settings page stored.
    function hideExpiredMessage() {
        for (const banner of document.querySelectorAll('[data-global-message][data-expires]')) {
            const raw = Number(banner.dataset.expires);
            if (!Number.isFinite(raw) || raw <= 0) continue;
            const expires = raw < 1e11 ? raw * 1000 : raw;
            if (Date.now() > expires) banner.hidden = true;
        }
    }

    // ---------- Relative times ----------

    // <time data-timeago datetime="2018-02-03T04:05:06+0000"> shows "3 days ago" and keeps the
    // full local date and time as its title.
    const relative = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
    const UNITS = [['year', 31536e6], ['month', 2592e6], ['week', 6048e5], ['day', 864e5], ['hour', 36e5],
        ['minute', 6e4], ['second', 1e3]];

    function parseTime(text) {
        const iso = (text || '').trim().replace(/([+-]\d{2})(\d{2})$/, '$1:$2');
        const time = new Date(iso);
        return Number.isNaN(time.getTime()) ? null : time;
    }

    function showRelativeTimes(root) {
        for (const el of (root || document).querySelectorAll('time[data-timeago]')) {
            const time = parseTime(el.getAttribute('datetime'));
            if (!time) continue;
            const diff = time.getTime() - Date.now();
            const [unit, size] = UNITS.find(([, ms]) => Math.abs(diff) >= ms) || ['second', 1e3];
            el.textContent = relative.format(Math.round(diff / size), unit);
            el.title = time.toLocaleString();
        }
    }

    function start() {
        const panel = document.querySelector('[data-tab-panel]');
        if (panel && !panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
        if (document.querySelector('[data-project-tabs]')) {
            history.replaceState({ qrvTab: window.location.href }, '', window.location.href);
        }
        markCurrentLinks();
        setUpNavMenu();
        hideExpiredMessage();
        showRelativeTimes(document);
        labelTableCells(document);
    }

    document.addEventListener('click', onLinkClickCapture, true);
    document.addEventListener('click', onClick);
    document.addEventListener('click', onTabClick);
    document.addEventListener('submit', onSubmit);
    document.addEventListener('keydown', onKeydown);
    document.addEventListener('keydown', onNavKeydown);
    document.addEventListener('close', onDialogClosed, true);
    window.addEventListener('popstate', onPopState);
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();

    // A new element with its class and text, for the scripts that draw lists of their own.
    function element(tag, className, text) {
        const el = document.createElement(tag);
        if (className) el.className = className;
        if (text !== undefined) el.textContent = text;
        return el;
    }

    window.Quorvane = Object.freeze({
        openDialog,
        closeDialog,
        showError,
        loadFragment,
        runScripts,
        fragmentURL,
        post,
        showRelativeTimes,
        notify,
        clearNotices,
        labelTableCells,
        resultBadge,
        guardLeaving,
        guardForm,
        numberPreconditions,
        element,
        setFieldError,
    });
})();
