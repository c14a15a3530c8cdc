// The INI text view. Only the lines in sight are in the document: a spacer
// gives the scroll range and a box of some dozens of line elements is moved
// and refilled as the view scrolls, so a text of hundreds of MB (millions of
// lines) scrolls as smoothly as one of ten. Past a few million pixels the
// scroll range is scaled, since browsers cap an element's height.
// Marked bytes (split_marked_runs) are drawn as boxes holding their hex value.

const VIEW_MAX_SPACER_PIXELS = 8000000;
const VIEW_MAX_LINE_BYTES = 4096;

function text_view_create(elements, on_select)
{
    const view = {
        container: elements.container,
        spacer: elements.spacer,
        box: elements.box,
        text: null,
        starts: null,
        line_count: 0,
        line_height: 20,
        selected: -1,
        highlight: null, // {begin, end} bytes of the current search match
        text_lent: false,
        // In a scaled range one pixel of scrolling is several lines; wheel
        // and keys then set the first line itself, kept while the scroll
        // position is the one they set.
        pinned_first: null,
        pinned_scroll: 0,
        wheel_rest: 0,
        on_select,
        frame_pending: false,
    };
    view.container.addEventListener('scroll', () => text_view_schedule(view));
    view.container.addEventListener('click', (event) => {
        const line = event.target.closest('.line');
        if (line) text_view_select(view, Number(line.dataset.line), false);
    });
    view.container.addEventListener('keydown', (event) => text_view_key(view, event));
    view.container.addEventListener('wheel', (event) => text_view_wheel(view, event), {passive: false});
    new ResizeObserver(() => text_view_schedule(view)).observe(view.container);
    return view;
}

function text_view_set_text(view, text, starts)
{
    view.text = text;
    view.starts = starts;
    view.line_count = starts ? starts.length - 1 : 0;
    view.selected = -1;
    view.highlight = null;
    view.pinned_first = null;
    view.wheel_rest = 0;
    view.line_height = text_view_measure_line_height(view);
    view.spacer.style.height =
        Math.min(view.line_count * view.line_height, VIEW_MAX_SPACER_PIXELS) + 'px';
    view.container.scrollTop = 0;
    view.container.scrollLeft = 0;
    text_view_render(view);
}

function text_view_measure_line_height(view)
{
    const probe = document.createElement('div');
    probe.className = 'line';
    probe.textContent = 'X';
    view.box.replaceChildren(probe);
    const height = probe.getBoundingClientRect().height;
    return height > 0 ? height : 20;
}

function text_view_is_scaled(view)
{
    return view.line_count * view.line_height > VIEW_MAX_SPACER_PIXELS;
}

function text_view_visible_count(view)
{
    return Math.ceil(view.container.clientHeight / view.line_height) + 1;
}

function text_view_last_first(view)
{
    return Math.max(0, view.line_count - text_view_visible_count(view) + 1);
}

function text_view_first_line(view)
{
    const scroll_top = view.container.scrollTop;
    if (!text_view_is_scaled(view)) return Math.floor(scroll_top / view.line_height);
    if (view.pinned_first !== null && Math.abs(scroll_top - view.pinned_scroll) < 1) return view.pinned_first;
    view.pinned_first = null;
    const range = VIEW_MAX_SPACER_PIXELS - view.container.clientHeight;
    return Math.round((scroll_top / Math.max(1, range)) * text_view_last_first(view));
}

// Scrolls a scaled view so that first is the first line in sight.
function text_view_pin_first(view, first)
{
    const container = view.container;
    first = Math.max(0, Math.min(text_view_last_first(view), first));
    const range = VIEW_MAX_SPACER_PIXELS - container.clientHeight;
    container.scrollTop = (first / Math.max(1, text_view_last_first(view))) * range;
    view.pinned_first = first;
    view.pinned_scroll = container.scrollTop;
}

// The wheel moves a scaled view by whole lines, as in an unscaled one.
function text_view_wheel(view, event)
{
    if (!view.text || !text_view_is_scaled(view) || event.ctrlKey) return;
    const unit = event.deltaMode === 1 ? view.line_height : event.deltaMode === 2 ? view.container.clientHeight : 1;
    view.wheel_rest += event.deltaY * unit;
    const lines = Math.trunc(view.wheel_rest / view.line_height);
    if (event.deltaY !== 0) event.preventDefault();
    if (lines === 0) return;
    view.wheel_rest -= lines * view.line_height;
    text_view_pin_first(view, text_view_first_line(view) + lines);
    text_view_render(view);
}

function text_view_schedule(view)
{
    if (view.frame_pending) return;
    view.frame_pending = true;
    requestAnimationFrame(() => {
        view.frame_pending = false;
        text_view_render(view);
    });
}

