/*
 * Builds the MQTT strings a device needs for the Azure Device Provisioning Service and turns the
 * service's replies into a response struct. Initialization stores the caller's spans in the
 * client, and the getters join them with fixed text into caller-supplied buffers. A received
 * message is read topic first, for status and retry delay, then JSON body, whose members reach
 * small callbacks that fill the same response through a context struct. That order matters because
 * the error path copies the topic's status. Strings in the response are spans into the received
 * payload, so that buffer must outlive them.
 */
#include <azure/iot/az_iot_provisioning_client.h>

#include "az_internal.h"
#include "az_json_scan.h"

static az_span const dps_registrations = AZ_SPAN_LITERAL_FROM_STR("/registrations/");
/* The version macro is joined to the prefix at compile time, so it has to expand to a string
   literal. */
static az_span const dps_api_version
    = AZ_SPAN_LITERAL_FROM_STR("/api-version=" AZ_IOT_PROVISIONING_SERVICE_VERSION);
static az_span const dps_client_version = AZ_SPAN_LITERAL_FROM_STR("&ClientVersion=");
static az_span const dps_register_topic
    = AZ_SPAN_LITERAL_FROM_STR("$dps/registrations/PUT/iotdps-register/?$rid=1");
/* Ends in "operationId=" so that the operation id can follow directly as the next piece. */
static az_span const dps_query_topic = AZ_SPAN_LITERAL_FROM_STR(
    "$dps/registrations/GET/iotdps-get-operationstatus/?$rid=1&operationId=");
static az_span const dps_response_prefix = AZ_SPAN_LITERAL_FROM_STR("$dps/registrations/res/");
static az_span const retry_after_key = AZ_SPAN_LITERAL_FROM_STR("retry-after");

/* A non-empty registration_id stands for a client that init has filled, since init rejects an
   empty one. The argument is evaluated twice, so it must have no side effects. */
#define _az_PROVISIONING_CLIENT_IS_VALID(client) \
  ((client) != NULL && az_span_size((client)->_internal.registration_id) > 0)

az_iot_provisioning_client_options az_iot_provisioning_client_options_default(void)
{
  az_iot_provisioning_client_options options;
  options.user_agent = AZ_SPAN_EMPTY;
  return options;
}

/* Stores the spans, not the characters, so the caller's buffers must stay valid and unchanged for
   as long as the client is used. The checks come before the first write, so a rejected call leaves
   the client untouched. */
az_result az_iot_provisioning_client_init(
    az_iot_provisioning_client* client,
    az_span global_device_hostname,
    az_span id_scope,
    az_span registration_id,
    az_iot_provisioning_client_options const* options)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(global_device_hostname, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(id_scope, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(registration_id, 1), AZ_ERROR_ARG);

  client->_internal.global_device_endpoint = global_device_hostname;
  client->_internal.id_scope = id_scope;
  client->_internal.registration_id = registration_id;
  /* A NULL options selects the defaults. Otherwise the struct is copied, but its user_agent span
     still points at the caller's text. */
  client->_internal.options
      = options == NULL ? az_iot_provisioning_client_options_default() : *options;
  return AZ_OK;
}

az_result az_iot_provisioning_client_get_user_name(
    az_iot_provisioning_client const* client,
    char* mqtt_user_name,
    size_t mqtt_user_name_size,
    size_t* out_mqtt_user_name_length)
{
  _az_PRECONDITION_OR_RETURN(_az_PROVISIONING_CLIENT_IS_VALID(client), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_user_name, mqtt_user_name_size), AZ_ERROR_ARG);

  az_span const user_agent = client->_internal.options.user_agent;
  bool const has_user_agent = az_span_size(user_agent) > 0;
  /* The pieces stand in user name order: scope S1 and id dev1 start it as
     S1/registrations/dev1/api-version=. The last two are empty together when there is no user
     agent, so no bare &ClientVersion= is left at the end. */
  az_span const pieces[] = {
    client->_internal.id_scope,
    dps_registrations,
    client->_internal.registration_id,
    dps_api_version,
    has_user_agent ? dps_client_version : AZ_SPAN_EMPTY,
    has_user_agent ? user_agent : AZ_SPAN_EMPTY,
  };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_user_name, mqtt_user_name_size, out_mqtt_user_name_length);
}

