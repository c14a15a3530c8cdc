// The hex panel: the bytes behind a line of the text. The module's walk
// reports every field the converter reads, in its order, with its offset,
// size and value, and the line of the text where each section and element
// starts. The worker keeps the walk's items in a compact table
// (walk_table_of) and answers a line with the record behind it: a section's
// directory entry and body fields, or a key's directory entry, record fields
// and elements, the selected element marked; for a damaged file, the field
// where the fault lies. The page draws that view (hex_panel_render).
//
// walk_* functions run in the worker; their source goes there by toString,
// so each one refers only to its arguments and to other walk_* functions.

function walk_kinds()
{
    return {
        1: 'section body', 2: 'key record', 3: 'element',
        10: 'signature', 11: 'section count', 12: 'directory entry: tag',
        13: 'directory entry: offset of the section body', 14: 'key count', 15: 'name length',
        16: 'name', 17: 'key directory entry: tag', 18: 'key directory entry: offset from the section body',
        19: 'type byte', 20: 'name length', 21: 'name', 22: 'element count', 23: 'values',
        24: 'string length', 25: 'string bytes',
    };
}

// The walk's items as columns of numbers, so that millions of them cost
// tens of bytes each. Indices that do not apply are -1.
function walk_table_of(walk)
{
    const items = walk.records || walk.items || [];
    const count = items.length;
    const table = {
        count,
        status: walk.status,
        message: walk.message || '',
        kind: new Uint8Array(count),
        fault: new Uint8Array(count),
        offset: new Float64Array(count),
        size: new Float64Array(count),
        section: new Int32Array(count),
        key: new Int32Array(count),
        element: new Int32Array(count),
        type: new Int8Array(count),
        value: new Float64Array(count),
        line: new Float64Array(count),
    };
    // Typed arrays convert on assignment: the walk's 0xFFFFFFFF for an index
    // that does not apply becomes -1, true becomes 1.
    for (let i = 0; i < count; i++) {
        const item = items[i];
        table.kind[i] = item.kind;
        table.fault[i] = item.fault;
        table.offset[i] = item.offset;
        table.size[i] = item.size;
        table.section[i] = item.section;
        table.key[i] = item.key;
        table.element[i] = item.element;
        table.type[i] = item.type;
        table.value[i] = item.value;
        table.line[i] = item.line;
    }
    let lined_count = 0;
    for (let i = 0; i < count; i++) if (table.line[i] > 0) lined_count++;
    table.lined = new Int32Array(lined_count);
    for (let i = 0, at = 0; i < count; i++) if (table.line[i] > 0) table.lined[at++] = i;
    return table;
}

