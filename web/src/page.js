// The page: opens a REG file (button, drop or Ctrl/Cmd+O), has the worker
// convert it, shows the text, the status as dovrin reports it, the search,
// the section list and the hex panel, and packs the edited text back.
//
// The body's data-state is what a test waits on: loading, ready, converting,
// done, failed, packing, packed, pack-failed. Every action sets its busy
// state at once, in its handler, before anything asynchronous.

// The largest INI text the editor takes. Above it the file is view-only
// here: the page says so and points to dovrin-pack. Measured with
// web/tests/page_edit_limit.mjs in headless Chromium on this project's
// machines (three runs, the machine shared): a key press in the middle of
// the text takes 44-59 ms to the next frame at 1 MiB of 48-byte lines and
// 90 ms at 1 MiB of 17-byte lines; 74-118 and 190 ms at 2 MiB; 161-196 and
// 551 ms at 4 MiB. Putting the text into the textarea when a file opens
// takes 0.4-0.75 s at 1 MiB (up to 1.3 s), 0.75-1.8 s at 2 MiB. 1 MiB keeps
// typing under the 100 ms at which a delay is felt, whatever the lines.
const PAGE_EDIT_LIMIT_BYTES = 1024 * 1024;
// The largest REG file the page opens: the module's memory holds the file and
// its text (about twice as large as the file for numeric files) in 4 GiB.
const PAGE_FILE_LIMIT_BYTES = 1024 * 1024 * 1024;
// The largest REG file whose bytes the hex panel shows, and whose section
// list comes from the walk. The module gives the walk's items as objects:
// an 8 MB file of int32 arrays is 2 million items, 350 MB of the worker's
// heap for a moment and 0.9 s of walk and table under Node (measured).
// Larger files list as sections the lines that read as section lines.
const PAGE_WALK_LIMIT_BYTES = 8 * 1024 * 1024;
const PAGE_SEARCH_SLICE_MS = 8;

function page_start()
{
    const ids = [
        'open-file', 'file-name', 'download-ini', 'download-ini-crlf',
        'download-reg', 'new-reg', 'progress', 'status', 'pack-summary', 'pack-changes',
        'search', 'search-previous', 'search-next', 'search-count', 'sections', 'view',
        'view-spacer', 'view-lines', 'hex', 'editor', 'editor-note', 'drop-hint', 'version',
    ];
    const ui = {};
    for (const id of ids) ui[id.replace(/-/g, '_')] = document.getElementById(id);
    const page = {
        ui,
        worker: null,
        pending: new Map(),
        next_id: 1,
        file: null,
        name: null,
        text: null,
        starts: null,
        text_lent: false,
        walked: false,
        editable: true,
        dirty: false,
        busy: true,
        search: {token: 0, matches: null, count: 0, current: -1, needle: null},
        walk_token: 0,
        queued_file: null,
    };
    page.view = text_view_create(
        {container: ui.view, spacer: ui.view_spacer, box: ui.view_lines},
        (line) => page_show_line_bytes(page, line));
    page_wire_controls(page);
    page_start_worker(page).then(
        (reply) => {
            ui.version.textContent = 'dovrin ' + reply.version + ', running in this page.';
            page_set_busy(page, false);
            page_set_state(page, 'ready');
            page_open_queued(page);
        },
        (error) => {
            page_set_status(page, 'failed: the converter could not be loaded: ' + error.message);
            page_set_state(page, 'failed');
        });
}

function page_set_state(page, state)
{
    document.body.dataset.state = state;
}

function page_set_status(page, text)
{
    page.ui.status.textContent = text;
}

function page_set_busy(page, busy)
{
    page.busy = busy;
    const ui = page.ui;
    const has_text = page.text !== null;
    ui.download_ini.disabled = busy || !has_text;
    ui.download_ini_crlf.disabled = busy || !has_text;
    ui.download_reg.disabled = busy || !page.file || !page.editable;
    ui.new_reg.disabled = busy || !page.editable;
}

