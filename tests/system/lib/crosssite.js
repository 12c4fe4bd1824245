// Form posts from another origin in Debian's Chromium: for each form of the input, a page of the
// attacker's origin that submits it at once to the server under test with the browser's own
// cookies. Reads {"target": URL, "cookies": [{name, value}], "forms": [{"origin": URL, "action":
// path, "enctype": type, "fields": {name: value}}]} from standard input and writes the status of
// the server's answer to each form (null when the browser sent none) to standard output.
'use strict';

const http = require('node:http');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '..', '..', 'e2e', 'node_modules', 'playwright-core'));

const escape = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

async function readInput() {
    let text = '';
    for await (const chunk of process.stdin) text += chunk;
    return JSON.parse(text);
}

async function main() {
    const input = await readInput();
    // The attacker's server: form N at /N, on every origin of the input (same port, other hosts).
    const pages = input.forms.map((f) => {
        const fields = Object.entries(f.fields)
            .map(([k, v]) => `<input type="hidden" name="${escape(k)}" value="${escape(v)}">`).join('');
        return `<!DOCTYPE html><form method="post" enctype="${escape(f.enctype)}" action="${escape(new URL(f.action, input.target))}">` +
            `${fields}</form><script>document.forms[0].submit()</script>`;
    });
    const attacker = http.createServer((req, res) => {
        const n = Number(req.url.slice(1));
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(pages[n] || '');
    });
    await new Promise((r) => attacker.listen(input.attackerPort, '127.0.0.1', r));
    const browser = await chromium.launch({
        executablePath: process.env.QRV_E2E_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP attacker.test 127.0.0.1'],
    });
    const statuses = [];
    try {
        const context = await browser.newContext();
        context.setDefaultTimeout(60_000);
        await context.addCookies(input.cookies.map((c) => ({ name: c.name, value: c.value, url: input.target })));
        const page = await context.newPage();
        for (let i = 0; i < input.forms.length; i++) {
            const action = new URL(input.forms[i].action, input.target).toString();
            const answered = page.waitForResponse((r) => r.url() === action && r.request().method() === 'POST', { timeout: 15_000 })
                .then((r) => r.status()).catch(() => null);
            await page.goto(`${input.forms[i].origin}/${i}`);
            statuses.push(await answered);
        }
        await context.close();
    } finally {
        await browser.close();
        attacker.close();
    }
    process.stdout.write(JSON.stringify(statuses));
}

main().catch((e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exit(1);
});
