// Quorvane: the comments of a test case or test sequence. A new comment is sent to the test's
// own address, a changed one to the project's comment address; both answer with the comment
// rendered, which takes its place in the list.
(() => {
    'use strict';

    const Q = window.Quorvane;
    const M = () => window.QuorvaneMarkdown;

    function put(url, values) {
        return fetch(url, {
            method: 'PUT',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
            body: new URLSearchParams(values),
        });
    }

    function commentOf(html) {
        const holder = document.createElement('template');
        holder.innerHTML = html.trim();
        return holder.content.querySelector('li.comment');
    }

    function fieldError(form, message) {
        const source = form.querySelector('[data-markdown-source]');
        const error = form.querySelector('[data-field-error]');
        if (message) source.setAttribute('aria-invalid', 'true');
        else source.removeAttribute('aria-invalid');
        error.textContent = message || '';
    }

    // The text to send, or null (with the reason shown) when there is nothing to send.
    function textOf(form) {
        const source = form.querySelector('[data-markdown-source]');
        if (!source.value.trim()) {
            fieldError(form, 'Write a comment first.');
            const editor = form.querySelector('[data-markdown-editor]');
            if (M()) M().showWrite(editor, true);
            else source.focus();
            return null;
        }
        fieldError(form, '');
        return source.value;
    }

    async function send(form, url, values, done) {
        const submit = form.querySelector('[data-comment-submit]');
        submit.disabled = true;
        try {
            const answer = await put(url, values);
            const body = await answer.text();
            if (!answer.ok) {
                Q.showError(body, answer.status);
                return;
            }
            const li = commentOf(body);
            if (!li) {
                Q.showError('The server answered without the comment. Please reload the page.');
                return;
            }
            done(li);
            Q.showRelativeTimes(li);
        } catch (failure) {
            fieldError(form, 'The server could not be reached. Please try again.');
        } finally {
            submit.disabled = false;
        }
    }

    // The edit form of one comment, made from the section's template with ids of its own.
    function editForm(section, id) {
        const template = section.querySelector('template[data-comment-edit-form]');
        const form = template.content.firstElementChild.cloneNode(true);
        const rename = (value) => value.replace(/-edit\b/g, `-${id}`);
        for (const el of form.querySelectorAll('[id]')) el.id = rename(el.id);
        for (const el of form.querySelectorAll('label[for]')) el.htmlFor = rename(el.htmlFor);
        for (const attribute of ['aria-describedby', 'aria-controls']) {
            for (const el of form.querySelectorAll(`[${attribute}]`)) el.setAttribute(attribute, rename(el.getAttribute(attribute)));
        }
        return form;
    }

    function startEdit(section, li) {
        if (li.querySelector('form')) return;
        const source = li.querySelector('template[data-comment-source]');
        const body = li.querySelector('[data-comment-body]');
        const editButton = li.querySelector('[data-comment-edit]');
        const form = editForm(section, li.dataset.comment);
        const field = form.querySelector('[data-markdown-source]');
        field.value = source ? source.content.textContent : '';
        body.hidden = true;
        editButton.hidden = true;
        body.after(form);
        field.focus();

        const stop = () => {
            form.remove();
            body.hidden = false;
            editButton.hidden = false;
            editButton.focus();
        };
        form.querySelector('[data-comment-cancel]').addEventListener('click', stop);
        form.addEventListener('keydown', (event) => {
            if (event.key === 'Escape' && !document.querySelector('dialog[open]')) {
                event.preventDefault();
                stop();
            }
        });
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            const text = textOf(form);
            if (text === null) return;
            send(form, section.dataset.commentEditUrl, { commentId: li.dataset.comment, commentText: text }, (fresh) => {
                li.replaceWith(fresh);
                (fresh.querySelector('[data-comment-edit]') || fresh).focus();
            });
        });
    }

    function setUp(section) {
        if (section.dataset.commentsReady) return;
        section.dataset.commentsReady = 'true';
        const list = section.querySelector('[data-comment-list]');
        const empty = section.querySelector('[data-comments-empty]');
        const count = section.querySelector('[data-comment-count]');
        const recount = () => {
            const n = list.children.length;
            count.textContent = `(${n})`;
            list.hidden = n === 0;
            empty.hidden = n > 0;
        };

        const form = section.querySelector('form[data-comment-form]');
        if (form) {
            form.addEventListener('submit', (event) => {
                event.preventDefault();
                const text = textOf(form);
                if (text === null) return;
                send(form, section.dataset.commentUrl, { commentText: text }, (li) => {
                    list.append(li);
                    recount();
                    const source = form.querySelector('[data-markdown-source]');
                    source.value = '';
                    if (M()) M().showWrite(form.querySelector('[data-markdown-editor]'), false);
                    li.setAttribute('tabindex', '-1');
                    li.focus();
                });
            });
        }
        section.addEventListener('click', (event) => {
            const edit = event.target.closest('[data-comment-edit]');
            if (!edit) return;
            event.preventDefault();
            startEdit(section, edit.closest('[data-comment]'));
        });
    }

    function start() {
        for (const section of document.querySelectorAll('[data-comments]')) setUp(section);
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
    document.addEventListener('qrv:fragment', start);
})();
