/*
 * Checks JSON text in a forward scan and locates values in it without copying them or building a
 * tree. One cursor moves through the input while read functions, chosen by a value's first byte,
 * each consume one token and report its span. Containers recurse into their items up to a depth
 * limit. A caller first parses the whole text and then walks an object's members; the walk scans
 * the same bytes again and hands each key and value to a callback, which can walk a nested object
 * the same way.
 */
#include "az_json_scan.h"

#include <stdbool.h>
#include <stdint.h>

/* Borrows the input. pos only moves forward and stays within 0 to size. */
typedef struct
{
  uint8_t const* data;
  int32_t size;
  int32_t pos;
} cursor;

static bool at_end(cursor const* c) { return c->pos >= c->size; }

/* Does no bounds check of its own, so the caller must know that at_end is false. */
static uint8_t peek(cursor const* c) { return c->data[c->pos]; }

static void skip_white_space(cursor* c)
{
  while (!at_end(c))
  {
    uint8_t const ch = peek(c);
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r')
    {
      return;
    }
    c->pos++;
  }
}

static az_span span_from(cursor const* c, int32_t start)
{
  /* The length is pos - start, so the cursor must already be past the token's last byte. The cast
     drops const because az_span_create takes a non-const pointer. */
  return az_span_create((uint8_t*)c->data + start, c->pos - start);
}

static bool is_digit(uint8_t ch) { return ch >= '0' && ch <= '9'; }

static bool is_hex(uint8_t ch)
{
  return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

/* At the opening quote. */
static az_result read_string(cursor* c, _az_json_value* out)
{
  int32_t const start = c->pos;
  c->pos++;
  while (true)
  {
    if (at_end(c))
    {
      return AZ_ERROR_UNEXPECTED_END;
    }
    uint8_t const ch = peek(c);
    if (ch == '"')
    {
      break;
    }
    /* JSON requires control characters to be escaped. Bytes from 0x80 up pass through unchanged,
       so UTF-8 text needs no special handling. */
    if (ch < 0x20)
    {
      return AZ_ERROR_UNEXPECTED_CHAR;
    }
    c->pos++;
    if (ch != '\\')
    {
      continue;
    }

    if (at_end(c))
    {
      return AZ_ERROR_UNEXPECTED_END;
    }
    /* Consuming the byte after the backslash here keeps an escaped quote from ending the string. */
    uint8_t const escaped = peek(c);
    c->pos++;
    switch (escaped)
    {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        /* Exactly four hex digits belong to the escape; a fifth is ordinary content. */
        for (int i = 0; i < 4; i++)
        {
          if (at_end(c))
          {
            return AZ_ERROR_UNEXPECTED_END;
          }
          if (!is_hex(peek(c)))
          {
            return AZ_ERROR_UNEXPECTED_CHAR;
          }
          c->pos++;
        }
        break;
      default:
        return AZ_ERROR_UNEXPECTED_CHAR;
    }
  }
  c->pos++; /* closing quote */

  out->kind = _az_JSON_STRING;
  out->raw = span_from(c, start);
  /* For "a\"b", raw is 6 bytes and text is the 4 between the outer quotes, backslash included. */
  out->text = az_span_slice(out->raw, 1, az_span_size(out->raw) - 1);
  return AZ_OK;
}

static az_result read_digits(cursor* c)
{
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }
  if (!is_digit(peek(c)))
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }
  while (!at_end(c) && is_digit(peek(c)))
  {
    c->pos++;
  }
  return AZ_OK;
}

/* -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? */
static az_result read_number(cursor* c, _az_json_value* out)
{
  int32_t const start = c->pos;
  az_result result;

  if (peek(c) == '-')
  {
    c->pos++;
  }
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }
  /* A leading zero stands alone. In 01 the token ends after the 0, and the caller then rejects the
     1 because it expects a separator, a close or the end. */
  if (peek(c) == '0')
  {
    c->pos++;
  }
  else if (az_result_failed(result = read_digits(c)))
  {
    return result;
  }

  if (!at_end(c) && peek(c) == '.')
  {
    c->pos++;
    if (az_result_failed(result = read_digits(c)))
    {
      return result;
    }
  }
  if (!at_end(c) && (peek(c) == 'e' || peek(c) == 'E'))
  {
    c->pos++;
    if (!at_end(c) && (peek(c) == '+' || peek(c) == '-'))
    {
      c->pos++;
    }
    if (az_result_failed(result = read_digits(c)))
    {
      return result;
    }
  }

  out->kind = _az_JSON_NUMBER;
  out->raw = span_from(c, start);
  out->text = out->raw;
  return AZ_OK;
}

/* A longer word such as nullx passes here with the x left over, which the caller's next check
   rejects. */
static az_result read_literal(cursor* c, char const* word, _az_json_kind kind, _az_json_value* out)
{
  int32_t const start = c->pos;
  for (char const* w = word; *w != '\0'; w++)
  {
    if (at_end(c))
    {
      return AZ_ERROR_UNEXPECTED_END;
    }
    if (peek(c) != (uint8_t)*w)
    {
      return AZ_ERROR_UNEXPECTED_CHAR;
    }
    c->pos++;
  }
  out->kind = kind;
  out->raw = span_from(c, start);
  out->text = out->raw;
  return AZ_OK;
}