function text_view_render(view)
{
    // While the text is lent to the worker (the CR LF download) its buffer
    // is detached: the lines drawn stay as they are until it comes back.
    if (view.text_lent) return;
    if (!view.text) {
        view.box.replaceChildren();
        return;
    }
    const first = Math.min(text_view_first_line(view), Math.max(0, view.line_count - 1));
    const last = Math.min(view.line_count, first + text_view_visible_count(view));
    const top = text_view_is_scaled(view) ? view.container.scrollTop : first * view.line_height;
    view.box.style.transform = 'translateY(' + top + 'px)';
    const fragment = document.createDocumentFragment();
    for (let line = first; line < last; line++) fragment.append(text_view_line_element(view, line));
    view.box.replaceChildren(fragment);
    // A screen reader follows the selected line while it is drawn.
    if (view.selected >= first && view.selected < last)
        view.container.setAttribute('aria-activedescendant', 'view-line-' + view.selected);
    else
        view.container.removeAttribute('aria-activedescendant');
}

function text_view_line_element(view, line)
{
    const element = document.createElement('div');
    element.className = 'line' + (line === view.selected ? ' selected' : '');
    element.dataset.line = String(line);
    element.id = 'view-line-' + line;
    element.setAttribute('role', 'option');
    element.setAttribute('aria-selected', line === view.selected ? 'true' : 'false');
    const number = document.createElement('span');
    number.className = 'line-number';
    number.textContent = String(line + 1);
    element.append(number);
    const begin = view.starts[line];
    const end = view.starts[line + 1] - 1;
    const shown_end = Math.min(end, begin + VIEW_MAX_LINE_BYTES);
    const highlight = view.highlight;
    if (highlight && highlight.end > begin && highlight.begin < shown_end) {
        const from = Math.max(begin, highlight.begin);
        const to = Math.min(shown_end, highlight.end);
        text_view_append_bytes(element, view.text, begin, from);
        const mark = document.createElement('mark');
        text_view_append_bytes(mark, view.text, from, to);
        element.append(mark);
        text_view_append_bytes(element, view.text, to, shown_end);
    } else {
        text_view_append_bytes(element, view.text, begin, shown_end);
    }
    if (shown_end < end) {
        const more = document.createElement('span');
        more.className = 'more';
        more.textContent = '… ' + (end - shown_end) + ' more bytes';
        element.append(more);
    }
    return element;
}

function text_view_append_bytes(parent, text, begin, end)
{
    for (const run of split_marked_runs(text, begin, end, false)) {
        if (!run.bytes) {
            parent.append(run.text);
            continue;
        }
        for (let i = run.begin; i < run.end; i++) {
            const box = document.createElement('span');
            box.className = 'byte';
            const byte = text[i];
            box.textContent = byte === 13 ? '\\r' : byte === 9 ? '\\t' : (byte < 16 ? '0' : '') + byte.toString(16).toUpperCase();
            box.title = 'byte 0x' + byte.toString(16).toUpperCase().padStart(2, '0');
            parent.append(box);
        }
    }
}

// Scrolls so that line is in sight (a third from the top when it was not).
function text_view_reveal(view, line)
{
    const container = view.container;
    if (!text_view_is_scaled(view)) {
        const top = line * view.line_height;
        if (top < container.scrollTop || top + view.line_height > container.scrollTop + container.clientHeight)
            container.scrollTop = Math.max(0, top - container.clientHeight / 3);
    } else {
        const first = text_view_first_line(view);
        const visible = text_view_visible_count(view);
        if (line < first || line >= first + visible - 1)
            text_view_pin_first(view, line - Math.floor(visible / 3));
    }
    text_view_render(view);
}

function text_view_select(view, line, reveal)
{
    if (line < 0 || line >= view.line_count) return;
    view.selected = line;
    if (reveal) text_view_reveal(view, line);
    else text_view_render(view);
    view.on_select(line);
}

function text_view_key(view, event)
{
    if (!view.text || event.ctrlKey || event.metaKey || event.altKey) return;
    const page = Math.max(1, text_view_visible_count(view) - 2);
    const current = view.selected < 0 ? text_view_first_line(view) - 1 : view.selected;
    const moves = {
        ArrowDown: current + 1,
        ArrowUp: current - 1,
        PageDown: current + page,
        PageUp: current - page,
        Home: 0,
        End: view.line_count - 1,
    };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const line = Math.max(0, Math.min(view.line_count - 1, moves[event.key]));
    text_view_select(view, line, true);
}

// The line that holds byte offset (binary search over the line starts).
function text_view_line_of_offset(view, offset)
{
    let low = 0;
    let high = view.line_count - 1;
    while (low < high) {
        const middle = (low + high + 1) >>> 1;
        if (view.starts[middle] <= offset) low = middle;
        else high = middle - 1;
    }
    return low;
}