az_result az_iot_provisioning_client_get_client_id(
    az_iot_provisioning_client const* client,
    char* mqtt_client_id,
    size_t mqtt_client_id_size,
    size_t* out_mqtt_client_id_length)
{
  _az_PRECONDITION_OR_RETURN(_az_PROVISIONING_CLIENT_IS_VALID(client), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_client_id, mqtt_client_id_size), AZ_ERROR_ARG);

  az_span const pieces[] = { client->_internal.registration_id };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_client_id, mqtt_client_id_size, out_mqtt_client_id_length);
}

/* The topic is constant and nothing is read from the client, so a non-NULL pointer is all that is
   asked of it. */
az_result az_iot_provisioning_client_register_get_publish_topic(
    az_iot_provisioning_client const* client,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_topic, mqtt_topic_size), AZ_ERROR_ARG);

  az_span const pieces[] = { dps_register_topic };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}

/* An operation_id taken from a parsed response points into that message's payload, so the payload
   buffer must still be intact when this is called. */
az_result az_iot_provisioning_client_query_status_get_publish_topic(
    az_iot_provisioning_client const* client,
    az_span operation_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(operation_id, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_topic, mqtt_topic_size), AZ_ERROR_ARG);

  az_span const pieces[] = { dps_query_topic, operation_id };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}

/* ---- response body ---- */

/* As in the SDK, a known member of the wrong JSON type (null included) is
 * not the member that was looked for. */
static az_result take_string(_az_json_value const* value, az_span* out)
{
  if (value->kind != _az_JSON_STRING)
  {
    return AZ_ERROR_ITEM_NOT_FOUND;
  }
  *out = value->text;
  return AZ_OK;
}

/* A quoted number such as "401002" is a string to the scanner and is refused before any digits are
   read. */
static az_result take_u32(_az_json_value const* value, uint32_t* out)
{
  if (value->kind != _az_JSON_NUMBER)
  {
    return AZ_ERROR_ITEM_NOT_FOUND;
  }
  /* Error codes are non-negative integers; fractions and signs are not. */
  return _az_parse_digits(value->text, 10, out);
}

static bool key_is(az_span key, char const* name)
{
  return az_span_is_content_equal(key, az_span_create_from_str((char*)name));
}

static az_result operation_status_from(az_span text, az_iot_provisioning_client_operation_status* out)
{
  static struct
  {
    char const* name;
    az_iot_provisioning_client_operation_status status;
  } const table[] = {
    { "unassigned", AZ_IOT_PROVISIONING_STATUS_UNASSIGNED },
    { "assigning", AZ_IOT_PROVISIONING_STATUS_ASSIGNING },
    { "assigned", AZ_IOT_PROVISIONING_STATUS_ASSIGNED },
    { "failed", AZ_IOT_PROVISIONING_STATUS_FAILED },
    { "disabled", AZ_IOT_PROVISIONING_STATUS_DISABLED },
  };
  for (size_t i = 0; i < _az_COUNT(table); i++)
  {
    if (key_is(text, table[i].name))
    {
      *out = table[i].status;
      return AZ_OK;
    }
  }
  /* An unknown word is an error rather than a default, so it cannot be mistaken for "unassigned". */
  return AZ_ERROR_UNEXPECTED_CHAR;
}

/* Service error codes are the HTTP-like status times 1000 plus a detail. */
static az_iot_status status_of_error_code(uint32_t extended_error_code)
{
  /* 401002 / 1000 gives 401, which is in range. 99999 gives 99 and 1000000 gives 1000, so both
     become AZ_IOT_STATUS_UNKNOWN. */
  uint32_t const status = extended_error_code / 1000;
  return status >= 100 && status <= 999 ? (az_iot_status)status : AZ_IOT_STATUS_UNKNOWN;
}

/* The flags record that a key was seen, which the spans in state cannot show, as an empty string
   is accepted as a value too. */
typedef struct
{
  az_iot_provisioning_client_registration_state* state;
  bool have_hub;
  bool have_device_id;
} registration_context;

/* Runs once per member in document order, so a repeated key overwrites the earlier value. Names
   not listed are skipped with AZ_OK, which lets the service add members without breaking the
   parse. */
