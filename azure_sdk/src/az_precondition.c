/*
 * Holds the process-wide handler that runs when a precondition check fails. It starts as abort()
 * and can be swapped through the setter.
 */
#include <azure/core/az_precondition.h>

#include "az_internal.h"

#include <stdlib.h>

/* The default aborts: a caller bug must surface, not hang the thread. */
static void _az_precondition_failed_default(void) { abort(); }

static az_precondition_failed_fn _az_precondition_failed_callback
    = _az_precondition_failed_default;

void az_precondition_failed_set_callback(az_precondition_failed_fn az_precondition_failed_callback)
{
  /* Passing NULL restores the aborting default, so the call on failure does not go through a null
     pointer. */
  _az_precondition_failed_callback = az_precondition_failed_callback
      ? az_precondition_failed_callback
      : _az_precondition_failed_default;
}

void _az_precondition_failed(void)
{
#ifndef AZ_NO_PRECONDITION_CHECKING
  _az_precondition_failed_callback();
#endif
}
