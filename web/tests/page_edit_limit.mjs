// Measures what the page's editor costs for texts of growing size, the
// figures behind PAGE_EDIT_LIMIT_BYTES in web/src/page.js: the time to put
// the text into the textarea (one main-thread task when a file opens), and
// the time from a key press in the middle of the text to the next frame.
//   node web/tests/page_edit_limit.mjs [site folder]
import {createRequire} from 'node:module';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const require = createRequire(import.meta.url);
const h = require('./page_harness.js');
const site = process.argv[2] || h.SITE_DIR;
const sizes_mib = [0.25, 0.5, 1, 2, 4, 8];
// Long string lines and short number lines: the textarea's cost grows with
// the lines as much as with the bytes.
const lines = ['Strings=value 12/3456 xxxxxxxxxxxxxxxxxxxxxxxxx\n', 'Offsets=-2147483\n'];

const browser = await h.launch_browser();
try {
    const page = await browser.newPage({viewport: {width: 1280, height: 900}});
    await page.goto(pathToFileURL(path.join(site, 'index.html')).href);
    await h.wait_state(page, ['ready']);
    console.log('line bytes | text MiB | set value ms | key to frame ms (median of 5)');
    for (const line of lines) for (const mib of sizes_mib) {
        const figures = await page.evaluate(async ([mib, line]) => {
            const editor = document.getElementById('editor');
            const text = line.repeat(Math.ceil((mib * 1048576) / line.length));
            const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
            editor.value = '';
            await frame();
            let start = performance.now();
            editor.value = text;
            editor.getBoundingClientRect();
            await frame();
            const set_ms = performance.now() - start;
            editor.focus();
            const keys = [];
            for (let i = 0; i < 5; i++) {
                const at = Math.floor(text.length / 2) + i;
                editor.setSelectionRange(at, at);
                start = performance.now();
                document.execCommand('insertText', false, 'Z');
                await frame();
                keys.push(performance.now() - start);
            }
            keys.sort((a, b) => a - b);
            return {set_ms: Math.round(set_ms), key_ms: Math.round(keys[2])};
        }, [mib, line]);
        console.log(line.length + ' | ' + mib + ' | ' + figures.set_ms + ' | ' + figures.key_ms);
    }
} finally {
    await browser.close();
}
