/* dovrin: REG files to INI text and back, on bytes in memory.
 *
 * dovrin_convert gives exactly the text that the dovrin program writes for a
 * REG file; dovrin_pack gives exactly the file that dovrin-pack writes for an
 * edited text and the file it came from. Neither prints, exits, reads the
 * environment or the locale, or throws: every outcome is a dovrin_report.
 *
 * Threads: every function is reentrant and holds no global state. Any number
 * of threads may convert and pack different buffers at once; the buffers
 * passed in are only read.
 *
 * Ownership: the caller owns every buffer it passes in and every report. The
 * bytes of a dovrin_bytes filled by dovrin_pack belong to the caller, who
 * gives them back with dovrin_bytes_free.
 *
 * The manual page dovrin(3) describes every field and return value. */
#ifndef DOVRIN_H
#define DOVRIN_H

#include <stddef.h>
#include <stdint.h>

#define DOVRIN_VERSION_MAJOR 1
#define DOVRIN_VERSION_MINOR 1
#define DOVRIN_VERSION_PATCH 0

#if defined(_WIN32) && !defined(DOVRIN_STATIC)
#if defined(DOVRIN_BUILDING)
#define DOVRIN_API __declspec(dllexport)
#else
#define DOVRIN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DOVRIN_API __attribute__((visibility("default")))
#else
#define DOVRIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library linked, "MAJOR.MINOR.PATCH". */
DOVRIN_API const char* dovrin_version(void);

/* Receives the INI text in chunks of the library's choosing. Returns 0, or an
 * error code (errno on POSIX) that ends the run as a write failure. */
typedef int (*dovrin_sink)(void* context, const char* bytes, size_t size);

/* What dovrin_pack changed, counted as dovrin-pack's "changed: " line counts
 * it. All zero after dovrin_convert and after a failure. */
typedef struct dovrin_change_counts {
    uint64_t values_changed;
    uint64_t elements_added;
    uint64_t elements_removed;
    uint64_t keys_added;
    uint64_t keys_removed;
    uint64_t sections_added;
    uint64_t sections_removed;
} dovrin_change_counts;

typedef struct dovrin_report {
    int status;                   /* 0 success, 1 failed */
    unsigned section_count;       /* the header's count once read (dovrin_convert), or the
                                     number of sections written (dovrin_pack); else 0 */
    size_t line;                  /* a pack failure's INI line (1-based), else 0 */
    char message[512];            /* the failure as the programs print it after "failed: ",
                                     without the newline and naming no path; "" on success */
    dovrin_change_counts changes; /* dovrin_pack's changes; zero otherwise */
    char summary[160];            /* dovrin_pack's "changed: ..." line without the newline;
                                     "" otherwise */
    unsigned char reserved[256];  /* for later fields; set to zero */
} dovrin_report;

typedef struct dovrin_bytes {
    unsigned char* data;
    size_t size;
} dovrin_bytes;

/* Converts the REG file in reg[0, reg_size) and sends its INI text (LF line
 * ends) through sink. On a damaged file the text of everything read in full
 * before the fault has been sent, and the report says where the fault lies.
 * sink and report must not be NULL; reg may be NULL when reg_size is 0.
 * Returns report->status. A NULL sink, or reg NULL with a size, fails with
 * the message "a NULL pointer where the call needs one"; with report NULL
 * the call returns 1 and does nothing. The chunks are whole lines, never
 * empty, valid during the call only. */
DOVRIN_API int dovrin_convert(const void* reg, size_t reg_size, dovrin_sink sink, void* context,
                              dovrin_report* report);

/* Packs the INI text in ini[0, ini_size) into a REG file, taking from the
 * template file everything the text does not show. template_reg NULL (with
 * template_size 0) writes a file from the text alone, as dovrin-pack --new.
 * On success *out holds the file's bytes, which dovrin_bytes_free gives
 * back; on failure *out is {NULL, 0}. out and report
 * must not be NULL; ini may be NULL when ini_size is 0. Returns
 * report->status; NULL arguments fail as for dovrin_convert. An empty
 * template is a template: pass a non-NULL pointer with size 0. */
DOVRIN_API int dovrin_pack(const void* template_reg, size_t template_size, const char* ini,
                           size_t ini_size, dovrin_bytes* out, dovrin_report* report);

/* One change that a pack makes, as dovrin-pack --dry-run lists it. The
 * pointers are valid during the callback only. */
typedef struct dovrin_change {
    size_t line;          /* line in the edited text (1-based); 0 for a removal */
    size_t template_line; /* line in dovrin's text of the template; 0 for an addition */
    const char* text;     /* the line as --dry-run prints it, without the newline */
    size_t text_size;
} dovrin_change;

/* Receives each change in the order of the text; returns 0 to go on, or
 * non-zero to stop the pack, which then fails. */
typedef int (*dovrin_change_sink)(void* context, const dovrin_change* change);

/* dovrin_pack that also reports every change through on_change (which may be
 * NULL). out NULL is a dry run: every check is made and nothing is kept. */
