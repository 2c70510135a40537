/* Version of the SDK interface this library mirrors. */
#pragma once

#define AZ_SDK_VERSION_STRING "1.6.0-beta.1"
#define AZ_SDK_VERSION_MAJOR 1
#define AZ_SDK_VERSION_MINOR 6
#define AZ_SDK_VERSION_PATCH 0
#define AZ_SDK_VERSION_PRERELEASE "beta.1"
