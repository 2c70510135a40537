/* Uses the headers from C11 (built with -Wpedantic -Werror): the macros
 * must be valid C, not only C++. Returns 0 or the number of the failed check. */

#include <azure/az_core.h>
#include <azure/az_iot.h>

#include <string.h>

int azure_sdk_c_api_check(void);

static az_span const host = AZ_SPAN_LITERAL_FROM_STR("hub.example.net");

int azure_sdk_c_api_check(void)
{
  az_iot_hub_client client;
  if (az_result_failed(az_iot_hub_client_init(&client, host, AZ_SPAN_FROM_STR("dev"), NULL)))
    return 1;

  char topic[64];
  size_t length = 0;
  if (az_result_failed(az_iot_hub_client_telemetry_get_publish_topic(
          &client, NULL, topic, sizeof(topic), &length)))
    return 2;
  if (strcmp(topic, "devices/dev/messages/events/") != 0 || length != strlen(topic))
    return 3;

  uint8_t buffer[4];
  az_span rest = az_span_copy(AZ_SPAN_FROM_BUFFER(buffer), AZ_SPAN_FROM_STR("ab"));
  if (az_span_size(rest) != 2 || !az_span_is_content_equal(az_span_create(buffer, 2), AZ_SPAN_FROM_STR("ab")))
    return 4;

  if (az_span_size(AZ_SPAN_EMPTY) != 0)
    return 5;

  if (!az_iot_provisioning_client_operation_complete(AZ_IOT_PROVISIONING_STATUS_ASSIGNED))
    return 6;
  return 0;
}
