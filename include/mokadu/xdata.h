/* libmokadu: xdata, a typed key-value record with a compact big-endian
 * serialized form.
 *
 * A record holds at most one item per key 1..255: an unsigned 8- or 16-bit
 * integer, a signed 32-bit integer, a time (signed 32-bit seconds), a
 * NUL-terminated string, a byte buffer, or a nested record. It always knows
 * the length of its serialized form. Strings, buffers and nested records
 * given to a record are copied; the caller keeps what it passed.
 *
 * Every function validates its handle (not NULL, with a live header) and its
 * key (1..255, taken as a full int; base_xdata_delete alone takes a uint8_t)
 * before any lock, and then returns
 * BASE_EINVAL (or NULL) with nothing changed. Each record has two
 * non-recursive locks, its header's and its tree's, always taken in that
 * order; an outer record's locks come before those of a record nested in it.
 * Only base_xdata_patch holds the locks of two records at once (the source's,
 * then the destination's; a record's nested records count as part of it), so
 * the one call that can deadlock is a patch beside a patch of the same two
 * records in the opposite direction (patch(a, b) with patch(b, a)): never run
 * those at once. Never pass a record to an operation on itself. */
#ifndef MOKADU_XDATA_H
#define MOKADU_XDATA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include "base.h"
#include "avl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XDATA_MAGIC 0x10203040u
#define XDATA_HEADER_SIZE 8
#define XDATA_TYPE_MASK 0x0F
#define XDATA_WIDTH_MASK 0xF0
/* Deepest nesting the reader accepts and insertion builds: a record without
 * nested records has depth 1, one holding nested records one more than its
 * deepest child. */
#define XDATA_MAX_DEPTH 64

/* Largest total a record may have, INT32_MAX - 128: the longest string
 * base_malloc can hand out (a large request rounds up to the next multiple of
 * 128 strictly above its size, which must stay within INT32_MAX), so that
 * every record that is accepted can be serialized. Insertions, nesting and
 * patch refuse to pass it, and the readers refuse a larger declared total. */
#define XDATA_MAX_TOTAL 0x7FFFFF7F

/* Type codes (low nibble of an item's type byte). */
#define XDATA_INT8 1
#define XDATA_INT16 2
#define XDATA_INT32 3
#define XDATA_TIME 4
#define XDATA_STR 5
#define XDATA_BUFFER 6
#define XDATA_SUBXDATA 7

/* Length-width codes (high nibble) of string and buffer items. */
#define XDATA_LEN8 0x10  /* lengths 0..255, 1-byte field */
#define XDATA_LEN16 0x20 /* 256..65535, 2-byte field */
#define XDATA_LEN24 0x30 /* 65536..16777215, 4-byte field */
#define XDATA_LEN32 0x40 /* 16777216 and above, 4-byte field */

/* Why serialized bytes were refused, with the byte offset the reader reports
 * (see base_xdata_reader_open), counted from the first byte given to it.
 * Checks run in stored order, depth first through nested records, and the
 * first fault found is the one reported. Within a record: depth (nested
 * records), header length, magic, then for a declared total above 8 too
 * large, then past the end (a total of 8 or less reads as an empty record of
 * 8 bytes); then its items. Within an item: item header, type code, then for
 * integers and times the value; for str/buffer the width code, the length
 * field, the data; for a nested record that record's own checks; the
 * repeated key last, once the item has been read. */
#define XDATA_FAULT_HEADER 1    /* fewer than 8 bytes left for a record header (the input, or the
                                   enclosing record); offset: the record's first byte */
#define XDATA_FAULT_MAGIC 2     /* magic is not XDATA_MAGIC; offset: the record's first byte */
#define XDATA_FAULT_TOO_LARGE 3 /* declared total above XDATA_MAX_TOTAL; offset: the total field */
#define XDATA_FAULT_TOTAL 4     /* declared total runs past the input or the enclosing record;
                                   offset: the total field */
