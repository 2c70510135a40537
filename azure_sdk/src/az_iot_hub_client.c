/*
 * Builds the MQTT client ID, user name and publish topics of an IoT Hub device, and parses method
 * and twin topics that arrive from the hub. az_iot_hub_client_init stores the identity and options
 * first; each builder then lists its text as an array of spans, with empty ones for absent
 * options, and leaves measuring and writing to _az_write_pieces. The parsers match a fixed prefix,
 * then cut the remainder into spans that view the received topic, so that topic must stay in
 * memory while the results are used. After init the client is only read.
 */
#include <azure/core/az_version.h>
#include <azure/iot/az_iot_hub_client.h>

#include "az_internal.h"

/* Identifies this library (and the interface version it mirrors) to the hub. */
#define _az_IOT_HUB_CLIENT_DEFAULT_USER_AGENT "iot-gateway-azsdk%2F" AZ_SDK_VERSION_STRING

/* Brings its own leading slash, which closes the device or module segment before the query starts. */
static az_span const hub_api_version = AZ_SPAN_LITERAL_FROM_STR("/?api-version=2020-09-30");
static az_span const hub_client_type = AZ_SPAN_LITERAL_FROM_STR("&DeviceClientType=");
static az_span const hub_model_id = AZ_SPAN_LITERAL_FROM_STR("&model-id=");
static az_span const slash_text = AZ_SPAN_LITERAL_FROM_STR("/");
/* Used in both directions: the marker searched for in a received method topic, and the joint
   between status and request ID in the response topic. */
static az_span const rid_query = AZ_SPAN_LITERAL_FROM_STR("/?$rid=");

static az_span const methods_post_prefix = AZ_SPAN_LITERAL_FROM_STR("$iothub/methods/POST/");
static az_span const methods_res_prefix = AZ_SPAN_LITERAL_FROM_STR("$iothub/methods/res/");
static az_span const twin_res_prefix = AZ_SPAN_LITERAL_FROM_STR("$iothub/twin/res/");
static az_span const twin_desired_prefix
    = AZ_SPAN_LITERAL_FROM_STR("$iothub/twin/PATCH/properties/desired/");
/* Already ends in the request ID key, as does the reported prefix below, so twin_topic only has to
   add the ID itself. */
static az_span const twin_get_prefix = AZ_SPAN_LITERAL_FROM_STR("$iothub/twin/GET/?$rid=");
static az_span const twin_reported_prefix
    = AZ_SPAN_LITERAL_FROM_STR("$iothub/twin/PATCH/properties/reported/?$rid=");
static az_span const rid_key = AZ_SPAN_LITERAL_FROM_STR("$rid");
static az_span const version_key = AZ_SPAN_LITERAL_FROM_STR("$version");

/* Required by the builders that put the device ID into their text; the other functions only ask
   for a client that is not NULL. */
#define _az_HUB_CLIENT_IS_VALID(client) \
  ((client) != NULL && az_span_size((client)->_internal.device_id) > 0)

az_iot_hub_client_options az_iot_hub_client_options_default(void)
{
  az_iot_hub_client_options options;
  options.module_id = AZ_SPAN_EMPTY;
  /* The span views a string literal, which lives as long as the program, so it stays valid after
     this function returns. The slash is written as %2F because the user name builder inserts the
     text without encoding it. */
  options.user_agent = AZ_SPAN_FROM_STR(_az_IOT_HUB_CLIENT_DEFAULT_USER_AGENT);
  options.model_id = AZ_SPAN_EMPTY;
  options.component_names = NULL;
  options.component_names_length = 0;
  return options;
}

az_result az_iot_hub_client_init(
    az_iot_hub_client* client,
    az_span iot_hub_hostname,
    az_span device_id,
    az_iot_hub_client_options const* options)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(iot_hub_hostname, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(device_id, 1), AZ_ERROR_ARG);

  client->_internal.iot_hub_hostname = iot_hub_hostname;
  client->_internal.device_id = device_id;
  /* The structure is copied, so the caller's options object may go away, but the bytes its spans
     view and the component_names array may not. */
  client->_internal.options = options == NULL ? az_iot_hub_client_options_default() : *options;
  return AZ_OK;
}

