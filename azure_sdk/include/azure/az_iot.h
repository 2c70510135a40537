/* Umbrella header of the IoT part. */
#ifndef _az_IOT_H
#define _az_IOT_H

#include <azure/iot/az_iot_common.h>
#include <azure/iot/az_iot_hub_client.h>
#include <azure/iot/az_iot_provisioning_client.h>

#endif
