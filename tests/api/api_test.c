/* The C API of dovrin.h, compiled as C against the header and linked with
 * the library (shared or static: the build runs both), held to the
 * programs byte for byte over the cases api_cases wrote (see api_cases.cpp):
 *
 *   - dovrin_convert sends dovrin's standard output and reports its last
 *     "failed: " message, its section count and status, for the golden
 *     files, every cut of two files, flipped bytes and the fuzz corpus;
 *   - dovrin_pack gives dovrin-pack's file, or its failure with the same
 *     INI line and words (the template named by no path);
 *   - a sink that fails ends the run with the programs' words for its code;
 *   - the report is filled whole whatever it held, and its layout is fixed;
 *   - memory that runs out is one "not enough memory" failure, never an abort;
 *   - several threads converting and packing at once give the same results
 *     (this test also runs under ThreadSanitizer).
 *
 *   api_test CASES_DIR */
#include "dovrin.h"

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The report's size and layout never change within SONAME 1. */
#if SIZE_MAX > 0xFFFFFFFFu
_Static_assert(sizeof(dovrin_report) == 1000, "dovrin_report is 1000 bytes with a 64-bit size_t");
_Static_assert(offsetof(dovrin_report, line) == 8, "line");
_Static_assert(offsetof(dovrin_report, message) == 16, "message");
_Static_assert(offsetof(dovrin_report, changes) == 528, "changes");
_Static_assert(offsetof(dovrin_report, summary) == 584, "summary");
_Static_assert(offsetof(dovrin_report, reserved) == 744, "reserved");
#elif defined(__i386__) && !defined(_WIN32)
_Static_assert(sizeof(dovrin_report) == 996, "dovrin_report is 996 bytes on i386");
#else
_Static_assert(sizeof(dovrin_report) == 1000, "dovrin_report is 1000 bytes on this 32-bit ABI");
#endif
_Static_assert(offsetof(dovrin_report, status) == 0, "status");
_Static_assert(offsetof(dovrin_report, section_count) == 4, "section_count");

static int failures;

#define CHECK(condition, ...)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ++failures;                                                                            \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition);                        \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
        }                                                                                          \
    } while (0)

/* ------------------------------------------------------------ bytes */

typedef struct buffer {
    unsigned char* data;
    size_t size;
    size_t capacity;
} buffer;

static void append(buffer* b, const void* bytes, size_t size)
{
    if (b->capacity - b->size < size) {
        size_t wanted = b->capacity * 2 > b->size + size ? b->capacity * 2 : b->size + size;
        unsigned char* grown = realloc(b->data, wanted);
        if (grown == NULL) {
            fprintf(stderr, "out of memory\n");
            exit(2);
        }
        b->data = grown;
        b->capacity = wanted;
    }
    if (size != 0) {
        memcpy(b->data + b->size, bytes, size);
    }
    b->size += size;
}

/* The whole file, or {NULL, 0, 0} with *present 0 when there is none. */
static buffer read_file(const char* path, int* present)
{
    buffer b = {NULL, 0, 0};
    FILE* file = fopen(path, "rb");
    *present = file != NULL;
    if (file == NULL) {
        return b;
    }
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) != 0) {
        append(&b, chunk, got);
    }
    fclose(file);
    return b;
}

static int append_sink(void* context, const char* bytes, size_t size)
{
    append(context, bytes, size);
    return 0;
}

/* ------------------------------------------------------------ cases */

typedef struct expectation {
    int status;
    unsigned section_count;
    size_t line;
    char message[sizeof(((dovrin_report*)0)->message)];
} expectation;

typedef struct test_case {
    char name[128];
    int is_pack;
    buffer input;        /* the REG file, or the INI text of a pack */
    buffer template_reg; /* a pack's template */
    int has_template;
    buffer out; /* dovrin's text, or dovrin-pack's file (empty on failure) */
    expectation expect;
} test_case;

static char* path_of(const char* dir, const char* name, const char* suffix)
{
    static char path[4096];
    snprintf(path, sizeof path, "%s/%s%s", dir, name, suffix);
    return path;
}

static int read_expectation(const char* path, expectation* e)
{
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        return 0;
    }
    int read = fscanf(file, "%d\n%u\n%zu\n", &e->status, &e->section_count, &e->line) == 3;
    e->message[0] = '\0';
    if (read && fgets(e->message, sizeof e->message, file) != NULL) {
        e->message[strcspn(e->message, "\n")] = '\0';
    }
    fclose(file);
    return read;
}

