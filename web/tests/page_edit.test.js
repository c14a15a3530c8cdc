// Editing on the page: the packed .reg against the native programs, bytes the
// editor cannot hold as text (CR, Latin-1) kept through an edit elsewhere, a
// bad edit's message and line, --new, and the question before losing edits.
'use strict';

const {test} = require('node:test');
const h = require('./page_harness.js');
const {assert, EXAMPLE_REG, EXAMPLE_INI} = h;

const browser = h.browser_for_tests();

async function with_page(body)
{
    const opened = await h.open_page(browser);
    try {
        await body(opened.page);
        assert.deepEqual(opened.errors, []);
    } finally {
        await opened.context.close();
    }
}

test('an edit packs to the file dovrin-pack writes, which dovrin converts to the edited text', async () => {
    await with_page(async (page) => {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        const editor = page.getByTestId('editor');
        assert.equal(await editor.inputValue(), EXAMPLE_INI.toString('utf8'));
        const edited = EXAMPLE_INI.toString('utf8')
                           .replace('Width=1920', 'Width=1280')
                           .replace('Search=data/sounds\n', 'Search=data/sounds\nSearch=data/music\n')
                           .replace('[Paths]\n', '[Paths]\nFresh=new key\n');
        await editor.fill(edited);
        const packed = await h.pack(page, 'download-reg');
        assert.equal(packed.state, 'packed', await h.status_text(page));
        assert.equal(packed.name, 'example.reg');
        const native = h.native_pack(EXAMPLE_REG, Buffer.from(edited));
        assert.equal(native.status, 0, native.stderr.toString());
        assert.deepEqual(packed.bytes, native.reg);
        const converted = h.native_convert(packed.bytes);
        assert.equal(converted.status, 0);
        assert.equal(converted.stdout.toString('utf8'), edited);
    });
});

test('strings holding a CR and Latin-1 bytes keep their bytes when another line is edited', async () => {
    const latin1 = (text) => Buffer.from(text, 'latin1');
    const reg = h.build_reg([
        {name: 'Strings', keys: [
            {name: 'Carriage', type: h.TYPE_STRING, values: [latin1('one\rtwo'), latin1('ends in CR\r')], array: true},
            {name: 'Street', type: h.TYPE_STRING, values: [latin1('Stra\xdfe \xe9t\xe9 \xdc')]},
            {name: latin1('Na\xefve'), type: h.TYPE_STRING, values: [latin1('ok \xa0 \x7f \x01')]},
            {name: 'Count', type: h.TYPE_INT32, values: [7]},
            {name: 'Bracket', type: h.TYPE_STRING, values: ['\u27e6AB\u27e7 is text, not a byte']},
        ]},
    ]);
    const original = h.native_convert(reg);
    assert.equal(original.status, 0);
    await with_page(async (page) => {
        assert.equal(await h.open_reg(page, 'bytes.reg', reg), 'done');
        const editor = page.getByTestId('editor');
        const shown = await editor.inputValue();
        assert.ok(!shown.includes('\r') && !shown.includes('\ufffd'), JSON.stringify(shown));
        assert.ok(shown.includes('Carriage=one\u27e60D\u27e7two\n'), JSON.stringify(shown));
        // The view marks the same bytes: a CR as \r, a Latin-1 byte as its hex value.
        assert.equal(await page.locator('#view .line').nth(1).textContent(), '2Carriage=one\\rtwo');
        assert.equal(await page.locator('#view .line').nth(3).textContent(), '4Street=StraDFe E9tE9 DC');
        assert.deepEqual(await page.locator('#view .line').nth(3).locator('.byte').allTextContents(), ['DF', 'E9', 'E9', 'DC']);

        await editor.fill(shown.replace('Count=7', 'Count=8'));
        const packed = await h.pack(page, 'download-reg');
        assert.equal(packed.state, 'packed', await h.status_text(page));
        const edited_text = Buffer.from(original.stdout.toString('latin1').replace('Count=7', 'Count=8'), 'latin1');
        assert.deepEqual(h.native_convert(packed.bytes).stdout, edited_text);
        assert.deepEqual(packed.bytes, h.native_pack(reg, edited_text).reg);
    });
});

test('pack-summary shows the last pack\'s change summary', async () => {
    const text = EXAMPLE_INI.toString('utf8');
    const cases = [
        {edit: text, summary: 'changed: nothing'},
        {edit: text.replace('Width=1920', 'Width=1280'), summary: 'changed: 1 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 section(s)'},
        {edit: text.replace('Search=data/sounds\n', 'Search=data/sounds\nSearch=x\n').replace('Height=1080\n', '') + '[New]\n',
         summary: 'changed: 0 value(s), +1/-0 element(s), +0/-1 key(s), +1/-0 section(s)'},
    ];
    await with_page(async (page) => {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        for (const {edit, summary} of cases) {
            await page.getByTestId('editor').fill(edit);
            assert.equal((await h.pack(page, 'download-reg')).state, 'packed');
            assert.equal(await page.getByTestId('pack-summary').textContent(), summary);
        }
        await page.getByTestId('editor').fill('[Display\n');
        assert.equal((await h.pack(page, 'download-reg')).state, 'pack-failed');
        assert.equal(await page.getByTestId('pack-summary').textContent(), '');
    });
});