// ---- the worker

function page_start_worker(page)
{
    const url = URL.createObjectURL(new Blob([worker_source()], {type: 'text/javascript'}));
    const worker = new Worker(url);
    page.worker = worker;
    worker.onmessage = (event) => page_worker_reply(page, event.data);
    worker.onerror = (event) => {
        event.preventDefault();
        page_worker_lost(page, worker, event.message || 'the worker stopped');
    };
    const ready = page_call(page, 'init', {wasm_base64: DOVRIN_WASM_BASE64});
    ready.finally(() => URL.revokeObjectURL(url)).catch(() => {});
    return ready;
}

function page_worker_reply(page, message)
{
    const call = page.pending.get(message.id);
    if (!call) return;
    if (message.progress) {
        if (call.on_progress) call.on_progress(message.progress[0], message.progress[1]);
        return;
    }
    page.pending.delete(message.id);
    if (message.ok) call.resolve(message);
    else call.reject(new Error(message.error));
}

// The worker ended without answering (its memory ran out in JavaScript, say):
// every call waiting on it fails, and a fresh one is started.
function page_worker_lost(page, worker, reason)
{
    if (page.worker !== worker) return;
    worker.terminate();
    const waiting = [...page.pending.values()];
    page.pending.clear();
    for (const call of waiting) call.reject(new Error(reason));
    page_restart_worker(page);
}

function page_call(page, op, fields, transfer, on_progress)
{
    const id = page.next_id++;
    return new Promise((resolve, reject) => {
        page.pending.set(id, {resolve, reject, on_progress});
        page.worker.postMessage(Object.assign({id, op}, fields), transfer || []);
    });
}

// A fresh module, after memory ran out in the old one: the page stays usable,
// the opened file stays the template of the next pack.
async function page_restart_worker(page)
{
    if (page.worker) page.worker.terminate();
    const waiting = [...page.pending.values()];
    page.pending.clear();
    for (const call of waiting) call.reject(new Error('the converter was started afresh'));
    await page_start_worker(page);
    if (page.file && page.file.size <= PAGE_FILE_LIMIT_BYTES) {
        const reg = await page.file.arrayBuffer();
        await page_call(page, 'set_template', {reg}, [reg]);
    }
}

function page_is_memory_failure(message)
{
    return typeof message === 'string' && message.startsWith('not enough memory');
}

// ---- opening a file

function page_confirm_losing_edits(page)
{
    return !page.dirty ||
           window.confirm('The edited text has not been downloaded as a REG file yet. Open another file and lose the edits?');
}

function page_base_name(file_name)
{
    const base = file_name.replace(/^.*[\\/]/, '');
    const stem = base.replace(/\.reg$/i, '');
    return stem.length > 0 ? stem : 'file';
}

// What dovrin prints on standard error for this result, without the path.
function page_convert_status(result)
{
    const lines = [];
    if (result.status === 0 || result.section_count > 0)
        lines.push('found ' + result.section_count + ' section(s)');
    lines.push(result.status === 0 ? 'success' : 'failed: ' + result.message);
    return lines.join('\n');
}