#define XDATA_FAULT_ITEM 5      /* fewer than 2 bytes left for an item's key and type; offset: the item */
#define XDATA_FAULT_TYPE 6      /* type code none of the seven; offset: the type byte */
#define XDATA_FAULT_WIDTH 7     /* string or buffer width code none of the four; offset: the type byte */
#define XDATA_FAULT_VALUE 8     /* an integer or time value runs past the record's end; offset: the item */
#define XDATA_FAULT_LENGTH 9    /* a length field runs past the record's end; offset: the item */
#define XDATA_FAULT_DATA 10     /* string or buffer bytes run past the record's end; offset: the item */
#define XDATA_FAULT_REPEATED 11 /* key already seen in the same record; offset: the later item */
#define XDATA_FAULT_DEPTH 12    /* nesting deeper than XDATA_MAX_DEPTH; offset: the first byte of the
                                   record that is one level too deep */

typedef struct avl_tree xdata;

/* ---- life cycle ---- */

/* New empty record (serialized length 8), or NULL when no memory. */
MOKADU_API xdata *base_xdata_create(void);

/* Takes the ADDRESS of the caller's handle. Releases the record, every item
 * and everything they own (nested records included) and sets the variable to
 * NULL. A NULL address, NULL variable or invalid record: nothing happens. A
 * nested record borrowed through base_xdata_get_subxdata is never destroyed
 * through its borrowed handle (nothing happens; its parent owns it).
 * Only the variable passed is set to NULL: any other copy of the handle is
 * then as dangerous as a copy of a freed pointer. It cannot be recognised in
 * general, since the header's block goes back to the allocator, which hands
 * the same address to a later record; destroying or using the stale copy
 * then acts on that unrelated record. */
MOKADU_API void _base_xdata_destroy(xdata **handle);

/* Releases a string from base_xdata_serialize through the ADDRESS of the
 * caller's pointer, which becomes NULL. Returns base_free's result (BASE_OK,
 * also when the pointer is NULL or not a live block). */
MOKADU_API int _base_xdata_destroy_flat(void **bytes);

/* ---- insertion ----
 * Each adds an item, or replaces the value of an item of the same kind under
 * the key in place; a key holding another kind gives BASE_EINVAL. On every
 * failure the record is unchanged and nothing stays allocated. A nested
 * record borrowed through base_xdata_get_subxdata is read-only: inserting
 * into it gives BASE_EINVAL. */

/* BASE_OK; BASE_EINVAL for a bad handle or key, another kind under the key,
 * or no memory for the new item or its tree node (sic: these four report it
 * as EINVAL), or a record whose serialized length would pass
 * XDATA_MAX_TOTAL. */
MOKADU_API int base_xdata_insert_int8(xdata *record, int key, uint8_t value);
MOKADU_API int base_xdata_insert_int16(xdata *record, int key, uint16_t value);
MOKADU_API int base_xdata_insert_int32(xdata *record, int key, int32_t value);
/* As above; also BASE_EINVAL for a time outside the signed 32-bit range,
 * which the serialized form cannot hold. */
MOKADU_API int base_xdata_insert_time(xdata *record, int key, time_t value);

/* Stores a copy of string and its NUL. BASE_OK; BASE_EINVAL for a bad
 * handle or key, a NULL string, another kind under the key, or no memory for
 * the item or its tree node; BASE_ENOMEM when the copy cannot be allocated
 * or the record's serialized length would pass XDATA_MAX_TOTAL. */
MOKADU_API int base_xdata_insert_str(xdata *record, int key, const char *string);

/* Stores a copy of length bytes. BASE_OK; BASE_EINVAL for a bad handle or
 * key, length < 1, NULL bytes, or another kind under the key; BASE_ENOMEM
 * when the copy, the item or its tree node cannot be allocated, or the
 * record's serialized length would pass XDATA_MAX_TOTAL (data too long for
 * any record is refused before it is copied). */
MOKADU_API int base_xdata_insert_buffer(xdata *record, int key, int length, const void *bytes);

