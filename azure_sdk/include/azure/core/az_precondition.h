/*
 * A broken precondition is a caller bug. The default reaction aborts the
 * process so the fault is visible; a callback installed here may log and
 * return instead, in which case the function gives up without touching its
 * outputs (AZ_ERROR_ARG, an empty span or the destination span unchanged).
 */
#pragma once

#include <azure/core/az_config.h>

_az_EXTERN_C_BEGIN

typedef void (*az_precondition_failed_fn)(void);

/* NULL restores the default reaction. */
void az_precondition_failed_set_callback(az_precondition_failed_fn az_precondition_failed_callback);

_az_EXTERN_C_END
