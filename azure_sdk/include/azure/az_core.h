/* Umbrella header of the core part. */
#pragma once

#include <azure/core/az_config.h>
#include <azure/core/az_precondition.h>
#include <azure/core/az_result.h>
#include <azure/core/az_span.h>
#include <azure/core/az_version.h>
