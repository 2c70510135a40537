/*
 * Result codes. Bit 31 flags an error, bits 16..30 name the facility and the
 * low 16 bits the code, so success (AZ_OK) is deliberately not zero: test
 * results with az_result_failed()/az_result_succeeded().
 */
#pragma once

#include <azure/core/az_config.h>

#include <stdbool.h>
#include <stdint.h>

_az_EXTERN_C_BEGIN

typedef int32_t az_result;

enum
{
  _az_FACILITY_CORE = 0x1,
  _az_FACILITY_CORE_PLATFORM = 0x2,
  _az_FACILITY_CORE_JSON = 0x3,
  _az_FACILITY_CORE_HTTP = 0x4,
  _az_FACILITY_IOT = 0x5,
  _az_FACILITY_IOT_MQTT = 0x6,
  _az_FACILITY_ULIB = 0x7,
};

/* Cast through uint32_t so the error constants fit an int enumerator. */
#define _az_RESULT_MAKE_ERROR(facility, code) \
  ((int32_t)(((uint32_t)1 << 31) | ((uint32_t)(facility) << 16) | (uint32_t)(code)))

/* Bit 31 stays clear for a facility below 0x8000. Facility 1 with code 0 gives 0x00010000, so a
   comparison of AZ_OK with zero reads success as failure. */
#define _az_RESULT_MAKE_SUCCESS(facility, code) \
  ((int32_t)(((uint32_t)(facility) << 16) | (uint32_t)(code)))

enum az_result_core
{
  AZ_OK = _az_RESULT_MAKE_SUCCESS(_az_FACILITY_CORE, 0),
  /* Shares facility and code with AZ_OK; only bit 31 separates 0x80010000 from 0x00010000. */
  AZ_ERROR_CANCELED = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 0),
  AZ_ERROR_ARG = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 1),
  AZ_ERROR_NOT_ENOUGH_SPACE = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 2),
  AZ_ERROR_NOT_IMPLEMENTED = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 3),
  AZ_ERROR_ITEM_NOT_FOUND = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 4),
  AZ_ERROR_UNEXPECTED_CHAR = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 5),
  AZ_ERROR_UNEXPECTED_END = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 6),
  AZ_ERROR_NOT_SUPPORTED = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 7),
  AZ_ERROR_DEPENDENCY_NOT_PROVIDED = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE, 8),

  /* Codes are unique only within their facility: this one and AZ_ERROR_ARG both end in 1, and the
     facility bits keep 0x80020001 apart from 0x80010001. */
  AZ_ERROR_OUT_OF_MEMORY = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE_PLATFORM, 1),
  AZ_ERROR_CLOCK = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE_PLATFORM, 2),

  AZ_ERROR_JSON_INVALID_STATE = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE_JSON, 1),
  AZ_ERROR_JSON_NESTING_OVERFLOW = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE_JSON, 2),
  AZ_ERROR_JSON_READER_DONE = _az_RESULT_MAKE_ERROR(_az_FACILITY_CORE_JSON, 3),
};

AZ_NODISCARD AZ_INLINE bool az_result_failed(az_result result)
{
  /* Tests bit 31 on the unsigned value, so facility and code play no part and codes from a new
     facility need no change here. */
  return ((uint32_t)result & 0x80000000u) != 0;
}

AZ_NODISCARD AZ_INLINE bool az_result_succeeded(az_result result)
{
  /* Exact opposite of az_result_failed, so a plain 0 counts as success too, although it is not
     AZ_OK. */
  return ((uint32_t)result & 0x80000000u) == 0;
}

_az_EXTERN_C_END
