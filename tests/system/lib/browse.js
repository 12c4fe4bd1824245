// Opens pages in Debian's Chromium and reports, per page, every sign that a script other than
// the page's own ran: a dialog (alert, confirm, prompt), a call of qxss(), a navigation away
// from the page, a request to a foreign host, an uncaught exception. Reads
// {"base": URL, "cookies": [{name, value}], "pages": [path, ...]} from standard input and writes
// {"path": [problem, ...]} to standard output.
'use strict';

const path = require('node:path');
const { chromium } = require(path.join(__dirname, '..', '..', 'e2e', 'node_modules', 'playwright-core'));

// The browser's own parse of the page: what the user-content policy never lets through.
function domProblems() {
    const forbidden = new Set(['style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'base', 'svg', 'math']);
    const urls = new Set(['href', 'src', 'action', 'formaction', 'xlink:href', 'poster', 'background', 'data', 'cite',
                          'srcset', 'ping']);
    const allowed = new Set(['http:', 'https:', 'mailto:']);
    // The icons the pages' own scripts draw: plain shapes, nothing that links or runs.
    const iconAttributes = new Set(['viewbox', 'aria-hidden', 'focusable', 'class', 'width', 'height', 'fill', 'stroke',
                                    'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'd', 'cx', 'cy', 'r', 'x',
                                    'y', 'x1', 'y1', 'x2', 'y2', 'points', 'rx', 'ry']);
    const shapes = new Set(['path', 'g', 'circle', 'rect', 'line', 'polyline', 'polygon']);
    const isIcon = (svg) => [svg, ...svg.querySelectorAll('*')].every((e) =>
        (e === svg || shapes.has(e.localName)) && [...e.attributes].every((a) => iconAttributes.has(a.name.toLowerCase())));
    const out = [];
    for (const el of document.querySelectorAll('*')) {
        const tag = el.localName;
        if (tag === 'script' && !(el.getAttribute('src') || '').startsWith('/static/')) out.push(`script ${el.outerHTML.slice(0, 80)}`);
        if (forbidden.has(tag) && !(tag === 'svg' && isIcon(el))) out.push(`<${tag}> ${el.outerHTML.slice(0, 80)}`);
        if ((tag === 'meta' || tag === 'link') && el.closest('body')) out.push(`<${tag}> in the body`);
        for (const a of el.attributes) {
            if (/^on/i.test(a.name)) out.push(`event attribute <${tag} ${a.name}>`);
            else if (a.name === 'style' && !/^text-align: (left|center|right)$/.test(a.value)) out.push(`style <${tag} style="${a.value.slice(0, 60)}">`);
            else if (urls.has(a.name) && a.value) {
                let protocol;
                try { protocol = new URL(a.value, document.baseURI).protocol; } catch (e) { continue; }
                if (!allowed.has(protocol)) out.push(`address <${tag} ${a.name}="${a.value.slice(0, 60)}">`);
            }
        }
    }
    return out;
}

async function readInput() {
    let text = '';
    for await (const chunk of process.stdin) text += chunk;
    return JSON.parse(text);
}

async function main() {
    const input = await readInput();
    const base = new URL(input.base);
    const browser = await chromium.launch({
        executablePath: process.env.QRV_E2E_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu'],
    });
    const report = {};
    try {
        // A context with the session's cookies and the given ones beside them.
        const newContext = async (extra) => {
            const c = await browser.newContext({ baseURL: input.base, viewport: { width: 1280, height: 900 } });
            c.setDefaultTimeout(60_000);
            await c.addCookies(input.cookies.concat(extra).map((k) => ({ name: k.name, value: k.value, url: input.base })));
            await c.addInitScript(() => {
                window.qxss = (n) => { window.__qxss = (window.__qxss || []).concat([n]); };
            });
            // Nothing leaves the server under test: a payload's (or a kept image's) foreign address is refused.
            await c.route((u) => u.host !== base.host, (route) => route.abort());
            return c;
        };
        const context = await newContext([]);
        // Each worker its own tab, so that the pages' waits overlap.
        const open = async (inContext = context) => {
            const page = await inContext.newPage();
            const tab = { page, problems: [] };
            page.on('dialog', (d) => {
                tab.problems.push(`dialog ${d.type()}: ${d.message()}`);
                d.dismiss().catch(() => {});
            });
            page.on('pageerror', (e) => tab.problems.push(`uncaught exception: ${e.message}`));
            page.on('popup', (p) => tab.problems.push(`popup: ${p.url()}`));
            return tab;
        };
        // The checks themselves first: a page that runs a payload must be seen to.
        const first = await open();
        await first.page.goto(new URL('/about', input.base).toString());
        await first.page.setContent('<img src="/x" onerror="alert(1)"><script>qxss(2)</script><a href="javascript:void 0">x</a>');
        await first.page.waitForTimeout(150);
        const seen = first.problems.concat(await first.page.evaluate(() => window.__qxss || []),
                                           await first.page.evaluate(domProblems));
        if (seen.length < 4) throw new Error(`the checks missed the canary page's payloads: ${JSON.stringify(seen)}`);
        // A page is a path, or {path, key, cookies, waitFor}: opened in a context of its own with
        // those cookies too, checked once the element waitFor names is there (what its script
        // lays out), reported under its key.
        const queue = [...input.pages];
        const visit = async (tab, p, waitFor) => {
            const { page } = tab;
            tab.problems = [];
            const want = new URL(p, input.base).toString();
            const answer = await page.goto(want, { waitUntil: 'load' });
            if (!answer || answer.status() !== 200) tab.problems.push(`answer ${answer && answer.status()}`);
            if (waitFor) await page.waitForSelector(waitFor).catch(() => tab.problems.push(`no ${waitFor}`));
            // Give timers, autofocus handlers and animations their moment.
            await page.waitForTimeout(150);
            await page.keyboard.press('Tab');
            await page.waitForTimeout(50);
            const hits = await page.evaluate(() => window.__qxss || []).catch((e) => [`evaluate: ${e.message}`]);
            for (const h of hits) tab.problems.push(`qxss(${h}) ran`);
            if (page.url() !== want) tab.problems.push(`navigated to ${page.url()}`);
            tab.problems.push(...await page.evaluate(domProblems).catch((e) => [`evaluate: ${e.message}`]));
            return tab.problems.slice();
        };
        const work = async (tab) => {
            for (let p = queue.shift(); p !== undefined; p = queue.shift()) {
                if (typeof p === 'string') {
                    report[p] = await visit(tab, p);
                    continue;
                }
                const own = await newContext(p.cookies);
                try {
                    report[p.key] = await visit(await open(own), p.path, p.waitFor);
                } finally {
                    await own.close();
                }
            }
        };
        await Promise.all([work(first), work(await open()), work(await open())]);
        await context.close();
    } finally {
        await browser.close();
    }
    process.stdout.write(JSON.stringify(report));
}

main().catch((e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exit(1);
});
