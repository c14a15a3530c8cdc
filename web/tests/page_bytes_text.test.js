// The byte-to-text mapping of the view and the editor, under Node: which
// bytes are marked, the editor's placeholders mapping back to the very bytes
// for any input, and the line index.
'use strict';

const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '..', 'src', 'bytes_text.js'), 'utf8');
const context = vm.createContext({TextDecoder, TextEncoder, Uint8Array, Uint32Array});
vm.runInContext(source, context);
const {split_marked_runs, editor_text_from_bytes, bytes_from_editor_text, line_starts_of} = context;

const marked_bytes = (bytes, for_editor) => {
    const runs = split_marked_runs(bytes, 0, bytes.length, for_editor);
    return Array.from(runs).filter((run) => run.bytes).map((run) => [...bytes.subarray(run.begin, run.end)]);
};

test('exactly the bytes that are not printable UTF-8 are marked', () => {
    const cases = [
        {bytes: [0x41, 0x3d, 0x7e, 0x20], marked: []},
        {bytes: [0xc3, 0x9c, 0xf0, 0x9f, 0x98, 0x80, 0xe2, 0x9f, 0xa7], marked: []}, // Ü, an emoji, ⟧
        {bytes: [0x61, 0x0d, 0x62], marked: [[0x0d]]},
        {bytes: [0x09, 0x01, 0x7f], marked: [[0x09, 0x01, 0x7f]]}, // one run of adjacent marked bytes
        {bytes: [0x53, 0x74, 0x72, 0x61, 0xdf, 0x65], marked: [[0xdf]]}, // Latin-1 ß
        {bytes: [0xc2, 0x85], marked: [[0xc2, 0x85]]}, // U+0085, a C1 control, valid UTF-8
        {bytes: [0xe2, 0x80, 0xae], marked: [[0xe2, 0x80, 0xae]]}, // U+202E, right-to-left override
        {bytes: [0xc0, 0x80], marked: [[0xc0, 0x80]]}, // overlong
        {bytes: [0xed, 0xa0, 0x80], marked: [[0xed, 0xa0, 0x80]]}, // a surrogate
        {bytes: [0xf4, 0x90, 0x80, 0x80], marked: [[0xf4, 0x90, 0x80, 0x80]]}, // past U+10FFFF
        {bytes: [0x41, 0xe2, 0x9f], marked: [[0xe2, 0x9f]]}, // cut short at the line's end
    ];
    for (const {bytes, marked} of cases) {
        assert.deepEqual(marked_bytes(Uint8Array.from(bytes), false), marked, JSON.stringify(bytes));
    }
    // ⟦ is text in the view and a marked character in the editor.
    const bracket = Uint8Array.from([0xe2, 0x9f, 0xa6]);
    assert.deepEqual(marked_bytes(bracket, false), []);
    assert.deepEqual(marked_bytes(bracket, true), [[0xe2, 0x9f, 0xa6]]);
});

test('the editor shows marked bytes as placeholders and keeps printable text as it is', () => {
    const input = Buffer.concat([
        Buffer.from('[S]\nA=one\rtwo\nB=Stra\xdfe\n', 'latin1'),
        Buffer.from('C=\u27e6DC\u27e7 \u00dc\n', 'utf8'),
    ]);
    assert.equal(editor_text_from_bytes(input),
                 '[S]\nA=one\u27e60D\u27e7two\nB=Stra\u27e6DF\u27e7e\nC=\u27e6E2\u27e7\u27e69F\u27e7\u27e6A6\u27e7DC\u27e7 \u00dc\n');
    // What a user types: a well-formed placeholder is its byte, anything else is UTF-8 text.
    assert.deepEqual([...bytes_from_editor_text('\u27e641\u27e7\u27e64\u27e7\u27e6dc\u27e7')],
                     [0x41, ...Buffer.from('\u27e64\u27e7\u27e6dc\u27e7', 'utf8')]);
});

test('editor text maps back to the very bytes, for any bytes', () => {
    let seed = 12345;
    const random = () => {
        seed = (seed * 1103515245 + 12345) >>> 0;
        return seed >>> 8;
    };
    // Bytes biased towards what breaks mappings: LF, CR, lead and
    // continuation bytes, the bytes of the placeholder brackets.
    const interesting = [0x0a, 0x0d, 0x00, 0x41, 0x3d, 0xc3, 0x9c, 0xe2, 0x9f, 0xa6, 0xa7, 0xdc, 0xed, 0xf0, 0x80, 0xbf];
    for (let round = 0; round < 3000; round++) {
        const bytes = new Uint8Array(random() % 64);
        const biased = round % 2 === 0;
        for (let i = 0; i < bytes.length; i++)
            bytes[i] = biased ? interesting[random() % interesting.length] : random() & 0xff;
        const text = editor_text_from_bytes(bytes);
        assert.ok(!text.includes('\r'), 'a textarea would turn a CR into LF');
        assert.ok(!/[\u0000-\u0008\u000b-\u001f]/.test(text));
        assert.deepEqual([...bytes_from_editor_text(text)], [...bytes], JSON.stringify([...bytes]));
    }
});

test('the line index gives every line\'s start and one end entry', () => {
    const cases = [
        {text: '', starts: [0]},
        {text: 'a\n', starts: [0, 2]},
        {text: 'a\n\nbc\n', starts: [0, 2, 3, 6]},
        {text: 'a\nbc', starts: [0, 2, 5]}, // a last line without LF
    ];
    for (const {text, starts} of cases) {
        assert.deepEqual([...line_starts_of(new TextEncoder().encode(text))], starts, JSON.stringify(text));
    }
});
