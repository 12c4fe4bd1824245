// Quorvane: Markdown previews. An element marked data-markdown-editor that holds a text field
// (data-markdown-source), a preview area (data-markdown-preview) and the two buttons
// data-markdown-write and data-markdown-preview-show switches between writing and the text as
// the server renders it (POST "/markdown", which sanitises what it renders). Other scripts use
// window.QuorvaneMarkdown.render(text) for a preview of their own.
(() => {
    'use strict';
    if (window.QuorvaneMarkdown) return;

    async function render(text) {
        const answer = await fetch('/markdown', {
            method: 'POST',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
            body: new URLSearchParams({ text: text || '' }),
        });
        const body = await answer.text();
        if (!answer.ok) {
            const failure = new Error(`the preview failed with status ${answer.status}`);
            failure.status = answer.status;
            failure.body = body;
            throw failure;
        }
        return body;
    }

    function parts(editor) {
        return {
            source: editor.querySelector('[data-markdown-source]'),
            preview: editor.querySelector('[data-markdown-preview]'),
            write: editor.querySelector('[data-markdown-write]'),
            show: editor.querySelector('[data-markdown-preview-show]'),
        };
    }

    // Back to the text field; focus moves there when asked.
    function showWrite(editor, focus) {
        const p = parts(editor);
        editor.dataset.previewRun = String(Number(editor.dataset.previewRun || 0) + 1);
        p.source.hidden = false;
        p.preview.hidden = true;
        p.write?.setAttribute('aria-pressed', 'true');
        p.show?.setAttribute('aria-pressed', 'false');
        if (focus) p.source.focus();
    }

    async function showPreview(editor) {
        const p = parts(editor);
        // A later switch wins over an answer that arrives after it.
        const run = String(Number(editor.dataset.previewRun || 0) + 1);
        editor.dataset.previewRun = run;
        p.write?.setAttribute('aria-pressed', 'false');
        p.show?.setAttribute('aria-pressed', 'true');
        p.preview.style.minHeight = `${p.source.offsetHeight}px`;
        p.source.hidden = true;
        p.preview.hidden = false;
        p.preview.textContent = 'Rendering the preview…';
        let html;
        try {
            html = await render(p.source.value);
        } catch (failure) {
            if (editor.dataset.previewRun !== run) return;
            p.preview.textContent = 'The preview could not be rendered. Your text is kept; switch back to write on.';
            return;
        }
        if (editor.dataset.previewRun !== run) return;
        if (html.trim() === '') {
            p.preview.replaceChildren();
            const none = document.createElement('p');
            none.className = 'text-muted';
            none.textContent = 'Nothing to preview yet.';
            p.preview.append(none);
            return;
        }
        // The server's sanitiser has removed scripts, event attributes and unsafe addresses.
        p.preview.innerHTML = html;
    }

    document.addEventListener('click', (event) => {
        const write = event.target.closest('[data-markdown-write]');
        const show = event.target.closest('[data-markdown-preview-show]');
        const button = write || show;
        if (!button) return;
        const editor = button.closest('[data-markdown-editor]');
        if (!editor) return;
        event.preventDefault();
        if (write) showWrite(editor, true);
        else showPreview(editor);
    });

    window.QuorvaneMarkdown = Object.freeze({ render, showWrite, showPreview });
})();