static buffer must_read(const char* path)
{
    int present;
    buffer b = read_file(path, &present);
    if (!present) {
        fprintf(stderr, "missing case file %s\n", path);
        exit(2);
    }
    return b;
}

static test_case* load_cases(const char* dir, size_t* count)
{
    FILE* list = fopen(path_of(dir, "cases", ".txt"), "r");
    if (list == NULL) {
        fprintf(stderr, "no cases in %s: run api_cases first\n", dir);
        exit(2);
    }
    size_t capacity = 1024;
    test_case* cases = calloc(capacity, sizeof *cases);
    char line[512];
    *count = 0;
    while (cases != NULL && fgets(line, sizeof line, list) != NULL) {
        if (*count == capacity) {
            capacity *= 2;
            cases = realloc(cases, capacity * sizeof *cases);
            if (cases == NULL) {
                break;
            }
        }
        test_case* c = &cases[*count];
        memset(c, 0, sizeof *c);
        char kind[16];
        char option[16] = "";
        if (sscanf(line, "%15s %127s %15s", kind, c->name, option) < 2) {
            continue;
        }
        c->is_pack = strcmp(kind, "pack") == 0;
        if (c->is_pack) {
            c->input = must_read(path_of(dir, c->name, ".ini"));
            c->has_template = strcmp(option, "new") != 0;
            if (c->has_template) {
                c->template_reg = must_read(path_of(dir, c->name, ".template"));
            }
            int present;
            c->out = read_file(path_of(dir, c->name, ".out"), &present);
        } else {
            c->input = must_read(path_of(dir, c->name, ".reg"));
            c->out = must_read(path_of(dir, c->name, ".out"));
        }
        if (!read_expectation(path_of(dir, c->name, ".expect"), &c->expect)) {
            fprintf(stderr, "no expectation for %s\n", c->name);
            exit(2);
        }
        ++*count;
    }
    fclose(list);
    if (cases == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return cases;
}

/* Every byte of the report that no field of this call sets is zero. */
static int rest_is_zero(const dovrin_report* report, int check_pack_fields)
{
    size_t used = strlen(report->message);
    for (size_t i = used; i < sizeof report->message; ++i) {
        if (report->message[i] != '\0') {
            return 0;
        }
    }
    for (size_t i = 0; i < sizeof report->reserved; ++i) {
        if (report->reserved[i] != 0) {
            return 0;
        }
    }
    if (check_pack_fields) {
        static const dovrin_change_counts none;
        if (memcmp(&report->changes, &none, sizeof none) != 0 || report->summary[0] != '\0') {
            return 0;
        }
    }
    return 1;
}

/* The report's fields against the case's; quiet is for the threads, which
 * count a difference without printing each. */
static int report_matches(const test_case* c, const dovrin_report* report, int status, int quiet)
{
    const expectation* e = &c->expect;
    int same = status == report->status && report->status == e->status &&
               report->section_count == e->section_count && report->line == e->line &&
               strcmp(report->message, e->message) == 0;
    if (!same && !quiet) {
        fprintf(stderr,
                "%s: got status %d (returned %d), %u section(s), line %zu, '%s'\n"
                "  expected status %d, %u section(s), line %zu, '%s'\n",
                c->name, report->status, status, report->section_count, report->line,
                report->message, e->status, e->section_count, e->line, e->message);
    }
    return same;
}

static int bytes_equal(const buffer* a, const unsigned char* data, size_t size)
{
    return a->size == size && (size == 0 || memcmp(a->data, data, size) == 0);
}

/* Runs one case; returns whether everything matched. */
static int run_case(const test_case* c, int quiet)
{
    dovrin_report report;
    memset(&report, 0xA5, sizeof report); /* the library must not need it cleared */
    int same;
    if (!c->is_pack) {
        buffer text = {NULL, 0, 0};
        int status = dovrin_convert(c->input.data, c->input.size, append_sink, &text, &report);
        same = report_matches(c, &report, status, quiet) &&
               bytes_equal(&c->out, text.data, text.size) && rest_is_zero(&report, 1);
        if (!same && !quiet) {
            fprintf(stderr, "%s: %zu bytes of text, dovrin wrote %zu\n", c->name, text.size,
                    c->out.size);
        }
        free(text.data);
        return same;
    }
    dovrin_bytes out;
    memset(&out, 0xA5, sizeof out);
    const void* template_reg = c->has_template ? (const void*)c->template_reg.data : NULL;
    if (c->has_template && template_reg == NULL) {
        template_reg = ""; /* an empty template is still one */
    }
    int status = dovrin_pack(template_reg, c->template_reg.size, (const char*)c->input.data,
                             c->input.size, &out, &report);
    same = report_matches(c, &report, status, quiet) && rest_is_zero(&report, 0);
    if (status == 0) {
        same = same && out.data != NULL && bytes_equal(&c->out, out.data, out.size);
    } else {
        same = same && out.data == NULL && out.size == 0;
    }
    if (!same && !quiet) {
        fprintf(stderr, "%s: %zu bytes packed, dovrin-pack wrote %zu\n", c->name, out.size,
                c->out.size);
    }
    dovrin_bytes_free(&out);
    return same && out.data == NULL && out.size == 0;
}

static void check_every_case(const test_case* cases, size_t count)
{
    size_t converts = 0;
    size_t packs = 0;
    for (size_t i = 0; i < count; ++i) {
        CHECK(run_case(&cases[i], 0), "case %s", cases[i].name);
        *(cases[i].is_pack ? &packs : &converts) += 1;
    }
    /* The generator wrote both kinds; an empty list would check nothing. */
    CHECK(converts > 0 && packs > 0, "%zu conversion and %zu pack cases", converts, packs);
}

/* ---------------------------------------------------- failing sinks */

typedef struct failing_sink {
    int error;
    size_t calls_before_failing;
    buffer text;
} failing_sink;

static int fail_after(void* context, const char* bytes, size_t size)
{
    failing_sink* sink = context;
    if (sink->calls_before_failing == 0) {
        return sink->error;
    }
    --sink->calls_before_failing;
    append(&sink->text, bytes, size);
    return 0;
}

static const test_case* find_case(const test_case* cases, size_t count, const char* name)
{
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(cases[i].name, name) == 0) {
            return &cases[i];
        }
    }
    fprintf(stderr, "no case %s\n", name);
    exit(2);
}

