/*
 * MQTT client IDs, user names and topics of the IoT Hub device protocol, and
 * the parsers of the topics the hub publishes to the device.
 */
#pragma once

#include <azure/core/az_config.h>
#include <azure/core/az_result.h>
#include <azure/core/az_span.h>
#include <azure/iot/az_iot_common.h>

#include <stddef.h>
#include <stdint.h>

_az_EXTERN_C_BEGIN

#define AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_SUBSCRIBE_TOPIC "$iothub/twin/res/#"
#define AZ_IOT_HUB_CLIENT_TWIN_PATCH_SUBSCRIBE_TOPIC "$iothub/twin/PATCH/properties/desired/#"
#define AZ_IOT_HUB_CLIENT_METHODS_SUBSCRIBE_TOPIC "$iothub/methods/POST/#"

#define AZ_HUB_CLIENT_DEFAULT_MQTT_TELEMETRY_QOS 0

typedef struct
{
  az_span module_id;
  az_span user_agent;
  az_span model_id;
  az_span* component_names;
  int32_t component_names_length;
} az_iot_hub_client_options;

typedef struct
{
  struct
  {
    az_span iot_hub_hostname;
    az_span device_id;
    az_iot_hub_client_options options;
  } _internal;
} az_iot_hub_client;

/* Empty module and model, no components, this library's user agent. */
AZ_NODISCARD az_iot_hub_client_options az_iot_hub_client_options_default(void);

/* The client keeps the spans, not copies: their memory must outlive it.
 * options may be NULL for the defaults. */
AZ_NODISCARD az_result az_iot_hub_client_init(
    az_iot_hub_client* client,
    az_span iot_hub_hostname,
    az_span device_id,
    az_iot_hub_client_options const* options);

/*
 * The builders below write a zero-terminated string. The buffer needs
 * length + 1 bytes, otherwise AZ_ERROR_NOT_ENOUGH_SPACE and the buffer is
 * left untouched. The out-length (without terminator) may be NULL.
 */

/* "<device_id>" or "<device_id>/<module_id>" */
AZ_NODISCARD az_result az_iot_hub_client_get_client_id(
    az_iot_hub_client const* client,
    char* mqtt_client_id,
    size_t mqtt_client_id_size,
    size_t* out_mqtt_client_id_length);

/* "<host>/<device_id>[/<module_id>]/?api-version=2020-09-30
 *  [&DeviceClientType=<user_agent>][&model-id=<model_id>]" */
AZ_NODISCARD az_result az_iot_hub_client_get_user_name(
    az_iot_hub_client const* client,
    char* mqtt_user_name,
    size_t mqtt_user_name_size,
    size_t* out_mqtt_user_name_length);

/* "devices/<device_id>[/modules/<module_id>]/messages/events/[<properties>]" */
AZ_NODISCARD az_result az_iot_hub_client_telemetry_get_publish_topic(
    az_iot_hub_client const* client,
    az_iot_message_properties const* properties,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length);

typedef struct
{
  az_span request_id;
  az_span name;
} az_iot_hub_client_method_request;

/* Parses "$iothub/methods/POST/<name>/?$rid=<request id>": the name ends at
 * the first "/?$rid=", the request ID is the rest; both may be empty. The
 * spans of out_request point into received_topic. */
AZ_NODISCARD az_result az_iot_hub_client_methods_parse_received_topic(
    az_iot_hub_client const* client,
    az_span received_topic,
    az_iot_hub_client_method_request* out_request);

/* "$iothub/methods/res/<status>/?$rid=<request id>" */
AZ_NODISCARD az_result az_iot_hub_client_methods_response_get_publish_topic(
    az_iot_hub_client const* client,
    az_span request_id,
    uint16_t status,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length);

typedef enum
{
  AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_GET = 1,
  AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_DESIRED_PROPERTIES = 2,
  AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REPORTED_PROPERTIES = 3,
  AZ_IOT_HUB_CLIENT_TWIN_RESPONSE_TYPE_REQUEST_ERROR = 4,
} az_iot_hub_client_twin_response_type;

typedef struct
{
  az_span request_id;
  az_iot_hub_client_twin_response_type response_type;
  az_iot_status status;
  az_span version;
} az_iot_hub_client_twin_response;

/*
 * Parses "$iothub/twin/res/<status>/?$rid=<rid>[&$version=<v>]"
 * (REPORTED_PROPERTIES with the version for 204, REQUEST_ERROR from 400 on,
 * GET otherwise; $rid required) and
 * "$iothub/twin/PATCH/properties/desired/?$version=<v>" (DESIRED_PROPERTIES,
 * status 200; $version required). The spans of out_response point into
 * received_topic; out_response is written only on success.
 */
AZ_NODISCARD az_result az_iot_hub_client_twin_parse_received_topic(
    az_iot_hub_client const* client,
    az_span received_topic,
    az_iot_hub_client_twin_response* out_response);

/* "$iothub/twin/GET/?$rid=<request id>" */
AZ_NODISCARD az_result az_iot_hub_client_twin_document_get_publish_topic(
    az_iot_hub_client const* client,
    az_span request_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length);

/* "$iothub/twin/PATCH/properties/reported/?$rid=<request id>" */
AZ_NODISCARD az_result az_iot_hub_client_twin_patch_get_publish_topic(
    az_iot_hub_client const* client,
    az_span request_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length);

_az_EXTERN_C_END
