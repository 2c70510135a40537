/*
 * Joins text pieces, converts numbers, takes topic queries apart and keeps message properties in a
 * buffer the caller provides. Builders collect spans and hand them to _az_write_pieces in one go;
 * parsers cut a prefix off a topic and pass the rest to the split and find helpers, which return
 * empty spans or views into the same bytes. A property set needs az_iot_message_properties_init
 * before the first append, and its written count alone tells how much of the buffer is in use.
 */
#include <azure/iot/az_iot_common.h>

#include "az_internal.h"

#include <string.h>

az_result _az_write_pieces(
    az_span const* pieces,
    size_t piece_count,
    char* out,
    size_t out_size,
    size_t* out_length)
{
  size_t length = 0;
  for (size_t i = 0; i < piece_count; i++)
  {
    length += (size_t)az_span_size(pieces[i]);
  }

  /* Measure first so a short buffer is left exactly as it was. */
  if (length >= out_size)
  {
    /* An equal size fails too, because the terminator takes one more byte: 10 characters need
       out_size 11. */
    return AZ_ERROR_NOT_ENOUGH_SPACE;
  }

  char* cursor = out;
  for (size_t i = 0; i < piece_count; i++)
  {
    int32_t const size = az_span_size(pieces[i]);
    /* Callers pass empty spans for optional parts they leave out; skipping them also keeps a null
       pointer away from memcpy. */
    if (size > 0)
    {
      memcpy(cursor, az_span_ptr(pieces[i]), (size_t)size);
      cursor += size;
    }
  }
  *cursor = '\0';

  if (out_length != NULL)
  {
    *out_length = length;
  }
  return AZ_OK;
}

az_span _az_u32_to_span(uint32_t value, uint8_t* storage)
{
  /* UINT32_MAX, 4294967295, has ten digits, so this cannot overflow. */
  uint8_t reversed[10];
  int32_t count = 0;
  /* The body runs at least once so that 0 becomes "0" and not an empty span. */
  do
  {
    reversed[count++] = (uint8_t)('0' + value % 10);
    value /= 10;
  } while (value != 0);

  for (int32_t i = 0; i < count; i++)
  {
    storage[i] = reversed[count - 1 - i];
  }
  return az_span_create(storage, count);
}

az_result _az_parse_digits(az_span digits, int32_t max_digits, uint32_t* out_value)
{
  int32_t const size = az_span_size(digits);
  if (size == 0 || size > max_digits)
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }

  uint8_t const* const p = az_span_ptr(digits);
  uint32_t value = 0;
  for (int32_t i = 0; i < size; i++)
  {
    if (p[i] < '0' || p[i] > '9')
    {
      return AZ_ERROR_UNEXPECTED_CHAR;
    }
    uint32_t const digit = (uint32_t)(p[i] - '0');
    /* Checked before multiplying, since unsigned arithmetic would wrap silently. With value
       429496729, digit 5 passes (limit 429496729) and digit 6 is refused (limit 429496728). */
    if (value > (UINT32_MAX - digit) / 10)
    {
      return AZ_ERROR_UNEXPECTED_CHAR;
    }
    value = value * 10 + digit;
  }
  *out_value = value;
  return AZ_OK;
}

az_result _az_parse_status(az_span digits, az_iot_status* out_status)
{
  uint32_t value = 0;
  az_result const result = _az_parse_digits(digits, 3, &value);
  if (az_result_failed(result))
  {
    return result;
  }
  *out_status = (az_iot_status)value;
  return AZ_OK;
}

bool _az_span_starts_with(az_span span, az_span prefix)
{
  /* The size test must come first: it keeps the slice within span when the prefix is longer. */
  return az_span_size(span) >= az_span_size(prefix)
      && az_span_is_content_equal(az_span_slice(span, 0, az_span_size(prefix)), prefix);
}

/* Walks the pairs from left to right and the first match wins. Names are compared whole, so
   looking for "b" in "ab=1&b=2" skips the first pair and yields "2". */