static void check_failing_sinks(const test_case* cases, size_t count, const char* dir)
{
    const test_case* worked = find_case(cases, count, "golden_WorkedExample");
    const test_case* big = find_case(cases, count, "golden_OutputLargerThanTheBuffer");

    /* ENOSPC as dovrin's standard output on /dev/full words it. */
    expectation full;
    CHECK(read_expectation(path_of(dir, "full_device", ".expect"), &full), "full_device.expect");
    failing_sink sink = {ENOSPC, 0, {NULL, 0, 0}};
    dovrin_report report;
    memset(&report, 0x5A, sizeof report);
    int status = dovrin_convert(worked->input.data, worked->input.size, fail_after, &sink, &report);
    CHECK(status == 1 && report.status == 1, "status %d", status);
    CHECK(strcmp(report.message, full.message) == 0, "'%s', dovrin said '%s'", report.message,
          full.message);
    CHECK(report.section_count == 1, "%u section(s)", report.section_count);

    /* Every errno value and some that are none: the programs print strerror's
     * words, and they never set a locale, so these are the C locale's. */
    for (int error = -2; error < 140; ++error) {
        if (error == 0) {
            continue;
        }
        failing_sink each = {error, 0, {NULL, 0, 0}};
        dovrin_convert(worked->input.data, worked->input.size, fail_after, &each, &report);
        char expected[600];
        snprintf(expected, sizeof expected, "cannot write the INI text: %s", strerror(error));
        CHECK(strcmp(report.message, expected) == 0, "error %d: '%s'", error, report.message);
    }

    /* A sink that fails after taking some text: what it took is a prefix of
     * dovrin's, the run stops there, and it is one failure. */
    failing_sink later = {EPIPE, 1, {NULL, 0, 0}};
    status = dovrin_convert(big->input.data, big->input.size, fail_after, &later, &report);
    CHECK(status == 1, "status %d", status);
    CHECK(later.text.size > 0 && later.text.size < big->out.size &&
              memcmp(later.text.data, big->out.data, later.text.size) == 0,
          "%zu bytes before the failure", later.text.size);
    CHECK(later.text.data[later.text.size - 1] == '\n', "whole lines before the failure");
    free(later.text.data);
}

