// Quorvane: the system settings page. Counts the message's bytes, previews the message as the
// pages will show it, and sends the whole form with PUT to /settings: every flag as "true" or
// "false", the last day as MM/DD/YYYY and, for the pages that hide an expired message, the
// moment after that day in seconds. The problems the server finds are listed in the form.
(() => {
    'use strict';
    if (window.QuorvaneSystemSettings) return;

    const MAX_MESSAGE_BYTES = 250;
    const SAVED_KEY = 'qrv:system-settings-saved';
    // The kinds of message as the navigation bar shows them.
    const KINDS = {
        'system-message-notification': ['info', 'Notice'],
        'system-message-success': ['success', 'Good news'],
        'system-message-warning': ['warning', 'Warning'],
        'system-message-danger': ['danger', 'Important'],
    };

    const bytes = (text) => new TextEncoder().encode(text).length;

    function fieldError(input, message) {
        const error = input.closest('.field')?.querySelector('[data-field-error]');
        if (message) input.setAttribute('aria-invalid', 'true');
        else input.removeAttribute('aria-invalid');
        if (error) error.textContent = message || '';
    }

    function preview(form) {
        const target = form.querySelector('[data-message-preview]');
        if (!target) return;
        const message = form.elements.globalMessage.value;
        const [kind, label] = KINDS[form.elements.globalMessageType.value] || KINDS['system-message-notification'];
        form.querySelector('[data-message-count]').textContent = String(bytes(message));
        if (!message.trim()) {
            const empty = document.createElement('p');
            empty.className = 'text-muted';
            empty.textContent = 'No message.';
            target.replaceChildren(empty);
            return;
        }
        const notice = document.createElement('p');
        notice.className = `notice notice--${kind}`;
        const strong = document.createElement('strong');
        strong.className = 'notice__label';
        strong.textContent = `${label}:`;
        const text = document.createElement('span');
        text.textContent = message;
        notice.append(strong, ' ', text);
        target.replaceChildren(notice);
    }

    // "2024-03-07" as the form's date ("03/07/2024") and the start of the following day in the
    // browser's zone, in seconds.
    function expiry(isoDay) {
        const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(isoDay || '');
        if (!m) return null;
        const after = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + 1);
        return { date: `${m[2]}/${m[3]}/${m[1]}`, unix: String(Math.floor(after.getTime() / 1000)) };
    }

    function showProblems(form, text) {
        const list = document.createElement('ul');
        for (const line of text.split('\n')) {
            const item = document.createElement('li');
            item.textContent = line.replace(/^\s*-\s*/, '');
            list.append(item);
        }
        const error = form.querySelector('[data-form-error]');
        error.replaceChildren('The settings were not saved:', list);
        error.scrollIntoView({ block: 'nearest' });
    }

    async function save(form) {
        const f = form.elements;
        const formError = form.querySelector('[data-form-error]');
        const dateInput = form.querySelector('[data-expiration-input]');
        const useExpiry = form.querySelector('[data-expiration-flag]').checked;
        formError.textContent = '';
        const tooLong = bytes(f.globalMessage.value) > MAX_MESSAGE_BYTES;
        fieldError(f.globalMessage, tooLong ? `The message may have at most ${MAX_MESSAGE_BYTES} bytes.` : '');
        const day = expiry(dateInput.value);
        fieldError(dateInput, useExpiry && !day ? 'Choose the last day on which the message is shown.' : '');
        const invalid = form.querySelector('[aria-invalid="true"]');
        if (invalid) {
            invalid.focus();
            return;
        }
        const values = new URLSearchParams();
        values.set('globalMessage', f.globalMessage.value);
        values.set('globalMessageType', f.globalMessageType.value);
        for (const box of form.querySelectorAll('input[type="checkbox"][data-flag]')) {
            values.set(box.name, box.checked ? 'true' : 'false');
        }
        values.set('globalMessageTimeStamp', new Date().toISOString());
        values.set('globalMessageExpirationDate', day ? day.date : '');
        values.set('globalMessageExpirationDateUnix', day ? day.unix : '');
        const button = form.querySelector('[type="submit"]');
        button.disabled = true;
        try {
            const answer = await fetch(form.getAttribute('action'), {
                method: 'PUT',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                body: values,
            });
            if (answer.ok) {
                // The message of every page comes with the page: load this one again.
                window.sessionStorage.setItem(SAVED_KEY, '1');
                window.location.reload();
                return;
            }
            const body = await answer.text();
            if (answer.status === 400 && !body.trim().startsWith('<')) showProblems(form, body);
            else window.Quorvane.showError(body, answer.status);
        } catch (failure) {
            formError.textContent = 'The server could not be reached. Please try again.';
        } finally {
            button.disabled = false;
        }
    }

    function start() {
        const form = document.querySelector('[data-system-settings-form]');
        if (!form) return;
        preview(form);
        form.addEventListener('input', () => preview(form));
        form.addEventListener('change', () => preview(form));
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            save(form);
        });
        if (window.sessionStorage.getItem(SAVED_KEY)) {
            window.sessionStorage.removeItem(SAVED_KEY);
            window.Quorvane.notify('The system settings were saved.');
        }
    }

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();

    window.QuorvaneSystemSettings = Object.freeze({ expiry });
})();