/* An empty module ID means the client speaks for the device itself; the three builders that name
   the device use this test to add or drop the module part. */
static bool has_module(az_iot_hub_client const* client)
{
  return az_span_size(client->_internal.options.module_id) > 0;
}

az_result az_iot_hub_client_get_client_id(
    az_iot_hub_client const* client,
    char* mqtt_client_id,
    size_t mqtt_client_id_size,
    size_t* out_mqtt_client_id_length)
{
  _az_PRECONDITION_OR_RETURN(_az_HUB_CLIENT_IS_VALID(client), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_client_id, mqtt_client_id_size), AZ_ERROR_ARG);

  bool const module = has_module(client);
  /* Device "dev1" with module "mod1" gives "dev1/mod1", length 9, so the buffer needs 10 bytes.
     Without a module both optional pieces are empty and no trailing slash remains. */
  az_span const pieces[] = {
    client->_internal.device_id,
    module ? slash_text : AZ_SPAN_EMPTY,
    module ? client->_internal.options.module_id : AZ_SPAN_EMPTY,
  };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_client_id, mqtt_client_id_size, out_mqtt_client_id_length);
}

az_result az_iot_hub_client_get_user_name(
    az_iot_hub_client const* client,
    char* mqtt_user_name,
    size_t mqtt_user_name_size,
    size_t* out_mqtt_user_name_length)
{
  _az_PRECONDITION_OR_RETURN(_az_HUB_CLIENT_IS_VALID(client), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_user_name, mqtt_user_name_size), AZ_ERROR_ARG);

  az_iot_hub_client_options const* const options = &client->_internal.options;
  bool const module = has_module(client);
  bool const user_agent = az_span_size(options->user_agent) > 0;
  bool const model = az_span_size(options->model_id) > 0;

  /* The order matters: hub_api_version holds the '?' that opens the query, and the later literals
     begin with '&'. User agent and model ID are inserted as given, so the caller must have
     URL-encoded them. Each key is dropped together with its value, which avoids a dangling
     "&model-id=". */
  az_span const pieces[] = {
    client->_internal.iot_hub_hostname,
    slash_text,
    client->_internal.device_id,
    module ? slash_text : AZ_SPAN_EMPTY,
    module ? options->module_id : AZ_SPAN_EMPTY,
    hub_api_version,
    user_agent ? hub_client_type : AZ_SPAN_EMPTY,
    user_agent ? options->user_agent : AZ_SPAN_EMPTY,
    model ? hub_model_id : AZ_SPAN_EMPTY,
    model ? options->model_id : AZ_SPAN_EMPTY,
  };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_user_name, mqtt_user_name_size, out_mqtt_user_name_length);
}

az_result az_iot_hub_client_telemetry_get_publish_topic(
    az_iot_hub_client const* client,
    az_iot_message_properties const* properties,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  _az_PRECONDITION_OR_RETURN(_az_HUB_CLIENT_IS_VALID(client), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_topic, mqtt_topic_size), AZ_ERROR_ARG);

  /* Without properties the topic simply ends in "/messages/events/". */
  az_span props = AZ_SPAN_EMPTY;
  if (properties != NULL)
  {
    int32_t const written = properties->_internal.properties_written;
    az_span const buffer = properties->_internal.properties_buffer;
    /* Checked again here because the slice below depends on it, and a set that never went through
       its init function could hold any count. */
    _az_PRECONDITION_OR_RETURN(
        written >= 0 && written <= az_span_size(buffer), AZ_ERROR_ARG);
    /* Takes only the written part; the rest of the buffer is free room with undefined content. */
    props = az_span_slice(buffer, 0, written);
  }

  bool const module = has_module(client);
  /* Device "dev1" with properties "a=1" and no module gives "devices/dev1/messages/events/a=1". */
  az_span const pieces[] = {
    AZ_SPAN_FROM_STR("devices/"),
    client->_internal.device_id,
    module ? AZ_SPAN_FROM_STR("/modules/") : AZ_SPAN_EMPTY,
    module ? client->_internal.options.module_id : AZ_SPAN_EMPTY,
    AZ_SPAN_FROM_STR("/messages/events/"),
    props,
  };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}

