// The WebAssembly module against the native programs: conversion and
// identity pack (each profile's own text packed onto it) of every benchmark
// profile, in the module under Node and in headless Chromium, beside native
// dovrin and dovrin-pack in the same run, and the ratio per profile.
//
//   node bench/web_bench.mjs [--data DIR] [--native DIR] [--wasm FILE]
//                            [--runs N] [--profiles a,b] [--no-browser]
//
// --data     the profiles' REG files (default build/bench/bench-data, where
//            bench/run_bench.py generates them; PROFILE.ini and
//            PROFILE.packed.reg, the native outputs, are written beside them)
// --native   the folder of the native dovrin and dovrin-pack (build/bench)
// --wasm     the module (build/web/dovrin.wasm)
//
// Native times are wall times from spawn to exit with the output to
// /dev/null, as run_bench.py measures them (the file is mapped, not read).
// Module times are one call from bytes in memory to bytes in memory: the
// copy of the input into the module's memory and of the result out of it
// included, reading the file and loading the module not. Each time is the
// median of --runs runs after one warm-up, the three kinds of run
// alternating within each round. Every output of the module is checked
// against the native one by sha256; a difference fails the run.
import {spawnSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const REPOSITORY = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PROFILES = ['ints', 'floats', 'strings', 'config', 'scattered', 'small'];

function parse_arguments(argv)
{
    const args = {
        data: path.join(REPOSITORY, 'build', 'bench', 'bench-data'),
        native: path.join(REPOSITORY, 'build', 'bench'),
        wasm: path.join(REPOSITORY, 'build', 'web', 'dovrin.wasm'),
        runs: 5,
        profiles: PROFILES,
        browser: true,
    };
    for (let i = 2; i < argv.length; i++) {
        const value = () => argv[++i];
        switch (argv[i]) {
        case '--data': args.data = value(); break;
        case '--native': args.native = value(); break;
        case '--wasm': args.wasm = value(); break;
        case '--runs': args.runs = Number(value()); break;
        case '--profiles': args.profiles = value().split(','); break;
        case '--no-browser': args.browser = false; break;
        default: throw new Error('unknown argument ' + argv[i]);
        }
    }
    return args;
}

function median(values)
{
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function sha256(bytes)
{
    return createHash('sha256').update(bytes).digest('hex');
}

// A native run, output to /dev/null; its wall time in ms.
function timed_native(program, args)
{
    const sink = fs.openSync('/dev/null', 'w');
    try {
        const start = process.hrtime.bigint();
        const result = spawnSync(program, args, {stdio: ['ignore', sink, 'ignore']});
        const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
        if (result.status !== 0) throw new Error(program + ' ' + args.join(' ') + ' failed');
        return elapsed;
    } finally {
        fs.closeSync(sink);
    }
}

// The native outputs, written once beside the profile: the INI text, and
// the file that packing it onto the profile gives.
function native_outputs(args, profile)
{
    const reg = path.join(args.data, profile + '.reg');
    const ini = path.join(args.data, profile + '.ini');
    const packed = path.join(args.data, profile + '.packed.reg');
    if (!fs.existsSync(ini)) {
        const out = fs.openSync(ini, 'w');
        spawnSync(path.join(args.native, 'dovrin'), [reg], {stdio: ['ignore', out, 'ignore']});
        fs.closeSync(out);
    }
    if (!fs.existsSync(packed)) {
        const result = spawnSync(path.join(args.native, 'dovrin-pack'), [reg, ini, '-o', packed]);
        if (result.status !== 0) throw new Error('dovrin-pack failed on ' + profile + ': ' + result.stderr);
    }
    return {reg, ini, packed};
}

async function load_module(wasm)
{
    vm.runInThisContext(fs.readFileSync(path.join(REPOSITORY, 'web', 'src', 'dovrin_module.js'), 'utf8'));
    return globalThis.dovrin_load(fs.readFileSync(wasm));
}

function timed_module(call)
{
    const start = performance.now();
    const result = call();
    return {ms: performance.now() - start, result};
}

// The same calls in headless Chromium's main thread, the files served from
// a server on 127.0.0.1 that this run starts (page.route carries each body
// over the DevTools protocol, which stops at files of some 100 MB); the
// loopback address makes the page a secure context, with crypto.subtle.
async function open_browser(args)
{
    const require = createRequire(path.join(REPOSITORY, 'web', 'package.json'));
    const {chromium} = require('playwright-core');
    const files = {
        '/index.html': [() => Buffer.from('<!doctype html><script src="dovrin_module.js"></script>'), 'text/html'],
        '/dovrin_module.js': [() => fs.readFileSync(path.join(REPOSITORY, 'web', 'src', 'dovrin_module.js')), 'text/javascript'],
        '/dovrin.wasm': [() => fs.readFileSync(args.wasm), 'application/wasm'],
    };
    const server = http.createServer((request, response) => {
        const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        if (files[name]) {
            response.writeHead(200, {'Content-Type': files[name][1]});
            response.end(files[name][0]());
            return;
        }
        const data = path.join(args.data, path.basename(name));
        if (!name.endsWith('.reg') || !fs.existsSync(data)) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, {'Content-Type': 'application/octet-stream'});
        fs.createReadStream(data).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const origin = 'http://127.0.0.1:' + server.address().port + '/';
    const executable = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => fs.existsSync(p));
    const browser = await chromium.launch({executablePath: executable, headless: true});
    const page = await browser.newPage();
    await page.goto(origin + 'index.html');
    await page.evaluate(async () => {
        const wasm = await (await fetch('dovrin.wasm')).arrayBuffer();
        window.bench_module = await dovrin_load(wasm);
    });
    return {browser, page, server};
}

// The profile's file, and its text as the page's module converts it (the
// same bytes as the native text: every run's digest is checked).
async function browser_load(page, profile)
{
    await page.evaluate(async (name) => {
        const reg = new Uint8Array(await (await fetch(name + '.reg')).arrayBuffer());
        window.bench_files = {reg, ini: window.bench_module.convert(reg).text};
    }, profile);
}

// One timed call in the page; its time and the sha256 of its output.
async function browser_run(page, operation)
{
    return page.evaluate(async (op) => {
        const {reg, ini} = window.bench_files;
        const start = performance.now();
        const result = op === 'convert' ? window.bench_module.convert(reg) : window.bench_module.pack(reg, ini);
        const ms = performance.now() - start;
        const bytes = op === 'convert' ? result.text : result.reg;
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return {ms, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('')};
    }, operation);
}

function check(profile, what, actual, expected)
{
    if (actual !== expected) throw new Error(profile + ': the ' + what + ' differs from the native one');
}

async function main()
{
    const args = parse_arguments(process.argv);
    const dovrin = await load_module(args.wasm);
    const browser = args.browser ? await open_browser(args) : null;
    const rows = [];
    try {
        for (const profile of args.profiles) {
            const files = native_outputs(args, profile);
            const reg = new Uint8Array(fs.readFileSync(files.reg));
            const ini = new Uint8Array(fs.readFileSync(files.ini));
            const text_digest = sha256(ini);
            const packed_digest = sha256(fs.readFileSync(files.packed));
            if (browser) await browser_load(browser.page, profile);
            const runs = profile === 'small' ? Math.max(args.runs, 21) : args.runs;
            const times = {native: [], native_pack: [], node: [], node_pack: [], chromium: [], chromium_pack: []};
            for (let round = 0; round <= runs; round++) {
                const native = timed_native(path.join(args.native, 'dovrin'), [files.reg]);
                const native_pack = timed_native(path.join(args.native, 'dovrin-pack'), [files.reg, files.ini]);
                const converted = timed_module(() => dovrin.convert(reg));
                check(profile, 'module\'s text', sha256(converted.result.text), text_digest);
                converted.result = null;
                const packed = timed_module(() => dovrin.pack(reg, ini));
                check(profile, 'module\'s packed file', sha256(packed.result.reg), packed_digest);
                packed.result = null;
                let chromium = null;
                let chromium_pack = null;
                if (browser) {
                    chromium = await browser_run(browser.page, 'convert');
                    check(profile, 'text in Chromium', chromium.sha256, text_digest);
                    chromium_pack = await browser_run(browser.page, 'pack');
                    check(profile, 'packed file in Chromium', chromium_pack.sha256, packed_digest);
                }
                if (round === 0) continue; // the warm-up
                times.native.push(native);
                times.native_pack.push(native_pack);
                times.node.push(converted.ms);
                times.node_pack.push(packed.ms);
                if (browser) {
                    times.chromium.push(chromium.ms);
                    times.chromium_pack.push(chromium_pack.ms);
                }
            }
            const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, v.length ? median(v) : NaN]));
            rows.push({profile, in_mb: reg.length / 1e6, out_mb: ini.length / 1e6, ...m});
            process.stderr.write(profile + ' done\n');
        }
    } finally {
        if (browser) {
            await browser.browser.close();
            browser.server.close();
        }
    }
    const f = (v, digits = 1) => Number.isNaN(v) ? '-' : v.toFixed(digits);
    const ratio = (a, b) => Number.isNaN(a) ? '-' : (a / b).toFixed(2) + 'x';
    console.log('| profile | in MB | out MB | dovrin ms | Node ms | Node/native | Chromium ms | Chromium/native | dovrin-pack ms | Node pack ms | Node/native | Chromium pack ms | Chromium/native |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (const r of rows) {
        console.log(`| ${r.profile} | ${f(r.in_mb, 2)} | ${f(r.out_mb, 2)} | ${f(r.native)} | ${f(r.node)} | ${ratio(r.node, r.native)} | ${f(r.chromium)} | ${ratio(r.chromium, r.native)} | ${f(r.native_pack)} | ${f(r.node_pack)} | ${ratio(r.node_pack, r.native_pack)} | ${f(r.chromium_pack)} | ${ratio(r.chromium_pack, r.native_pack)} |`);
    }
    console.log('\nmodule ' + path.relative(REPOSITORY, args.wasm) + ': ' + fs.statSync(args.wasm).size + ' bytes; every output matched the native one (sha256)');
}

main().catch((error) => {
    console.error('web_bench: ' + (error && error.message || error));
    process.exit(1);
});