async function page_open_file(page, file)
{
    if (!file) return;
    if (page.busy) {
        // Chosen while the module loads or another action runs: opened next.
        page.queued_file = file;
        return;
    }
    if (!page_confirm_losing_edits(page)) return;
    page_set_state(page, 'converting');
    page_set_busy(page, true);
    page_clear_file(page);
    page.ui.file_name.textContent = file.name;
    page_set_status(page, 'converting ' + file.name + ' …');
    if (file.size > PAGE_FILE_LIMIT_BYTES) {
        page_finish_open(page, null, 'failed: the file is too large for this page (' + file.size +
            ' bytes, the limit is ' + PAGE_FILE_LIMIT_BYTES + '); convert it with dovrin');
        return;
    }
    let reg;
    try {
        reg = await file.arrayBuffer();
    } catch (error) {
        page_finish_open(page, null, 'failed: the file could not be read: ' + String(error && error.message || error));
        return;
    }
    let result;
    try {
        page.file = file;
        page.name = page_base_name(file.name);
        page_show_progress(page, 0, file.size);
        result = await page_call(page, 'open', {reg, edit_limit: PAGE_EDIT_LIMIT_BYTES, walk_limit: PAGE_WALK_LIMIT_BYTES}, [reg],
                                 (done, total) => page_show_progress(page, done, total));
    } catch (error) {
        // The worker or its module failed outside of a result (a trap, or
        // memory running out in JavaScript): start both afresh.
        page.file = null;
        page_finish_open(page, null, 'failed: ' + page_failure_text(error));
        page_restart_worker(page).catch(() => {});
        return;
    }
    page_finish_open(page, result, page_convert_status(result));
}

function page_failure_text(error)
{
    const text = String(error && error.message || error);
    if (/memory|allocation|Array buffer/i.test(text))
        return 'not enough memory in this page for the file; the converter was started afresh';
    return text + '; the converter was started afresh';
}

function page_finish_open(page, result, status)
{
    const ui = page.ui;
    ui.progress.hidden = true;
    page_set_status(page, status);
    if (result) {
        page.text = result.text;
        page.starts = result.starts;
        text_view_set_text(page.view, result.text, result.starts);
        page.editable = result.editor_text !== null;
        ui.editor.value = page.editable ? result.editor_text : '';
        page.walked = result.walked;
        page_show_sections(page, result.sections);
        if (!result.walked) {
            ui.hex.replaceChildren(page_hint('The file is larger than the ' + (PAGE_WALK_LIMIT_BYTES >> 20) +
                                             ' MiB whose bytes this page shows field by field.'));
        } else if (result.status !== 0) {
            page_show_fault(page);
        }
        if (page_is_memory_failure(result.message)) page_restart_worker(page).catch(() => {});
    } else {
        page.editable = true;
        ui.editor.value = '';
    }
    page_apply_editable(page);
    page.dirty = false;
    page_set_busy(page, false);
    page_set_state(page, result && result.status === 0 ? 'done' : 'failed');
    if (page.ui.search.value) page_run_search(page);
    page_open_queued(page);
}

function page_open_queued(page)
{
    const file = page.queued_file;
    page.queued_file = null;
    if (file) page_open_file(page, file);
}

function page_apply_editable(page)
{
    const ui = page.ui;
    document.body.dataset.editable = page.editable ? 'true' : 'false';
    ui.editor.readOnly = !page.editable;
    ui.editor.removeAttribute('data-error-line');
    ui.editor_note.textContent = page.editable
        ? 'Bytes that are not printable UTF-8 show as ⟦DC⟧ (one byte in hexadecimal) and are written back as those bytes.'
        : 'This text is larger than the ' + (PAGE_EDIT_LIMIT_BYTES >> 20) +
          ' MiB this page edits, so the file is view-only here. Edit it with dovrin-pack: ' +
          'dovrin FILE.reg > FILE.ini, edit FILE.ini, dovrin-pack FILE.reg FILE.ini -o FILE.reg.';
}

function page_clear_file(page)
{
    page.file = null;
    page.name = null;
    page.walked = false;
    page.text = null;
    page.starts = null;
    page.search.matches = null;
    page.search.count = 0;
    page.search.current = -1;
    text_view_set_text(page.view, null, null);
    page.ui.hex.replaceChildren(page_hint('Select a line of the text to see the record it comes from.'));
    page.ui.sections.replaceChildren(new Option('(no file)', ''));
    page.ui.sections.disabled = true;
    page.ui.pack_summary.textContent = '';
    page.ui.pack_changes.replaceChildren();
    page.ui.search_count.textContent = '';
}

function page_show_progress(page, done, total)
{
    const progress = page.ui.progress;
    progress.hidden = false;
    progress.max = Math.max(1, total);
    progress.value = done;
}

