// What the page's browser tests share: the built site, Debian's chromium
// through playwright-core, the native programs to compare with, a small REG
// builder, and helpers that drive the page only through its test contract
// (data-testid attributes and the body's data-state).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, spawnSync} = require('node:child_process');
const {before, after} = require('node:test');
const {pathToFileURL} = require('node:url');

const REPOSITORY = path.resolve(__dirname, '..', '..');
const SITE_DIR = process.env.DOVRIN_SITE_DIR || path.join(REPOSITORY, 'build', 'web', 'site');
const NATIVE_DIR = process.env.DOVRIN_NATIVE_DIR || path.join(REPOSITORY, 'build', 'release');
const EXAMPLES = path.join(REPOSITORY, 'examples');
// The shipped example and its text, which several tests open and edit.
const EXAMPLE_REG = fs.readFileSync(path.join(EXAMPLES, 'example.reg'));
const EXAMPLE_INI = fs.readFileSync(path.join(EXAMPLES, 'example.ini'));
// The origin the tests serve the site from with page.route: no port is opened.
const SITE_ORIGIN = 'http://dovrin.invalid';
const SETTLED_STATES = ['ready', 'done', 'failed', 'packed', 'pack-failed'];

// The files of the built site, which the page may load and nothing else.
function site_files()
{
    return fs.readdirSync(SITE_DIR);
}