bool _az_query_find(az_span query, az_span key, az_span* out_value)
{
  while (az_span_size(query) > 0)
  {
    int32_t const amp = az_span_find(query, AZ_SPAN_FROM_STR("&"));
    int32_t const end = amp < 0 ? az_span_size(query) : amp;
    az_span const pair = az_span_slice(query, 0, end);

    int32_t const eq = az_span_find(pair, AZ_SPAN_FROM_STR("="));
    /* A pair without '=' is a bare name; it counts as found, with an empty value. */
    az_span const name = eq < 0 ? pair : az_span_slice(pair, 0, eq);
    if (az_span_is_content_equal(name, key))
    {
      *out_value = eq < 0 ? AZ_SPAN_EMPTY : az_span_slice_to_end(pair, eq + 1);
      return true;
    }

    query = amp < 0 ? AZ_SPAN_EMPTY : az_span_slice_to_end(query, amp + 1);
  }
  return false;
}

az_result _az_query_of_suffix(az_span rest, az_span* out_query)
{
  if (az_span_size(rest) == 0)
  {
    *out_query = AZ_SPAN_EMPTY;
    return AZ_OK;
  }
  /* A lone "?" is accepted and gives an empty query. */
  if (az_span_ptr(rest)[0] != '?')
  {
    return AZ_ERROR_IOT_TOPIC_NO_MATCH;
  }
  *out_query = az_span_slice_to_end(rest, 1);
  return AZ_OK;
}

az_result _az_split_status_and_query(
    az_span rest,
    az_iot_status* out_status,
    az_span* out_query)
{
  int32_t const slash = az_span_find(rest, AZ_SPAN_FROM_STR("/"));
  if (slash < 0)
  {
    return AZ_ERROR_IOT_TOPIC_NO_MATCH;
  }

  /* The status is stored before the query is looked at, so out_status may already be set when a
     later mismatch is returned. */
  az_result result = _az_parse_status(az_span_slice(rest, 0, slash), out_status);
  if (az_result_failed(result))
  {
    return result;
  }
  return _az_query_of_suffix(az_span_slice_to_end(rest, slash + 1), out_query);
}

az_result az_iot_message_properties_init(
    az_iot_message_properties* properties,
    az_span buffer,
    int32_t written_length)
{
  _az_PRECONDITION_OR_RETURN(properties != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(buffer, 0), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(
      written_length >= 0 && written_length <= az_span_size(buffer), AZ_ERROR_ARG);

  properties->_internal.properties_buffer = buffer;
  properties->_internal.properties_written = written_length;
  properties->_internal.current_property_index = 0;
  return AZ_OK;
}

az_result az_iot_message_properties_append(
    az_iot_message_properties* properties,
    az_span name,
    az_span value)
{
  _az_PRECONDITION_OR_RETURN(properties != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(name, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(value, 1), AZ_ERROR_ARG);

  az_span const buffer = properties->_internal.properties_buffer;
  int32_t const written = properties->_internal.properties_written;
  int32_t const separator = written > 0 ? 1 : 0;

  /* int64 so huge spans cannot wrap the sum. */
  int64_t const needed
      = (int64_t)written + separator + az_span_size(name) + 1 + az_span_size(value);
  /* An exact fit is allowed, as no terminator is stored. Adding "b" and "2" to "a=1" needs 3 + 1 +
     1 + 1 + 1 = 7 bytes. */
  if (needed > az_span_size(buffer))
  {
    return AZ_ERROR_NOT_ENOUGH_SPACE;
  }

  az_span remainder = az_span_slice_to_end(buffer, written);
  if (separator)
  {
    remainder = az_span_copy_u8(remainder, '&');
  }
  remainder = az_span_copy(remainder, name);
  remainder = az_span_copy_u8(remainder, '=');
  az_span_copy(remainder, value);

  /* Updated last, after the bytes are in place, so the count covers complete pairs only. */
  properties->_internal.properties_written = (int32_t)needed;
  return AZ_OK;
}