/* Stores a deep copy of child (the caller keeps child); a replaced copy is
 * destroyed. BASE_OK; BASE_EINVAL for a bad handle, key or child, child ==
 * record, another kind under the key (no copy is made), no memory for the
 * item, or a child that would make the record deeper than XDATA_MAX_DEPTH;
 * BASE_ENOMEM when the deep copy or its tree node cannot be allocated, or the
 * record's serialized length would pass XDATA_MAX_TOTAL. The copy is made
 * under child's locks alone, before record's are taken, so the call never
 * holds both records' locks. */
MOKADU_API int base_xdata_insert_subxdata(xdata *record, int key, xdata *child);

/* ---- retrieval ----
 * Bad handle, key outside 1..255 or a NULL destination: BASE_EINVAL (NULL
 * for the pointer getters), nothing written. Destinations are written only
 * on success (get_buffer also sets the length before it allocates). */

/* int8 items only. BASE_OK; BASE_ENOTFOUND for a missing key; BASE_EINVAL
 * for another kind. */
MOKADU_API int base_xdata_get_int8(xdata *record, int key, uint8_t *value);
/* int16 items, and int8 zero-extended. Codes as get_int8. */
MOKADU_API int base_xdata_get_int16(xdata *record, int key, uint16_t *value);
/* int32 items, and int16/int8 zero-extended (not times). Codes as get_int8. */
MOKADU_API int base_xdata_get_int32(xdata *record, int key, int32_t *value);
/* time items only, sign-extended into time_t. Codes as get_int8. */
MOKADU_API int base_xdata_get_time(xdata *record, int key, time_t *value);

/* String items only. Releases the block *string names (if it is a live
 * base_malloc block other than the bytes of an item of this record or of a
 * record nested in it, as base_xdata_get_bufferp lends them: those stay the
 * record's), then stores a fresh NUL-terminated copy that the
 * caller owns (release with base_free): the text up to its first zero byte,
 * in a block of the item's length (one byte more for a decoded string with
 * no zero byte within its length, so that its text comes out whole).
 * BASE_OK; BASE_EINVAL for a missing key or another kind (*string
 * untouched); BASE_ENOMEM when the copy cannot be allocated or the item has
 * length 0 (decoded input only) (*string is then NULL, the old block already
 * released). */
MOKADU_API int base_xdata_get_str(xdata *record, int key, char **string);

/* String or buffer items. Stores the length, releases the block *bytes names
 * (if live, and not the bytes of an item of this record or of a record nested
 * in it, which stay the record's) and stores a fresh copy of length bytes the
 * caller owns (a
 * string's copy includes its NUL). BASE_OK; BASE_ENOTFOUND for a missing key
 * or another kind; BASE_ENOMEM when the copy cannot be allocated or the item
 * has length 0 (decoded input only) (*bytes NULL, the length already set). */
MOKADU_API int base_xdata_get_buffer(xdata *record, int key, uint32_t *length, uint8_t **bytes);

/* String or buffer items: stores the length and returns the record's own
 * bytes, valid until the key is replaced or removed or the record destroyed.
 * NULL (length untouched) on any failure. Do not free or write the bytes. */
MOKADU_API const void *base_xdata_get_bufferp(xdata *record, int key, uint32_t *length);

/* The record's own nested record under key, or NULL. It stays the parent's
 * and is read-only through this handle: insertions, removals and patches into
 * it give BASE_EINVAL, destroying it does nothing; every read works, and a
 * clone of it is an ordinary record. Valid until the key is replaced or
 * removed or the parent destroyed. */
MOKADU_API xdata *base_xdata_get_subxdata(xdata *record, int key);

/* The type code (XDATA_INT8..XDATA_SUBXDATA) of the item under key;
 * BASE_ENOTFOUND for a missing key; BASE_EINVAL for a bad argument. */
MOKADU_API int base_xdata_gettype(xdata *record, int key);

/* ---- serialized form ----
 * Big-endian: magic 10 20 30 40, total length (header included), then the
 * items in ascending key order (key byte, type byte, value), nested records
 * embedded whole. An empty record is 10 20 30 40 00 00 00 08. */

