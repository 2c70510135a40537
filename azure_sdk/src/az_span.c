/*
 * Builds, slices, searches and copies spans, which are a pointer with an int32_t size and own no
 * memory. Invalid arguments go through the precondition macro, which returns the given fallback if
 * the failure callback comes back. Both copy functions that return a span give the unwritten rest
 * of the destination, so calls can be chained to append.
 */
#include <azure/core/az_span.h>

#include "az_internal.h"

#include <stdint.h>
#include <string.h>

#ifndef AZ_NO_PRECONDITION_CHECKING
az_span az_span_create(uint8_t* ptr, int32_t size)
{
  _az_PRECONDITION_OR_RETURN(size == 0 || (size > 0 && ptr != NULL), AZ_SPAN_EMPTY);
  az_span span;
  span._internal.ptr = ptr;
  span._internal.size = size;
  return span;
}
#endif

az_span az_span_create_from_str(char* str)
{
  _az_PRECONDITION_OR_RETURN(str != NULL, AZ_SPAN_EMPTY);
  size_t const length = strlen(str);
  /* Sizes are int32_t, so the cast below would turn a longer length negative or cut it. */
  _az_PRECONDITION_OR_RETURN(length <= (size_t)INT32_MAX, AZ_SPAN_EMPTY);
  return az_span_create((uint8_t*)str, (int32_t)length);
}

az_span az_span_slice(az_span span, int32_t start_index, int32_t end_index)
{
  _az_PRECONDITION_OR_RETURN(
      start_index >= 0 && start_index <= end_index && end_index <= az_span_size(span),
      AZ_SPAN_EMPTY);
  if (start_index == end_index)
  {
    /* Keep the position (ptr + start) but avoid arithmetic on NULL. */
    return az_span_ptr(span) == NULL ? AZ_SPAN_EMPTY
                                     : az_span_create(az_span_ptr(span) + start_index, 0);
  }
  return az_span_create(az_span_ptr(span) + start_index, end_index - start_index);
}

az_span az_span_slice_to_end(az_span span, int32_t start_index)
{
  return az_span_slice(span, start_index, az_span_size(span));
}

int32_t az_span_find(az_span source, az_span target)
{
  int32_t const source_size = az_span_size(source);
  int32_t const target_size = az_span_size(target);

  /* An empty target is found at 0, even in an empty source. Returning here also keeps t[0] below
     from reading an empty span. */
  if (target_size == 0)
  {
    return 0;
  }
  if (source_size < target_size)
  {
    return -1;
  }

  uint8_t const* const s = az_span_ptr(source);
  uint8_t const* const t = az_span_ptr(target);
  /* The last possible start is source_size - target_size: with sizes 5 and 2 it is 3, so memcmp
     ends exactly at the end of the source. */
  for (int32_t i = 0; i <= source_size - target_size; i++)
  {
    if (s[i] == t[0] && memcmp(s + i, t, (size_t)target_size) == 0)
    {
      return i;
    }
  }
  return -1;
}

az_span az_span_copy(az_span destination, az_span source)
{
  int32_t const size = az_span_size(source);
  _az_PRECONDITION_OR_RETURN(az_span_size(destination) >= size, destination);
  /* An empty span may hold NULL, which memmove does not accept even for 0 bytes. */
  if (size == 0)
  {
    return destination;
  }
  /* memmove: callers shift data inside one buffer. */
  memmove(az_span_ptr(destination), az_span_ptr(source), (size_t)size);
  return az_span_slice_to_end(destination, size);
}

az_span az_span_copy_u8(az_span destination, uint8_t byte)
{
  _az_PRECONDITION_OR_RETURN(az_span_size(destination) >= 1, destination);
  az_span_ptr(destination)[0] = byte;
  return az_span_slice_to_end(destination, 1);
}

void az_span_to_str(char* destination, int32_t destination_max_size, az_span source)
{
  _az_PRECONDITION_OR_RETURN(destination != NULL && destination_max_size > 0, );
  int32_t const size = az_span_size(source);
  /* A size equal to the capacity is refused too, because the terminator needs a byte: 4 bytes of
     text need a destination of 5. */
  if (size >= destination_max_size)
  {
    _az_precondition_failed();
    destination[0] = '\0';
    return;
  }
  if (size > 0)
  {
    memmove(destination, az_span_ptr(source), (size_t)size);
  }
  destination[size] = '\0';
}

az_result _az_atou32(az_span source, uint32_t* out_number)
{
  az_span digits = source;
  /* One leading '+' is skipped. For "+" alone this leaves an empty span for the digit parser to
     judge. */
  if (az_span_size(source) > 0 && az_span_ptr(source)[0] == '+')
  {
    digits = az_span_slice_to_end(source, 1);
  }

  /* No length cap: leading zeros are fine, overflow is caught per digit.
   * The number is written only on success. */
  return _az_parse_digits(digits, INT32_MAX, out_number);
}

az_result az_span_atou32(az_span source, uint32_t* out_number)
{
  _az_PRECONDITION_OR_RETURN(out_number != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(source, 1), AZ_ERROR_ARG);

  return _az_atou32(source, out_number);
}
