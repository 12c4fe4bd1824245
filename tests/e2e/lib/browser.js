// Shared pieces of the browser tests: one Chromium per test file, a page per test that fails
// the test on any console error, failed request or uncaught exception of the page, a
// screenshot of a failing test, and phone and desktop screenshots of the main pages.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..', '..');
const outDir = process.env.QRV_E2E_OUT || path.join(root, 'build', 'e2e');
const shotsDir = path.join(outDir, 'screenshots');
const failuresDir = path.join(outDir, 'failures');

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };

function required(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set; run the browser tests through tests/e2e/run`);
    return value;
}

const baseURL = () => required('QRV_E2E_BASE_URL');
const adminPassword = () => required('QRV_E2E_ADMIN_PASSWORD');
const url = (p) => new URL(p, baseURL()).toString();

let browser;

// The browser of this test file, started on first use and closed when the file's tests end.
async function getBrowser() {
    if (!browser) {
        browser = await chromium.launch({
            executablePath: process.env.QRV_E2E_CHROMIUM || '/usr/bin/chromium',
            headless: true,
            args: ['--headless', '--no-sandbox', '--disable-gpu'],
        });
    }
    return browser;
}

function slug(text) {
    return text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'page';
}

// Resources a page loads as part of itself; their failing answers are faults of the page. The
// answers of the page's own fetch calls belong to the test, which checks them.
const PAGE_RESOURCES = new Set(['document', 'stylesheet', 'script', 'image', 'font', 'media', 'manifest']);

// Runs body with a fresh page in a fresh browser context (no cookies) at desktop width.
// `allow` lists patterns of console errors the test provokes on purpose (such as the 401 of a
// wrong password). The page's problems fail the test after the body; a failing test leaves a
// screenshot in build/e2e/failures/.
async function withPage(t, name, body, { allow = [] } = {}) {
    const b = await getBrowser();
    const context = await b.newContext({ viewport: DESKTOP, baseURL: baseURL() });
    // Generous for a loaded machine, yet a missing element fails the test in bounded time.
    context.setDefaultTimeout(20_000);
    const page = await context.newPage();
    const problems = [];
    const abortedPages = [];
    const downloads = new Set();
    const allowed = (text) => allow.some((pattern) => pattern.test(text));

    page.on('console', (message) => {
        if (message.type() === 'error' && !allowed(message.text())) {
            problems.push(`console error: ${message.text()} (${message.location().url || 'page'})`);
        }
    });
    page.on('pageerror', (error) => problems.push(`uncaught exception: ${error.stack || error.message}`));
    page.on('requestfailed', (request) => {
        const reason = request.failure()?.errorText || 'failed';
        // A navigation that replaces a page aborts what that page still loads.
        if (reason === 'net::ERR_ABORTED' && request.resourceType() !== 'document') return;
        // A page request answered with an attachment ends as a download, not as a page.
        if (reason === 'net::ERR_ABORTED') {
            abortedPages.push(request);
            return;
        }
        problems.push(`request failed: ${request.method()} ${request.url()} (${reason})`);
    });
    page.on('download', (download) => downloads.add(download.url()));
    page.on('response', (response) => {
        const request = response.request();
        if (response.status() >= 400 && PAGE_RESOURCES.has(request.resourceType())) {
            problems.push(`answer ${response.status()}: ${request.method()} ${response.url()}`);
        }
    });

    const helpers = {
        page,
        context,
        url,
        // Opens a path of the server and requires the page to be answered with 200.
        visit: async (p) => {
            const answer = await page.goto(url(p));
            if (!answer || answer.status() !== 200) {
                throw new Error(`GET ${p} answered ${answer ? answer.status() : 'nothing'}, not 200`);
            }
            return answer;
        },
        // Phone and desktop screenshots of the page as it is now, for the README: the whole
        // page, or with fullPage false what the window shows (where a bar stays in view).
        screenshots: async (pageName, { fullPage = true } = {}) => {
            fs.mkdirSync(shotsDir, { recursive: true });
            const original = page.viewportSize();
            for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
                await page.setViewportSize(size);
                await page.screenshot({ path: path.join(shotsDir, `${slug(pageName)}-${label}.png`), fullPage });
            }
            await page.setViewportSize(original);
        },
    };

    let failure;
    try {
        await body(helpers);
    } catch (error) {
        failure = error;
    }
    for (const request of abortedPages) {
        if (!downloads.has(request.url())) problems.push(`request failed: ${request.method()} ${request.url()} (net::ERR_ABORTED)`);
    }
    if (!failure && problems.length > 0) {
        failure = new Error(`the page reported problems:\n  ${problems.join('\n  ')}`);
    } else if (failure && problems.length > 0) {
        failure.message += `\nthe page also reported:\n  ${problems.join('\n  ')}`;
    }
    if (failure) {
        try {
            fs.mkdirSync(failuresDir, { recursive: true });
            await page.screenshot({ path: path.join(failuresDir, `${slug(name)}.png`), fullPage: true });
        } catch (shotError) {
            failure.message += `\n(no screenshot: ${shotError.message})`;
        }
    }
    await context.close();
    if (failure) throw failure;
}

// Closes the browser once the calling file's tests are done (node:test `after`).
async function closeBrowser() {
    if (browser) {
        const b = browser;
        browser = undefined;
        await b.close();
    }
}

module.exports = { withPage, closeBrowser, url, baseURL, adminPassword, PHONE, DESKTOP };