/* A new string of the record's serialized length, owned by the caller
 * (release with _base_xdata_destroy_flat); the length is stored in *length.
 * NULL (*length untouched) for a bad handle, a NULL length address, or no
 * memory, and for a record whose items do not fill its total exactly (only a
 * corrupted record): the writer never writes past the string. The record is
 * not changed. A borrowed nested record serializes like any other. */
MOKADU_API void *base_xdata_serialize(xdata *record, uint32_t *length);

/* Rebuilds a record from a serialized string that holds at least the bytes
 * its header declares (as every string from base_xdata_serialize does). NULL
 * for NULL bytes, a wrong magic, an invalid type or width code, an item
 * running beyond a declared total, a repeated key, nesting deeper than
 * XDATA_MAX_DEPTH, a declared total above XDATA_MAX_TOTAL, or no memory;
 * nothing stays allocated. A declared total of 8 or less (negative included)
 * gives an empty record. For bytes from a file, a network or any other
 * untrusted source use base_xdata_recover_len. */
MOKADU_API xdata *base_xdata_recover(const void *bytes);

/* The same reader bounded by the caller's buffer: also NULL when length is
 * below 8, when the declared total exceeds length, or when anything read
 * would end beyond length; otherwise exactly what base_xdata_recover returns.
 * This is the entry for untrusted input. */
MOKADU_API xdata *base_xdata_recover_len(const void *bytes, size_t length);

/* ---- whole records ---- */

/* A deep copy with its own header, locks, strings, buffers and nested
 * records, the same shape, total and type bytes (so the same serialized
 * bytes). NULL for a bad source or no memory (nothing stays allocated). */
MOKADU_API xdata *base_xdata_clone(xdata *source);

/* Removes the item under key (any byte value, 0 included) and everything it
 * owns. BASE_OK; BASE_ENOTFOUND when no item has the key; BASE_EINVAL for a
 * bad or read-only (borrowed nested) record.
 * Unlike every other record function, key is a uint8_t, not an int: C
 * converts a wider key silently, so 257 removes key 1 and -1 key 255. Check
 * an int key first:  if (key >= 1 && key <= 255) base_xdata_delete(r, (uint8_t)key); */
MOKADU_API int base_xdata_delete(xdata *record, uint8_t key);

/* Offers every item of source, in key order, to the matching insertion on
 * destination (absent keys added, same kinds replaced). Not atomic: every
 * item is tried. BASE_OK when all merged, else the code of the last item that
 * failed; BASE_EINVAL for a bad or read-only destination, a bad source, or
 * destination == source. The source's header lock is held throughout, and
 * each insertion takes the destination's inside it: never run it beside a
 * patch of the same two records the other way round (patch(source,
 * destination)), which takes them in the opposite order. */
MOKADU_API int base_xdata_patch(xdata *destination, xdata *source);

/* ---- listing a record ----
 * Each answer is read under the record's header lock, so it describes the
 * record at one moment; another thread may change it right after. Borrowed
 * nested records answer like any other. */

/* The number of items, or BASE_EINVAL for a bad handle. */
MOKADU_API int base_xdata_count(xdata *record);

/* Stores the length of the record's serialized form (what
 * base_xdata_serialize would return, 8 for an empty record) in *total.
 * BASE_OK; BASE_EINVAL for a bad handle or a NULL total (nothing written). */
MOKADU_API int base_xdata_length(xdata *record, uint32_t *total);

/* Writes the record's keys in ascending order to keys[0..n-1] and returns n
 * (0..255); BASE_EINVAL for a bad handle or a NULL keys (nothing written).
 * Never writes more than 255 bytes. An item under key 0, which only the
 * reader stores and no getter reaches, is not listed: n is then one less
 * than base_xdata_count. */
MOKADU_API int base_xdata_keys(xdata *record, uint8_t keys[255]);

/* ---- text dump ---- */

