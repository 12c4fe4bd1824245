// The execution wizard of a test case. The server keeps nothing of a running execution: this
// script holds the protocol being recorded (handed over as JSON by the start page), adds what
// the tester enters on each page, and posts it back with every page. A test sequence runs
// through the same pages for each of its cases; its own protocol travels beside the case's,
// every page of it is posted to the sequence's address, and its summary ends the run. Pages are swapped inside
// the project frame; the final answer (a redirect to the test case) is followed the same way
// and a notice says that the protocol was saved. While an execution is open, leaving the page
// (links, tabs, Back, reload, closing the tab) asks first.
(() => {
    'use strict';

    if (window.QuorvaneExecution) {
        window.QuorvaneExecution.init();
        return;
    }

    // The execution in progress in this document.
    const state = {
        protocol: null,     // the case protocol
        seqProtocol: '',    // the sequence protocol as JSON text, passed on unchanged
        pageStartSeconds: 0,
        timer: null,
        started: false,     // a page after the start page was reached
        touched: false,     // the tester entered something on the start page
        leaving: null,      // where to go when the tester leaves through the abort dialog
        sequence: null,     // the running sequence: {executeUrl, pageUrl, version, name, cases}
        onSequenceStart: false,
    };


    // ---------- Durations ----------

    const NS_PER_SECOND = 1e9;

    // A duration as the server reads it: whole hours, minutes and seconds.
    function inputForm(totalSeconds) {
        const s = Math.max(0, Math.floor(totalSeconds));
        return { hours: Math.floor(s / 3600), minutes: Math.floor((s % 3600) / 60), seconds: s % 60 };
    }

    // The server writes a duration as {"Duration": nanoseconds}; the input form it reads has
    // the three parts.
    function secondsOf(d) {
        if (!d) return 0;
        if (typeof d.Duration === 'number') return Math.floor(d.Duration / NS_PER_SECOND);
        return (Number(d.hours) || 0) * 3600 + (Number(d.minutes) || 0) * 60 + (Number(d.seconds) || 0);
    }

    // The sequence protocol as the server reads it back: its time in the input form.
    function sequenceForServer(text) {
        if (!text) return text;
        const p = JSON.parse(text);
        p.OtherNeededTime = inputForm(secondsOf(p.OtherNeededTime));
        return JSON.stringify(p);
    }

    // Whether the page belongs to a sequence execution, and where its pages are posted: a case
    // page inside a sequence goes to the sequence's address, which the sequence's start page
    // gave.
    function inSequencePage(root) {
        return root.querySelector('input[name="isInSequenceExecution"]')?.value === 'true' && Boolean(state.sequence);
    }
    function executeUrlOf(root) {
        return inSequencePage(root) ? state.sequence.executeUrl : root.dataset.executeUrl;
    }
    // The name of the test case whose page a redirect leads to, when it is the answer of a stored
    // case protocol; '' for any other. A case executed on its own leads to the page of that test
    // case. Inside a sequence a stored case protocol is answered with the next page itself, never
    // with a redirect. A case renamed during the run is saved all the same and leads to its page
    // under its name now: any case page of the same project counts.
    function storedCaseName(root, answerUrl) {
        if (inSequencePage(root)) return '';
        const execute = new URL(root.dataset.executeUrl, window.location.href);
        const trim = (path) => path.replace(/\/+$/, '');
        const casesFolder = execute.pathname.replace(/[^/]+\/execute\/?$/, '');
        const answer = trim(new URL(answerUrl, window.location.href).pathname);
        if (!answer.startsWith(casesFolder)) return '';
        const name = answer.slice(casesFolder.length);
        if (name === '' || name.includes('/')) return '';
        try {
            return decodeURIComponent(name);
        } catch (failure) {
            return '';
        }
    }
    function leaveUrlOf(root) {
        return inSequencePage(root) ? state.sequence.pageUrl : root.dataset.caseUrl;
    }

    function protocolForServer(p) {
        const out = { ...p };
        out.OtherNeededTime = inputForm(secondsOf(p.OtherNeededTime));
        out.StepProtocols = (p.StepProtocols || []).map((s) => ({ ...s, NeededTime: inputForm(secondsOf(s.NeededTime)) }));
        return out;
    }

    // ---------- Timer ----------

    class Timer {
        constructor(root) {
            this.root = root;
            this.parts = {};
            for (const input of root.querySelectorAll('[data-timer-part]')) this.parts[input.dataset.timerPart] = input;
            this.base = (Number(root.dataset.hours) || 0) * 3600 + (Number(root.dataset.minutes) || 0) * 60
                + (Number(root.dataset.seconds) || 0);
            this.since = Date.now();
            this.running = true;
            this.toggle = root.querySelector('[data-timer-toggle]');
            for (const input of Object.values(this.parts)) {
                input.addEventListener('change', () => this.corrected());
            }
            if (this.toggle) this.toggle.addEventListener('click', () => this.pauseOrResume());
            this.tick = window.setInterval(() => this.show(), 1000);
            this.show();
        }

        seconds() {
            return this.base + (this.running ? Math.floor((Date.now() - this.since) / 1000) : 0);
        }

        // The tester typed a value: it becomes the time from now on.
        corrected() {
            const v = (name) => Math.max(0, Math.floor(Number(this.parts[name]?.value) || 0));
            this.base = v('hours') * 3600 + v('minutes') * 60 + v('seconds');
            this.since = Date.now();
            this.show(true);
        }

        pauseOrResume() {
            this.base = this.seconds();
            this.since = Date.now();
            this.running = !this.running;
            this.toggle.textContent = this.running ? 'Pause' : 'Resume';
            this.toggle.setAttribute('aria-pressed', String(!this.running));
        }

        // Fields being edited are left alone.
        show(force) {
            const d = inputForm(this.seconds());
            for (const [name, input] of Object.entries(this.parts)) {
                if (!force && document.activeElement === input) continue;
                input.value = String(d[name]);
            }
        }

        stop() {
            window.clearInterval(this.tick);
        }
    }

    // ---------- Swapping pages ----------

    function panelOf(root) {
        return root.closest('[data-tab-panel]') || document.querySelector('[data-tab-panel]') || root.parentElement;
    }

    function withoutFragment(url) {
        const u = new URL(url, window.location.href);
        u.searchParams.delete('fragment');
        return u.pathname + u.search + u.hash;
    }

    function swap(panel, html, url) {
        if (state.timer) state.timer.stop();
        state.timer = null;
        panel.innerHTML = html;
        window.Quorvane.runScripts(panel);
        window.Quorvane.showRelativeTimes(panel);
        window.Quorvane.labelTableCells(panel);
        if (url) history.pushState({ qrvTab: new URL(withoutFragment(url), window.location.href).href }, '', withoutFragment(url));
        panel.dispatchEvent(new CustomEvent('qrv:fragment', { bubbles: true, detail: { url } }));
        init();
        const heading = panel.querySelector('h2');
        if (heading) {
            heading.setAttribute('tabindex', '-1');
            heading.focus({ preventScroll: false });
        }
    }

    function showError(text, status) {
        if (window.Quorvane) window.Quorvane.showError(text, status);
        else window.alert(text);
    }

    async function postPage(root, values) {
        const form = root.querySelector('[data-execution-form]');
        const submit = form.querySelector('[data-execution-next]');
        submit.disabled = true;
        const url = new URL(executeUrlOf(root), window.location.href);
        url.searchParams.set('fragment', 'true');
        values.fragment = 'true';
        try {
            const answer = await fetch(url, {
                method: 'POST',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8', Accept: 'text/html' },
                body: new URLSearchParams(values),
            });
            const body = await answer.text();
            const otherUser = answer.status === 409 ? begunByAnother(body) : '';
            if (answer.status === 401 || otherUser) {
                // The session ended during the run: the page keeps its values, so once signed in
                // again it sends them once more and the run goes on where it stood. Signed in as
                // another user than the one who began the run, the dialog says whom to sign in as.
                if (document.contains(submit)) submit.disabled = false;
                if (await signInAgain(otherUser)) {
                    values.duration = JSON.stringify(inputForm(state.timer ? state.timer.seconds() : 0));
                    await postPage(root, values);
                }
                return;
            }
            if (!answer.ok) {
                showError(body, answer.status);
                return;
            }
            const panel = panelOf(root);
            if (answer.redirected) {
                // Saved: the protocol is gone from this page, the test case is shown. After a
                // sequence's summary, which said so already, the sequence is shown. Any other
                // way elsewhere saved nothing: the entries stay on this page.
                const result = state.protocol ? state.protocol.Result : 0;
                const afterSequence = root.dataset.executionPage === 'sequence-summary';
                const savedCase = afterSequence ? '' : storedCaseName(root, answer.url);
                if (!afterSequence && !savedCase) {
                    showError('The protocol was not saved: the server ended the execution without storing it. Your entries are still on this page.');
                    return;
                }
                endRun();
                state.sequence = null;
                swap(panel, body, answer.url);
                if (!afterSequence) announceSaved(root, result, savedCase);
                return;
            }
            state.started = true;
            swap(panel, body, null);
        } catch (failure) {
            showError('The server could not be reached. Your entries are kept; please try again.');
        } finally {
            if (document.contains(submit)) submit.disabled = false;
        }
    }

    // ---------- Signing in again during a run ----------

    // The message of the 409 answer to a run begun by another user than the one signed in now;
    // empty for any other answer.
    function begunByAnother(body) {
        const text = new DOMParser().parseFromString(body, 'text/html').body.textContent || '';
        const found = text.match(/This run was begun by another user; sign in as .+? to continue\./);
        return found ? found[0] : '';
    }

    // A dialog that signs in without leaving the page; resolves true once signed in, false when
    // the tester closes it (the page stays as it is, and sending it again asks once more). A
    // notice, when given, stands where the dialog's errors do.
    function signInAgain(notice = '') {
        let dialog = document.getElementById('session-ended');
        if (!dialog) {
            dialog = document.createElement('dialog');
            dialog.id = 'session-ended';
            dialog.className = 'dialog';
            dialog.setAttribute('aria-labelledby', 'session-ended-title');
            dialog.innerHTML = `
                <div class="dialog__header"><h2 class="dialog__title" id="session-ended-title">Your session has ended</h2></div>
                <form data-session-form novalidate>
                    <div class="dialog__body">
                        <p>You are no longer signed in: you were signed out elsewhere, your session ran out, or the
                        server was restarted. Sign in again and the run continues where it stood; nothing you entered
                        is lost.</p>
                        <div class="field">
                            <label for="session-identifier">User name or e-mail address</label>
                            <input id="session-identifier" name="inputIdentifier" autocomplete="username" required>
                        </div>
                        <div class="field">
                            <label for="session-password">Password</label>
                            <input id="session-password" name="inputPassword" type="password" autocomplete="current-password" required>
                        </div>
                        <p class="field__error" role="alert" data-session-error></p>
                    </div>
                    <div class="dialog__footer">
                        <button type="button" class="btn" data-session-cancel>Not now</button>
                        <button type="submit" class="btn btn--primary">Sign in and continue</button>
                    </div>
                </form>`;
            document.body.append(dialog);
        }
        const form = dialog.querySelector('[data-session-form]');
        const error = dialog.querySelector('[data-session-error]');
        error.textContent = notice;
        form.elements.inputPassword.value = '';
        return new Promise((resolve) => {
            let done = false;
            const finish = (signedIn) => {
                if (done) return;
                done = true;
                form.removeEventListener('submit', onSubmit);
                cancel.removeEventListener('click', onCancel);
                dialog.removeEventListener('close', onClose);
                // Resolved once the close event has passed, so that a dialog opened again at
                // once (another user signed in) is not closed by this one's event.
                if (dialog.open) {
                    dialog.addEventListener('close', () => resolve(signedIn), { once: true });
                    dialog.close();
                } else {
                    resolve(signedIn);
                }
            };
            const onClose = () => finish(false);
            const onCancel = () => finish(false);
            const onSubmit = async (event) => {
                event.preventDefault();
                const identifier = form.elements.inputIdentifier.value;
                const password = form.elements.inputPassword.value;
                if (!identifier.trim() || !password) {
                    error.textContent = 'Enter your user name or e-mail address and your password.';
                    return;
                }
                const button = form.querySelector('[type="submit"]');
                button.disabled = true;
                try {
                    // Signed in as another user than the one who began the run: that session
                    // ends first, since a signed-in session takes no second sign-in.
                    if (notice) await fetch('/signout', { method: 'POST', credentials: 'same-origin' });
                    const answer = await fetch('/signin', {
                        method: 'POST',
                        credentials: 'same-origin',
                        headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8' },
                        body: new URLSearchParams({ inputIdentifier: identifier, inputPassword: password }),
                    });
                    if (answer.ok) {
                        finish(true);
                        return;
                    }
                    const text = (await answer.text()).trim();
                    error.textContent = text.startsWith('<') || !text ? `The sign-in failed (status ${answer.status}).` : text;
                    form.elements.inputPassword.value = '';
                    form.elements.inputPassword.focus();
                } catch (failure) {
                    error.textContent = 'The server could not be reached. Please try again.';
                } finally {
                    button.disabled = false;
                }
            };
            const cancel = dialog.querySelector('[data-session-cancel]');
            form.addEventListener('submit', onSubmit);
            cancel.addEventListener('click', onCancel);
            dialog.addEventListener('close', onClose);
            if (window.Quorvane && window.Quorvane.openDialog) window.Quorvane.openDialog(dialog);
            else dialog.showModal();
            form.elements.inputIdentifier.focus();
        });
    }

    function baseValues(root) {
        const form = root.querySelector('[data-execution-form]');
        const values = {};
        for (const input of form.querySelectorAll('input[type="hidden"]')) values[input.name] = input.value;
        if (values.seqProtocol) values.seqProtocol = sequenceForServer(values.seqProtocol);
        // Inside a sequence "version" names the sequence's version, which the case pages do not
        // know: the sequence's start page gave it.
        if (inSequencePage(root)) values.version = state.sequence.version;
        values.duration = JSON.stringify(inputForm(state.timer ? state.timer.seconds() : 0));
        return values;
    }

    function elapsedOnPage() {
        return Math.max(0, (state.timer ? state.timer.seconds() : 0) - state.pageStartSeconds);
    }

    // ---------- The saved notice ----------

    function setCookie(name, value, path) {
        document.cookie = `${name}=${encodeURIComponent(value)}; path=${path}; SameSite=Lax`;
    }

    // The final answer carries no protocol number; the notice names the result and links to
    // the protocols tab with this test case chosen (the selection cookies of that tab), by the
    // name its page was answered under.
    function announceSaved(root, result, caseName) {
        if (!window.Quorvane) return;
        const message = document.createElement('p');
        message.className = 'notices__message';
        const title = document.createElement('strong');
        title.textContent = 'Protocol saved';
        const badge = window.Quorvane.resultBadge(result);
        const link = document.createElement('a');
        const projectUrl = root.dataset.projectUrl;
        link.href = `${projectUrl}protocols/`;
        link.dataset.savedProtocolsLink = '';
        link.textContent = 'Show the protocols of this test case';
        const choose = () => {
            setCookie('type', 'testcases', projectUrl);
            setCookie('selected', caseName, projectUrl);
        };
        link.addEventListener('click', choose);
        link.addEventListener('auxclick', choose);
        message.append(title, ' with the result ', badge, '. ', link);
        window.Quorvane.notify(message, { timeout: 12000 });
    }

    // ---------- Text limits ----------

    // The server keeps a text of at most 1 MiB (counted in UTF-8 bytes); a longer one is refused
    // here, where it is entered, so that no run is lost at its end. The field says why.
    const MAX_TEXT_BYTES = 1024 * 1024;

    function labelOf(input, fallback) {
        const label = input.id && document.querySelector(`label[for="${input.id}"]`);
        const text = label && label.firstChild ? label.firstChild.textContent.trim() : '';
        return text || fallback;
    }

    // The error line of a field, made (and named by the input) the first time it is needed.
    function fieldErrorOf(field, input) {
        let error = field.querySelector('[data-text-error]');
        if (!error) {
            error = document.createElement('p');
            error.className = 'field__error';
            error.dataset.textError = '';
            error.id = `${input.id || 'text'}-too-long`;
            error.setAttribute('role', 'alert');
            field.append(error);
            input.setAttribute('aria-describedby', error.id);
        }
        return error;
    }

    function textFits(input, fallbackLabel) {
        if (!input) return true;
        const field = input.closest('.field');
        let error = field && field.querySelector('[data-text-error]');
        const bytes = new TextEncoder().encode(input.value).length;
        if (bytes <= MAX_TEXT_BYTES) {
            if (error) error.remove();
            input.removeAttribute('aria-invalid');
            return true;
        }
        if (field) error = fieldErrorOf(field, input);
        const message = `"${labelOf(input, fallbackLabel)}" may have at most 1 MiB (${MAX_TEXT_BYTES} bytes); this text has ${bytes} bytes. Shorten it or attach it as a file.`;
        if (error) error.textContent = message;
        else showError(message);
        input.setAttribute('aria-invalid', 'true');
        input.focus();
        return false;
    }

    // Every page posts the whole run again, so the run's form state may take at most
    // MAX_RUN_BYTES as the page sends it (the server checks the same): a text that would pass it
    // is refused here, the run staying as it was, so that a shorter one lets it go on.
    const MAX_RUN_BYTES = 32 * 1024 * 1024;

    function sentSize(text) {
        return text ? new URLSearchParams({ v: text }).toString().length - 2 : 0;
    }

    function runFits(values, input) {
        const bytes = sentSize(values.caseProtocol) + sentSize(values.seqProtocol);
        if (bytes <= MAX_RUN_BYTES) return true;
        const message = `The entries of this run may take at most 32 MiB (${MAX_RUN_BYTES} bytes) together as the page sends them; with this text they take ${bytes} bytes. Letters beyond ASCII, line breaks and most punctuation take three bytes or more each. Shorten the text or attach it as a file; nothing of the run was lost.`;
        const field = input && input.closest('.field');
        if (!field) {
            showError(message);
            return false;
        }
        const error = fieldErrorOf(field, input);
        error.textContent = message;
        input.setAttribute('aria-invalid', 'true');
        input.focus();
        return false;
    }

    function checkedValue(form, name) {
        const input = form.querySelector(`input[name="${name}"]:checked`);
        return input ? Number(input.value) : null;
    }

    function requireResult(form, name) {
        const value = checkedValue(form, name);
        const error = form.querySelector('[data-result-choice] [data-field-error]');
        if (value === null) {
            if (error) error.textContent = 'Choose a result.';
            form.querySelector(`input[name="${name}"]`).focus();
            return null;
        }
        if (error) error.textContent = '';
        return value;
    }

    // ---------- The three pages ----------

    function submitStart(root) {
        const form = root.querySelector('[data-execution-form]');
        for (const input of form.querySelectorAll('[data-precondition-result]')) {
            if (!textFits(input, 'Note on a precondition')) return;
        }
        const values = baseValues(root);
        const p = state.protocol;
        const version = form.querySelector('[data-sut-version]');
        const variant = form.querySelector('[data-sut-variant]');
        const sequence = inSequencePage(root) && state.seqProtocol ? JSON.parse(state.seqProtocol) : null;
        if (sequence) {
            // Chosen once for the whole run, on the sequence's start page.
            p.SUTVersion = sequence.SUTVersion || '';
            p.SUTVariant = sequence.SUTVariant || '';
            p.IsAnonymous = Boolean(sequence.IsAnonymous);
        } else {
            p.SUTVersion = version ? version.value : '';
            p.SUTVariant = variant && !variant.disabled ? variant.value : (variant?.dataset.selected || '');
            p.IsAnonymous = Boolean(form.querySelector('[data-anonymous]')?.checked);
        }
        for (const input of form.querySelectorAll('[data-precondition-result]')) {
            const entry = (p.PreconditionResults || [])[Number(input.dataset.preconditionResult)];
            if (entry) entry.Result = input.value;
        }
        p.StepProtocols = p.StepProtocols || [];
        // Time before the first step is booked on the protocol itself.
        const before = p.OtherNeededTime;
        p.OtherNeededTime = inputForm(secondsOf(p.OtherNeededTime) + elapsedOnPage());
        values.caseProtocol = JSON.stringify(protocolForServer(p));
        if (!runFits(values, form.querySelector('[data-precondition-result]'))) {
            p.OtherNeededTime = before;  // booked when the page is sent
            return;
        }
        postPage(root, values);
    }

    function submitSequenceStart(root) {
        const form = root.querySelector('[data-execution-form]');
        for (const input of form.querySelectorAll('[data-precondition-result]')) {
            if (!textFits(input, 'Note on a precondition')) return;
        }
        const values = baseValues(root);
        const p = JSON.parse(state.seqProtocol);
        const version = form.querySelector('[data-sut-version]');
        const variant = form.querySelector('[data-sut-variant]');
        p.SUTVersion = version ? version.value.trim() : '';
        p.SUTVariant = variant && !variant.disabled ? variant.value : '';
        p.IsAnonymous = Boolean(form.querySelector('[data-anonymous]')?.checked);
        for (const input of form.querySelectorAll('[data-precondition-result]')) {
            const entry = (p.PreconditionResults || [])[Number(input.dataset.preconditionResult)];
            if (entry) entry.Result = input.value;
        }
        // Time before the first test case is booked on the sequence protocol itself.
        p.OtherNeededTime = inputForm(secondsOf(p.OtherNeededTime) + elapsedOnPage());
        values.seqProtocol = JSON.stringify(p);
        if (!runFits(values, form.querySelector('[data-precondition-result]'))) return;
        postPage(root, values);
    }

    function submitStep(root) {
        const form = root.querySelector('[data-execution-form]');
        const result = requireResult(form, 'stepResult');
        if (result === null) return;
        if (!textFits(form.querySelector('[data-observed]'), 'Observed behaviour')) return;
        if (!textFits(form.querySelector('[data-comment]'), 'Comment')) return;
        const step = Number(root.dataset.step);
        const values = baseValues(root);
        const p = state.protocol;
        p.StepProtocols = p.StepProtocols || [];
        while (p.StepProtocols.length < step - 1) {
            p.StepProtocols.push({ NeededTime: inputForm(0), ObservedBehavior: '', Result: 0, Comment: '', Visited: false });
        }
        p.StepProtocols[step - 1] = {
            NeededTime: inputForm(elapsedOnPage()),
            ObservedBehavior: form.querySelector('[data-observed]').value,
            Result: result,
            Comment: form.querySelector('[data-comment]').value,
            Visited: true,
        };
        p.StepProtocols.length = step;
        values.caseProtocol = JSON.stringify(protocolForServer(p));
        const observed = form.querySelector('[data-observed]');
        const comment = form.querySelector('[data-comment]');
        if (!runFits(values, comment.value.length > observed.value.length ? comment : observed)) return;
        postPage(root, values);
    }

    function submitSummary(root) {
        const form = root.querySelector('[data-execution-form]');
        const result = requireResult(form, 'caseResult');
        if (result === null) return;
        if (!textFits(form.querySelector('[data-comment]'), 'Comment')) return;
        const values = baseValues(root);
        const p = state.protocol;
        p.Result = result;
        p.Comment = form.querySelector('[data-comment]').value;
        const before = p.OtherNeededTime;
        p.OtherNeededTime = inputForm(secondsOf(p.OtherNeededTime) + elapsedOnPage());
        values.caseProtocol = JSON.stringify(protocolForServer(p));
        if (!runFits(values, form.querySelector('[data-comment]'))) {
            p.OtherNeededTime = before;  // booked when the page is sent
            return;
        }
        postPage(root, values);
    }

    // ---------- Uploads ----------

    // Each segment of the path percent-encoded, so that names holding "#", "?" or "%" link to
    // their file; brackets too, so that the link also stands in Markdown.
    function encodePath(path) {
        return path.split('/').map((s) => encodeURIComponent(s).replace(/\(/g, '%28').replace(/\)/g, '%29')).join('/');
    }

    function readAsDataURL(file) {
        return new Promise((resolve, reject) => {
            const reader = new FileReader();
            reader.onload = () => resolve(reader.result);
            reader.onerror = () => reject(reader.error);
            reader.readAsDataURL(file);
        });
    }

    function wrongFile(root, message) {
        const dialog = root.querySelector('#wrong-file') || document.getElementById('wrong-file');
        if (!dialog) {
            showError(message);
            return;
        }
        dialog.querySelector('[data-wrong-file-message]').textContent = message;
        window.Quorvane.openDialog(dialog);
    }

    async function uploadFile(root, file) {
        const list = root.querySelector('[data-upload-list]');
        const item = document.createElement('li');
        item.textContent = `${file.name} – uploading…`;
        list.append(item);
        try {
            const data = new FormData();
            data.append('uploadSrc', await readAsDataURL(file));
            data.append('uploadName', file.name);
            // The case row the run began on, by which the server finds the case renamed meanwhile.
            data.append('caseProtocol', JSON.stringify({ CaseRow: (state.protocol && state.protocol.CaseRow) || 0 }));
            const answer = await fetch(root.dataset.uploadUrl, { method: 'POST', credentials: 'same-origin', body: data });
            const text = await answer.text();
            if (answer.status === 401) {
                // The session ended during the run: signed in again, the file is sent once more.
                item.remove();
                if (await signInAgain()) await uploadFile(root, file);
                else wrongFile(root, `${file.name}: your session has ended, so the file was not taken. Choose it again once you are signed in.`);
                return;
            }
            if (!answer.ok) {
                item.remove();
                const reason = answer.status === 413 ? 'The file is too large.' : 'The server did not take the file.';
                wrongFile(root, `${file.name}: ${reason}`);
                return;
            }
            const href = encodePath(JSON.parse(text));
            const link = document.createElement('a');
            link.href = href;
            link.textContent = file.name;
            link.target = '_blank';
            link.rel = 'noopener';
            link.dataset.uploadLink = '';
            item.replaceChildren(link);
            // The protocol keeps no list of files: the link goes into the step's comment.
            const comment = root.querySelector('[data-comment]');
            const label = file.name.replace(/[[\]\\]/g, '\\$&');
            const markdown = file.type.startsWith('image/') ? `![${label}](${href})` : `[${label}](${href})`;
            comment.value = comment.value ? `${comment.value}\n${markdown}` : markdown;
        } catch (failure) {
            item.remove();
            wrongFile(root, `${file.name}: the file could not be read or sent.`);
        }
    }

    // ---------- Set-up ----------

    // ---------- Ending a run, leaving it ----------

    function endRun() {
        state.protocol = null;
        state.onSequenceStart = false;
        state.started = false;
        state.touched = false;
        state.leaving = null;
    }

    function runIsOpen() {
        return (Boolean(state.protocol) || state.onSequenceStart) && (state.started || state.touched)
            && Boolean(document.querySelector('[data-execution]'));
    }

    // The abort dialog is the one way to drop a run: leaving the page opens it too, worded for
    // leaving, and aborting there goes on to where the tester was going.
    function askToLeave(proceed) {
        const root = document.querySelector('[data-execution]');
        const dialog = root && root.querySelector('#execution-abort');
        if (!dialog) return false;
        state.leaving = proceed;
        dialog.querySelector('[data-abort-title]').textContent = 'Leave the execution?';
        dialog.querySelector('[data-leave-note]').hidden = false;
        dialog.querySelector('[data-execution-abort]').textContent = 'Abort and leave';
        window.Quorvane.openDialog(dialog);
        return true;
    }

    function resetAbortDialog(dialog) {
        state.leaving = null;
        dialog.querySelector('[data-abort-title]').textContent = 'Abort the execution?';
        dialog.querySelector('[data-leave-note]').hidden = true;
        dialog.querySelector('[data-execution-abort]').textContent = 'Abort execution';
    }

    function abort(root) {
        const dialog = root.querySelector('#execution-abort');
        const proceed = state.leaving;
        endRun();
        if (dialog && dialog.open) dialog.close();
        if (state.timer) state.timer.stop();
        state.timer = null;
        if (proceed) {
            proceed();
            return;
        }
        const panel = panelOf(root);
        const target = leaveUrlOf(root);
        state.sequence = null;
        if (window.Quorvane && panel && panel.matches('[data-tab-panel]')) {
            window.Quorvane.loadFragment(target, panel).then((loaded) => {
                if (loaded) history.pushState({ qrvTab: new URL(target, window.location.href).href }, '', target);
            });
        } else {
            window.location.href = target;
        }
    }

    window.addEventListener('beforeunload', (event) => {
        if (!runIsOpen()) return;
        event.preventDefault();
        event.returnValue = '';
    });

    // Only the variants of the chosen version; "No variant" when it has none.
    function setUpVariants(root) {
        const version = root.querySelector('select[data-sut-version]');
        const variant = root.querySelector('[data-sut-variant]');
        if (!version || !variant) return;
        const filter = () => {
            let first = null;
            const none = variant.querySelector('[data-no-variant]');
            for (const option of variant.options) {
                if (option === none) continue;
                option.hidden = option.dataset.version !== version.value;
                option.disabled = option.hidden;
                if (!option.hidden && !first) first = option;
            }
            if (none) {
                none.hidden = Boolean(first);
                none.disabled = Boolean(first);
            }
            if (variant.selectedOptions[0]?.hidden !== false) variant.value = first ? first.value : '';
        };
        version.addEventListener('change', filter);
        filter();
    }

    // Inside a sequence, the pages of a case say which case of how many runs, and the summary's
    // button of every case but the last says that the next one follows.
    function showSequencePosition(root) {
        if (!inSequencePage(root) || !state.sequence.cases) return;
        const total = state.sequence.cases;
        const position = Number(root.querySelector('input[name="case"]')?.value);
        if (!Number.isInteger(position) || position < 1 || position > total) return;
        const header = root.querySelector('.execution__header');
        if (header && !header.querySelector('[data-sequence-position]')) {
            const line = document.createElement('p');
            line.className = 'execution__sequence-position';
            line.dataset.sequencePosition = '';
            const strong = document.createElement('strong');
            strong.textContent = `Test case ${position} of ${total}`;
            line.append(strong, ` of the test sequence ${state.sequence.name}`);
            header.prepend(line);
        }
        const next = root.querySelector('[data-execution-next]');
        if (root.dataset.executionPage === 'summary' && next && position < total) {
            next.textContent = 'Save and start the next test case';
        }
    }

    // Every page of a run names its test as it is named now (a case page inside a sequence names
    // the sequence too): renamed during the run, the run's posts, Abort and Leave go to the new
    // name, and so does the address shown, which a reload or Back opens. Nothing else changes:
    // the entries stay in this document.
    function followRename(root, page) {
        if (state.sequence && page !== 'sequence-start' && root.dataset.sequenceUrl) {
            state.sequence.pageUrl = root.dataset.sequenceUrl;
            state.sequence.executeUrl = `${root.dataset.sequenceUrl}execute`;
            state.sequence.name = root.dataset.sequenceName || state.sequence.name;
        }
        const now = new URL(root.dataset.sequenceUrl ? `${root.dataset.sequenceUrl}execute` : root.dataset.executeUrl,
            window.location.href);
        const here = new URL(window.location.href);
        if (!/\/execute\/?$/.test(here.pathname) || here.pathname === now.pathname) return;
        here.pathname = now.pathname;
        history.replaceState({ ...history.state, qrvTab: here.href }, '', here.href);
    }

    function init() {
        const root = document.querySelector('[data-execution]:not([data-execution-ready])');
        if (!root) return;
        root.dataset.executionReady = '';
        const page = root.dataset.executionPage;
        followRename(root, page);
        if (window.Quorvane && window.Quorvane.guardLeaving) {
            window.Quorvane.guardLeaving((proceed) => runIsOpen() && askToLeave(proceed), window.location.href);
        }
        const abortDialog = root.querySelector('#execution-abort');
        if (abortDialog) abortDialog.addEventListener('close', () => resetAbortDialog(abortDialog));
        state.onSequenceStart = page === 'sequence-start';
        if (page === 'sequence-start') {
            // A new run of a sequence: what an earlier run left in this document is dropped.
            state.protocol = null;
            state.started = false;
            state.touched = false;
            root.querySelector('[data-execution-form]').addEventListener('input', () => { state.touched = true; });
            state.sequence = {
                executeUrl: root.dataset.executeUrl,
                pageUrl: root.dataset.sequenceUrl,
                version: root.querySelector('input[name="version"]').value,
                name: root.dataset.caseName || '',
                cases: root.querySelectorAll('[data-sequence-run-cases] > li').length,
            };
            state.seqProtocol = root.querySelector('[data-seq-protocol]').value;
            setUpVariants(root);
        } else if (page === 'sequence-summary') {
            // The sequence protocol is saved: nothing of the run is at stake any more.
            endRun();
            state.seqProtocol = '';
        } else if (page === 'start') {
            state.touched = false;
            root.querySelector('[data-execution-form]').addEventListener('input', () => { state.touched = true; });
            state.protocol = JSON.parse(root.querySelector('[data-case-protocol]').value);
            state.seqProtocol = root.querySelector('[data-seq-protocol]').value;
            // Inside a sequence the run began before this page: its earlier cases are at stake.
            state.started = Boolean(state.seqProtocol);
            setUpVariants(root);
        } else if (!state.protocol) {
            // A page opened without the start page before it (a reload): begin again.
            const notice = document.createElement('p');
            notice.className = 'notice notice--warning';
            notice.setAttribute('role', 'alert');
            notice.innerHTML = '<span class="notice__label">Execution lost.</span> This page was reloaded, so the results entered so far are gone. ';
            const again = document.createElement('a');
            again.href = `${root.dataset.executeUrl}`;
            again.textContent = 'Start the execution again';
            notice.append(again);
            root.prepend(notice);
            root.querySelector('[data-execution-next]').disabled = true;
        }
        const timerRoot = root.querySelector('[data-timer]');
        if (timerRoot) {
            state.timer = new Timer(timerRoot);
            state.pageStartSeconds = state.timer.seconds();
        }
        const form = root.querySelector('[data-execution-form]');
        // "Choose a result." goes as soon as one is chosen.
        form.addEventListener('change', (event) => {
            const choice = event.target.closest('[data-result-choice]');
            const error = choice && choice.querySelector('[data-field-error]');
            if (error && event.target.checked) error.textContent = '';
        });
        showSequencePosition(root);
        const seqInput = form.querySelector('input[name="seqProtocol"]');
        if (!seqInput && state.seqProtocol) {
            const hidden = document.createElement('input');
            hidden.type = 'hidden';
            hidden.name = 'seqProtocol';
            hidden.value = state.seqProtocol;
            form.append(hidden);
        }
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            if (page === 'sequence-start') {
                submitSequenceStart(root);
                return;
            }
            if (page === 'sequence-summary') {
                postPage(root, baseValues(root));
                return;
            }
            if (!state.protocol) return;
            if (page === 'start') submitStart(root);
            else if (page === 'step') submitStep(root);
            else submitSummary(root);
        });
        root.querySelector('[data-execution-abort]')?.addEventListener('click', () => abort(root));
        const upload = root.querySelector('[data-upload]');
        if (upload) {
            upload.addEventListener('change', async () => {
                const files = Array.from(upload.files);
                upload.value = '';
                for (const file of files) await uploadFile(root, file);
            });
        }
    }

    window.QuorvaneExecution = Object.freeze({ init, encodePath, inputForm });
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
    document.addEventListener('qrv:fragment', () => init());
})();