function chromium_path()
{
    const candidates = [process.env.DOVRIN_CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium'];
    const found = candidates.find((candidate) => candidate && fs.existsSync(candidate));
    if (!found) throw new Error('no chromium: apt-get install chromium, or set DOVRIN_CHROMIUM');
    return found;
}

async function launch_browser()
{
    let chromium;
    try {
        ({chromium} = require('playwright-core'));
    } catch (error) {
        throw new Error('playwright-core is missing: run npm ci in web/ (' + error.message + ')');
    }
    return chromium.launch({executablePath: chromium_path(), headless: true});
}

// The browser of one test file's tests: launched before the first and
// closed after the last (node:test's before and after). What this returns
// stands for it where open_page takes a browser.
function browser_for_tests()
{
    let launched = null;
    before(async () => {
        launched = await launch_browser();
    });
    after(async () => {
        if (launched)
            await launched.close();
    });
    return {newContext: (options) => launched.newContext(options)};
}

function native_program(name)
{
    const program = path.join(NATIVE_DIR, name);
    if (!fs.existsSync(program))
        throw new Error(program + ' is missing: build the native programs first (cmake --preset release && cmake --build --preset release), or set DOVRIN_NATIVE_DIR');
    return program;
}

// Runs a native program; returns {status, stdout, stderr} with Buffers.
function run_native(name, args, input)
{
    const result = spawnSync(native_program(name), args, {input, maxBuffer: 1 << 30});
    if (result.error) throw result.error;
    return {status: result.status, stdout: result.stdout, stderr: result.stderr};
}

function scratch_dir()
{
    return fs.mkdtempSync(path.join(os.tmpdir(), 'dovrin-page-'));
}

// What native dovrin prints for a REG file's bytes.
function native_convert(reg)
{
    const dir = scratch_dir();
    try {
        const file = path.join(dir, 'input.reg');
        fs.writeFileSync(file, reg);
        return run_native('dovrin', [file]);
    } finally {
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

// What native dovrin-pack writes for a text, with a template or as --new.
function native_pack(template, ini)
{
    const dir = scratch_dir();
    try {
        const text_file = path.join(dir, 'edited.ini');
        const out_file = path.join(dir, 'out.reg');
        fs.writeFileSync(text_file, ini);
        let args;
        if (template) {
            const template_file = path.join(dir, 'template.reg');
            fs.writeFileSync(template_file, template);
            args = [template_file, text_file, '-o', out_file];
        } else {
            args = ['--new', text_file, '-o', out_file];
        }
        const result = run_native('dovrin-pack', args);
        return Object.assign(result, {reg: fs.existsSync(out_file) ? fs.readFileSync(out_file) : null});
    } finally {
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

// ---- REG files

const TYPE_INT32 = 0;
const TYPE_FLOAT32 = 1;
const TYPE_STRING = 2;
const ARRAY_FLAG = 0x80;

// sections: [{name, keys: [{name, type, values: [...], array}]}], names and
// strings as Buffers or strings (UTF-8). The canonical layout: header,
// section directory, then each body followed by its key records.
function build_reg(sections)
{
    const bytes = (value) => (Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8'));
    const u16 = (value) => {
        const out = Buffer.alloc(2);
        out.writeUInt16LE(value);
        return out;
    };
    const u32 = (value) => {
        const out = Buffer.alloc(4);
        out.writeUInt32LE(value >>> 0);
        return out;
    };
    const counted = (value) => Buffer.concat([u16(bytes(value).length), bytes(value)]);
    const record = (key) => {
        const parts = [Buffer.of(key.type | (key.array ? ARRAY_FLAG : 0)), counted(key.name)];
        if (key.array) parts.push(u16(key.values.length));
        for (const value of key.values) {
            if (key.type === TYPE_STRING) {
                parts.push(counted(value));
            } else {
                const out = Buffer.alloc(4);
                if (key.type === TYPE_INT32) out.writeInt32LE(value);
                else out.writeFloatLE(value);
                parts.push(out);
            }
        }
        return Buffer.concat(parts);
    };
    const header_size = 6 + 6 * sections.length;
    const bodies = sections.map((section) => {
        const head = Buffer.concat([u16(section.keys.length), counted(section.name)]);
        const records = section.keys.map(record);
        let at = head.length + 6 * section.keys.length;
        const directory = section.keys.map((key, index) => {
            const entry = Buffer.concat([u16(index + 1), u32(at)]);
            at += records[index].length;
            return entry;
        });
        return Buffer.concat([head, ...directory, ...records]);
    });
    const header = [u32(0x45ab3efb), u16(sections.length)];
    let offset = header_size;
    sections.forEach((section, index) => {
        header.push(u16(index + 1), u32(offset));
        offset += bodies[index].length;
    });
    return Buffer.concat([...header, ...bodies]);
}

// ---- the page

// Opens the built page. via 'file' loads it from the site folder; via 'http'
// serves the same files through page.route from SITE_ORIGIN. Every request
// the page or its worker makes is logged in page_context.requests.
async function open_page(browser, options = {})
{
    const via = options.via || 'http';
    const context = await browser.newContext({acceptDownloads: true, viewport: options.viewport, colorScheme: options.colorScheme || 'light'});
    const requests = [];
    context.on('request', (request) => requests.push(request.url()));
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('console', (message) => {
        if (message.type() === 'error') errors.push(message.text());
    });
    if (via === 'http') {
        await context.route('**/*', (route) => {
            const url = new URL(route.request().url());
            const name = url.pathname.replace(/^\//, '') || 'index.html';
            if (url.origin !== SITE_ORIGIN || !site_files().includes(name)) return route.abort();
            const types = {html: 'text/html', css: 'text/css', js: 'text/javascript'};
            return route.fulfill({
                body: fs.readFileSync(path.join(SITE_DIR, name)),
                contentType: types[name.split('.').pop()],
            });
        });
        await page.goto(SITE_ORIGIN + '/index.html');
    } else {
        await page.goto(pathToFileURL(path.join(SITE_DIR, 'index.html')).href);
    }
    await wait_state(page, ['ready']);
    return {context, page, requests, errors};
}

async function state_of(page)
{
    return page.evaluate(() => document.body.dataset.state);
}

// Waits until the body's data-state is one of states.
async function wait_state(page, states, timeout = 60000)
{
    await page.waitForFunction((wanted) => wanted.includes(document.body.dataset.state), states, {timeout});
    return state_of(page);
}

async function status_text(page)
{
    return page.getByTestId('status').textContent();
}

// Opens a file through the file input and waits for the conversion's end.
// The file is written to disk and given by path, as a file chooser gives it:
// a buffer would be decoded from base64 on the page's own thread.
async function open_reg(page, name, bytes)
{
    const dir = scratch_dir();
    try {
        const file = path.join(dir, name);
        fs.writeFileSync(file, bytes);
        await page.getByTestId('open-file').setInputFiles(file);
        return await wait_state(page, ['done', 'failed']);
    } finally {
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

// Drops a file on the page, as a file manager's drag would.
async function drop_reg(page, name, bytes)
{
    const transfer = await page.evaluateHandle(({name, data}) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(data)], name, {type: 'application/octet-stream'}));
        return transfer;
    }, {name, data: [...bytes]});
    await page.dispatchEvent('body', 'dragenter', {dataTransfer: transfer});
    await page.dispatchEvent('body', 'dragover', {dataTransfer: transfer});
    await page.dispatchEvent('body', 'drop', {dataTransfer: transfer});
    return wait_state(page, ['done', 'failed']);
}

// Clicks a download control and returns {name, bytes} of what it saved.
async function download(page, testid)
{
    const [saved] = await Promise.all([page.waitForEvent('download'), page.getByTestId(testid).click()]);
    const file = await saved.path();
    return {name: saved.suggestedFilename(), bytes: fs.readFileSync(file)};
}

// Clicks download-reg or new-reg; returns the end state and, after a
// successful pack, the downloaded file.
async function pack(page, testid)
{
    const downloaded = page.waitForEvent('download', {timeout: 60000}).catch(() => null);
    await page.getByTestId(testid).click();
    const state = await wait_state(page, ['packed', 'pack-failed']);
    if (state !== 'packed') return {state};
    const saved = await downloaded;
    return {state, name: saved.suggestedFilename(), bytes: fs.readFileSync(await saved.path())};
}

function crlf_of(bytes)
{
    return Buffer.from(Buffer.from(bytes).toString('latin1').replace(/\n/g, '\r\n'), 'latin1');
}

module.exports = {
    assert,
    fs,
    path,
    execFileSync,
    REPOSITORY,
    SITE_DIR,
    SITE_ORIGIN,
    site_files,
    EXAMPLES,
    EXAMPLE_REG,
    EXAMPLE_INI,
    SETTLED_STATES,
    TYPE_INT32,
    TYPE_FLOAT32,
    TYPE_STRING,
    launch_browser,
    browser_for_tests,
    run_native,
    native_convert,
    native_pack,
    build_reg,
    open_page,
    wait_state,
    state_of,
    status_text,
    open_reg,
    drop_reg,
    download,
    pack,
    crlf_of,
};