// ---- downloads

function page_download(bytes, name, type)
{
    const url = URL.createObjectURL(new Blob([bytes], {type}));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function page_download_ini(page)
{
    if (!page.text || page.text_lent) return;
    page_download(page.text, page.name + '.ini', 'text/plain');
}

// The text goes to the worker and comes back with its CR LF form, both
// transferred, so that no copy of a large text is made on this thread.
async function page_download_ini_crlf(page)
{
    if (!page.text || page.text_lent) return;
    page.text_lent = true;
    page.view.text_lent = true;
    const text = page.text;
    try {
        const reply = await page_call(page, 'crlf', {text: text.buffer}, [text.buffer]);
        page.text = reply.text;
        page.view.text = reply.text;
        if (reply.crlf) {
            page_download(reply.crlf, page.name + '.ini', 'text/plain');
        } else {
            page_set_status(page, 'failed: ' + reply.error + '; the converter was started afresh');
            page_restart_worker(page).catch(() => {});
        }
    } catch (error) {
        // The text went with the worker that failed: the file must be opened again.
        page.text = null;
        page.starts = null;
        page_set_status(page, 'failed: ' + page_failure_text(error) + '; open the file again');
        page_restart_worker(page).catch(() => {});
    } finally {
        page.text_lent = false;
        page.view.text_lent = false;
        if (!page.text) text_view_set_text(page.view, null, null);
        text_view_render(page.view);
        page_set_busy(page, page.busy);
    }
}

// ---- packing

async function page_pack(page, with_template)
{
    const ui = page.ui;
    if (page.busy || !page.editable || (with_template && !page.file)) return;
    page_set_state(page, 'packing');
    page_set_busy(page, true);
    ui.editor.removeAttribute('data-error-line');
    page_set_status(page, 'packing …');
    let result;
    try {
        result = await page_call(page, 'pack', {editor_text: ui.editor.value, with_template});
    } catch (error) {
        result = {status: 1, line: 0, message: page_failure_text(error), summary: '', changes: [], reg: null};
        page_restart_worker(page).catch(() => {});
    }
    page_set_busy(page, false);
    if (result.status === 0) {
        page_download(result.reg, with_template ? page.name + '.reg' : 'new.reg', 'application/octet-stream');
        page.dirty = false;
        ui.pack_summary.textContent = result.summary;
        page_show_changes(page, result.changes);
        page_set_status(page, result.summary);
        page_set_state(page, 'packed');
        page_open_queued(page);
        return;
    }
    ui.pack_summary.textContent = '';
    ui.pack_changes.replaceChildren();
    page_set_status(page, 'failed: ' + result.message);
    if (result.line > 0) page_editor_go_to_line(page, result.line);
    if (page_is_memory_failure(result.message)) page_restart_worker(page).catch(() => {});
    page_set_state(page, 'pack-failed');
    page_open_queued(page);
}

function page_show_changes(page, changes)
{
    const items = (changes || []).slice(0, 1000).map((change) => {
        const item = document.createElement('li');
        item.textContent = change;
        return item;
    });
    if (changes && changes.length > 1000) {
        const more = document.createElement('li');
        more.textContent = '… and ' + (changes.length - 1000) + ' more';
        items.push(more);
    }
    page.ui.pack_changes.replaceChildren(...items);
}

// Puts the caret at the start of line (1-based) and scrolls the editor to it.
function page_editor_go_to_line(page, line)
{
    const editor = page.ui.editor;
    const value = editor.value;
    let offset = 0;
    for (let current = 1; current < line; current++) {
        const next = value.indexOf('\n', offset);
        if (next < 0) break;
        offset = next + 1;
    }
    editor.dataset.errorLine = String(line);
    editor.focus();
    editor.setSelectionRange(offset, offset);
    const line_height = parseFloat(getComputedStyle(editor).lineHeight) || 18;
    editor.scrollTop = Math.max(0, (line - 1) * line_height - editor.clientHeight / 3);
}

// A large text typed in one go (an input method's commit, a test's fill())
// would be inserted by the browser's editing code one line at a time, which
// takes time quadratic in the lines: 4 s for 64 KiB and minutes for 1 MiB in
// Chromium (measured). Put in with setRangeText instead it takes a fraction
// of a second. Small insertions keep the browser's own path and its undo.
const PAGE_LARGE_INSERT_CHARS = 4096;

function page_insert_large_text(page, event)
{
    const editor = page.ui.editor;
    if (event.inputType !== 'insertText' || !event.data || event.data.length < PAGE_LARGE_INSERT_CHARS ||
        !event.cancelable || editor.readOnly)
        return;
    event.preventDefault();
    editor.setRangeText(event.data, editor.selectionStart, editor.selectionEnd, 'end');
    editor.dispatchEvent(new InputEvent('input', {inputType: 'insertText', data: event.data, bubbles: true}));
}

// ---- sections and the hex panel

function page_show_sections(page, sections)
{
    const select = page.ui.sections;
    const options = [new Option(sections.length + ' section(s): jump to …', '')];
    for (const section of sections) options.push(new Option('[' + section.name + ']', String(section.line)));
    select.replaceChildren(...options);
    select.disabled = sections.length === 0;
}

async function page_show_line_bytes(page, line)
{
    if (!page.walked) return;
    const token = ++page.walk_token;
    let reply;
    try {
        reply = await page_call(page, 'walk', {line});
    } catch (error) {
        page.ui.hex.replaceChildren(page_hint('The bytes could not be read: ' + error.message));
        return;
    }
    if (token !== page.walk_token) return;
    hex_panel_render(page.ui.hex, reply.view);
}

async function page_show_fault(page)
{
    const token = ++page.walk_token;
    try {
        const reply = await page_call(page, 'walk', {line: -1});
        if (token === page.walk_token) hex_panel_render(page.ui.hex, reply.view);
    } catch (error) {
        // The status line already says what failed.
    }
}

function page_hint(text)
{
    const hint = document.createElement('p');
    hint.className = 'hint';
    hint.textContent = text;
    return hint;
}

// ---- search

// Finds every occurrence of the query's UTF-8 bytes in the text, a slice of
// a few milliseconds at a time, so that the page answers while it searches.
async function page_run_search(page)
{
    const search = page.search;
    const token = ++search.token;
    const query = page.ui.search.value;
    search.matches = null;
    search.count = 0;
    search.current = -1;
    page.view.highlight = null;
    text_view_render(page.view);
    if (!query || !page.text) {
        page.ui.search_count.textContent = '';
        return;
    }
    const needle = new TextEncoder().encode(query);
    search.needle = needle;
    let matches = new Uint32Array(1024);
    let count = 0;
    let from = 0;
    while (true) {
        const text = page.text;
        if (!text || page.text_lent) {
            await page_yield();
            if (token !== search.token) return;
            continue;
        }
        const slice_end = performance.now() + PAGE_SEARCH_SLICE_MS;
        while (from <= text.length - needle.length && performance.now() < slice_end) {
            for (let k = 0; k < 4096; k++) {
                const at = text.indexOf(needle[0], from);
                if (at < 0 || at > text.length - needle.length) {
                    from = text.length;
                    break;
                }
                let same = true;
                for (let j = 1; j < needle.length; j++) {
                    if (text[at + j] !== needle[j]) {
                        same = false;
                        break;
                    }
                }
                if (same) {
                    if (count === matches.length) {
                        const grown = new Uint32Array(matches.length * 2);
                        grown.set(matches);
                        matches = grown;
                    }
                    matches[count++] = at;
                    from = at + needle.length;
                } else {
                    from = at + 1;
                }
            }
        }
        if (from > text.length - needle.length) break;
        page.ui.search_count.textContent = 'searching … ' + count + ' so far';
        await page_yield();
        if (token !== search.token) return;
    }
    search.matches = matches;
    search.count = count;
    page.ui.search_count.textContent = count === 0 ? 'no match' : count + ' match(es)';
    if (count > 0) page_search_step(page, 1);
}

function page_yield()
{
    return new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
    });
}

