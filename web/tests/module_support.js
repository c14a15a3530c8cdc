// What the module's Node tests share: dovrin.wasm and its loader, loaded as
// the page loads them (dovrin_module.js is a classic script that defines
// dovrin_load), and the cases the release build's dovrin_web_cases wrote.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const REPOSITORY = path.resolve(__dirname, '..', '..');
const WASM = process.env.DOVRIN_WASM || path.join(REPOSITORY, 'build', 'web', 'dovrin.wasm');
const CASES = process.env.DOVRIN_WEB_CASES || path.join(REPOSITORY, 'build', 'release', 'web_cases');

function load_module()
{
    if (!globalThis.dovrin_load) {
        const source = fs.readFileSync(path.join(REPOSITORY, 'web', 'src', 'dovrin_module.js'), 'utf8');
        vm.runInThisContext(source, {filename: 'dovrin_module.js'});
    }
    if (!fs.existsSync(WASM))
        throw new Error(WASM + ' is missing: cmake --workflow --preset web, or set DOVRIN_WASM');
    return globalThis.dovrin_load(fs.readFileSync(WASM));
}

function load_cases()
{
    const manifest = path.join(CASES, 'cases.json');
    if (!fs.existsSync(manifest))
        throw new Error(manifest + ' is missing: build the release preset (it writes the cases), or set DOVRIN_WEB_CASES');
    return JSON.parse(fs.readFileSync(manifest, 'utf8'));
}

function case_file(name)
{
    return new Uint8Array(fs.readFileSync(path.join(CASES, name)));
}

module.exports = {REPOSITORY, load_module, load_cases, case_file};