static az_result on_registration_state_member(void* context, az_span key, _az_json_value const* value)
{
  registration_context* const reg = context;
  az_iot_provisioning_client_registration_state* const state = reg->state;

  if (key_is(key, "assignedHub"))
  {
    reg->have_hub = true;
    return take_string(value, &state->assigned_hub_hostname);
  }
  if (key_is(key, "deviceId"))
  {
    reg->have_device_id = true;
    return take_string(value, &state->device_id);
  }
  if (key_is(key, "errorCode"))
  {
    az_result const result = take_u32(value, &state->extended_error_code);
    /* Here both codes come from the one member, whereas an error body takes error_code from the
       topic's status. */
    state->error_code = status_of_error_code(state->extended_error_code);
    return result;
  }
  if (key_is(key, "errorMessage"))
  {
    return take_string(value, &state->error_message);
  }
  if (key_is(key, "lastUpdatedDateTimeUtc"))
  {
    return take_string(value, &state->error_timestamp);
  }
  /* Any JSON value, kept as its raw text. */
  if (key_is(key, "payload") && value->kind != _az_JSON_NULL)
  {
    /* For a string, raw keeps the quotes, so "abc" is stored as five bytes. A null is skipped and
       therefore looks the same as an absent payload. */
    state->payload = value->raw;
  }
  return AZ_OK;
}

/* Neither hub nor device id is accepted, as in a reply without an assignment; both together are an
   assignment; one alone fails. */
static az_result parse_registration_state(
    _az_json_value const* value,
    az_iot_provisioning_client_registration_state* state)
{
  /* A registrationState of null ends here too, and the error fails the whole response instead of
     counting as an absent member. */
  if (value->kind != _az_JSON_OBJECT)
  {
    return AZ_ERROR_ITEM_NOT_FOUND;
  }
  registration_context reg = { state, false, false };
  az_result const result = _az_json_for_each_member(value, on_registration_state_member, &reg);
  if (az_result_failed(result))
  {
    return result;
  }
  /* An assignment names both the hub and the device, or it is not one. */
  return reg.have_hub == reg.have_device_id ? AZ_OK : AZ_ERROR_ITEM_NOT_FOUND;
}

/* Both flags must be set for parse_payload to accept the body as an operation; otherwise it is
   read again as an error. */
typedef struct
{
  az_iot_provisioning_client_register_response* response;
  bool have_operation_id;
  bool have_status;
} operation_context;

static az_result on_operation_member(void* context, az_span key, _az_json_value const* value)
{
  operation_context* const op = context;
  az_iot_provisioning_client_register_response* const response = op->response;

  if (key_is(key, "operationId"))
  {
    op->have_operation_id = true;
    return take_string(value, &response->operation_id);
  }
  if (key_is(key, "status"))
  {
    op->have_status = true;
    az_span text;
    az_result const result = take_string(value, &text);
    return az_result_failed(result) ? result
                                    : operation_status_from(text, &response->operation_status);
  }
  if (key_is(key, "registrationState"))
  {
    /* Starts a nested walk with its own context. Its error is passed up and stops the outer walk
       as well. */
    return parse_registration_state(value, &response->registration_state);
  }
  return AZ_OK;
}

/* have_error_code tells an errorCode of 0 from a missing one, since the cleared
   extended_error_code is 0 too. */
typedef struct
{
  az_iot_provisioning_client_registration_state* state;
  bool have_error_code;
} error_context;

/* Leaves error_code alone, because parse_payload has already set it from the topic. */
static az_result on_error_member(void* context, az_span key, _az_json_value const* value)
{
  error_context* const err = context;
  az_iot_provisioning_client_registration_state* const state = err->state;

  if (key_is(key, "errorCode"))
  {
    err->have_error_code = true;
    return take_u32(value, &state->extended_error_code);
  }
  if (key_is(key, "trackingId"))
  {
    return take_string(value, &state->error_tracking_id);
  }
  if (key_is(key, "message"))
  {
    return take_string(value, &state->error_message);
  }
  if (key_is(key, "timestampUtc"))
  {
    return take_string(value, &state->error_timestamp);
  }
  return AZ_OK;
}

/* Gives each field a defined value, so members missing from a message read as empty, 0, unknown or
   unassigned rather than as leftover stack contents. */