function page_search_step(page, direction)
{
    const search = page.search;
    if (!search.matches || search.count === 0) {
        page_run_search(page);
        return;
    }
    search.current = (search.current + direction + search.count) % search.count;
    const begin = search.matches[search.current];
    page.view.highlight = {begin, end: begin + search.needle.length};
    page.ui.search_count.textContent = (search.current + 1) + ' of ' + search.count + ' match(es)';
    text_view_select(page.view, text_view_line_of_offset(page.view, begin), true);
}

// ---- controls and keys

function page_wire_controls(page)
{
    const ui = page.ui;
    ui.open_file.addEventListener('change', () => {
        const file = ui.open_file.files[0];
        ui.open_file.value = '';
        page_open_file(page, file);
    });
    ui.download_ini.addEventListener('click', () => page_download_ini(page));
    ui.download_ini_crlf.addEventListener('click', () => page_download_ini_crlf(page));
    ui.download_reg.addEventListener('click', () => page_pack(page, true));
    ui.new_reg.addEventListener('click', () => page_pack(page, false));
    ui.editor.addEventListener('beforeinput', (event) => page_insert_large_text(page, event));
    ui.editor.addEventListener('input', () => {
        page.dirty = true;
    });
    let search_timer = 0;
    ui.search.addEventListener('input', () => {
        clearTimeout(search_timer);
        search_timer = setTimeout(() => page_run_search(page), 150);
    });
    ui.search.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter') return;
        event.preventDefault();
        clearTimeout(search_timer);
        if (page.search.matches) page_search_step(page, event.shiftKey ? -1 : 1);
        else page_run_search(page);
    });
    ui.search_next.addEventListener('click', () => page_search_step(page, 1));
    ui.search_previous.addEventListener('click', () => page_search_step(page, -1));
    ui.sections.addEventListener('change', () => {
        if (ui.sections.value === '') return;
        text_view_select(page.view, Number(ui.sections.value), true);
        ui.view.focus();
    });
    page_wire_drop(page);
    document.addEventListener('keydown', (event) => page_shortcut(page, event));
    window.addEventListener('beforeunload', (event) => {
        if (!page.dirty) return;
        event.preventDefault();
        event.returnValue = '';
    });
}