/* ---------------------------------------------------- the API's rules */

static void check_api_rules(const test_case* cases, size_t count)
{
    char expected_version[32];
    snprintf(expected_version, sizeof expected_version, "%d.%d.%d", DOVRIN_VERSION_MAJOR,
             DOVRIN_VERSION_MINOR, DOVRIN_VERSION_PATCH);
    CHECK(strcmp(dovrin_version(), expected_version) == 0, "'%s'", dovrin_version());
    CHECK(strcmp(dovrin_version(), DOVRIN_PROJECT_VERSION) == 0, "'%s' is not the project's %s",
          dovrin_version(), DOVRIN_PROJECT_VERSION);

    /* NULL with a size is refused, never read. */
    static const char null_refused[] = "a NULL pointer where the call needs one";
    dovrin_report report;
    buffer text = {NULL, 0, 0};
    CHECK(dovrin_convert(NULL, 10, append_sink, &text, &report) == 1 &&
              strcmp(report.message, null_refused) == 0,
          "NULL input with a size: '%s'", report.message);
    CHECK(dovrin_convert("", 0, NULL, NULL, &report) == 1 &&
              strcmp(report.message, null_refused) == 0,
          "NULL sink: '%s'", report.message);
    CHECK(text.size == 0, "no text for refused calls");
    dovrin_bytes out = {(unsigned char*)&report, 1};
    CHECK(dovrin_pack(NULL, 0, NULL, 5, &out, &report) == 1 && out.data == NULL && out.size == 0 &&
              strcmp(report.message, null_refused) == 0,
          "NULL text with a size: '%s'", report.message);
    CHECK(dovrin_pack(NULL, 3, "", 0, &out, &report) == 1 && out.data == NULL,
          "NULL template with a size");
    CHECK(dovrin_pack(NULL, 0, "", 0, NULL, &report) == 1, "NULL out");

    /* NULL with size 0 is an empty input. */
    CHECK(dovrin_convert(NULL, 0, append_sink, &text, &report) == 1 &&
              strcmp(report.message, "wrong REG signature") == 0,
          "'%s'", report.message);
    CHECK(dovrin_pack(NULL, 0, NULL, 0, &out, &report) == 0 && out.size == 6 &&
              report.section_count == 0,
          "an empty text packs to a file of no section");
    dovrin_bytes_free(&out);

    /* dovrin_bytes_free takes NULL and {NULL, 0}, and clears what it frees. */
    dovrin_bytes_free(NULL);
    dovrin_bytes none = {NULL, 0};
    dovrin_bytes_free(&none);
    CHECK(none.data == NULL && none.size == 0, "{NULL, 0} stays so");

    /* The section count of a pack is that of the file it wrote. */
    const test_case* edited = find_case(cases, count, "pack_worked_edited");
    CHECK(edited->expect.section_count == 2, "the edited example has %u sections",
          edited->expect.section_count);
}

/* ------------------------------------------------- memory running out */

/* The sanitizers reserve the address space up front, and an emulator's own
 * mappings share the limit with the program's (DOVRIN_UNDER_EMULATOR). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DOVRIN_UNDER_EMULATOR)
#define NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NO_ADDRESS_LIMIT 1
#endif
#endif

/* The address space in use now, from /proc/self/statm; 0 if unknown. */
static size_t address_space_in_use(void)
{
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != NULL) {
        if (fscanf(statm, "%lu", &pages) != 1) {
            pages = 0;
        }
        fclose(statm);
    }
    return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

static void set_address_space_limit(rlim_t limit)
{
    struct rlimit now;
    getrlimit(RLIMIT_AS, &now);
    now.rlim_cur = limit;
    setrlimit(RLIMIT_AS, &now);
}

/* In a child: a conversion and a pack under address space limits growing
 * from what is in use now, each giving the programs' result or one "not
 * enough memory" failure with nothing sent or returned, never an abort;
 * and some limit must be too small for each, or this checked nothing.
 * Returns the child's exit status: 0 when all held. */