/* Lists the record on standard output: "Total length is N", then one line per
 * item, nested records between border lines (buffers by width code, full data
 * address and length, never their bytes). An invalid record prints
 * "\tIt's NOT valid X data". Holds the record's header lock while listing, so
 * it is safe beside insertions on other threads. Allocates nothing. */
MOKADU_API void base_xdata_print(xdata *record);

/* As base_xdata_print on stream; returns the number of characters written
 * (23 for the invalid-record line), 0 and nothing written for a NULL stream.
 * On stdout the nested listings' own lines are not counted (their borders
 * are). */
MOKADU_API int base_xdata_fprint(FILE *stream, xdata *record);

/* ---- in-place reader and writer ----
 * Both work on the serialized form directly, in memory the caller owns:
 * nothing is allocated, copied or locked, so they may run on any thread
 * beside anything else (each reader or writer belongs to one thread at a
 * time). The reader accepts exactly what base_xdata_recover_len accepts; the
 * writer makes exactly the bytes that base_xdata_serialize makes of the
 * record built by the same insertions. */

/* One item as stored, pointing into the reader's bytes (valid while they
 * are). For int8/int16/int32/time: value set, length 0, data NULL. For
 * str/buffer: length and data set, value 0. For a nested record: data its
 * first byte, length its extent (its total; 8 when it declares 8 or less),
 * value 0; open it with base_xdata_reader_nested. */
typedef struct xdata_entry {
    uint8_t key;          /* as stored, 0..255 */
    uint8_t type;         /* type code XDATA_INT8..XDATA_SUBXDATA */
    uint8_t type_byte;    /* the whole stored type byte */
    uint32_t length;      /* str/buffer: stored byte count; nested: the nested record's total */
    int64_t value;        /* int8/int16 zero-extended, int32 and time sign-extended */
    const void *data;     /* str/buffer: the bytes; nested: the nested record's first byte */
} xdata_entry;

/* Where and why base_xdata_reader_open refused: offset from the first byte
 * given, reason an XDATA_FAULT_... code. */
typedef struct xdata_fault { size_t offset; int reason; } xdata_fault;

/* Caller-allocated reader over one record (on the stack, typically). The
 * fields are private. */
typedef struct xdata_reader {
    const uint8_t *base_; /* the record's first byte */
    uint32_t end_;        /* the record's extent */
    uint32_t next_;       /* offset of the next item */
} xdata_reader;

/* Checks the whole record at bytes (length bytes, of which the record may
 * use fewer: trailing bytes are ignored), nested records included, and
 * places the reader before its first item. BASE_OK; BASE_EINVAL for a NULL
 * reader or bytes (fault untouched), or for bytes that base_xdata_recover_len
 * would refuse, or with a declared total above XDATA_MAX_TOTAL: then *fault
 * (when fault is not NULL) holds the first fault found, and the reader reads
 * as an empty record. */
MOKADU_API int base_xdata_reader_open(xdata_reader *reader, const void *bytes, size_t length, xdata_fault *fault);

/* The next item in stored order into *entry. BASE_OK; BASE_ENOTFOUND past
 * the last item (entry untouched); BASE_EINVAL for a NULL argument. */
MOKADU_API int base_xdata_reader_next(xdata_reader *reader, xdata_entry *entry);

/* The item under key (0..255), searched from the record's first item; the
 * reader's position does not move. BASE_OK; BASE_ENOTFOUND when no item has
 * the key; BASE_EINVAL for a NULL argument or a key outside 0..255. */
MOKADU_API int base_xdata_reader_find(const xdata_reader *reader, int key, xdata_entry *entry);

/* A reader over the nested record of an entry that next or find gave
 * (already checked by open), before its first item. BASE_OK; BASE_EINVAL
 * for a NULL argument or an entry of another kind (child untouched). */
MOKADU_API int base_xdata_reader_nested(const xdata_entry *entry, xdata_reader *child);

/* A short English phrase for an XDATA_FAULT_... code: static text, never
 * NULL; "unknown fault" for any other number. */
MOKADU_API const char *base_xdata_fault_text(int reason);

