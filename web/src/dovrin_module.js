// The loader of dovrin.wasm, the library built for WebAssembly: a classic
// script (no module syntax) that defines one function, dovrin_load. The
// page's worker is built from the text of its functions, so dovrin_load
// refers to nothing outside itself: every helper is declared inside it.
//
//   const dovrin = await dovrin_load(wasm_bytes); // ArrayBuffer or Uint8Array
//   dovrin.version()                -> "1.1.0"
//   dovrin.convert(reg, on_progress) -> {status, section_count, message, text}
//       status 0 or 1 as the program's exit status; message the failure as
//       dovrin words it after "failed: " ("" on success); text the INI text
//       with LF line ends, on a failure the lines written before the fault.
//       on_progress(done_bytes, total_bytes), if given, is called as the
//       text grows: done_bytes estimated from the sections written so far.
//   dovrin.pack(template_reg, ini, dry_run)
//       -> {status, line, message, summary, changes, reg}
//       dovrin-pack's rules with template_reg as the template (null: --new);
//       line the failure's INI line (0 when none); summary the "changed: "
//       line; changes the --dry-run lines (a dry run only, and only where the
//       library lists them); reg the new file's bytes (null on failure or in
//       a dry run).
//   dovrin.walk(reg) -> {status, section_count, message, records}
//       records: every item dovrin_walk reports (dovrin.3, "THE WALK"), in
//       its order, as {kind, fault, offset, size, section, key, element,
//       type, value, line}; kind the DOVRIN_WALK_* code (1 section, 2 key,
//       3 element, 10 to 25 the fields, names in dovrin.walk_kinds), fault
//       true for the damaged file's last item; indices that do not apply
//       are 0xFFFFFFFF.
//   dovrin.walk_columns(reg) -> {status, section_count, message, count,
//       kind, fault, offset, size, section, key, element, type, value, line}
//       the same items as columns, each a Uint32Array of count entries
//       (fault 1 or 0): for files with millions of items, where an object
//       per item would take gigabytes.
//   dovrin.crlf(text) -> the LF text with CR LF line ends, as dovrin.exe
//       writes it.
//   dovrin.memory_bytes() -> the size of the module's memory.
//
// Inputs are copied into the module's memory and every result is copied
// out of it, so the caller's arrays stay its own. When memory runs out the
// call gives {status: 1, message: "not enough memory ..."}; the caller
// should then load a fresh instance. The module prints nothing: the few
// system calls it imports (fd_write, fd_close, fd_seek) are answered here
// without any output.
async function dovrin_load(wasm_bytes)
{
    // The words of one walk item, in module_exports.cpp's order.
    const WALK_FIELDS = ['kind', 'fault', 'offset', 'size', 'section', 'key', 'element', 'type', 'value', 'line'];
    const WALK_WORDS = WALK_FIELDS.length;
    const NONE = 0xffffffff;
    const ESPIPE = 70;
    const WALK_KINDS = {
        1: 'section', 2: 'key', 3: 'element', 10: 'signature', 11: 'section count',
        12: 'section entry tag', 13: 'section entry offset', 14: 'section key count',
        15: 'section name length', 16: 'section name', 17: 'key entry tag', 18: 'key entry offset',
        19: 'key type', 20: 'key name length', 21: 'key name', 22: 'key element count',
        23: 'values', 24: 'string length', 25: 'string bytes',
    };
    let memory = null;
    let on_progress = null;
    let broken = null;

    const wasi = {
        // Nothing in the library writes to a file; a stray write is dropped
        // as if it had been written, so that no call can block on it.
        fd_write(fd, iovs, iovs_count, written) {
            const view = new DataView(memory.buffer);
            let total = 0;
            for (let i = 0; i < iovs_count; i++) total += view.getUint32(iovs + 8 * i + 4, true);
            view.setUint32(written, total, true);
            return 0;
        },
        fd_close() { return 0; },
        fd_seek() { return ESPIPE; },
        proc_exit(code) { throw new Error('the module stopped with status ' + code); },
    };
    const imports = {
        wasi_snapshot_preview1: wasi,
        dovrin: {progress(done, total) { if (on_progress) on_progress(done, total); }},
    };
    const bytes = wasm_bytes instanceof ArrayBuffer ? new Uint8Array(wasm_bytes) : wasm_bytes;
    const {instance} = await WebAssembly.instantiate(bytes, imports);
    const api = instance.exports;
    memory = api.memory;
    api._initialize();

    const layout = {};
    ['size', 'status', 'section_count', 'line', 'message', 'summary', 'bytes', 'bytes_size',
     'extra', 'extra_size'].forEach((name, i) => { layout[name] = api.dovrin_wasm_result_layout(i); });

    function c_string(at, room)
    {
        const all = new Uint8Array(memory.buffer, at, room);
        const end = all.indexOf(0);
        return new TextDecoder().decode(all.subarray(0, end < 0 ? room : end));
    }

    function out_of_memory(what)
    {
        return {status: 1, section_count: 0, line: 0, message: 'not enough memory ' + what,
                summary: '', changes: [], text: new Uint8Array(0), reg: null, records: []};
    }

    // Copies `data` into the module; 0 when its memory cannot hold it.
    function put(data)
    {
        const at = api.dovrin_wasm_alloc(data.length);
        if (at !== 0) new Uint8Array(memory.buffer, at, data.length).set(data);
        return at;
    }

    // Reads a result and frees it: the report, and copies of its blocks.
    function take(result)
    {
        const view = new DataView(memory.buffer);
        const block = (pointer, size) => {
            const at = view.getUint32(result + layout[pointer], true);
            const length = view.getUint32(result + layout[size], true);
            return at === 0 ? null : new Uint8Array(memory.buffer, at, length).slice();
        };
        const taken = {
            status: view.getInt32(result + layout.status, true),
            section_count: view.getUint32(result + layout.section_count, true),
            line: view.getUint32(result + layout.line, true),
            message: c_string(result + layout.message, 512),
            summary: c_string(result + layout.summary, 160),
            bytes: block('bytes', 'bytes_size'),
            extra: block('extra', 'extra_size'),
        };
        api.dovrin_wasm_result_free(result);
        return taken;
    }

    // Runs one export over copies of `inputs` (null passes a null pointer);
    // its result, or null when the module's memory ran out first.
    function call(name, inputs, ...flags)
    {
        if (broken) throw broken;
        const pointers = [];
        try {
            for (const input of inputs) {
                if (input === null) {
                    pointers.push(0, 0);
                    continue;
                }
                const at = put(input);
                if (at === 0) return null;
                pointers.push(at, input.length);
            }
            const result = api[name](...pointers, ...flags);
            return result === 0 ? null : take(result);
        } catch (error) {
            // A trap leaves the module's state unknown: this instance is done.
            broken = error;
            throw error;
        } finally {
            for (let i = 0; i < pointers.length; i += 2)
                if (pointers[i] !== 0) api.dovrin_wasm_free(pointers[i]);
        }
    }

    function as_bytes(data)
    {
        if (data instanceof Uint8Array) return data;
        if (data instanceof ArrayBuffer) return new Uint8Array(data);
        throw new TypeError('expected a Uint8Array or an ArrayBuffer');
    }

    // The walk's items as one Uint32Array per field.
    function item_columns(block)
    {
        const words = block ? new Uint32Array(block.buffer, block.byteOffset, block.length / 4) : new Uint32Array(0);
        const count = words.length / WALK_WORDS;
        const columns = {count};
        WALK_FIELDS.forEach((name, field) => {
            const column = new Uint32Array(count);
            for (let i = 0, at = field; i < count; i++, at += WALK_WORDS) column[i] = words[at];
            columns[name] = column;
        });
        return columns;
    }

    function decode_items(block)
    {
        if (!block) return [];
        const words = new Uint32Array(block.buffer, block.byteOffset, block.length / 4);
        const records = new Array(words.length / WALK_WORDS);
        for (let i = 0, at = 0; i < records.length; i++, at += WALK_WORDS) {
            records[i] = {
                kind: words[at], fault: words[at + 1] === 1, offset: words[at + 2],
                size: words[at + 3], section: words[at + 4], key: words[at + 5],
                element: words[at + 6], type: words[at + 7], value: words[at + 8],
                line: words[at + 9],
            };
        }
        return records;
    }

    return {
        walk_kinds: WALK_KINDS,
        none: NONE,

        version() {
            return c_string(api.dovrin_wasm_version(), 32);
        },

        // The size of the module's memory, which only ever grows.
        memory_bytes() {
            return memory.buffer.byteLength;
        },

        convert(reg, progress) {
            on_progress = typeof progress === 'function' ? progress : null;
            try {
                const taken = call('dovrin_wasm_convert', [as_bytes(reg)]);
                if (!taken) return out_of_memory('for the conversion');
                return {status: taken.status, section_count: taken.section_count,
                        message: taken.message, text: taken.bytes || new Uint8Array(0)};
            } finally {
                on_progress = null;
            }
        },

        pack(template_reg, ini, dry_run) {
            const template_bytes = template_reg === null || template_reg === undefined
                ? null : as_bytes(template_reg);
            const taken = call('dovrin_wasm_pack', [template_bytes, as_bytes(ini)], dry_run ? 1 : 0);
            if (!taken) return out_of_memory('to pack the text');
            const lines = taken.extra ? new TextDecoder().decode(taken.extra).split('\n') : [];
            if (lines.length && lines[lines.length - 1] === '') lines.pop();
            return {status: taken.status, line: taken.line, message: taken.message,
                    summary: taken.summary, changes: lines,
                    reg: taken.status === 0 && !dry_run ? taken.bytes : null};
        },

        walk(reg) {
            const taken = call('dovrin_wasm_walk', [as_bytes(reg)]);
            if (!taken) return out_of_memory('for the walk');
            return {status: taken.status, section_count: taken.section_count,
                    message: taken.message, records: decode_items(taken.extra)};
        },

        walk_columns(reg) {
            const taken = call('dovrin_wasm_walk', [as_bytes(reg)]);
            if (!taken) return Object.assign(out_of_memory('for the walk'), item_columns(null));
            return Object.assign({status: taken.status, section_count: taken.section_count,
                                  message: taken.message}, item_columns(taken.extra));
        },

        crlf(text) {
            const taken = call('dovrin_wasm_crlf', [as_bytes(text)]);
            if (!taken || taken.status !== 0) throw new Error('not enough memory for the CR LF text');
            return taken.bytes || new Uint8Array(0);
        },
    };
}
