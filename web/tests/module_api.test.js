// The loader's own promises: inputs as ArrayBuffer or Uint8Array, results
// that are copies (a later call leaves them alone), the version, progress
// that only grows and never passes the total, and one instance serving many
// calls without its memory growing from call to call.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {REPOSITORY, load_module} = require('./module_support.js');

const example_reg = new Uint8Array(fs.readFileSync(path.join(REPOSITORY, 'examples', 'example.reg')));
const example_ini = fs.readFileSync(path.join(REPOSITORY, 'examples', 'example.ini'));

test('the example converts, and its text packs onto it into a file of the same text', async () => {
    const dovrin = await load_module();
    assert.match(dovrin.version(), /^\d+\.\d+\.\d+$/);
    const converted = dovrin.convert(example_reg.buffer.slice(0));
    assert.equal(converted.status, 0);
    assert.equal(Buffer.compare(Buffer.from(converted.text), example_ini), 0);
    const packed = dovrin.pack(example_reg, converted.text);
    assert.equal(packed.status, 0, packed.message);
    const again = dovrin.convert(packed.reg);
    assert.equal(again.status, 0);
    assert.equal(Buffer.compare(Buffer.from(again.text), example_ini), 0);
    // Results are the caller's: more calls do not change them.
    const text = Buffer.from(converted.text);
    for (let i = 0; i < 5; i++) dovrin.convert(new Uint8Array(example_reg.length).fill(0x41));
    assert.equal(Buffer.compare(Buffer.from(converted.text), text), 0);
});

test('progress grows to the total and never passes it', async () => {
    const dovrin = await load_module();
    // Many sections of one long string each, so that the text passes the
    // library's buffer several times.
    const sections = 64;
    const chunks = [];
    const header = Buffer.alloc(6 + 6 * sections);
    header.writeUInt32LE(0x45ab3efb, 0);
    header.writeUInt16LE(sections, 4);
    let offset = header.length;
    const long = Buffer.alloc(60000, 0x61);
    for (let s = 0; s < sections; s++) {
        header.writeUInt32LE(offset, 6 + 6 * s + 2);
        const body = Buffer.alloc(4 + 1 + 6);
        body.writeUInt16LE(1, 0);
        body.writeUInt16LE(1, 2);
        body[4] = 0x53;
        body.writeUInt32LE(body.length, 5 + 2);
        const record = Buffer.concat([Buffer.from([2]), Buffer.from([1, 0]), Buffer.from('k'), Buffer.from([0x60, 0xea]), long]);
        chunks.push(body, record);
        offset += body.length + record.length;
    }
    const reg = new Uint8Array(Buffer.concat([header, ...chunks]));
    const calls = [];
    const result = dovrin.convert(reg, (done, total) => calls.push([done, total]));
    assert.equal(result.status, 0, result.message);
    assert.equal(result.text.length, sections * (4 + 2 + 60000 + 1));
    assert.ok(calls.length >= 2, 'progress was reported ' + calls.length + ' time(s)');
    for (let i = 0; i < calls.length; i++) {
        assert.equal(calls[i][1], reg.length);
        assert.ok(calls[i][0] <= reg.length);
        if (i > 0) assert.ok(calls[i][0] >= calls[i - 1][0]);
    }
    assert.equal(calls[calls.length - 1][0], reg.length);
});

test('a damaged file keeps the lines before its fault, and the walk names the field', async () => {
    const dovrin = await load_module();
    const cut = example_reg.subarray(0, example_reg.length - 1);
    const converted = dovrin.convert(cut);
    assert.equal(converted.status, 1);
    assert.match(converted.message, /^file ends at offset \d+ while reading /);
    assert.ok(example_ini.subarray(0, converted.text.length).equals(Buffer.from(converted.text)));
    const walked = dovrin.walk(cut);
    assert.equal(walked.message, converted.message);
    const fault = walked.records[walked.records.length - 1];
    assert.equal(fault.fault, true);
    assert.ok(converted.message.includes('at offset ' + fault.offset), converted.message);
});

test('many calls on one instance do not grow its memory', async () => {
    const dovrin = await load_module();
    const once = dovrin.convert(example_reg);
    for (let i = 0; i < 2000; i++) {
        dovrin.convert(example_reg);
        dovrin.walk(example_reg);
        dovrin.pack(example_reg, once.text, i % 2 === 0);
        dovrin.crlf(once.text);
    }
    // The instance's memory after 8000 calls, against one more round of them.
    const grown = dovrin.memory_bytes();
    for (let i = 0; i < 2000; i++) dovrin.convert(example_reg);
    assert.equal(dovrin.memory_bytes(), grown);
});