/* The first byte of the record a reader is over and, in *length (when
 * length is not NULL), its extent: its total, 8 for one that declares 8 or
 * less. For a reader from base_xdata_reader_nested, the nested record's.
 * The bytes are the caller's, or a stream's (valid as base_xdata_stream_next
 * says); a reader that open refused is over no record (length 0). NULL for a
 * NULL reader (*length untouched). */
MOKADU_API const void *base_xdata_reader_bytes(const xdata_reader *reader, size_t *length);

/* ---- records back to back ----
 * A serialized record frames itself (magic, then its own total), so records
 * travel back to back: a file of records, a pipe, a socket. Framing is the
 * reader's: a record's extent is what base_xdata_reader_open finds (a
 * declared total of 8 or less is an empty record of 8 bytes). Bytes that
 * can never become a record are refused as early as they are known: a wrong
 * magic as soon as a differing byte is there, a declared total above the
 * limit once the 8 header bytes are; any other fault once the whole record
 * is there. */

/* Frames the first record of bytes[0..length) (bytes may be NULL when length
 * is 0). BASE_OK: the whole record is there and valid (checked exactly as
 * base_xdata_reader_open checks), *record_length its extent. BASE_ENOTFOUND:
 * the input ends inside a record, *record_length the bytes it needs in all
 * (8 while fewer than 8 are there, then its extent). BASE_EINVAL with *fault
 * (when fault is not NULL): the bytes can never become a valid record (a
 * wrong magic, a declared total above XDATA_MAX_TOTAL, or a complete record
 * that the reader refuses); *record_length untouched. BASE_EINVAL for NULL
 * bytes with a non-zero length or a NULL record_length (fault untouched).
 * Allocates nothing. */
MOKADU_API int base_xdata_frame(const void *bytes, size_t length, size_t *record_length, xdata_fault *fault);

/* A stream: bytes fed in pieces cut anywhere, handed back record by record.
 * It belongs to one thread at a time (no lock; two threads that share one
 * stream take turns by their own means). */
typedef struct xdata_stream xdata_stream;

/* A new empty stream that refuses, with XDATA_FAULT_TOO_LARGE, any record
 * whose declared total exceeds max_record (0, or anything above it, means
 * XDATA_MAX_TOTAL), before buffering its body. NULL for max_record 1..7
 * (no record is that short) or without memory. Release with
 * _base_xdata_stream_destroy. The stream's memory comes from base_malloc and
 * follows the bytes fed and not yet consumed: nothing is reserved for bytes
 * that have not arrived, and a buffer grown for a large record shrinks back
 * by the call after that record was handed out. */
MOKADU_API xdata_stream *base_xdata_stream_create(size_t max_record);

/* Copies length bytes in behind those already fed (the caller keeps its
 * buffer). BASE_OK (also for length 0, bytes then may be NULL);
 * BASE_ENOMEM when the buffer cannot grow, or the bytes buffered would pass
 * XDATA_MAX_TOTAL (feed less, and call next first), with the stream exactly
 * as it was; BASE_EINVAL for a NULL stream, or NULL bytes with a non-zero
 * length. A stream at a fault still takes bytes (see pending). Invalidates
 * the bytes of every reader the stream handed out. */
MOKADU_API int base_xdata_stream_feed(xdata_stream *stream, const void *bytes, size_t length);

/* BASE_OK: *reader is open on the next whole record, which is consumed;
 * the reader's bytes stay valid until the next call of feed, next or destroy
 * on this stream. BASE_ENOTFOUND: no whole record is buffered yet (a fault
 * inside a record's body waits, like the record, for its last byte).
 * BASE_EINVAL with *fault (when fault is not NULL): the bytes at the
 * stream's position are not a record; the fault's offset counts from the
 * first byte ever fed, and the stream stays at that fault: every later next
 * gives the same (to go on, create a new stream and feed it the pending
 * bytes you keep; its offsets start at 0). BASE_EINVAL for a NULL stream or
 * reader (fault untouched). *reader is written only on BASE_OK. Holding
 * nothing that is not fed, next allocates at most a smaller buffer when it
 * shrinks (and keeps the larger one when that fails). */