az_result az_iot_hub_client_methods_parse_received_topic(
    az_iot_hub_client const* client,
    az_span received_topic,
    az_iot_hub_client_method_request* out_request)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(received_topic, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(out_request != NULL, AZ_ERROR_ARG);

  /* The prefix includes its last slash, so "$iothub/methods/POST" alone does not match. */
  if (!_az_span_starts_with(received_topic, methods_post_prefix))
  {
    return AZ_ERROR_IOT_TOPIC_NO_MATCH;
  }

  /* As the SDK: the name ends at the first "/?$rid=", the request ID is all
   * that follows; either may be empty. */
  az_span const rest = az_span_slice_to_end(received_topic, az_span_size(methods_post_prefix));
  /* Looks for the whole marker and not just a slash, so a name may contain slashes: "a/b/?$rid=7"
     gives name "a/b" and request ID "7". */
  int32_t const name_end = az_span_find(rest, rid_query);
  if (name_end < 0)
  {
    return AZ_ERROR_IOT_TOPIC_NO_MATCH;
  }

  /* Written only after both checks have passed, so a topic that does not match leaves out_request
     as it was. */
  out_request->name = az_span_slice(rest, 0, name_end);
  out_request->request_id = az_span_slice_to_end(rest, name_end + az_span_size(rid_query));
  return AZ_OK;
}

az_result az_iot_hub_client_methods_response_get_publish_topic(
    az_iot_hub_client const* client,
    az_span request_id,
    uint16_t status,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(request_id, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_topic, mqtt_topic_size), AZ_ERROR_ARG);

  /* The status piece views this array, so it has to stay in scope until _az_write_pieces returns.
     A uint16_t needs at most five digits, but the helper asks for ten bytes. */
  uint8_t status_text[10];
  az_span const pieces[] = {
    methods_res_prefix,
    _az_u32_to_span(status, status_text),
    rid_query,
    request_id,
  };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}

/*
 * "<status>/[?<properties>]" after "$iothub/twin/res/", in the SDK's order:
 * the status first, then the "/", then the properties.
 */
static az_result parse_twin_response(az_span rest, az_iot_hub_client_twin_response* response)
{
  int32_t const slash = az_span_find(rest, slash_text);
  /* Without a slash all of the rest is taken as the status, so a bad number is reported before the
     missing slash: "2x" gives AZ_ERROR_UNEXPECTED_CHAR, "200" gives AZ_ERROR_UNEXPECTED_END. */
  az_span const status_text = slash < 0 ? rest : az_span_slice(rest, 0, slash);

  uint32_t status = 0;
  /* Accepts a leading '+' and more than three digits, unlike _az_parse_status. */
  az_result result = _az_atou32(status_text, &status);
  if (az_result_failed(result))
  {
    return result;
  }
  if (slash < 0)
  {
    return AZ_ERROR_UNEXPECTED_END;
  }

  az_span query;
  result = _az_query_of_suffix(az_span_slice_to_end(rest, slash + 1), &query);
  if (az_result_failed(result))
  {
    return result;
  }
  /* The request ID is what lets the caller pair this answer with its own request, so an answer
     without one is refused whatever its status. */
  if (!_az_query_find(query, rid_key, &response->request_id))
  {
    return AZ_ERROR_ITEM_NOT_FOUND;
  }

  /* Compared as the number: the enum may be signed on other compilers. */
  response->status = (az_iot_status)status;
  /* Set up front so that every path below leaves a defined version; a $version sent with a status
     other than 204 is ignored. */
  response->version = AZ_SPAN_EMPTY;
  if (status >= (uint32_t)AZ_IOT_STATUS_BAD_REQUEST)
  {
    response->response_type = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REQUEST_ERROR;
  }
  else if (status == (uint32_t)AZ_IOT_STATUS_NO_CONTENT)
  {
    /* Only the answer to a reported patch carries the new version. */
    response->response_type = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REPORTED_PROPERTIES;
    az_span version;
    /* A missing version is no error here, in contrast to parse_desired_patch: the field just stays
       empty. */
    if (_az_query_find(query, version_key, &version))
    {
      response->version = version;
    }
  }
  else
  {
    response->response_type = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_GET;
  }
  return AZ_OK;
}

