// A text above the edit limit: the conversion keeps the page's thread free
// (the longest main-thread task is measured and reported, not asserted), the
// view holds only the lines in sight, the editor is read-only, and the
// downloads still hold dovrin's exact bytes.
'use strict';

const {test} = require('node:test');
const h = require('./page_harness.js');
const {assert} = h;

const browser = h.browser_for_tests();

// About 24 MiB of text: sections of int, float and string arrays.
function large_reg()
{
    const sections = [];
    for (let s = 0; s < 40; s++) {
        const strings = [];
        for (let i = 0; i < 6000; i++) strings.push('value ' + s + '/' + i + ' ' + 'x'.repeat(i % 50));
        const ints = [];
        for (let i = 0; i < 8000; i++) ints.push((i * 2654435761) | 0);
        const floats = [];
        for (let i = 0; i < 4000; i++) floats.push(i / 7);
        sections.push({name: 'Section' + s, keys: [
            {name: 'Strings', type: h.TYPE_STRING, values: strings, array: true},
            {name: 'Ints', type: h.TYPE_INT32, values: ints, array: true},
            {name: 'Floats', type: h.TYPE_FLOAT32, values: floats, array: true},
        ]});
    }
    return h.build_reg(sections);
}

test('a text above the edit limit converts off the main thread and is view-only', async (t) => {
    const reg = large_reg();
    const native = h.native_convert(reg);
    assert.equal(native.status, 0);
    const {context, page, errors} = await h.open_page(browser);
    try {
        const limit = await page.evaluate(() => PAGE_EDIT_LIMIT_BYTES);
        assert.ok(native.stdout.length > limit, 'the test file must pass the edit limit');
        // Long tasks (50 ms and more) as the browser reports them, and the
        // longest gap between two turns of a message loop on the page's
        // thread, which also sees shorter tasks.
        await page.evaluate(() => {
            window.longest_task_ms = 0;
            new PerformanceObserver((list) => {
                for (const entry of list.getEntries())
                    window.longest_task_ms = Math.max(window.longest_task_ms, entry.duration);
            }).observe({type: 'longtask'});
            const gap = {longest: 0, last: performance.now()};
            window.turn_gap = gap;
            const channel = new MessageChannel();
            channel.port1.onmessage = () => {
                const now = performance.now();
                gap.longest = Math.max(gap.longest, now - gap.last);
                gap.last = now;
                if (!gap.stopped) channel.port2.postMessage(0);
            };
            channel.port2.postMessage(0);
            // The progress bar's values while the file converts.
            window.progress_values = [];
            const bar = document.getElementById('progress');
            new MutationObserver(() => {
                if (!bar.hidden) window.progress_values.push(bar.value / bar.max);
            }).observe(bar, {attributes: true});
        });
        const started = Date.now();
        assert.equal(await h.open_reg(page, 'large.reg', reg), 'done');
        const elapsed = Date.now() - started;
        const longest = await page.evaluate(() => {
            window.turn_gap.stopped = true;
            return [window.longest_task_ms, Math.round(window.turn_gap.longest)];
        });
        t.diagnostic('REG ' + reg.length + ' bytes, text ' + native.stdout.length + ' bytes: open to done ' +
                     elapsed + ' ms; longest main-thread task ' +
                     (longest[0] > 0 ? longest[0] + ' ms' : 'under 50 ms (none reported)') +
                     ', longest gap between two turns of the page\'s event loop ' + longest[1] + ' ms');

        assert.equal(await h.status_text(page), 'found 40 section(s)\nsuccess');
        const progress = await page.evaluate(() => window.progress_values);
        assert.ok(progress.some((fraction) => fraction > 0 && fraction < 1), 'progress shown: ' + JSON.stringify(progress));
        assert.equal(await page.evaluate(() => document.body.dataset.editable), 'false');
        const editor = page.getByTestId('editor');
        assert.equal(await editor.getAttribute('readonly'), '');
        assert.equal(await page.getByTestId('download-reg').isDisabled(), true);

        // Only the lines in sight are in the document, also after a jump to the end.
        const line_count = native.stdout.toString('latin1').split('\n').length - 1;
        assert.ok((await page.locator('#view .line').count()) < 100);
        await page.locator('#sections').selectOption({label: '[Section39]'});
        await page.locator('#view').press('End');
        assert.equal(await page.locator('#view .line.selected .line-number').textContent(), String(line_count));
        assert.ok((await page.locator('#view .line').count()) < 100);
        // A million lines pass what the scroll range can hold one pixel a
        // line; the wheel still moves by whole lines: 60 px up, three lines.
        const first_shown = () => page.locator('#view .line .line-number').first().textContent();
        const before = Number(await first_shown());
        await page.locator('#view').hover();
        await page.mouse.wheel(0, -60);
        await page.waitForFunction((wanted) => document.querySelector('#view .line .line-number').textContent === wanted,
                                   String(before - 3));

        const ini = await h.download(page, 'download-ini');
        assert.ok(ini.bytes.equals(native.stdout), 'the .ini download is dovrin\'s text');
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

// A 200 KB file whose text (one key named by 65,535 bytes, 65,535 empty
// strings: 4.3 GB) passes what the module's memory can hold.
test('memory running out in the module is one failed line, and the page goes on', async () => {
    const reg = h.build_reg([{name: 'S', keys: [
        {name: 'k'.repeat(65535), type: h.TYPE_STRING, values: new Array(65535).fill(''), array: true},
    ]}]);
    const {context, page, errors} = await h.open_page(browser);
    try {
        assert.equal(await h.open_reg(page, 'huge.reg', reg), 'failed');
        assert.equal(await h.status_text(page), 'found 1 section(s)\nfailed: not enough memory for the conversion');

        const example = h.fs.readFileSync(h.path.join(h.EXAMPLES, 'example.reg'));
        assert.equal(await h.open_reg(page, 'example.reg', example), 'done');
        assert.deepEqual((await h.download(page, 'download-ini')).bytes,
                         h.fs.readFileSync(h.path.join(h.EXAMPLES, 'example.ini')));
        await page.getByTestId('editor').fill('[Main]\nA=1\n');
        assert.equal((await h.pack(page, 'new-reg')).state, 'packed');
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

test('a file over the page\'s limit is refused at once with one failed line', async () => {
    const dir = h.fs.mkdtempSync(h.path.join(require('node:os').tmpdir(), 'dovrin-page-'));
    const {context, page, errors} = await h.open_page(browser);
    try {
        const limit = await page.evaluate(() => PAGE_FILE_LIMIT_BYTES);
        const file = h.path.join(dir, 'huge.reg');
        h.fs.writeFileSync(file, Buffer.from([0xfb, 0x3e, 0xab, 0x45]));
        h.fs.truncateSync(file, limit + 1); // sparse: nothing is written
        await page.getByTestId('open-file').setInputFiles(file);
        assert.equal(await h.wait_state(page, ['done', 'failed']), 'failed');
        assert.equal(await h.status_text(page), 'failed: the file is too large for this page (' + (limit + 1) +
                     ' bytes, the limit is ' + limit + '); convert it with dovrin');
        assert.equal(await page.getByTestId('download-ini').isDisabled(), true);
        assert.equal(await h.open_reg(page, 'example.reg', h.fs.readFileSync(h.path.join(h.EXAMPLES, 'example.reg'))), 'done');
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
        h.fs.rmSync(dir, {recursive: true, force: true});
    }
});

test('the edit limit: a text of exactly the limit is editable, one byte more is view-only', async () => {
    const {context, page, errors} = await h.open_page(browser);
    try {
        const limit = await page.evaluate(() => PAGE_EDIT_LIMIT_BYTES);
        // [S]\n, then K=<60000 bytes>\n lines, the last one cut to reach size.
        const reg_of_text_size = (size) => {
            const line = 60003;
            const full = Math.floor((size - 4 - 3) / line);
            const last = size - 4 - full * line - 3;
            const values = new Array(full).fill('x'.repeat(60000)).concat(['y'.repeat(last)]);
            return h.build_reg([{name: 'S', keys: [{name: 'K', type: h.TYPE_STRING, values, array: true}]}]);
        };
        for (const [size, editable] of [[limit, 'true'], [limit + 1, 'false']]) {
            const reg = reg_of_text_size(size);
            assert.equal(h.native_convert(reg).stdout.length, size);
            assert.equal(await h.open_reg(page, 'edge.reg', reg), 'done');
            assert.equal(await page.evaluate(() => document.body.dataset.editable), editable, String(size));
            const editor = page.getByTestId('editor');
            assert.equal(await editor.getAttribute('readonly'), editable === 'true' ? null : '', String(size));
            assert.equal((await editor.inputValue()).length, editable === 'true' ? size : 0);
        }
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

test('a file chosen while another converts is opened next', async () => {
    const dir = h.fs.mkdtempSync(h.path.join(require('node:os').tmpdir(), 'dovrin-page-'));
    const {context, page, errors} = await h.open_page(browser);
    try {
        const first = h.path.join(dir, 'first.reg');
        const second = h.path.join(dir, 'second.reg');
        h.fs.writeFileSync(first, large_reg());
        h.fs.copyFileSync(h.path.join(h.EXAMPLES, 'example.reg'), second);
        const input = page.getByTestId('open-file');
        await input.setInputFiles(first);
        assert.equal(await h.state_of(page), 'converting');
        await input.setInputFiles(second);
        await page.waitForFunction(() => document.body.dataset.state === 'done' &&
                                         document.getElementById('file-name').textContent === 'second.reg', null, {timeout: 60000});
        assert.equal(await h.status_text(page), 'found 3 section(s)\nsuccess');
        const ini = await h.download(page, 'download-ini');
        assert.equal(ini.name, 'second.ini');
        assert.deepEqual(ini.bytes, h.fs.readFileSync(h.path.join(h.EXAMPLES, 'example.ini')));
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
        h.fs.rmSync(dir, {recursive: true, force: true});
    }
});
