// The module against the native library: every case dovrin_web_cases wrote
// (golden files, cut and changed generated files, a sample of the float32
// and int32 patterns, packs onto a template, --new packs and failing packs,
// walks) gives through the module exactly the bytes and report the native
// build gives.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {load_module, load_cases, case_file} = require('./module_support.js');

const cases = load_cases();
const dovrin_ready = load_module();

function same_bytes(actual, expected, what)
{
    assert.ok(actual instanceof Uint8Array, what + ': not bytes');
    if (Buffer.compare(Buffer.from(actual.buffer, actual.byteOffset, actual.length), Buffer.from(expected)) === 0) return;
    let at = 0;
    while (at < actual.length && at < expected.length && actual[at] === expected[at]) at++;
    assert.fail(what + ': ' + actual.length + ' bytes against ' + expected.length + ', first difference at ' + at);
}

test('conversions give the native text, status and message', async () => {
    const dovrin = await dovrin_ready;
    assert.ok(cases.convert.length > 100);
    for (const c of cases.convert) {
        const result = dovrin.convert(case_file(c.reg));
        assert.equal(result.status, c.status, c.name);
        assert.equal(result.section_count, c.section_count, c.name);
        assert.equal(result.message, c.message, c.name);
        same_bytes(result.text, case_file(c.text), c.name);
    }
});

test('packs give the native file, or its failure and line', async () => {
    const dovrin = await dovrin_ready;
    assert.ok(cases.pack.some((c) => c.status === 0) && cases.pack.some((c) => c.status === 1));
    for (const c of cases.pack) {
        const template = c.template === null ? null : case_file(c.template);
        const ini = case_file(c.ini);
        const result = dovrin.pack(template, ini, false);
        assert.equal(result.status, c.status, c.name);
        assert.equal(result.line, c.line, c.name);
        assert.equal(result.message, c.message, c.name);
        assert.equal(result.summary, c.summary, c.name);
        if (c.status === 0) same_bytes(result.reg, case_file(c.out), c.name);
        else assert.equal(result.reg, null, c.name);
        // A dry run makes every check and keeps no file.
        const dry = dovrin.pack(template, ini, true);
        assert.equal(dry.status, c.status, c.name + ' (dry run)');
        assert.equal(dry.message, c.message, c.name + ' (dry run)');
        assert.equal(dry.reg, null, c.name + ' (dry run)');
    }
});

test('walks give the native items, in order', async () => {
    const dovrin = await dovrin_ready;
    for (const c of cases.walk) {
        const result = dovrin.walk(case_file(c.reg));
        assert.equal(result.status, c.status, c.name);
        assert.equal(result.message, c.message, c.name);
        assert.equal(result.section_count, c.section_count, c.name);
        const expected = new Uint32Array(case_file(c.items).buffer);
        assert.equal(result.records.length * 10, expected.length, c.name);
        result.records.forEach((r, i) => {
            const words = [r.kind, r.fault ? 1 : 0, r.offset, r.size, r.section, r.key, r.element, r.type, r.value, r.line];
            assert.deepEqual(words, Array.from(expected.subarray(10 * i, 10 * i + 10)), c.name + ', item ' + i);
        });
        assert.equal(result.records.filter((r) => r.fault).length, c.status, c.name);
        // The columns hold the same items.
        const columns = dovrin.walk_columns(case_file(c.reg));
        assert.equal(columns.count, result.records.length, c.name);
        assert.equal(columns.message, c.message, c.name);
        const fields = ['kind', 'fault', 'offset', 'size', 'section', 'key', 'element', 'type', 'value', 'line'];
        fields.forEach((field, f) => {
            for (let i = 0; i < columns.count; i++)
                assert.equal(columns[field][i], expected[10 * i + f], c.name + ', ' + field + ' of item ' + i);
        });
    }
});

test('crlf turns each LF into CR LF and nothing else', async () => {
    const dovrin = await dovrin_ready;
    for (const c of cases.convert.slice(0, 40)) {
        const text = case_file(c.text);
        const expected = Buffer.from(Buffer.from(text).toString('latin1').replace(/\n/g, '\r\n'), 'latin1');
        same_bytes(dovrin.crlf(text), expected, c.name);
    }
    same_bytes(dovrin.crlf(new Uint8Array([0x0d, 0x0a, 0x0a, 0x41])), [0x0d, 0x0d, 0x0a, 0x0d, 0x0a, 0x41], 'a CR already there');
    same_bytes(dovrin.crlf(new Uint8Array(0)), [], 'empty');
});
