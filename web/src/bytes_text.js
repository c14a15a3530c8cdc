// Bytes of the INI text and what the page shows of them. The text is dovrin's
// output: any bytes, not always UTF-8. A byte that is not printable UTF-8 (a
// control byte such as CR, a byte of no valid UTF-8 sequence, an invisible
// format character) is marked: the view draws it as its hexadecimal value in
// a box, and the editor writes it as the placeholder ⟦HH⟧, which
// bytes_from_editor_text turns back into that very byte. A literal ⟦ in the
// text is written as the placeholders of its own three bytes, so that
// bytes_from_editor_text(editor_text_from_bytes(b)) is b for every b.
//
// These functions are plain declarations without outside references: the
// worker's source is built from their text (Function.prototype.toString).

// The length of the valid UTF-8 sequence at bytes[i] (2 to 4), or 0 when the
// bytes there are no valid sequence (overlong, surrogate, past U+10FFFF,
// cut short). bytes[i] is at least 0x80.
function utf8_sequence_length(bytes, i, end)
{
    const lead = bytes[i];
    let length;
    let low = 0x80;
    let high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead === 0xe0) low = 0xa0;
        if (lead === 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead === 0xf0) low = 0x90;
        if (lead === 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > end) return 0;
    const second = bytes[i + 1];
    if (second < low || second > high) return 0;
    for (let k = 2; k < length; k++) {
        const next = bytes[i + k];
        if (next < 0x80 || next > 0xbf) return 0;
    }
    return length;
}

function utf8_code_point(bytes, i, length)
{
    if (length === 2) return ((bytes[i] & 0x1f) << 6) | (bytes[i + 1] & 0x3f);
    if (length === 3)
        return ((bytes[i] & 0x0f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f);
    return ((bytes[i] & 0x07) << 18) | ((bytes[i + 1] & 0x3f) << 12) |
           ((bytes[i + 2] & 0x3f) << 6) | (bytes[i + 3] & 0x3f);
}

// Characters that are valid UTF-8 but show nothing, or reorder or break what
// is around them: C1 controls, zero-width and direction marks, the line and
// paragraph separators, the byte order mark. placeholder_open is ⟦, which
// must be marked in the editor's text so that a placeholder is never ambiguous.
function is_marked_code_point(code_point, placeholder_open)
{
    return (code_point >= 0x80 && code_point <= 0x9f) || code_point === 0xad ||
           (code_point >= 0x200b && code_point <= 0x200f) ||
           (code_point >= 0x2028 && code_point <= 0x202e) ||
           (code_point >= 0x2060 && code_point <= 0x2069) || code_point === 0xfeff ||
           (placeholder_open && code_point === 0x27e6);
}

// Splits bytes[start, end) (one line, no LF) into runs: {text} for printable
// UTF-8 and {bytes} for a marked run, which the view draws one box per byte.
// for_editor also marks ⟦.
function split_marked_runs(bytes, start, end, for_editor)
{
    const runs = [];
    const decoder = new TextDecoder('utf-8');
    let run_start = start;
    let i = start;
    const flush_text = (until) => {
        if (until > run_start) runs.push({text: decoder.decode(bytes.subarray(run_start, until))});
    };
    while (i < end) {
        const byte = bytes[i];
        if (byte >= 0x20 && byte < 0x7f) {
            i++;
            continue;
        }
        let marked_length = 1;
        if (byte >= 0x80) {
            const length = utf8_sequence_length(bytes, i, end);
            if (length > 0 &&
                !is_marked_code_point(utf8_code_point(bytes, i, length), for_editor)) {
                i += length;
                continue;
            }
            if (length > 0) marked_length = length;
        }
        flush_text(i);
        const last = runs[runs.length - 1];
        if (last && last.bytes && last.end === i) {
            last.end = i + marked_length;
        } else {
            runs.push({bytes: true, begin: i, end: i + marked_length});
        }
        i += marked_length;
        run_start = i;
    }
    flush_text(end);
    return runs;
}

function placeholder_of_byte(byte)
{
    return '\u27e6' + (byte < 16 ? '0' : '') + byte.toString(16).toUpperCase() + '\u27e7';
}

// The editor's string for the whole text: LF stays a line break, every marked
// byte becomes its placeholder.
function editor_text_from_bytes(bytes)
{
    const parts = [];
    let line_start = 0;
    const end = bytes.length;
    while (line_start <= end) {
        let line_end = bytes.indexOf(10, line_start);
        if (line_end < 0) line_end = end;
        for (const run of split_marked_runs(bytes, line_start, line_end, true)) {
            if (run.bytes) {
                for (let k = run.begin; k < run.end; k++) parts.push(placeholder_of_byte(bytes[k]));
            } else {
                parts.push(run.text);
            }
        }
        if (line_end < end) parts.push('\n');
        line_start = line_end + 1;
    }
    return parts.join('');
}

// The bytes of an editor string: each placeholder ⟦HH⟧ is the byte HH, the
// rest is UTF-8. A textarea's value never holds a CR, so this is the text the
// packer gets.
function bytes_from_editor_text(text)
{
    const encoder = new TextEncoder();
    if (text.indexOf('\u27e6') < 0) return encoder.encode(text);
    const pattern = /\u27e6([0-9A-F]{2})\u27e7/g;
    const chunks = [];
    let size = 0;
    let last = 0;
    let match;
    while ((match = pattern.exec(text)) !== null) {
        if (match.index > last) {
            const chunk = encoder.encode(text.slice(last, match.index));
            chunks.push(chunk);
            size += chunk.length;
        }
        chunks.push(Uint8Array.of(parseInt(match[1], 16)));
        size += 1;
        last = pattern.lastIndex;
    }
    if (last < text.length) {
        const chunk = encoder.encode(text.slice(last));
        chunks.push(chunk);
        size += chunk.length;
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const chunk of chunks) {
        out.set(chunk, at);
        at += chunk.length;
    }
    return out;
}

// The offset of the first byte of every line, and one entry more: line i is
// bytes[starts[i], starts[i + 1] - 1), without its LF. A last line without LF
// counts too (its end entry is one past the text); nothing follows a last LF.
function line_starts_of(bytes)
{
    let lf_count = 0;
    for (let at = bytes.indexOf(10); at >= 0; at = bytes.indexOf(10, at + 1)) lf_count++;
    const ends_open = bytes.length > 0 && bytes[bytes.length - 1] !== 10;
    const starts = new Uint32Array(lf_count + (ends_open ? 1 : 0) + 1);
    let line = 1;
    for (let at = bytes.indexOf(10); at >= 0; at = bytes.indexOf(10, at + 1)) starts[line++] = at + 1;
    if (ends_open) starts[line] = bytes.length + 1;
    return starts;
}