static void clear_response(az_iot_provisioning_client_register_response* response)
{
  /* Values are matched to fields by position, so this list must change together with the struct's
     declaration. */
  az_iot_provisioning_client_register_response const empty = {
    AZ_SPAN_LITERAL_EMPTY,
    AZ_IOT_STATUS_UNKNOWN,
    AZ_IOT_PROVISIONING_STATUS_UNASSIGNED,
    0,
    {
      AZ_SPAN_LITERAL_EMPTY,
      AZ_SPAN_LITERAL_EMPTY,
      AZ_IOT_STATUS_UNKNOWN,
      0,
      AZ_SPAN_LITERAL_EMPTY,
      AZ_SPAN_LITERAL_EMPTY,
      AZ_SPAN_LITERAL_EMPTY,
      AZ_SPAN_LITERAL_EMPTY,
    },
  };
  *response = empty;
}

/* For $dps/registrations/res/202/?$rid=1&retry-after=3, the text after the prefix starts at 202,
   so status becomes 202 and retry_after_seconds 3. */
static az_result parse_topic(az_span topic, az_iot_provisioning_client_register_response* response)
{
  /* A foreign topic gets its own error code, so a caller with several subscriptions can offer the
     message to another handler. */
  if (!_az_span_starts_with(topic, dps_response_prefix))
  {
    return AZ_ERROR_IOT_TOPIC_NO_MATCH;
  }

  az_span query;
  az_result const result = _az_split_status_and_query(
      az_span_slice_to_end(topic, az_span_size(dps_response_prefix)), &response->status, &query);
  if (az_result_failed(result))
  {
    return result;
  }

  az_span retry_after;
  /* Without retry-after the delay stays at the 0 set by clear_response. A value that does not
     parse fails the whole message. */
  if (_az_query_find(query, retry_after_key, &retry_after))
  {
    return _az_parse_digits(retry_after, 10, &response->retry_after_seconds);
  }
  return AZ_OK;
}

/* Walks the body once as an operation and, if operationId or status is missing, a second time as
   an error. parse_topic must have run before, because the second path reads response->status. */
static az_result parse_payload(az_span payload, az_iot_provisioning_client_register_response* response)
{
  _az_json_value document;
  az_result result = _az_json_parse(payload, &document);
  if (az_result_failed(result))
  {
    return result;
  }
  if (document.kind != _az_JSON_OBJECT)
  {
    return AZ_ERROR_UNEXPECTED_CHAR;
  }

  /* The body, not the topic's status, tells an operation from an error. */
  operation_context op = { response, false, false };
  result = _az_json_for_each_member(&document, on_operation_member, &op);
  if (az_result_failed(result))
  {
    return result;
  }
  if (op.have_operation_id && op.have_status)
  {
    return AZ_OK;
  }

  /* An error body ends the operation and must say why. */
  response->operation_id = AZ_SPAN_EMPTY;
  /* Set explicitly because the cleared value is unassigned, which a caller could take for an
     operation still in progress. */
  response->operation_status = AZ_IOT_PROVISIONING_STATUS_FAILED;
  response->registration_state.error_code = response->status;

  error_context err = { &response->registration_state, false };
  result = _az_json_for_each_member(&document, on_error_member, &err);
  if (az_result_failed(result))
  {
    return result;
  }
  /* Only errorCode is required; the other error members keep their empty spans when absent. */
  return err.have_error_code ? AZ_OK : AZ_ERROR_ITEM_NOT_FOUND;
}

az_result az_iot_provisioning_client_parse_received_topic_and_payload(
    az_iot_provisioning_client const* client,
    az_span received_topic,
    az_span received_payload,
    az_iot_provisioning_client_register_response* out_response)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(received_topic, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(received_payload, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(out_response != NULL, AZ_ERROR_ARG);

  /* Parse into a local so a failure leaves the caller's response as it was. */
  az_iot_provisioning_client_register_response response;
  clear_response(&response);

  /* Goes first so that a topic that does not match is turned away before its payload is scanned as
     JSON. */
  az_result result = parse_topic(received_topic, &response);
  if (az_result_failed(result))
  {
    return result;
  }
  result = parse_payload(received_payload, &response);
  if (az_result_failed(result))
  {
    return result;
  }

  *out_response = response;
  return AZ_OK;
}
