/* Helpers shared by the sources of this library; not installed. */
#pragma once

#include <azure/core/az_result.h>
#include <azure/core/az_span.h>
#include <azure/iot/az_iot_common.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Reports a broken precondition to the installed callback (or aborts). */
void _az_precondition_failed(void);

/*
 * The fallback after a broken precondition is taken even when the report is
 * compiled out: outputs are never written through invalid arguments.
 */
#define _az_PRECONDITION_OR_RETURN(condition, fallback) \
  do \
  { \
    if (!(condition)) \
    { \
      _az_precondition_failed(); \
      return fallback; \
    } \
  } while (0)

#define _az_SPAN_IS_VALID(span, min_size) \
  (az_span_size(span) >= (min_size) && (az_span_size(span) == 0 || az_span_ptr(span) != NULL))

/* A caller's char buffer for the string builders. */
#define _az_OUTPUT_IS_VALID(buffer, size) ((buffer) != NULL && (size) > 0)

#define _az_COUNT(array) (sizeof(array) / sizeof((array)[0]))

/*
 * Writes the concatenation of pieces plus a terminating zero. When the whole
 * string does not fit, nothing is written and AZ_ERROR_NOT_ENOUGH_SPACE is
 * returned.
 */
AZ_NODISCARD az_result _az_write_pieces(
    az_span const* pieces,
    size_t piece_count,
    char* out,
    size_t out_size,
    size_t* out_length);

/* Decimal text of value in storage (at least 10 bytes), as a span. */
AZ_NODISCARD az_span _az_u32_to_span(uint32_t value, uint8_t* storage);

/* Strict decimal digits, no sign, at most max_digits; overflow of uint32_t,
 * an empty span or any other character is AZ_ERROR_UNEXPECTED_CHAR. */
AZ_NODISCARD az_result _az_parse_digits(az_span digits, int32_t max_digits, uint32_t* out_value);

/* az_span_atou32 without its preconditions: an optional '+', then digits;
 * an empty span is AZ_ERROR_UNEXPECTED_CHAR. */
AZ_NODISCARD az_result _az_atou32(az_span source, uint32_t* out_number);

/* Status of a response topic: one to three digits. Longer numbers are not
 * HTTP-style status codes and would leave the range of az_iot_status. */
AZ_NODISCARD az_result _az_parse_status(az_span digits, az_iot_status* out_status);

AZ_NODISCARD bool _az_span_starts_with(az_span span, az_span prefix);

/* Value of key in an "a=1&b=2" query; false when the key is absent. */
AZ_NODISCARD bool _az_query_find(az_span query, az_span key, az_span* out_value);

/*
 * Splits "<status>/[?<query>]" (what follows a response-topic prefix) into
 * the status and the query (empty without '?').
 */
AZ_NODISCARD az_result _az_split_status_and_query(
    az_span rest,
    az_iot_status* out_status,
    az_span* out_query);

/*
 * Splits "/[?<query>]" or "" into the query, for topics without status.
 * Anything else does not match.
 */
AZ_NODISCARD az_result _az_query_of_suffix(az_span rest, az_span* out_query);