/* "[?<properties>]" after "$iothub/twin/PATCH/properties/desired/". */
static az_result parse_desired_patch(az_span rest, az_iot_hub_client_twin_response* response)
{
  az_span query;
  /* An empty rest passes as an empty query and then fails below with AZ_ERROR_ITEM_NOT_FOUND,
     while a rest such as "x" is refused here as no match. */
  az_result const result = _az_query_of_suffix(rest, &query);
  if (az_result_failed(result))
  {
    return result;
  }
  if (!_az_query_find(query, version_key, &response->version))
  {
    return AZ_ERROR_ITEM_NOT_FOUND;
  }

  /* The hub sends these patches unasked, so the topic has neither a request ID nor a status; fixed
     values fill both fields. */
  response->request_id = AZ_SPAN_EMPTY;
  response->status = AZ_IOT_STATUS_OK;
  response->response_type = AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_DESIRED_PROPERTIES;
  return AZ_OK;
}

az_result az_iot_hub_client_twin_parse_received_topic(
    az_iot_hub_client const* client,
    az_span received_topic,
    az_iot_hub_client_twin_response* out_response)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(received_topic, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(out_response != NULL, AZ_ERROR_ARG);

  /* Parse into a local so a failure leaves the caller's response as it was. */
  az_iot_hub_client_twin_response response;
  /* The local response starts uninitialised. Both parsers set all four fields before they return
     AZ_OK, and a new field must be set in both as well. */
  az_result result;

  /* The two prefixes part after "$iothub/twin/", so no topic can match both and the order of the
     tests is free. */
  if (_az_span_starts_with(received_topic, twin_res_prefix))
  {
    result = parse_twin_response(
        az_span_slice_to_end(received_topic, az_span_size(twin_res_prefix)), &response);
  }
  else if (_az_span_starts_with(received_topic, twin_desired_prefix))
  {
    result = parse_desired_patch(
        az_span_slice_to_end(received_topic, az_span_size(twin_desired_prefix)), &response);
  }
  else
  {
    result = AZ_ERROR_IOT_TOPIC_NO_MATCH;
  }

  if (az_result_succeeded(result))
  {
    *out_response = response;
  }
  return result;
}

/* Common body of the two twin request builders, which differ only in the prefix. The client adds
   nothing to the text, as these topics do not name the device, but it must still not be NULL. */
static az_result twin_topic(
    az_iot_hub_client const* client,
    az_span prefix,
    az_span request_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  _az_PRECONDITION_OR_RETURN(client != NULL, AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_SPAN_IS_VALID(request_id, 1), AZ_ERROR_ARG);
  _az_PRECONDITION_OR_RETURN(_az_OUTPUT_IS_VALID(mqtt_topic, mqtt_topic_size), AZ_ERROR_ARG);

  /* The GET prefix has 23 characters, so request ID "42" gives length 25 and needs a buffer of 26
     bytes. */
  az_span const pieces[] = { prefix, request_id };
  return _az_write_pieces(
      pieces, _az_COUNT(pieces), mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}

az_result az_iot_hub_client_twin_document_get_publish_topic(
    az_iot_hub_client const* client,
    az_span request_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  /* The answer arrives on a "$iothub/twin/res/" topic with the same request ID, and
     az_iot_hub_client_twin_parse_received_topic reports a 200 as type GET. */
  return twin_topic(
      client, twin_get_prefix, request_id, mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}

az_result az_iot_hub_client_twin_patch_get_publish_topic(
    az_iot_hub_client const* client,
    az_span request_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length)
{
  /* A 204 answer to this request is parsed as REPORTED_PROPERTIES and may carry the new version; a
     status from 400 on becomes REQUEST_ERROR. */
  return twin_topic(
      client, twin_reported_prefix, request_id, mqtt_topic, mqtt_topic_size, out_mqtt_topic_length);
}
