/* Compiler helpers shared by every public header. */
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define AZ_NODISCARD __attribute__((warn_unused_result))
/* Static as well as inline, so a function defined in a header gets a private copy in each source
   file and cannot clash at link time. */
#define AZ_INLINE static inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define AZ_NODISCARD _Check_return_
#define AZ_INLINE static __forceinline
#else
#define AZ_NODISCARD
#define AZ_INLINE static inline
#endif

#ifdef __cplusplus
#define _az_EXTERN_C_BEGIN extern "C" {
#define _az_EXTERN_C_END }
#else
#define _az_EXTERN_C_BEGIN
#define _az_EXTERN_C_END
#endif