test('a bad edit shows dovrin-pack\'s message and puts the caret at the start of its line', async () => {
    const text = EXAMPLE_INI.toString('utf8');
    const cases = [
        {edit: text.replace('Width=1920', 'Width=wide'), line: 2},
        {edit: text.replace('Offsets=0', 'Offsets=2147483648'), line: 7},
        {edit: text.replace('[Physics]', '[Physics'), line: 10},
        {edit: text.replace('Search=', 'Search=ok\nnot a line\nSearch='), line: 25},
        {edit: 'Orphan=1\n' + text, line: 1},
    ];
    await with_page(async (page) => {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        const editor = page.getByTestId('editor');
        for (const bad of cases) {
            const native = h.native_pack(EXAMPLE_REG, Buffer.from(bad.edit));
            assert.equal(native.status, 1);
            assert.match(native.stderr.toString(), new RegExp('^failed: line ' + bad.line + ': '));
            await editor.fill(bad.edit);
            assert.equal((await h.pack(page, 'download-reg')).state, 'pack-failed');
            assert.equal(await h.status_text(page), native.stderr.toString().replace(/\n$/, ''));
            assert.equal(await editor.getAttribute('data-error-line'), String(bad.line));
            const caret = await editor.evaluate((element) => [element.selectionStart, element.selectionEnd, document.activeElement === element]);
            const line_start = bad.edit.split('\n').slice(0, bad.line - 1).join('\n').length + (bad.line > 1 ? 1 : 0);
            assert.deepEqual(caret, [line_start, line_start, true]);
        }
        // A good pack afterwards clears the mark.
        await editor.fill(text);
        assert.equal((await h.pack(page, 'download-reg')).state, 'packed');
        assert.equal(await editor.getAttribute('data-error-line'), null);
    });
});

test('new-reg packs the editor\'s text as dovrin-pack --new, with or without a file open', async () => {
    const text = '[Main]\nWidth=640\nScale=1.500000\nName=plain\nMixed=1\nMixed=one\n[Empty]\n';
    await with_page(async (page) => {
        const editor = page.getByTestId('editor');
        await editor.fill(text);
        let packed = await h.pack(page, 'new-reg');
        assert.equal(packed.state, 'packed', await h.status_text(page));
        assert.equal(packed.name, 'new.reg');
        const native = h.native_pack(null, Buffer.from(text));
        assert.equal(native.status, 0);
        assert.deepEqual(packed.bytes, native.reg);
        assert.equal(h.native_convert(packed.bytes).stdout.toString(), text);

        // With a file open, new-reg still ignores it as a template.
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        await editor.fill(text);
        packed = await h.pack(page, 'new-reg');
        assert.equal(packed.name, 'new.reg');
        assert.deepEqual(packed.bytes, native.reg);
    });
});

test('opening another file with edits not yet downloaded asks first', async () => {
    await with_page(async (page) => {
        await h.open_reg(page, 'example.reg', EXAMPLE_REG);
        const editor = page.getByTestId('editor');
        const edited = EXAMPLE_INI.toString('utf8').replace('Width=1920', 'Width=1');
        await editor.fill(edited);

        const other = h.build_reg([{name: 'Other', keys: [{name: 'A', type: h.TYPE_INT32, values: [1]}]}]);
        const questions = [];
        page.once('dialog', (dialog) => {
            questions.push(dialog.type());
            dialog.dismiss();
        });
        await page.getByTestId('open-file').setInputFiles({name: 'other.reg', mimeType: 'application/octet-stream', buffer: other});
        await page.waitForFunction(() => true);
        assert.deepEqual(questions, ['confirm']);
        assert.equal(await h.state_of(page), 'done');
        assert.equal(await editor.inputValue(), edited);

        page.once('dialog', (dialog) => dialog.accept());
        assert.equal(await h.open_reg(page, 'other.reg', other), 'done');
        assert.equal(await editor.inputValue(), '[Other]\nA=1\n');

        // After a download of the edits, no question.
        await editor.fill('[Other]\nA=2\n');
        assert.equal((await h.pack(page, 'download-reg')).state, 'packed');
        const unexpected = [];
        const record = (dialog) => {
            unexpected.push(dialog.type());
            dialog.accept();
        };
        page.on('dialog', record);
        assert.equal(await h.open_reg(page, 'example.reg', EXAMPLE_REG), 'done');
        page.off('dialog', record);
        assert.deepEqual(unexpected, [], 'asked after the edits were downloaded');

        // Closing the tab with edits asks too; staying keeps the page.
        await editor.fill('[Display]\n');
        const asked = new Promise((resolve) => page.once('dialog', (dialog) => {
            resolve(dialog.type());
            dialog.dismiss();
        }));
        await page.close({runBeforeUnload: true});
        assert.equal(await asked, 'beforeunload');
        assert.equal(await editor.inputValue(), '[Display]\n');
    });
});
