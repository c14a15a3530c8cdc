// The worker: every conversion, pack, walk and byte-to-text mapping runs
// here, off the page's thread, so the page never freezes. A page opened from
// file:// may start no worker from a script file, so the page builds this
// worker's source from the text of these functions (worker_source) and starts
// it from a Blob URL.
//
// Messages in: {id, op, ...}; out: {id, ok: true, ...result} or
// {id, ok: false, error}, and {id, progress: [done, total]} while converting.
// The worker keeps the opened REG file, the template of every pack.

function worker_main(scope)
{
    let module = null;
    let reg = null;
    let table = null;

    // The walk's table of a file, made on first use.
    function walk_table()
    {
        if (!table && reg) table = walk_table_of(module.walk(reg));
        return table;
    }

    // The section lines of a text too large to walk: lines that read as a
    // section line. A key line can look like one, so this list is a guide.
    function sections_of_text(text, starts, limit)
    {
        const sections = [];
        const decoder = new TextDecoder();
        for (let line = 0; line + 1 < starts.length && sections.length < limit; line++) {
            const begin = starts[line];
            const end = starts[line + 1] - 1;
            if (text[begin] === 0x5b && end - begin >= 2 && text[end - 1] === 0x5d)
                sections.push({line, name: decoder.decode(text.subarray(begin + 1, end - 1))});
        }
        return sections;
    }

    function decode_base64(text)
    {
        const binary = atob(text);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return bytes;
    }

    // A result's bytes may be a view of the module's memory, which the next
    // call can move or reuse: copy it into a buffer of its own to transfer.
    function own_bytes(bytes)
    {
        if (!bytes) return null;
        // The module's memory is a whole number of 64 KiB pages and always
        // larger than one result, so a view of all of its buffer is a copy.
        if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes;
        return bytes.slice();
    }

    const operations = {
        async init(message) {
            module = await dovrin_load(decode_base64(message.wasm_base64));
            return {result: {version: module.version()}};
        },

        set_template(message) {
            reg = message.reg ? new Uint8Array(message.reg) : null;
            table = null;
            return {result: {}};
        },

        open(message, post_progress) {
            reg = new Uint8Array(message.reg);
            table = null;
            const converted = module.convert(reg, post_progress);
            const text = own_bytes(converted.text) || new Uint8Array(0);
            const starts = line_starts_of(text);
            const editor_text = text.length <= message.edit_limit ? editor_text_from_bytes(text) : null;
            const walked = reg.length <= message.walk_limit;
            const sections = walked ? walk_sections(walk_table(), reg) : sections_of_text(text, starts, 65535);
            return {
                result: {
                    status: converted.status,
                    section_count: converted.section_count,
                    message: converted.message,
                    text,
                    starts,
                    editor_text,
                    sections,
                    walked,
                },
                transfer: [text.buffer, starts.buffer],
            };
        },

        // The text comes back whatever happens: the page lent it.
        crlf(message) {
            const text = new Uint8Array(message.text);
            let crlf = null;
            let error = '';
            try {
                crlf = own_bytes(module.crlf(text));
            } catch (failure) {
                error = String(failure && failure.message || failure);
            }
            return {result: {text, crlf, error}, transfer: crlf ? [text.buffer, crlf.buffer] : [text.buffer]};
        },

        walk(message) {
            return {result: {view: walk_view_for_line(walk_table(), message.line, reg)}};
        },

        pack(message) {
            const ini = bytes_from_editor_text(message.editor_text);
            const template = message.with_template ? reg : null;
            // The module lists the changes in a dry run only: one first, then
            // the pack itself (texts within the edit limit pack in tens of ms).
            const dry = module.pack(template, ini, true);
            const packed = dry.status === 0 ? module.pack(template, ini, false) : dry;
            const out = own_bytes(packed.reg);
            return {
                result: {
                    status: packed.status,
                    line: packed.line,
                    message: packed.message,
                    summary: packed.summary,
                    changes: dry.changes,
                    reg: out,
                },
                transfer: out ? [out.buffer] : [],
            };
        },
    };

    // One operation at a time, in the order sent: a call sent while the
    // module still loads waits for it.
    let queue = Promise.resolve();
    async function handle(message)
    {
        const post_progress = (done, total) => scope.postMessage({id: message.id, progress: [done, total]});
        try {
            const {result, transfer} = await operations[message.op](message, post_progress);
            scope.postMessage(Object.assign({id: message.id, ok: true}, result), transfer || []);
        } catch (error) {
            scope.postMessage({id: message.id, ok: false, error: String(error && error.message || error)});
        }
    }
    scope.onmessage = (event) => {
        queue = queue.then(() => handle(event.data));
    };
}

// The worker's source: the module's loader, the byte helpers, the walk
// helpers and worker_main, all plain function declarations.
function worker_source()
{
    const parts = [
        dovrin_load,
        utf8_sequence_length,
        utf8_code_point,
        is_marked_code_point,
        split_marked_runs,
        placeholder_of_byte,
        editor_text_from_bytes,
        bytes_from_editor_text,
        line_starts_of,
        walk_kinds,
        walk_table_of,
        walk_item_of_line,
        walk_value_text,
        walk_hex_bytes,
        walk_row,
        walk_section_rows,
        walk_key_rows,
        walk_name,
        walk_view_for_line,
        walk_sections,
        worker_main,
    ].map((part) => part.toString());
    parts.push('worker_main(self);');
    return parts.join('\n');
}
