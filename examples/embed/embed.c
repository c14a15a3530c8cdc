/* embed: converts the REG file named on the command line into INI text on
 * standard output through libdovrin, as the dovrin program does, and ends
 * with dovrin's exit status; a failure is one "failed: " line on standard
 * error. A small outside program (C99, and C++ too), built against the
 * installed library:
 *
 *   cmake -S examples/embed -B build/embed -DCMAKE_PREFIX_PATH=PREFIX
 *   cc embed.c $(pkg-config --cflags --libs dovrin) -o embed */
#include <dovrin.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* The library hands the text over in chunks; a short write is the errno
 * the library reports as a write failure. */
static int write_chunk(void* context, const char* bytes, size_t size)
{
    FILE* out = (FILE*)context;
    return fwrite(bytes, 1, size, out) == size ? 0 : (errno != 0 ? errno : EIO);
}

/* The whole file in one malloc'd block; NULL if it cannot be read. */
static unsigned char* read_whole_file(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    unsigned char* bytes = NULL;
    size_t capacity = 0;
    *size = 0;
    for (;;) {
        if (*size == capacity) {
            capacity = capacity == 0 ? 65536 : capacity * 2;
            unsigned char* grown = (unsigned char*)realloc(bytes, capacity);
            if (grown == NULL) {
                break;
            }
            bytes = grown;
        }
        size_t got = fread(bytes + *size, 1, capacity - *size, file);
        *size += got;
        if (got == 0) {
            break;
        }
    }
    int failed = ferror(file) || *size == capacity;
    fclose(file);
    if (failed) {
        free(bytes);
        return NULL;
    }
    return bytes;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: embed file.reg (libdovrin %s)\n", dovrin_version());
        return 1;
    }
    size_t size;
    unsigned char* reg = read_whole_file(argv[1], &size);
    if (reg == NULL) {
        fprintf(stderr, "could not read file '%s'\n", argv[1]);
        return 1;
    }
    dovrin_report report;
    int status = dovrin_convert(reg, size, write_chunk, stdout, &report);
    free(reg);
    if (fflush(stdout) != 0 && status == 0) {
        fprintf(stderr, "failed: cannot write the INI text\n");
        return 1;
    }
    if (status != 0) {
        fprintf(stderr, "failed: %s\n", report.message);
    }
    return status;
}
