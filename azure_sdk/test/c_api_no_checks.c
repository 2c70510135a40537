/* With AZ_NO_PRECONDITION_CHECKING az_span_create is the header's inline
 * version; the headers must still compile warning-free. */
#define AZ_NO_PRECONDITION_CHECKING
#include <azure/az_core.h>

int azure_sdk_c_api_no_checks(void);

int azure_sdk_c_api_no_checks(void)
{
  uint8_t bytes[3] = { 'a', 'b', 'c' };
  az_span const s = az_span_create(bytes, 3);
  return az_span_size(s) == 3 && az_span_ptr(s) == bytes ? 0 : 1;
}