DOVRIN_API int dovrin_pack_changes(const void* template_reg, size_t template_size, const char* ini,
                                   size_t ini_size, dovrin_change_sink on_change, void* context,
                                   dovrin_bytes* out, dovrin_report* report);

/* Frees what dovrin_pack put in *bytes and sets it to {NULL, 0}. Accepts NULL
 * and {NULL, 0}. */
DOVRIN_API void dovrin_bytes_free(dovrin_bytes* bytes);

/* ---- The walk: where each value lies in the file, for a viewer of its bytes.
 *
 * dovrin_walk reads a REG file as dovrin_convert does, in the same order and
 * with the same checks, and reports each part it reads as a dovrin_walk_item:
 * a record (DOVRIN_WALK_SECTION, DOVRIN_WALK_KEY, DOVRIN_WALK_ELEMENT) before
 * the named fields it holds. Items come in the order the converter reads
 * them: the signature, the section count, every entry of the section
 * directory; then for each section in directory order its body's fields, the
 * entries of its key directory, and each key's record with its elements.
 *
 * On a damaged file the last item has fault 1: its kind names the field that
 * could not be read (or, for DOVRIN_WALK_KEY_TYPE, holds an unknown type
 * code), at the offset the converter's message gives; report->message holds
 * that message, worded as dovrin_convert words it. Every item before it was
 * read in full, and the elements among them are exactly those whose lines
 * dovrin_convert writes before the fault. */

/* Records. */
#define DOVRIN_WALK_SECTION 1 /* a section body's header: key count, name length, name */
#define DOVRIN_WALK_KEY 2     /* a key record's header: type byte to element count */
#define DOVRIN_WALK_ELEMENT 3 /* one element: 4 bytes, or a string's length and bytes */
/* Fields. */
#define DOVRIN_WALK_SIGNATURE 10
#define DOVRIN_WALK_SECTION_COUNT 11
#define DOVRIN_WALK_SECTION_ENTRY_TAG 12    /* in the section directory */
#define DOVRIN_WALK_SECTION_ENTRY_OFFSET 13 /* value: the body's offset in the file */
#define DOVRIN_WALK_SECTION_KEY_COUNT 14
#define DOVRIN_WALK_SECTION_NAME_LENGTH 15
#define DOVRIN_WALK_SECTION_NAME 16
#define DOVRIN_WALK_KEY_ENTRY_TAG 17    /* in the section's key directory */
#define DOVRIN_WALK_KEY_ENTRY_OFFSET 18 /* value: the record's offset from the section body */
#define DOVRIN_WALK_KEY_TYPE 19         /* value: the type byte, ARRAY_FLAG 0x80 included */
#define DOVRIN_WALK_KEY_NAME_LENGTH 20
#define DOVRIN_WALK_KEY_NAME 21
#define DOVRIN_WALK_KEY_ELEMENT_COUNT 22 /* arrays only */
#define DOVRIN_WALK_VALUES 23            /* a numeric key's elements as one run (faults only) */
#define DOVRIN_WALK_STRING_LENGTH 24
#define DOVRIN_WALK_STRING_BYTES 25

#define DOVRIN_WALK_NONE 0xFFFFFFFFu /* an index that does not apply */

typedef struct dovrin_walk_item {
    size_t item_size;           /* sizeof(dovrin_walk_item) as the library was built: fields
                                   are only ever added at the end, so a caller built with an
                                   earlier header reads the ones it knows */
    int kind;                   /* DOVRIN_WALK_* above */
    int fault;                  /* 1 for the field where a damaged file's fault lies, else 0 */
    uint64_t offset;            /* where the item starts, from the start of the file */
    uint64_t size;              /* its bytes; for a fault, the bytes the read needed, when known */
    uint32_t section;           /* index in the section directory, or DOVRIN_WALK_NONE */
    uint32_t key;               /* index in the section's key directory, or DOVRIN_WALK_NONE */
    uint32_t element;           /* index among the key's elements, or DOVRIN_WALK_NONE */
    uint32_t type;              /* a key's, element's or value run's type code (0 int32, 1
                                   float32, 2 string), or DOVRIN_WALK_NONE */
    uint64_t value;             /* a number field's value, a numeric element's 32 bits, a
                                   string's or name's length; 0 otherwise */
    size_t line;                /* SECTION and ELEMENT: the 1-based line of dovrin_convert's
                                   text where its text starts; 0 otherwise */
    const unsigned char* bytes; /* the item's bytes in reg, NULL for a fault; valid
                                   during the call */
} dovrin_walk_item;

/* Receives each item; returns 0 to go on, or non-zero to stop the walk,
 * which then fails with the message "stopped by the caller". */
typedef int (*dovrin_walk_sink)(void* context, const dovrin_walk_item* item);

/* Walks the REG file in reg[0, reg_size) and reports every item through
 * on_item. report->section_count and report->message are set as
 * dovrin_convert sets them; on_item and report must not be NULL; reg may be
 * NULL when reg_size is 0. Returns report->status. */
DOVRIN_API int dovrin_walk(const void* reg, size_t reg_size, dovrin_walk_sink on_item,
                           void* context, dovrin_report* report);

#ifdef __cplusplus
}
#endif

#endif /* DOVRIN_H */
