// Opening REG files on the page: the file input from file://, a drop, damaged
// files, search and the section list, and the request log. Every expected
// text and status is what the native dovrin prints for the same bytes.
'use strict';

const {test} = require('node:test');
const h = require('./page_harness.js');
const {assert, EXAMPLE_REG, EXAMPLE_INI} = h;

const browser = h.browser_for_tests();

// The status is what dovrin prints on standard error, its lines joined by a
// newline (no newline after the last).
function expected_status(native)
{
    return native.stderr.toString('latin1').replace(/\n$/, '');
}

test('the example opened from file:// through the file input downloads exactly example.ini, LF and CR LF', async () => {
    const {context, page, errors} = await h.open_page(browser, {via: 'file'});
    try {
        assert.equal(await h.open_reg(page, 'example.reg', EXAMPLE_REG), 'done');
        assert.equal(await h.status_text(page), expected_status(h.native_convert(EXAMPLE_REG)));
        assert.equal(await h.status_text(page), 'found 3 section(s)\nsuccess');

        const ini = await h.download(page, 'download-ini');
        assert.equal(ini.name, 'example.ini');
        assert.deepEqual(ini.bytes, EXAMPLE_INI);

        const crlf = await h.download(page, 'download-ini-crlf');
        assert.equal(crlf.name, 'example.ini');
        assert.deepEqual(crlf.bytes, h.crlf_of(EXAMPLE_INI));
        // The CR LF download lends the text to the worker: it must come back whole.
        assert.deepEqual((await h.download(page, 'download-ini')).bytes, EXAMPLE_INI);
        // Packing and the hex panel work from a folder too.
        await page.getByTestId('editor').fill(EXAMPLE_INI.toString('utf8').replace('Width=1920', 'Width=7'));
        const packed = await h.pack(page, 'download-reg');
        assert.equal(packed.state, 'packed');
        assert.equal(h.native_convert(packed.bytes).stdout.toString('utf8'), EXAMPLE_INI.toString('utf8').replace('Width=1920', 'Width=7'));
        await page.locator('#view .line').nth(2).click();
        await page.locator('#hex tr.current', {hasText: 'element 0'}).waitFor();
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

test('a file dropped on the page opens like one chosen with the button', async () => {
    const {context, page, errors} = await h.open_page(browser);
    try {
        assert.equal(await h.drop_reg(page, 'dropped.reg', EXAMPLE_REG), 'done');
        const ini = await h.download(page, 'download-ini');
        assert.equal(ini.name, 'dropped.ini');
        assert.deepEqual(ini.bytes, EXAMPLE_INI);
        assert.equal(await h.status_text(page), 'found 3 section(s)\nsuccess');
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

// Damaged files: the status's failure line and the lines kept before it, as
// dovrin gives them; the hex panel names the field at fault.
test('damaged files show dovrin\'s failure line and keep the lines read before it', async () => {
    const flipped_type = Buffer.from(EXAMPLE_REG);
    flipped_type[0x18] = 0x07; // the type byte of Paths/Title, the first record after the header
    const cases = [
        {name: 'cut in a string', bytes: EXAMPLE_REG.subarray(0, 0x70)},
        {name: 'cut in the section directory', bytes: EXAMPLE_REG.subarray(0, 9)},
        {name: 'cut in the last value', bytes: EXAMPLE_REG.subarray(0, EXAMPLE_REG.length - 1)},
        {name: 'unknown type code', bytes: flipped_type},
        {name: 'wrong signature', bytes: Buffer.from('not a REG file')},
        {name: 'empty', bytes: Buffer.alloc(0)},
    ];
    const {context, page, errors} = await h.open_page(browser);
    try {
        for (const damaged of cases) {
            const native = h.native_convert(damaged.bytes);
            assert.equal(native.status, 1, damaged.name);
            assert.equal(await h.open_reg(page, 'damaged.reg', damaged.bytes), 'failed', damaged.name);
            assert.equal(await h.status_text(page), expected_status(native), damaged.name);
            assert.match(await h.status_text(page), /^(found \d+ section\(s\)\n)?failed: /, damaged.name);
            assert.deepEqual((await h.download(page, 'download-ini')).bytes, native.stdout, damaged.name);
            // The hex panel's fault row lies where dovrin's message says.
            const where = /at offset (\d+)\n$/.exec(native.stderr.toString());
            if (where) {
                const fault = page.locator('#hex tr.fault');
                await fault.first().waitFor({timeout: 10000});
                assert.equal(await fault.locator('td').nth(1).textContent(),
                             '0x' + Number(where[1]).toString(16).toUpperCase(), damaged.name);
            }
        }
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

// The status line is built from the module's result; every cut of the
// example (a sample of them, every seventh length) and a flipped byte at
// each of a sample of offsets must read as dovrin's standard error, and the
// .ini download as its standard output.
test('cut and flipped copies of the example: status and text as dovrin gives them', async () => {
    const files = [];
    for (let length = 0; length <= EXAMPLE_REG.length; length += 7) files.push(EXAMPLE_REG.subarray(0, length));
    for (let offset = 0; offset < EXAMPLE_REG.length; offset += 29) {
        const flipped = Buffer.from(EXAMPLE_REG);
        flipped[offset] ^= 0xa5;
        files.push(flipped);
    }
    // Chromium stops a page's downloads after about ten in quick succession
    // (seen here: the tenth or twentieth never starts), so each page takes a
    // few files.
    const FILES_PER_PAGE = 8;
    for (let first = 0; first < files.length; first += FILES_PER_PAGE) {
        const {context, page, errors} = await h.open_page(browser);
        try {
            for (const bytes of files.slice(first, first + FILES_PER_PAGE)) {
                const native = h.native_convert(bytes);
                const state = await h.open_reg(page, 'case.reg', bytes);
                const label = bytes.length + ' bytes: ' + native.stderr.toString('latin1');
                assert.equal(state, native.status === 0 ? 'done' : 'failed', label);
                assert.equal(await h.status_text(page), expected_status(native), label);
                assert.deepEqual((await h.download(page, 'download-ini')).bytes, native.stdout, label);
            }
            assert.deepEqual(errors, []);
        } finally {
            await context.close();
        }
    }
});

test('search counts the matches and steps through them; the section list jumps to a section', async () => {
    const {context, page} = await h.open_page(browser);
    try {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        const selected_text = () => page.locator('#view .line.selected').textContent();
        await page.keyboard.press('Control+f');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
        await page.keyboard.type('Steps=');
        await page.locator('#search-count').filter({hasText: '1 of 5'}).waitFor();
        assert.equal(await selected_text(), '12Steps=0.500000');
        await page.keyboard.press('Enter');
        await page.locator('#search-count').filter({hasText: '2 of 5'}).waitFor();
        assert.equal(await selected_text(), '13Steps=0.250000');
        await page.keyboard.press('Shift+Enter');
        await page.keyboard.press('Shift+Enter');
        await page.locator('#search-count').filter({hasText: '5 of 5'}).waitFor();
        assert.equal(await selected_text(), '16Steps=340282346638528859811704183484516925440.000000');
        // UTF-8 query bytes match the text's bytes.
        await page.locator('#search').fill('Übung');
        await page.locator('#search-count').filter({hasText: '1 of 1'}).waitFor();
        await page.locator('#search').fill('no such text');
        await page.locator('#search-count').filter({hasText: 'no match'}).waitFor();

        const sections = page.locator('#sections');
        assert.deepEqual(await sections.locator('option').allTextContents(),
                         ['3 section(s): jump to …', '[Display]', '[Physics]', '[Paths]']);
        await sections.selectOption({label: '[Paths]'});
        assert.equal(await selected_text(), '23[Paths]');
        await page.keyboard.press('ArrowDown');
        assert.equal(await selected_text(), '24Search=data/maps');
    } finally {
        await context.close();
    }
});

test('the page makes no request beyond its own files, and says that nothing is uploaded', async () => {
    const {context, page, requests} = await h.open_page(browser);
    try {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        await h.download(page, 'download-ini');
        await h.download(page, 'download-ini-crlf');
        await page.locator('#view .line').nth(1).click();
        await page.getByTestId('editor').fill(EXAMPLE_INI.toString('utf8').replace('Width=1920', 'Width=1280'));
        assert.equal((await h.pack(page, 'download-reg')).state, 'packed');
        assert.equal((await h.pack(page, 'new-reg')).state, 'packed');
        const foreign = requests.filter((url) => {
            if (url.startsWith('blob:') || url.startsWith('data:')) return false;
            const parsed = new URL(url);
            return parsed.origin !== h.SITE_ORIGIN || !h.site_files().includes(parsed.pathname.slice(1));
        });
        assert.deepEqual(foreign, []);
        assert.ok(requests.some((url) => url.endsWith('/index.html')), 'the log sees the page itself');
        assert.match(await page.locator('#privacy').textContent(), /nothing is uploaded/);
    } finally {
        await context.close();
    }
});

test('selecting a line shows the record behind it, every field with its offset, the element marked', async () => {
    const {context, page} = await h.open_page(browser);
    try {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        const rows = async () => page.locator('#hex tr').evaluateAll((lines) => lines.map((line) => ({
            cells: [...line.children].map((cell) => cell.textContent),
            current: line.classList.contains('current'),
        })));
        const hex = (offset) => '0x' + offset.toString(16).toUpperCase();
        const current_row = async () => (await rows()).find((row) => row.current);

        // Offsets=2147483647: the third element of an int32 array.
        await page.locator('#view .line', {hasText: 'Offsets=2147483647'}).click();
        await page.locator('#hex tr.current').waitFor();
        const int_offset = EXAMPLE_REG.indexOf(Buffer.from([0xff, 0xff, 0xff, 0x7f]));
        assert.deepEqual((await current_row()).cells, ['element 2', hex(int_offset), '4', '2147483647', 'FF FF FF 7F']);
        const fields = (await rows()).map((row) => row.cells[0]);
        for (const field of ['key directory entry: tag', 'type byte', 'name length', 'name', 'element count', 'element 0', 'element 3'])
            assert.ok(fields.includes(field), field + ' in ' + JSON.stringify(fields));
        assert.ok((await rows()).some((row) => row.cells[0] === 'type byte' && row.cells[3] === '0x80: int32, array'));

        // Search=data/sounds, reached by keys: a string element, its length and bytes.
        await page.locator('#sections').selectOption({label: '[Paths]'});
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await page.locator('#hex tr.current', {hasText: 'element 1'}).waitFor();
        const string_offset = EXAMPLE_REG.indexOf(Buffer.from('\x0b\x00data/sounds', 'latin1'));
        assert.equal((await current_row()).cells[1], hex(string_offset));
        assert.equal((await current_row()).cells[2], '13');

        // [Physics]: the section's directory entry and body.
        await page.locator('#view .line', {hasText: '[Physics]'}).click();
        await page.locator('#hex tr.current', {hasText: 'section body'}).waitFor();
        const section_fields = (await rows()).map((row) => row.cells[0]);
        for (const field of ['directory entry: tag', 'directory entry: offset of the section body', 'key count', 'name'])
            assert.ok(section_fields.includes(field), field);
    } finally {
        await context.close();
    }
});

test('keys, labels, a phone\'s width and the dark scheme', async () => {
    const {context, page} = await h.open_page(browser, {viewport: {width: 375, height: 740}, colorScheme: 'dark'});
    try {
        // The open control is the browser's own file input: a click, or
        // Ctrl+O from anywhere, brings up the chooser.
        const [clicked] = await Promise.all([page.waitForEvent('filechooser'), page.getByTestId('open-file').click()]);
        await clicked.setFiles([]);
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Control+o')]);
        await chooser.setFiles({name: 'example.reg', mimeType: 'application/octet-stream', buffer: EXAMPLE_REG});
        assert.equal(await h.wait_state(page, ['done', 'failed']), 'done');

        const editor = page.getByTestId('editor');
        await editor.fill(EXAMPLE_INI.toString('utf8').replace('Height=1080', 'Height=720'));
        const saved = page.waitForEvent('download');
        await editor.press('Control+s');
        assert.equal(await h.wait_state(page, ['packed', 'pack-failed']), 'packed');
        assert.equal((await saved).suggestedFilename(), 'example.reg');

        const layout = await page.evaluate(() => ({
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            background: getComputedStyle(document.body).backgroundColor,
            unlabelled: [...document.querySelectorAll('button, input, select, textarea')]
                            .filter((control) => !(control.labels && control.labels.length) &&
                                                 !control.getAttribute('aria-label') && !control.textContent.trim())
                            .map((control) => control.id),
        }));
        assert.ok(layout.overflow <= 0, 'the page is wider than the phone by ' + layout.overflow + ' px');
        assert.deepEqual(layout.unlabelled, []);
        assert.equal(layout.background, 'rgb(16, 20, 24)');
        for (const testid of ['download-ini', 'download-reg', 'new-reg', 'editor'])
            assert.ok(await page.getByTestId(testid).isVisible(), testid);
    } finally {
        await context.close();
    }
});
