// Makes doc/page.png, the README's picture of the page: the built site from
// build/web/site opened from file:// in Debian's chromium, the example open,
// a search's match selected and its bytes in the hex panel.
//   node web/tests/screenshot.mjs [site folder] [output.png]
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const require = createRequire(import.meta.url);
const h = require('./page_harness.js');
const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');
const site = process.argv[2] || h.SITE_DIR;
const output = process.argv[3] || path.join(repository, 'doc', 'page.png');

const browser = await h.launch_browser();
try {
    const context = await browser.newContext({viewport: {width: 1280, height: 1000}, colorScheme: 'light'});
    const page = await context.newPage();
    await page.goto(pathToFileURL(path.join(site, 'index.html')).href);
    await h.wait_state(page, ['ready']);
    const example = h.fs.readFileSync(path.join(repository, 'examples', 'example.reg'));
    const state = await h.open_reg(page, 'example.reg', example);
    if (state !== 'done') throw new Error('the example did not convert: ' + (await h.status_text(page)));
    // A search for Steps= selects its first match, whose record the hex panel shows.
    await page.locator('#search').fill('Steps=');
    await page.locator('#search-count').filter({hasText: '1 of 5'}).waitFor();
    await page.locator('#hex tr.current').waitFor();
    await page.screenshot({path: output, fullPage: true});
    console.log('wrote ' + output);
} finally {
    await browser.close();
}