function page_wire_drop(page)
{
    const hint = page.ui.drop_hint;
    let depth = 0;
    const has_files = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
    document.addEventListener('dragenter', (event) => {
        if (!has_files(event)) return;
        depth++;
        hint.hidden = false;
    });
    document.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (depth === 0) hint.hidden = true;
    });
    document.addEventListener('dragover', (event) => {
        if (!has_files(event)) return;
        event.preventDefault();
        event.dataTransfer.dropEffect = 'copy';
    });
    document.addEventListener('drop', (event) => {
        if (!event.dataTransfer) return;
        event.preventDefault();
        depth = 0;
        hint.hidden = true;
        const file = event.dataTransfer.files[0];
        if (file) page_open_file(page, file);
    });
}

function page_shortcut(page, event)
{
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = event.key.toLowerCase();
    if (key === 'o') {
        event.preventDefault();
        if (!page.busy) page.ui.open_file.click();
    } else if (key === 'f') {
        event.preventDefault();
        page.ui.search.focus();
        page.ui.search.select();
    } else if (key === 's') {
        event.preventDefault();
        if (!page.ui.download_reg.disabled) page_pack(page, true);
    }
}

// The joined script runs deferred, before DOMContentLoaded: waiting for it
// lets every file of the script define its constants first.
if (document.readyState !== 'complete') document.addEventListener('DOMContentLoaded', page_start);
else page_start();
