/*
 * MQTT client ID, user name and topics of the device provisioning service,
 * and the parser of its register/query responses.
 */
#pragma once

#include <azure/core/az_config.h>
#include <azure/core/az_result.h>
#include <azure/core/az_span.h>
#include <azure/iot/az_iot_common.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

_az_EXTERN_C_BEGIN

#define AZ_IOT_PROVISIONING_SERVICE_VERSION "2019-03-31"
#define AZ_IOT_PROVISIONING_CLIENT_REGISTER_SUBSCRIBE_TOPIC "$dps/registrations/res/#"

typedef struct
{
  az_span user_agent;
} az_iot_provisioning_client_options;

typedef struct
{
  struct
  {
    az_span global_device_endpoint;
    az_span id_scope;
    az_span registration_id;
    az_iot_provisioning_client_options options;
  } _internal;
} az_iot_provisioning_client;

typedef enum
{
  AZ_IOT_PROVISIONING_STATUS_UNASSIGNED,
  AZ_IOT_PROVISIONING_STATUS_ASSIGNING,
  AZ_IOT_PROVISIONING_STATUS_ASSIGNED,
  AZ_IOT_PROVISIONING_STATUS_FAILED,
  AZ_IOT_PROVISIONING_STATUS_DISABLED,
} az_iot_provisioning_client_operation_status;

typedef struct
{
  az_span assigned_hub_hostname;
  az_span device_id;
  az_iot_status error_code;
  uint32_t extended_error_code;
  az_span error_message;
  az_span error_tracking_id;
  az_span error_timestamp;
  az_span payload;
} az_iot_provisioning_client_registration_state;

typedef struct
{
  az_span operation_id;
  az_iot_status status;
  az_iot_provisioning_client_operation_status operation_status;
  uint32_t retry_after_seconds;
  az_iot_provisioning_client_registration_state registration_state;
} az_iot_provisioning_client_register_response;

/* Empty user agent. */
AZ_NODISCARD az_iot_provisioning_client_options az_iot_provisioning_client_options_default(void);

/* The client keeps the spans, not copies: their memory must outlive it.
 * options may be NULL for the defaults. */
AZ_NODISCARD az_result az_iot_provisioning_client_init(
    az_iot_provisioning_client* client,
    az_span global_device_hostname,
    az_span id_scope,
    az_span registration_id,
    az_iot_provisioning_client_options const* options);

/*
 * The builders below write a zero-terminated string. The buffer needs
 * length + 1 bytes, otherwise AZ_ERROR_NOT_ENOUGH_SPACE and the buffer is
 * left untouched. The out-length (without terminator) may be NULL.
 */

/* "<id_scope>/registrations/<registration_id>/api-version=2019-03-31
 *  [&ClientVersion=<user_agent>]" */
AZ_NODISCARD az_result az_iot_provisioning_client_get_user_name(
    az_iot_provisioning_client const* client,
    char* mqtt_user_name,
    size_t mqtt_user_name_size,
    size_t* out_mqtt_user_name_length);

/* "<registration_id>" */
AZ_NODISCARD az_result az_iot_provisioning_client_get_client_id(
    az_iot_provisioning_client const* client,
    char* mqtt_client_id,
    size_t mqtt_client_id_size,
    size_t* out_mqtt_client_id_length);

/* "$dps/registrations/PUT/iotdps-register/?$rid=1" */
AZ_NODISCARD az_result az_iot_provisioning_client_register_get_publish_topic(
    az_iot_provisioning_client const* client,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length);

/* "$dps/registrations/GET/iotdps-get-operationstatus/?$rid=1&operationId=<id>" */
AZ_NODISCARD az_result az_iot_provisioning_client_query_status_get_publish_topic(
    az_iot_provisioning_client const* client,
    az_span operation_id,
    char* mqtt_topic,
    size_t mqtt_topic_size,
    size_t* out_mqtt_topic_length);

/*
 * Parses a response on "$dps/registrations/res/<status>/?$rid=<rid>
 * [&retry-after=<seconds>]" with its JSON body: an operation (operationId,
 * status, registrationState) when the body has both operationId and
 * status, otherwise an error body (errorCode required, trackingId, message,
 * timestampUtc), which yields the operation status FAILED. The spans of
 * out_response point into received_topic and received_payload, JSON
 * escapes left as they are.
 * out_response is written only on success.
 */
AZ_NODISCARD az_result az_iot_provisioning_client_parse_received_topic_and_payload(
    az_iot_provisioning_client const* client,
    az_span received_topic,
    az_span received_payload,
    az_iot_provisioning_client_register_response* out_response);

/* True for ASSIGNED, FAILED and DISABLED: no further query is needed. */
AZ_NODISCARD AZ_INLINE bool az_iot_provisioning_client_operation_complete(
    az_iot_provisioning_client_operation_status operation_status)
{
  return operation_status > AZ_IOT_PROVISIONING_STATUS_ASSIGNING;
}

_az_EXTERN_C_END
