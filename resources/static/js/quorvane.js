// Quorvane: the scripts every page shares. Dialogs (focus kept inside, Escape closes), the
// sign-in dialog and sign-out of the navigation bar, the current entry of menus and tabs, and
// the fragment helper that loads a tab's content without reloading the page. Page scripts use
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
        if (event.target.closest('[data-sign-out]')) {
            event.preventDefault();
            signOut(event.target.closest('[data-sign-out]'));
            return;
        }
        if (event.target.closest('[data-print]')) {
            event.preventDefault();
            window.print();
        }
    }

    // Shows an error answer of the server (the dialog form of the error page, or a plain text)
    // in the shared error dialog.
    function showError(body, status) {
        let dialog = document.getElementById('error-dialog');
        if (!dialog) {
            dialog = document.createElement('dialog');
            dialog.id = 'error-dialog';
            dialog.className = 'dialog';
            document.body.append(dialog);
        }
        if (dialog.open) dialog.close();
        const text = (body || '').trim();
        dialog.replaceChildren();
        if (text.startsWith('<')) {
            dialog.innerHTML = text;
        } else {
            const header = document.createElement('div');
            header.className = 'dialog__header';
            const title = document.createElement('h2');
            title.className = 'dialog__title';
            title.textContent = status ? `Something went wrong (${status})` : 'Something went wrong';
            header.append(title);
            const content = document.createElement('div');
            content.className = 'dialog__body';
            const message = document.createElement('p');
            message.setAttribute('role', 'alert');
            message.textContent = text || 'The server sent no explanation.';
            content.append(message);
            const footer = document.createElement('div');
            footer.className = 'dialog__footer';
            const close = document.createElement('button');
            close.type = 'button';
            close.className = 'btn btn--primary';
            close.dataset.dialogClose = '';
            close.textContent = 'Close';
            footer.append(close);
            dialog.append(header, content, footer);
        }
        const title = dialog.querySelector('.modal-title, .dialog__title');
        if (title) {
            title.id = title.id || 'error-dialog-title';
            dialog.setAttribute('aria-labelledby', title.id);
            dialog.removeAttribute('aria-label');
        }
        openDialog(dialog);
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

    function markCurrentTab(path) {
        for (const link of document.querySelectorAll('[data-project-tabs] a[href]')) {
            const prefix = link.dataset.tabPrefix || link.pathname;
            if (path.startsWith(prefix)) link.setAttribute('aria-current', 'page');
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
            history.pushState({ qrvTab: target }, '', target);
            markCurrentTab(new URL(target).pathname);
            panel.focus({ preventScroll: true });
        });
    }

    // Back and forward between tabs loaded as fragments load the tab of the address again.
    function onPopState(event) {
        const panel = document.querySelector('[data-tab-panel]');
        if (!panel || !(event.state && event.state.qrvTab)) return;
        loadFragment(window.location.href, panel).then(() => markCurrentTab(window.location.pathname));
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
        hideExpiredMessage();
        showRelativeTimes(document);
    }

    document.addEventListener('click', onClick);
    document.addEventListener('click', onTabClick);
    document.addEventListener('submit', onSubmit);
    document.addEventListener('keydown', onKeydown);
    document.addEventListener('close', onDialogClosed, true);
    window.addEventListener('popstate', onPopState);
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();

    window.Quorvane = Object.freeze({
        openDialog,
        closeDialog,
        showError,
        loadFragment,
        fragmentURL,
        post,
        showRelativeTimes,
    });
})();