// The item whose text the 1-based line is part of: the last section or
// element starting at or before it. Lines grow in the walk's order, so a
// binary search over the items that carry a line finds it.
function walk_item_of_line(table, line)
{
    const lined = table.lined;
    let low = 0;
    let high = lined.length - 1;
    let found = -1;
    while (low <= high) {
        const middle = (low + high) >>> 1;
        if (table.line[lined[middle]] <= line) {
            found = lined[middle];
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return found;
}

function walk_value_text(table, i, reg)
{
    const kind = table.kind[i];
    const value = table.value[i];
    const offset = table.offset[i];
    const size = table.size[i];
    const hex = (number, digits) => '0x' + number.toString(16).toUpperCase().padStart(digits, '0');
    if (table.fault[i] || kind === 1 || kind === 2) return '';
    if (kind === 19) {
        const types = ['int32', 'float32', 'string'];
        const code = value & 0x7f;
        return hex(value, 2) + ': ' + (types[code] || 'type ' + code) + ((value & 0x80) ? ', array' : ', single value');
    }
    if (kind === 10) return hex(value, 8);
    if (kind === 13 || kind === 18) return hex(value, 1) + ' (' + value + ')';
    if (kind === 16 || kind === 21 || kind === 25) {
        const shown = reg.subarray(offset, offset + Math.min(size, 96));
        return JSON.stringify(new TextDecoder().decode(shown)) + (size > 96 ? ' …' : '');
    }
    if (kind === 3 && table.type[i] === 0) return String(value | 0);
    if (kind === 3 && table.type[i] === 1) {
        const bits = new DataView(new ArrayBuffer(4));
        bits.setUint32(0, value >>> 0, true);
        const number = bits.getFloat32(0, true);
        // The shortest decimal that reads back as this float32.
        let shortest = String(number);
        for (let digits = 1; digits <= 9 && Number.isFinite(number); digits++) {
            const text = number.toPrecision(digits);
            if (Math.fround(Number(text)) === number) {
                shortest = String(Number(text));
                break;
            }
        }
        if (Object.is(number, -0)) shortest = '-0';
        return shortest + ' (bits ' + hex(value >>> 0, 8) + ')';
    }
    if (kind === 3) return 'string of ' + Math.max(0, size - 2) + ' bytes';
    return String(value);
}

function walk_hex_bytes(reg, offset, size)
{
    const shown = reg.subarray(offset, Math.min(reg.length, offset + Math.min(size, 24)));
    const text = [...shown].map((byte) => byte.toString(16).toUpperCase().padStart(2, '0')).join(' ');
    return size > 24 ? text + ' …' : text;
}

function walk_row(table, i, reg, selected)
{
    const kinds = walk_kinds();
    const element = table.element[i];
    let label = kinds[table.kind[i]] || 'field ' + table.kind[i];
    if (element >= 0 && (table.kind[i] === 3 || table.kind[i] === 24 || table.kind[i] === 25))
        label = (table.kind[i] === 3 ? 'element ' : 'element ' + element + ': ') + (table.kind[i] === 3 ? element : label);
    return {
        label,
        offset: table.offset[i],
        size: table.size[i],
        value: walk_value_text(table, i, reg),
        hex: table.fault[i] ? '' : walk_hex_bytes(reg, table.offset[i], table.size[i]),
        record: table.kind[i] <= 3,
        current: selected,
        fault: table.fault[i] === 1,
    };
}

// The rows of a section's record: its directory entry, its body's fields
// and the first entries of its key directory.
function walk_section_rows(table, section, reg, rows)
{
    let key_entries = 0;
    for (let i = 0; i < table.count; i++) {
        if (table.section[i] !== section) continue;
        const kind = table.kind[i];
        const in_directory = kind === 12 || kind === 13;
        const in_body = kind === 1 || kind === 14 || kind === 15 || kind === 16;
        const key_entry = (kind === 17 || kind === 18) && key_entries++ < 64;
        if (in_directory || in_body || key_entry || table.fault[i]) rows.push(walk_row(table, i, reg, kind === 1));
    }
}

// The rows of a key: its directory entry, its record's fields, and its
// elements around the selected one.
function walk_key_rows(table, section, key, element, reg, rows)
{
    const window = 40;
    let omitted = 0;
    for (let i = 0; i < table.count; i++) {
        if (table.section[i] !== section || table.key[i] !== key) continue;
        const item_element = table.element[i];
        if (item_element >= 0 && Math.abs(item_element - Math.max(element, 0)) > window && !table.fault[i]) {
            omitted++;
            continue;
        }
        rows.push(walk_row(table, i, reg, table.kind[i] === 3 && item_element === element));
    }
    if (omitted > 0) rows.push({label: '… ' + omitted + ' more fields of other elements', offset: -1, size: 0, value: '', hex: ''});
}

// The visible bytes of the name field (kind 16 or 21) of a section or key,
// as text for a title; '' when the walk did not reach it.
function walk_name(table, kind, section, key, reg)
{
    for (let i = 0; i < table.count; i++) {
        if (table.kind[i] !== kind || table.section[i] !== section || table.fault[i]) continue;
        if (kind === 21 && table.key[i] !== key) continue;
        const bytes = reg.subarray(table.offset[i], table.offset[i] + Math.min(table.size[i], 96));
        const zero = bytes.indexOf(0);
        return new TextDecoder().decode(zero >= 0 ? bytes.subarray(0, zero) : bytes);
    }
    return '';
}

// What the panel shows for a line of the text (0-based), or for the fault
// when line is -1.
function walk_view_for_line(table, line, reg)
{
    let target = -1;
    if (line < 0) {
        for (let i = table.count - 1; i >= 0 && target < 0; i--) if (table.fault[i]) target = i;
    } else {
        target = walk_item_of_line(table, line + 1);
    }
    const view = {title: '', rows: [], message: table.status !== 0 ? table.message : ''};
    if (target < 0) {
        // Before the first section, or a fault in the header: the header's fields.
        view.title = 'File header';
        for (let i = 0; i < table.count && table.section[i] < 0; i++) view.rows.push(walk_row(table, i, reg, i === target));
        if (line < 0 && view.rows.length === 0) {
            for (let i = 0; i < table.count; i++) view.rows.push(walk_row(table, i, reg, false));
        }
        return view;
    }
    const section = table.section[target];
    const key = table.key[target];
    if (key < 0 || table.kind[target] === 1 || table.kind[target] === 14 || table.kind[target] === 15 ||
        table.kind[target] === 16) {
        const name = walk_name(table, 16, section, -1, reg);
        view.title = 'Section ' + section + (name ? ' [' + name + ']' : '') + ': its directory entry and body';
        if (section < 0) {
            for (let i = 0; i < table.count && table.section[i] < 0; i++) view.rows.push(walk_row(table, i, reg, i === target));
        } else {
            walk_section_rows(table, section, reg, view.rows);
        }
    } else {
        const element = table.element[target];
        view.title = '[' + walk_name(table, 16, section, -1, reg) + '] ' + walk_name(table, 21, section, key, reg) +
                     ' (section ' + section + ', key ' + key + '): its directory entry, record and elements';
        walk_key_rows(table, section, key, table.kind[target] === 3 ? element : -1, reg, view.rows);
    }
    if (line < 0 && !view.rows.some((row) => row.fault)) view.rows.push(walk_row(table, target, reg, false));
    return view;
}

// Every section with its 1-based line and its name's visible bytes.
function walk_sections(table, reg)
{
    const sections = [];
    let pending = null;
    for (let i = 0; i < table.count; i++) {
        if (table.kind[i] === 1 && table.line[i] > 0) {
            pending = {line: table.line[i] - 1, name: ''};
            sections.push(pending);
        } else if (table.kind[i] === 16 && pending && !table.fault[i]) {
            const bytes = reg.subarray(table.offset[i], table.offset[i] + table.size[i]);
            const zero = bytes.indexOf(0);
            pending.name = new TextDecoder().decode(zero >= 0 ? bytes.subarray(0, zero) : bytes);
            pending = null;
        }
    }
    return sections;
}

// ---- on the page

function hex_panel_render(container, view)
{
    const parts = [];
    if (view.message) {
        const fault = document.createElement('p');
        fault.className = 'fault-text';
        fault.textContent = 'failed: ' + view.message;
        parts.push(fault);
    }
    const table = document.createElement('table');
    const caption = document.createElement('caption');
    caption.textContent = view.title;
    table.append(caption);
    const head = document.createElement('tr');
    for (const name of ['field', 'offset', 'size', 'value', 'bytes']) {
        const cell = document.createElement('th');
        cell.scope = 'col';
        cell.textContent = name;
        head.append(cell);
    }
    table.append(head);
    for (const row of view.rows) {
        const line = document.createElement('tr');
        if (row.current) line.className = 'current';
        if (row.fault) line.className = 'fault';
        if (row.record) line.classList.add('record');
        const offset = row.offset >= 0 ? '0x' + row.offset.toString(16).toUpperCase() : '';
        const cells = [row.label + (row.fault ? ' (the fault lies here)' : ''), offset, row.offset >= 0 ? String(row.size) : '', row.value, row.hex];
        cells.forEach((text, column) => {
            const cell = document.createElement('td');
            cell.textContent = text;
            if (column === 1 && row.offset >= 0) cell.title = 'offset ' + row.offset + ' in decimal';
            line.append(cell);
        });
        table.append(line);
    }
    parts.push(table);
    container.replaceChildren(...parts);
    const current = container.querySelector('tr.current, tr.fault');
    if (current) current.scrollIntoView({block: 'nearest'});
}