static int run_out_of_memory(const test_case* convert_case, const test_case* pack_case)
{
    buffer text = {NULL, 0, 0};
    append(&text, convert_case->out.data, convert_case->out.size);
    int convert_failures = 0;
    int pack_failures = 0;
    int wrong = 0;
    for (size_t step = 0; step < 48; ++step) {
        rlim_t limit = (rlim_t)(address_space_in_use() + step * 128 * 1024);
        text.size = 0;
        dovrin_report report;
        failing_sink sink = {0, (size_t)-1, text};
        set_address_space_limit(limit);
        int status = dovrin_convert(convert_case->input.data, convert_case->input.size, fail_after,
                                    &sink, &report);
        set_address_space_limit(RLIM_INFINITY);
        text = sink.text;
        if (status == 0) {
            wrong += !bytes_equal(&convert_case->out, text.data, text.size);
        } else {
            ++convert_failures;
            wrong += strcmp(report.message, "not enough memory for the conversion") != 0 ||
                     text.size != 0;
        }
        dovrin_bytes out;
        set_address_space_limit(limit);
        status = dovrin_pack(NULL, 0, (const char*)pack_case->input.data, pack_case->input.size,
                             &out, &report);
        set_address_space_limit(RLIM_INFINITY);
        if (status == 0) {
            wrong += !bytes_equal(&pack_case->out, out.data, out.size);
        } else {
            ++pack_failures;
            wrong += strcmp(report.message, "not enough memory to pack the text") != 0 ||
                     out.data != NULL;
        }
        dovrin_bytes_free(&out);
    }
    printf("out of memory: %d wrong result(s); of 48 limits, %d too small to convert and %d to "
           "pack\n",
           wrong, convert_failures, pack_failures);
    return wrong != 0 || convert_failures == 0 || pack_failures == 0;
}

static void check_out_of_memory(const test_case* cases, size_t count)
{
#ifdef NO_ADDRESS_LIMIT
    (void)cases;
    (void)count;
    printf("out of memory: not checked in this build\n");
#else
    const test_case* convert_case = find_case(cases, count, "golden_WorkedExample");
    const test_case* pack_case = find_case(cases, count, "pack_new_large");
    CHECK(pack_case->expect.status == 0, "the pack case packs");
    fflush(NULL);
    pid_t child = fork();
    if (child == 0) {
        int failed = run_out_of_memory(convert_case, pack_case);
        fflush(stdout);
        _exit(failed);
    }
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child, "fork");
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child ended with %d", status);
#endif
}

/* ---------------------------------------------------------- threads */

enum { THREADS = 8 };

typedef struct thread_job {
    const test_case* cases;
    size_t count;
    size_t first; /* each thread starts elsewhere, so different cases overlap */
    size_t mismatches;
} thread_job;

static void* run_all_cases(void* context)
{
    thread_job* job = context;
    for (size_t n = 0; n < job->count; ++n) {
        const test_case* c = &job->cases[(job->first + n) % job->count];
        if (!run_case(c, 1)) {
            ++job->mismatches;
        }
    }
    return NULL;
}

static void check_threads(const test_case* cases, size_t count)
{
    pthread_t threads[THREADS];
    thread_job jobs[THREADS];
    for (size_t t = 0; t < THREADS; ++t) {
        jobs[t] = (thread_job){cases, count, t * count / THREADS, 0};
        CHECK(pthread_create(&threads[t], NULL, run_all_cases, &jobs[t]) == 0, "thread %zu", t);
    }
    for (size_t t = 0; t < THREADS; ++t) {
        pthread_join(threads[t], NULL);
        CHECK(jobs[t].mismatches == 0, "thread %zu: %zu case(s) differ", t, jobs[t].mismatches);
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: api_test CASES_DIR\n");
        return 2;
    }
    size_t count;
    test_case* cases = load_cases(argv[1], &count);
    /* First, while the heap holds no freed blocks that would serve the
     * library's allocations without new address space. */
    check_out_of_memory(cases, count);
    check_every_case(cases, count);
    check_failing_sinks(cases, count, argv[1]);
    check_api_rules(cases, count);
    check_threads(cases, count);
    for (size_t i = 0; i < count; ++i) {
        free(cases[i].input.data);
        free(cases[i].template_reg.data);
        free(cases[i].out.data);
    }
    free(cases);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("%zu cases, every check passed\n", count);
    return 0;
}
