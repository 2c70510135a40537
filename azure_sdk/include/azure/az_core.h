/* Umbrella header of the core part. */
#ifndef _az_CORE_H
#define _az_CORE_H

#include <azure/core/az_config.h>
#include <azure/core/az_precondition.h>
#include <azure/core/az_result.h>
#include <azure/core/az_span.h>
#include <azure/core/az_version.h>

#endif
