/* Definitions shared by the IoT Hub and the provisioning clients. */
#pragma once

#include <azure/core/az_config.h>
#include <azure/core/az_result.h>
#include <azure/core/az_span.h>

#include <stdint.h>

_az_EXTERN_C_BEGIN

enum az_result_iot
{
  AZ_ERROR_IOT_TOPIC_NO_MATCH = _az_RESULT_MAKE_ERROR(_az_FACILITY_IOT, 1),
  AZ_ERROR_IOT_END_OF_PROPERTIES = _az_RESULT_MAKE_ERROR(_az_FACILITY_IOT, 2),
};

/* Status codes as the services send them in response topics. Parsers store
 * any number found, also ones not named here. */
typedef enum
{
  AZ_IOT_STATUS_UNKNOWN = 0,
  AZ_IOT_STATUS_OK = 200,
  AZ_IOT_STATUS_ACCEPTED = 202,
  AZ_IOT_STATUS_NO_CONTENT = 204,
  AZ_IOT_STATUS_BAD_REQUEST = 400,
  AZ_IOT_STATUS_UNAUTHORIZED = 401,
  AZ_IOT_STATUS_FORBIDDEN = 403,
  AZ_IOT_STATUS_NOT_FOUND = 404,
  AZ_IOT_STATUS_NOT_ALLOWED = 405,
  AZ_IOT_STATUS_NOT_CONFLICT = 409,
  AZ_IOT_STATUS_PRECONDITION_FAILED = 412,
  AZ_IOT_STATUS_REQUEST_TOO_LARGE = 413,
  AZ_IOT_STATUS_UNSUPPORTED_TYPE = 415,
  AZ_IOT_STATUS_THROTTLED = 429,
  AZ_IOT_STATUS_CLIENT_CLOSED = 499,
  AZ_IOT_STATUS_SERVER_ERROR = 500,
  AZ_IOT_STATUS_BAD_GATEWAY = 502,
  AZ_IOT_STATUS_SERVICE_UNAVAILABLE = 503,
  AZ_IOT_STATUS_TIMEOUT = 504,
  /* Not a status: widens the type so that every stored number is a valid
   * value of it (C++ limits an enum to the bit width of its enumerators). */
  _az_IOT_STATUS_RANGE_END = 0x7fffffff,
} az_iot_status;

enum
{
  AZ_IOT_DEFAULT_MQTT_CONNECT_PORT = 8883,
  AZ_IOT_DEFAULT_MQTT_CONNECT_KEEPALIVE_SECONDS = 240,
};

/*
 * Application properties of a message, kept as "name=value&name=value" in a
 * caller's buffer. Callers treat it as opaque.
 */
typedef struct
{
  struct
  {
    az_span properties_buffer;
    int32_t properties_written;
    uint32_t current_property_index;
  } _internal;
} az_iot_message_properties;

/* buffer holds written_length bytes of existing properties text (0 for an
 * empty set); the rest of it is room for az_iot_message_properties_append. */
AZ_NODISCARD az_result az_iot_message_properties_init(
    az_iot_message_properties* properties,
    az_span buffer,
    int32_t written_length);

/* Appends "name=value" (joined by '&'); name and value are used as given,
 * not URL-encoded. AZ_ERROR_NOT_ENOUGH_SPACE leaves the set unchanged. */
AZ_NODISCARD az_result az_iot_message_properties_append(
    az_iot_message_properties* properties,
    az_span name,
    az_span value);

_az_EXTERN_C_END
