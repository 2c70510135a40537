/*
 * az_span: a non-owning view of bytes (pointer and size). Spans never own
 * memory and are not zero-terminated.
 */
#pragma once

#include <azure/core/az_config.h>
#include <azure/core/az_result.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

_az_EXTERN_C_BEGIN

typedef struct
{
  struct
  {
    uint8_t* ptr;
    int32_t size; /* never negative */
  } _internal;
} az_span;

AZ_NODISCARD AZ_INLINE uint8_t* az_span_ptr(az_span span) { return span._internal.ptr; }

AZ_NODISCARD AZ_INLINE int32_t az_span_size(az_span span) { return span._internal.size; }

/* Brace initialiser, usable for static and const objects. */
#define AZ_SPAN_LITERAL_EMPTY \
  { \
    { (uint8_t*)0, 0 } \
  }

#define AZ_SPAN_LITERAL_FROM_STR(STRING_LITERAL) \
  { \
    { (uint8_t*)("" STRING_LITERAL ""), (int32_t)(sizeof(STRING_LITERAL) - 1) } \
  }

#ifdef __cplusplus
#define AZ_SPAN_EMPTY (az_span AZ_SPAN_LITERAL_EMPTY)
#define AZ_SPAN_FROM_STR(STRING_LITERAL) (az_span AZ_SPAN_LITERAL_FROM_STR(STRING_LITERAL))
#else
#define AZ_SPAN_EMPTY ((az_span)AZ_SPAN_LITERAL_EMPTY)
#define AZ_SPAN_FROM_STR(STRING_LITERAL) ((az_span)AZ_SPAN_LITERAL_FROM_STR(STRING_LITERAL))
#endif

#ifdef AZ_NO_PRECONDITION_CHECKING
AZ_NODISCARD AZ_INLINE az_span az_span_create(uint8_t* ptr, int32_t size)
{
  az_span span;
  span._internal.ptr = ptr;
  span._internal.size = size;
  return span;
}
#else
/* ptr may be NULL only with size 0; size must not be negative. */
AZ_NODISCARD az_span az_span_create(uint8_t* ptr, int32_t size);
#endif

#define AZ_SPAN_FROM_BUFFER(BYTE_BUFFER) \
  az_span_create((uint8_t*)(BYTE_BUFFER), (int32_t)(sizeof(BYTE_BUFFER)))

/* Size is strlen(str); the terminator is not part of the span. */
AZ_NODISCARD az_span az_span_create_from_str(char* str);

/* Bytes [start_index, end_index) of span. */
AZ_NODISCARD az_span az_span_slice(az_span span, int32_t start_index, int32_t end_index);

AZ_NODISCARD az_span az_span_slice_to_end(az_span span, int32_t start_index);

AZ_NODISCARD AZ_INLINE bool az_span_is_content_equal(az_span span1, az_span span2)
{
  return az_span_size(span1) == az_span_size(span2)
      && (az_span_size(span1) == 0
          || memcmp(az_span_ptr(span1), az_span_ptr(span2), (size_t)az_span_size(span1)) == 0);
}

/* Index of the first occurrence of target in source, or -1. An empty
 * target is found at index 0. */
AZ_NODISCARD int32_t az_span_find(az_span source, az_span target);

/* Copies source to the start of destination (which must be large enough)
 * and returns the rest of destination after the copied bytes. */
az_span az_span_copy(az_span destination, az_span source);

az_span az_span_copy_u8(az_span destination, uint8_t byte);

/* Copies source and a terminating zero; destination_max_size must exceed
 * the size of source. */
void az_span_to_str(char* destination, int32_t destination_max_size, az_span source);

/* Decimal digits with an optional leading '+'; anything else, or a value
 * above UINT32_MAX, is AZ_ERROR_UNEXPECTED_CHAR. */
AZ_NODISCARD az_result az_span_atou32(az_span source, uint32_t* out_number);

_az_EXTERN_C_END