/* Declared early because values and containers call each other. */
static az_result read_value(cursor* c, int32_t depth, _az_json_value* out);

/* At the start of an object member: reads `"key" :`. */
static az_result read_member_key(cursor* c, _az_json_value* key)
{
  skip_white_space(c);
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }
  if (peek(c) != '"')
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }
  az_result const result = read_string(c, key);
  if (az_result_failed(result))
  {
    return result;
  }
  skip_white_space(c);
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }
  if (peek(c) != ':')
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }
  c->pos++;
  return AZ_OK;
}

/* After an item: consumes a ',' or, at close, sets *out_closed and leaves
 * the close in place. */
static az_result read_item_end(cursor* c, uint8_t close, bool* out_closed)
{
  skip_white_space(c);
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }
  *out_closed = peek(c) == close;
  if (*out_closed)
  {
    return AZ_OK;
  }
  if (peek(c) != ',')
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }
  c->pos++;
  return AZ_OK;
}

/* At '{' or '['; reads up to the matching close. */
static az_result read_container(cursor* c, int32_t depth, _az_json_value* out)
{
  /* The outermost value has depth 0, so 64 nested containers pass and the 65th, at depth 64,
     fails. Checking before recursing also bounds the stack use. */
  if (depth >= _az_JSON_MAX_DEPTH)
  {
    return AZ_ERROR_JSON_NESTING_OVERFLOW;
  }

  int32_t const start = c->pos;
  bool const object = peek(c) == '{';
  uint8_t const close = object ? '}' : ']';
  c->pos++;

  skip_white_space(c);
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }

  /* Only an empty container may close here. After a comma the loop demands another item, so [1,]
     fails when read_value meets the ']'. */
  bool closed = peek(c) == close;
  while (!closed)
  {
    _az_json_value item;
    az_result result;
    /* The key is only validated: item is overwritten by the member's value just below. */
    if (object && az_result_failed(result = read_member_key(c, &item)))
    {
      return result;
    }
    if (az_result_failed(result = read_value(c, depth + 1, &item)))
    {
      return result;
    }
    if (az_result_failed(result = read_item_end(c, close, &closed)))
    {
      return result;
    }
  }
  /* The empty case and read_item_end both stop on the close, so this one step serves both. It must
     precede span_from for raw to include the bracket. */
  c->pos++; /* close */

  out->kind = object ? _az_JSON_OBJECT : _az_JSON_ARRAY;
  out->raw = span_from(c, start);
  out->text = out->raw;
  return AZ_OK;
}

/* Skips leading white space itself, so callers may stop right after a ':' or ','. Empty or blank
   input gives AZ_ERROR_UNEXPECTED_END. */
static az_result read_value(cursor* c, int32_t depth, _az_json_value* out)
{
  skip_white_space(c);
  if (at_end(c))
  {
    return AZ_ERROR_UNEXPECTED_END;
  }

  uint8_t const ch = peek(c);
  switch (ch)
  {
    case '{':
    case '[':
      return read_container(c, depth, out);
    case '"':
      return read_string(c, out);
    case 't':
      return read_literal(c, "true", _az_JSON_TRUE, out);
    case 'f':
      return read_literal(c, "false", _az_JSON_FALSE, out);
    case 'n':
      return read_literal(c, "null", _az_JSON_NULL, out);
    default:
      if (ch == '-' || is_digit(ch))
      {
        return read_number(c, out);
      }
      return AZ_ERROR_UNEXPECTED_CHAR;
  }
}

az_result _az_json_parse(az_span text, _az_json_value* out_value)
{
  cursor c = { az_span_ptr(text), az_span_size(text), 0 };
  _az_json_value value;
  az_result const result = read_value(&c, 0, &value);
  if (az_result_failed(result))
  {
    return result;
  }
  /* Only white space may follow the value, so {} x fails. *out_value is written after this check
     and stays unchanged on any error. */
  skip_white_space(&c);
  if (!at_end(&c))
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }
  *out_value = value;
  return AZ_OK;
}

az_result _az_json_for_each_member(_az_json_value const* object, _az_json_member_fn fn, void* context)
{
  if (object->kind != _az_JSON_OBJECT)
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }

  /* The object was validated by _az_json_parse: walk it again by members. */
  cursor c = { az_span_ptr(object->raw), az_span_size(object->raw), 1 };
  /* The cursor starts at 1, just past the '{'. For {} the next byte is the close, so fn is not
     called and the result is AZ_OK. */
  skip_white_space(&c);
  bool closed = !at_end(&c) && peek(&c) == '}';
  while (!closed)
  {
    _az_json_value key;
    _az_json_value value;
    az_result result;
    if (az_result_failed(result = read_member_key(&c, &key)))
    {
      return result;
    }
    /* Depth 1 is safe: the whole object was already parsed within the bound. */
    if (az_result_failed(result = read_value(&c, 1, &value)))
    {
      return result;
    }
    /* fn runs before the following separator is read, so members are reported as the walk goes and
       stay reported if a later one fails. The error from fn is returned unchanged. */
    if (az_result_failed(result = fn(context, key.text, &value)))
    {
      return result;
    }
    if (az_result_failed(result = read_item_end(&c, '}', &closed)))
    {
      return result;
    }
  }
  return AZ_OK;
}
