/*
 * A small validating JSON scanner for response bodies. It reports values as
 * spans into the input (string contents raw, escapes unresolved), never
 * reads outside the input and bounds nesting.
 */
#pragma once

#include <azure/core/az_result.h>
#include <azure/core/az_span.h>

enum
{
  _az_JSON_MAX_DEPTH = 64
};

typedef enum
{
  _az_JSON_STRING,
  _az_JSON_NUMBER,
  _az_JSON_OBJECT,
  _az_JSON_ARRAY,
  _az_JSON_TRUE,
  _az_JSON_FALSE,
  _az_JSON_NULL,
} _az_json_kind;

typedef struct
{
  _az_json_kind kind;
  az_span raw; /* the whole token, for strings including the quotes */
  az_span text; /* string content without quotes; otherwise as raw */
} _az_json_value;

/* Parses text as exactly one JSON value, surrounded by white space only.
 * Errors: AZ_ERROR_UNEXPECTED_CHAR, AZ_ERROR_UNEXPECTED_END,
 * AZ_ERROR_JSON_NESTING_OVERFLOW. */
AZ_NODISCARD az_result _az_json_parse(az_span text, _az_json_value* out_value);

typedef az_result (*_az_json_member_fn)(void* context, az_span key, _az_json_value const* value);

/* Calls fn for each member of an object value returned by _az_json_parse
 * (keys are raw string contents); stops at the first failing call. */
AZ_NODISCARD az_result
_az_json_for_each_member(_az_json_value const* object, _az_json_member_fn fn, void* context);