MOKADU_API int base_xdata_stream_next(xdata_stream *stream, xdata_reader *reader, xdata_fault *fault);

/* The bytes fed and not yet handed out (the start of the next record, or
 * what follows the last one, up to a fault included): their count, and in
 * *bytes (when bytes is not NULL) their first byte, valid until the next
 * call of feed, next or destroy. 0 (and *bytes NULL) for a NULL stream. */
MOKADU_API size_t base_xdata_stream_pending(const xdata_stream *stream, const void **bytes);

/* The number of bytes consumed by successful next calls: the offset of the
 * pending bytes' first byte in all that was fed. 0 for a NULL stream. */
MOKADU_API uint64_t base_xdata_stream_position(const xdata_stream *stream);

/* Takes the ADDRESS of the caller's stream variable. Releases the stream and
 * what it buffers, and sets the variable to NULL. A NULL address or NULL
 * variable: nothing happens. */
MOKADU_API void _base_xdata_stream_destroy(xdata_stream **stream);

/* Caller-allocated writer into the caller's buffer. The fields are private. */
typedef struct xdata_writer {
    uint8_t *buffer_;
    size_t capacity_;
    uint32_t used_;                     /* bytes counted so far, written or not */
    int last_;                          /* last key in the innermost open record, 0 for none */
    int open_;                          /* records open: 1 for the outermost */
    uint32_t start_[XDATA_MAX_DEPTH];   /* first byte of each open record */
    uint8_t last_key_[XDATA_MAX_DEPTH]; /* the last key of each enclosing record */
} xdata_writer;

/* Starts a record at buffer (capacity bytes; NULL is taken as capacity 0).
 * Never writes past capacity. A NULL writer: nothing happens. */
MOKADU_API void base_xdata_writer_init(xdata_writer *writer, void *buffer, size_t capacity);

/* Each appends one item to the innermost open record. Keys must be 1..255
 * and strictly ascending within each record. BASE_OK; BASE_EINVAL, with
 * nothing written and the writer still usable, for a NULL writer, a key out
 * of range or not above the record's last one, a time outside the signed
 * 32-bit range, a NULL string or bytes, a buffer length below 1, or an item
 * that would make the record's total pass XDATA_MAX_TOTAL. A buffer that is
 * too small is no error here: the writer keeps counting (see finish). */
MOKADU_API int base_xdata_write_int8(xdata_writer *writer, int key, uint8_t value);
MOKADU_API int base_xdata_write_int16(xdata_writer *writer, int key, uint16_t value);
MOKADU_API int base_xdata_write_int32(xdata_writer *writer, int key, int32_t value);
MOKADU_API int base_xdata_write_time(xdata_writer *writer, int key, time_t value);
/* Stores the characters and their NUL. */
MOKADU_API int base_xdata_write_str(xdata_writer *writer, int key, const char *string);
MOKADU_API int base_xdata_write_buffer(xdata_writer *writer, int key, int length, const void *bytes);

/* Opens a nested record under key; the items that follow go into it until
 * base_xdata_write_end. Codes as the writes above; also BASE_EINVAL when the
 * record would be deeper than XDATA_MAX_DEPTH. */
MOKADU_API int base_xdata_write_begin(xdata_writer *writer, int key);

/* Closes the innermost open nested record. BASE_OK; BASE_EINVAL for a NULL
 * writer or when no nested record is open. */
MOKADU_API int base_xdata_write_end(xdata_writer *writer);

/* Completes the record and stores its length in *length (when length is not
 * NULL). BASE_OK: the buffer holds the record; BASE_ENOMEM: the buffer was
 * too small, *length is the capacity needed, the buffer's contents are
 * unspecified (write again into one that size); BASE_EINVAL for a NULL
 * writer or while nested records are still open (*length untouched). More
 * items may follow a finish, which may be called again. */
MOKADU_API int base_xdata_writer_finish(xdata_writer *writer, size_t *length);

#ifdef __cplusplus
}
#endif

#endif
